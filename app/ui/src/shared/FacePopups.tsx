// The two popups of the face boxes: NamePopup names one or more faces (a new
// person, pet or object, or a subject already known) or deletes their boxes;
// ManagePopup renames a named face's subject, removes the tag or deletes the
// box. The people view opens NamePopup for several faces at once. Each popup
// stays busy after success until its owner closes it.

import { useState, type KeyboardEvent, type SyntheticEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { SubjectKind, SubjectRecord } from '../ipc/types';
import { FaceThumb, PersonChip } from './FaceThumb';

export interface Anchor { left: number; top: number }

export interface NamePop {
  kind: 'name';
  faceIds: string[];
  anchor: Anchor;
  /** "human" when missing. */
  defaultKind?: SubjectKind;
}

export interface ManagePop {
  kind: 'manage';
  faceId: string;
  subjectId: string;
  /** Empty when unknown. */
  subjectName: string;
  anchor: Anchor;
}

export type TagPopup = NamePop | ManagePop;

const PREVIEW_FACES = 3;
const DELETE_TITLE = 'Remove this box from the photo entirely';
const KINDS: readonly { kind: SubjectKind; label: string }[] = [
  { kind: 'human', label: 'Person' },
  { kind: 'pet', label: 'Pet' },
  { kind: 'object', label: 'Object' },
];

/** "Tagged Ann in 3 photos": the count with a singular noun for exactly 1. */
export function taggedIn(name: string, count: number): string {
  return `Tagged ${name} in ${count} photo${count === 1 ? '' : 's'}`;
}

/** Clicks and presses inside a popup go no further: no other popup, no drawing, no swipe or zoom. */
const stop = (e: SyntheticEvent) => e.stopPropagation();
const containProps = { onClick: stop, onMouseDown: stop, onPointerDown: stop, onDoubleClick: stop };

/** The popup's busy flag and error line around one action. */
function useAction(onDone: (message: string) => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (act: () => Promise<string>) => {
    setBusy(true);
    setError(null);
    let message: string;
    try {
      message = await act();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    onDone(message);
  };
  const fail = (text: string) => { setError(text); };
  return { busy, error, run, fail };
}

export interface NamePopupProps {
  pop: NamePop;
  subjects: readonly SubjectRecord[];
  onCancel: () => void;
  onDone: (message: string) => void;
}

export function NamePopup({ pop, subjects, onCancel, onDone }: NamePopupProps) {
  const backend = useBackend();
  const [name, setName] = useState('');
  const [kind, setKind] = useState<SubjectKind>(pop.defaultKind ?? 'human');
  const { busy, error, run, fail } = useAction(onDone);
  const ids = pop.faceIds;

  const save = () => {
    const trimmed = name.trim();
    if (trimmed === '') { fail('Enter a name'); return; }
    void run(async () => {
      const made = await backend.createSubjectFromFaces(ids, kind, trimmed);
      return taggedIn(made.subject.name, ids.length + made.tagged_count);
    });
  };
  const assign = (subject: SubjectRecord) => {
    void run(async () => {
      const more = await backend.assignFacesBulk(ids, subject.id);
      if (ids.length > 1) return taggedIn(subject.name, ids.length + more);
      return `Tagged ${subjects.find((s) => s.id === subject.id)?.name ?? 'subject'}`;
    });
  };
  const remove = () => {
    void run(async () => {
      const n = await backend.deleteFaces(ids);
      return n > 1 ? `Deleted ${n} boxes` : 'Box deleted';
    });
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') { e.preventDefault(); save(); }
  };

  return (
    <div className="fb-pop" style={{ left: pop.anchor.left, top: pop.anchor.top }} {...containProps}>
      <div className="fb-pop-preview">
        {ids.slice(0, PREVIEW_FACES).map((id) => (
          <span key={id} className="fb-pop-preview-face"><FaceThumb faceId={id} alt="Face being named" /></span>
        ))}
        {ids.length > PREVIEW_FACES ? <span className="fb-pop-preview-more">+{ids.length - PREVIEW_FACES}</span> : null}
      </div>
      <div className="fb-pop-title">{kind === 'object' ? 'What is this?' : 'Who is this?'}</div>
      <input className="fb-pop-input" placeholder="Name" aria-label="Name" autoFocus disabled={busy} value={name}
        onChange={(e) => setName(e.target.value)} onKeyDown={onKey} />
      <div className="fb-pop-seg" role="group" aria-label="Kind">
        {KINDS.map((k) => (
          <button key={k.kind} type="button" className={kind === k.kind ? 'on' : undefined} aria-pressed={kind === k.kind}
            disabled={busy} onClick={() => setKind(k.kind)}>{k.label}</button>
        ))}
      </div>
      {subjects.length > 0 ? (
        <>
          <div className="fb-pop-sep">or tap someone already tagged</div>
          <div className="chip-strip fb-pop-people">
            {subjects.map((s) => <PersonChip key={s.id} subject={s} disabled={busy} onClick={() => assign(s)} />)}
          </div>
        </>
      ) : null}
      {error !== null ? <div className="fb-pop-err" role="alert">{error}</div> : null}
      <div className="fb-pop-actions">
        <button type="button" className="fb-pop-btn" onClick={onCancel}>Cancel</button>
        <button type="button" className="fb-pop-btn danger" title={DELETE_TITLE} disabled={busy} onClick={remove}>Delete box</button>
        <button type="button" className="fb-pop-btn primary" disabled={busy} onClick={save}>Save</button>
      </div>
    </div>
  );
}

export interface ManagePopupProps {
  pop: ManagePop;
  onCancel: () => void;
  onDone: (message: string) => void;
}

export function ManagePopup({ pop, onCancel, onDone }: ManagePopupProps) {
  const backend = useBackend();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(pop.subjectName);
  const { busy, error, run, fail } = useAction(onDone);

  const save = () => {
    const trimmed = name.trim();
    if (trimmed === '') { fail('Enter a name'); return; }
    void run(async () => {
      await backend.renameSubject(pop.subjectId, trimmed);
      return `Renamed to ${trimmed}`;
    });
  };
  const untag = () => void run(async () => { await backend.unassignFace(pop.faceId); return 'Tag removed'; });
  const remove = () => void run(async () => { await backend.deleteFaces([pop.faceId]); return 'Box deleted'; });

  return (
    <div className="fb-pop" style={{ left: pop.anchor.left, top: pop.anchor.top }} {...containProps}>
      {renaming ? (
        <>
          <div className="fb-pop-title">Rename</div>
          <input className="fb-pop-input" aria-label="Name" autoFocus disabled={busy} value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Enter') { e.preventDefault(); save(); } }} />
          {error !== null ? <div className="fb-pop-err" role="alert">{error}</div> : null}
          <div className="fb-pop-actions">
            <button type="button" className="fb-pop-btn" disabled={busy} onClick={() => setRenaming(false)}>Cancel</button>
            <button type="button" className="fb-pop-btn primary" disabled={busy} onClick={save}>Save</button>
          </div>
        </>
      ) : (
        <>
          <div className="fb-pop-name">{pop.subjectName}</div>
          {error !== null ? <div className="fb-pop-err" role="alert">{error}</div> : null}
          <div className="fb-pop-actions">
            <button type="button" className="fb-pop-btn" onClick={onCancel}>Close</button>
            <button type="button" className="fb-pop-btn" disabled={busy} onClick={() => setRenaming(true)}>Rename</button>
            <button type="button" className="fb-pop-btn danger" disabled={busy} onClick={untag}>Remove tag</button>
            <button type="button" className="fb-pop-btn danger" title={DELETE_TITLE} disabled={busy} onClick={remove}>Delete box</button>
          </div>
        </>
      )}
    </div>
  );
}
