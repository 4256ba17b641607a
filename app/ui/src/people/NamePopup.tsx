// The naming popup: a name and a kind for one or more faces, or a tap on a
// subject already known. It runs its own command and hands its message to
// the caller, which closes it, toasts the message and reloads.

import { useEffect, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { SubjectKind, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { FaceThumb, PersonChip } from './FaceThumb';

export interface NamePop {
  faceIds: string[];
  anchor: { left: number; top: number };
  defaultKind?: SubjectKind;
}

export interface NamePopupProps {
  pop: NamePop;
  subjects: readonly SubjectRecord[];
  onCancel: () => void;
  onDone: (message: string) => void;
}

const KINDS: readonly [SubjectKind, string][] = [['human', 'Person'], ['pet', 'Pet'], ['object', 'Object']];
const PREVIEW_FACES = 3;

export function NamePopup({ pop, subjects, onCancel, onDone }: NamePopupProps) {
  const backend = useBackend();
  const [name, setName] = useState('');
  const [kind, setKind] = useState<SubjectKind>(pop.defaultKind ?? 'human');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    input.current?.focus();
    return () => { gone.current = true; };
  }, []);

  async function run(work: () => Promise<string>): Promise<void> {
    setBusy(true);
    setError(null);
    let message: string;
    try {
      message = await work();
    } catch (e) {
      if (!gone.current) {
        setError(errorText(e));
        setBusy(false);
      }
      return;
    }
    onDone(message);
  }

  const save = (): void => {
    const trimmed = name.trim();
    if (trimmed === '') {
      setError('Enter a name');
      return;
    }
    void run(async () => {
      const r = await backend.createSubjectFromFaces(pop.faceIds, kind, trimmed);
      return `Tagged ${r.subject.name} in ${countPhrase(pop.faceIds.length + r.tagged_count, 'photo')}`;
    });
  };
  const pick = (s: SubjectRecord): void => {
    void run(async () => {
      const more = await backend.assignFacesBulk(pop.faceIds, s.id);
      if (pop.faceIds.length > 1) return `Tagged ${s.name} in ${countPhrase(pop.faceIds.length + more, 'photo')}`;
      return `Tagged ${subjects.find((x) => x.id === s.id)?.name ?? 'subject'}`;
    });
  };
  const deleteBox = (): void => {
    void run(async () => {
      const n = await backend.deleteFaces(pop.faceIds);
      return n > 1 ? `Deleted ${formatCount(n)} boxes` : 'Box deleted';
    });
  };

  const extra = pop.faceIds.length - PREVIEW_FACES;
  return (
    <div
      className="fb-pop"
      role="dialog"
      aria-label={kind === 'object' ? 'What is this?' : 'Who is this?'}
      style={{ left: pop.anchor.left, top: pop.anchor.top }}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          e.preventDefault();
          onCancel();
        }
      }}
    >
      <div className="fb-pop-preview">
        {pop.faceIds.slice(0, PREVIEW_FACES).map((id) => (
          <span key={id} className="fb-pop-preview-face"><FaceThumb faceId={id} alt="Face being named" /></span>
        ))}
        {extra > 0 && <span className="fb-pop-preview-more">+{formatCount(extra)}</span>}
      </div>
      <h4>{kind === 'object' ? 'What is this?' : 'Who is this?'}</h4>
      <input
        ref={input}
        className="fb-pop-input"
        placeholder="Name"
        aria-label="Name"
        value={name}
        disabled={busy}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            save();
          }
          if (e.key !== 'Escape') e.stopPropagation();
        }}
      />
      <div className="fb-pop-seg" role="group" aria-label="Kind">
        {KINDS.map(([k, label]) => (
          <button key={k} type="button" className={kind === k ? 'on' : undefined} disabled={busy}
            aria-pressed={kind === k} onClick={() => setKind(k)}>{label}</button>
        ))}
      </div>
      {subjects.length > 0 && (
        <>
          <div className="fb-pop-sep">or tap someone already tagged</div>
          <div className="chip-strip fb-pop-people">
            {subjects.map((s) => <PersonChip key={s.id} subject={s} size="sm" disabled={busy} onClick={() => pick(s)} />)}
          </div>
        </>
      )}
      {error !== null && <div className="fb-pop-err" role="alert">{error}</div>}
      <div className="fb-pop-actions">
        <button type="button" className="fb-pop-btn" onClick={onCancel}>Cancel</button>
        <button type="button" className="fb-pop-btn danger" title="Remove this box from the photo entirely"
          disabled={busy} onClick={deleteBox}>Delete box</button>
        <button type="button" className="fb-pop-btn primary" disabled={busy} onClick={save}>Save</button>
      </div>
    </div>
  );
}
