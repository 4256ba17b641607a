// A named subject's card with its tools and inline rename, and the dialogs
// opened from it: forgetting the subject, merging it into another, and the
// review of the faces tagged with it.

import { memo, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { FaceRecord, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { IconEdit, IconFaceTags, IconMerge, IconOverTime, IconSearch, IconTrash } from '../shared/Icons';
import { useFocusTrap } from '../shared/useFocusTrap';
import { FaceThumb, PersonChip, SubjectCover } from '../shared/FaceThumb';
import { kindSubject, kindWord, type RenameState } from './peopleModel';

// ---- the card

/** What a card can ask of the view; one stable object shared by every card. */
export interface CardActions {
  select: (s: SubjectRecord) => void;
  suggest: (s: SubjectRecord) => void;
  merge: (s: SubjectRecord) => void;
  progression: (s: SubjectRecord) => void;
  review: (s: SubjectRecord) => void;
  startRename: (s: SubjectRecord) => void;
  renameText: (text: string) => void;
  cancelRename: () => void;
  /** Saves the text of `rename`, the card's rename in progress. */
  saveRename: (s: SubjectRecord, rename: RenameState) => void;
  remove: (s: SubjectRecord) => void;
}

export interface PersonCardProps {
  subject: SubjectRecord;
  rename: RenameState | null;
  actions: CardActions;
}

export const PersonCard = memo(function PersonCard({ subject: s, rename, actions: a }: PersonCardProps) {
  const renaming = rename !== null;
  const input = useRef<HTMLInputElement>(null);
  // The tools exist only while the pointer is over the card or the focus is
  // inside it: a page of hundreds of cards keeps its element count low.
  const [hot, setHot] = useState(false);
  useEffect(() => {
    if (renaming) input.current?.focus();
  }, [renaming]);

  const onKey = (e: ReactKeyboardEvent<HTMLElement>): void => {
    if (e.target !== e.currentTarget || renaming) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      a.select(s);
    }
  };
  const tool = (label: string, title: string, icon: JSX.Element, run: (s: SubjectRecord) => void, cls = 'pv-card-btn') => (
    <button type="button" className={cls} title={title} aria-label={label}
      onClick={(e) => { e.stopPropagation(); run(s); }}>{icon}</button>
  );
  return (
    <div
      className={`pv-card pv-person${renaming ? ' renaming' : ''}`}
      tabIndex={renaming ? -1 : 0}
      role="button"
      aria-label={s.name}
      onClick={() => { if (!renaming) a.select(s); }}
      onKeyDown={onKey}
      onMouseEnter={() => setHot(true)}
      onMouseLeave={(e) => { if (!e.currentTarget.contains(document.activeElement)) setHot(false); }}
      onFocus={() => setHot(true)}
      onBlur={(e) => {
        const next = e.relatedTarget;
        if (!(next instanceof Node && e.currentTarget.contains(next)) && !e.currentTarget.matches(':hover')) setHot(false);
      }}
    >
      <div className="pv-thumb"><SubjectCover subject={s} /></div>
      {!renaming && hot && (
        <>
          <div className="pv-card-actions">
            {tool(`Find more of ${s.name}`, `Find more of ${s.name}`, <IconSearch />, a.suggest)}
            {tool(`Merge ${s.name} into someone else`, `Merge ${s.name} into someone else`, <IconMerge />, a.merge)}
            {tool(`Watch ${s.name} over time`, `Watch ${s.name} over time`, <IconOverTime />, a.progression)}
            {tool(`Review the faces tagged as ${s.name}`, 'Review faces', <IconFaceTags />, a.review)}
            {tool(`Rename ${s.name}`, 'Rename', <IconEdit />, a.startRename)}
          </div>
          {tool(`Unassign ${s.name}`, `Unassign ${s.name}`, <IconTrash />, a.remove, 'pv-card-btn danger')}
        </>
      )}
      <div className="pv-card-info" onClick={(e) => { if (renaming) e.stopPropagation(); }}>
        {rename ? (
          <div className="pv-rename">
            <input
              ref={input}
              className="pv-rename-input"
              aria-label={`New name for ${s.name}`}
              value={rename.text}
              disabled={rename.saving}
              onChange={(e) => a.renameText(e.target.value)}
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === 'Enter') {
                  e.preventDefault();
                  a.saveRename(s, rename);
                } else if (e.key === 'Escape') {
                  e.preventDefault();
                  e.nativeEvent.stopImmediatePropagation();
                  a.cancelRename();
                }
              }}
            />
            {rename.error !== null && <div className="pv-rename-err" role="alert">{rename.error}</div>}
            <div className="pv-rename-actions">
              <button type="button" disabled={rename.saving} onClick={a.cancelRename}>Cancel</button>
              <button type="button" className="primary" disabled={rename.saving} onClick={() => a.saveRename(s, rename)}>
                {rename.saving ? 'Saving...' : 'Save'}
              </button>
            </div>
          </div>
        ) : (
          <>
            <div className="pv-card-name">{s.name}</div>
            <div className="pv-card-meta">{kindWord(s.kind)} · {countPhrase(s.face_count, 'face')}</div>
          </>
        )}
      </div>
    </div>
  );
});

// ---- forgetting a subject

export interface UnassignSubjectDialogProps {
  subject: SubjectRecord;
  busy: boolean;
  error: string | null;
  onCancel: () => void;
  onConfirm: () => void;
}

export function UnassignSubjectDialog({ subject: s, busy, error, onCancel, onConfirm }: UnassignSubjectDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget && !busy) onCancel(); }}>
      <div ref={box} className="dlg" role="dialog" aria-modal="true" aria-label={`Unassign ${s.name}`}>
        <h3>Unassign {s.name}?</h3>
        <p className="dlg-sub">
          {`${s.name}'s ${countPhrase(s.face_count, 'face')} go back to Other faces, where you can name them again or hide them. `}
          {`${kindSubject(s.kind)} is forgotten. No photos are deleted.`}
        </p>
        {error !== null && <p className="dlg-err" role="alert">{error}</p>}
        <div className="dlg-row dlg-actions">
          <button type="button" className="dlg-btn" disabled={busy} onClick={onCancel}>Cancel</button>
          <button type="button" className="dlg-primary pv-danger" disabled={busy} onClick={onConfirm}>
            {busy ? 'Unassigning...' : 'Unassign These Matches'}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- merging

export interface MergeSubjectDialogProps {
  subject: SubjectRecord;
  others: readonly SubjectRecord[];
  onClose: () => void;
  onPick: (into: SubjectRecord) => void;
}

export function MergeSubjectDialog({ subject: s, others, onClose, onPick }: MergeSubjectDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg merge-dlg" role="dialog" aria-modal="true" aria-label={`Merge ${s.name}`}>
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>Merge {s.name} into</h3>
        <p className="dlg-sub">
          Every photo tagged {s.name} moves to whoever you pick, and {s.name} goes away. Use this when the same person ended up
          named twice.
        </p>
        {others.length === 0 ? (
          <p className="dlg-note">There is nobody else to merge into yet.</p>
        ) : (
          <div className="chip-strip merge-strip">
            {others.map((o) => <PersonChip key={o.id} subject={o} onClick={() => onPick(o)} />)}
          </div>
        )}
      </div>
    </div>
  );
}

// ---- the faces of one subject

export interface SubjectFacesDialogProps {
  subject: SubjectRecord;
  onClose: () => void;
  onToast: (text: string) => void;
  /** A cover change or a removal went through: the view reads its lists again. */
  onChanged: () => void;
}

export function SubjectFacesDialog({ subject, onClose, onToast, onChanged }: SubjectFacesDialogProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const [shown, setShown] = useState<SubjectRecord>(subject);
  const [faces, setFaces] = useState<FaceRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [onlyAuto, setOnlyAuto] = useState(false);
  const [marked, setMarked] = useState<ReadonlySet<string>>(new Set());
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  const [scores, setScores] = useState<ReadonlyMap<string, number>>(new Map());
  const [note, setNote] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const gone = useRef(false);

  // Another subject starts the dialog afresh, before it is drawn.
  const [shownFor, setShownFor] = useState(subject.id);
  if (shownFor !== subject.id) {
    setShownFor(subject.id);
    setShown(subject);
    setOnlyAuto(false);
    setFaces([]);
    setMarked(new Set());
    setScores(new Map());
    setNote(null);
    setLoading(true);
  }

  // The dialog loads once per subject.
  useEffect(() => {
    gone.current = false;
    let live = true;
    backend.facesOfSubject(subject.id).then(
      (l) => { if (live) setFaces(l); },
      (e: unknown) => { onToast(errorText(e)); },
    ).finally(() => { if (live) setLoading(false); });
    return () => {
      live = false;
      gone.current = true;
    };
  }, [backend, subject.id, onToast]);

  const name = shown.name;
  const autoCount = faces.filter((f) => f.auto_tagged).length;
  const visible = onlyAuto ? faces.filter((f) => f.auto_tagged) : faces;
  const all = faces.length;
  const tooFew = all < 3;

  async function recheck(): Promise<void> {
    setChecking(true);
    setNote(null);
    try {
      const r = await backend.recheckSubjectFaces(shown.id);
      if (gone.current) return;
      setScores(new Map(r.map((x) => [x.id, x.score])));
      setMarked((m) => {
        const n = new Set(m);
        for (const x of r) n.add(x.id);
        return n;
      });
      setNote(r.length === 0
        ? 'Every auto-matched face here resembles the ones you named.'
        : `${formatCount(r.length)} unchecked - they do not look like the faces you named. Check any that are right before Done.`);
    } catch (e) {
      if (!gone.current) setNote(errorText(e));
    } finally {
      if (!gone.current) setChecking(false);
    }
  }

  async function chooseCover(f: FaceRecord): Promise<void> {
    try {
      await backend.setSubjectCover(shown.id, f.id);
      if (!gone.current) setShown((s) => ({ ...s, cover_face_id: f.id }));
      onChanged();
    } catch (e) {
      onToast(errorText(e));
    }
  }

  async function remove(): Promise<void> {
    const ids = faces.map((f) => f.id).filter((id) => marked.has(id));
    setRemoving(new Set(ids));
    try {
      for (const id of ids) await backend.unassignFace(id);
      if (!gone.current) {
        setFaces((l) => l.filter((f) => !ids.includes(f.id)));
        setMarked(new Set());
      }
      onToast(`Removed ${formatCount(ids.length)} from ${name}`);
      onChanged();
    } catch (e) {
      onToast(errorText(e));
    } finally {
      if (!gone.current) setRemoving(new Set());
    }
  }

  const flip = (id: string): void => {
    setMarked((m) => {
      const n = new Set(m);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  };
  const busy = removing.size > 0;

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg manage-dlg" role="dialog" aria-modal="true" aria-label={`Faces of ${name}`}>
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>{name}</h3>
        <p className="dlg-sub">
          {loading ? 'Loading...' : `${formatCount(visible.length)} of ${countPhrase(all, 'face')}. Uncheck anyone who is not ${name}.`}
        </p>
        <div className="pv-manage-tools">
          <button type="button" className="pv-pill-btn" disabled={checking || tooFew}
            title={tooFew ? 'Needs at least three faces to compare' : `Find faces that do not look like the rest of ${name}`}
            onClick={() => { void recheck(); }}>{checking ? 'Checking...' : 'Recheck'}</button>
          {note !== null && <span className="pv-manage-note">{note}</span>}
        </div>
        {autoCount > 0 && (
          <div className="seg pv-manage-seg" role="group" aria-label="Which faces to show">
            <button type="button" className={onlyAuto ? undefined : 'on'} aria-pressed={!onlyAuto} onClick={() => setOnlyAuto(false)}>
              All {formatCount(all)}
            </button>
            <button type="button" className={onlyAuto ? 'on' : undefined} aria-pressed={onlyAuto}
              title="Only the ones the matcher assigned by itself - the only ones that can be wrong" onClick={() => setOnlyAuto(true)}>
              Auto-matched {formatCount(autoCount)}
            </button>
          </div>
        )}
        <div className="pv-manage-grid">
          {visible.map((f) => {
            const off = marked.has(f.id);
            const score = scores.get(f.id);
            const cls = `pv-manage-tile${off ? ' off' : ''}${removing.has(f.id) ? ' removing' : ''}`;
            return (
              <label key={f.id} className={cls} title={off ? 'Will be removed' : `Uncheck if this is not ${name}`}>
                <FaceThumb faceId={f.id} alt={`Face tagged as ${name}`} />
                <input type="checkbox" checked={!off} onChange={() => flip(f.id)} />
                <span className="pv-manage-marks">
                  {f.auto_tagged && <span className="pv-auto">auto</span>}
                  {score !== undefined && (
                    <span className="pv-score" title="How much this looks like the faces you named yourself">{Math.round(score * 100)}%</span>
                  )}
                </span>
                {shown.cover_face_id === f.id ? (
                  <span className="pv-main" title="This is the photo shown for this person">Main</span>
                ) : (
                  <button type="button" className="pv-use" title={`Show this photo for ${name}`}
                    onClick={(e) => { e.preventDefault(); e.stopPropagation(); void chooseCover(f); }}>Use this</button>
                )}
              </label>
            );
          })}
        </div>
        {marked.size > 0 && (
          <div className="dlg-row dlg-actions">
            <button type="button" className="dlg-btn" disabled={busy} onClick={() => setMarked(new Set())}>Undo</button>
            <button type="button" className="dlg-primary" disabled={busy} onClick={() => { void remove(); }}>
              {busy ? 'Removing...' : `Remove ${formatCount(marked.size)} from ${name}`}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
