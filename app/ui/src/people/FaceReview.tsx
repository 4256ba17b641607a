// Putting names on faces inside the people page: the review quiz (one face
// at a time, answered by button or by Y, N and S), the group cards of
// similar pet and object boxes with their review dialog, and the likely
// further matches of one subject.

import { memo, startTransition, useEffect, useMemo, useRef, useState } from 'react';
import type { FaceCluster, FaceRecord, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { IconCheck } from '../shared/Icons';
import { useFocusTrap } from '../shared/useFocusTrap';
import { FaceThumb, observeNearViewport, PersonChip, SubjectCover } from '../shared/FaceThumb';
import {
  CLUSTER_PREVIEW_FACES, groupNoun, pickerColumns, pickerSubjects, QUIZ_VISIBLE, type QueueItem, type SuggestionsState,
} from './peopleModel';

// ---- the quiz

/** The quiz's answers; one stable object for every card. */
export interface QuizActions {
  yes: (e: QueueItem) => void;
  no: (e: QueueItem) => void;
  pick: (e: QueueItem, s: SubjectRecord) => void;
  skip: (e: QueueItem) => void;
  yesToAll: () => void;
  nameThem: (e: QueueItem, clicked: Element) => void;
  openItem: (itemId: string) => void;
}

export interface QuizSectionProps {
  queue: readonly QueueItem[];
  total: number;
  subjects: readonly SubjectRecord[];
  dialogOpen: boolean;
  actions: QuizActions;
}

export const QuizSection = memo(function QuizSection({ queue, total, subjects, dialogOpen, actions }: QuizSectionProps) {
  const shown = queue.slice(0, QUIZ_VISIBLE);
  const guessed = shown.filter((q) => q.subject !== null).length;
  const picker = useMemo(() => pickerSubjects(subjects), [subjects]);
  return (
    <section className="sec pv-sec pv-quiz" aria-label="Who is in your photos?">
      <h2 className="sechead">
        Who is in your photos? <span className="sechead-n">{formatCount(total)}</span>
        {shown.length > 0 && !dialogOpen && (
          <span className="qt-legend" aria-label="Keys: Y yes, N no, S skip">
            <kbd>Y</kbd> yes <kbd>N</kbd> no <kbd>S</kbd> skip
          </span>
        )}
        {guessed >= 2 && (
          <button type="button" className="sechead-action" onClick={actions.yesToAll}>Yes to all {formatCount(guessed)}</button>
        )}
      </h2>
      <div className="qt-grid">
        {shown.map((q, i) => (
          <QuizCard key={q.face.id} item={q} head={i === 0 && !dialogOpen} picker={picker} actions={actions} />
        ))}
      </div>
    </section>
  );
});

interface QuizCardProps {
  item: QueueItem;
  head: boolean;
  picker: readonly SubjectRecord[];
  actions: QuizActions;
}

const QuizCard = memo(function QuizCard({ item, head, picker, actions: a }: QuizCardProps) {
  const guess = item.subject;
  return (
    <article className={`qt${head ? ' qt-head' : ''}`} aria-label={guess ? `Is this ${guess.name}?` : 'Who is this?'}>
      {head && (
        <span className="qt-keys" aria-hidden="true"><kbd>Y</kbd><kbd>N</kbd><kbd>S</kbd></span>
      )}
      <p className="qt-q">{guess ? <>Is this <b>{guess.name}</b>?</> : 'Who is this?'}</p>
      <div className="qt-face-wrap">
        <button type="button" className="qt-face" title="Open the full photo" aria-label="Open the full photo this face came from"
          onClick={() => a.openItem(item.face.item_id)}>
          <FaceThumb faceId={item.face.id} alt="Face to identify" />
        </button>
        {guess && (
          <span className="qt-guess" title={guess.name}><SubjectCover subject={guess} /></span>
        )}
      </div>
      {guess && (
        <div className="qt-yn">
          <button type="button" className="qt-yes" onClick={() => a.yes(item)}>Yes</button>
          <button type="button" className="qt-no" onClick={() => a.no(item)}>No</button>
        </div>
      )}
      {picker.length > 0 && <QuizPicker item={item} picker={picker} onPick={a.pick} />}
      <div className="qt-foot">
        <button type="button" className="qt-quiet" onClick={() => a.skip(item)}>Don&apos;t know</button>
        <button type="button" className="qt-quiet" onClick={(e) => a.nameThem(item, e.currentTarget)}>Name them</button>
      </div>
    </article>
  );
});

/** Picker buttons made per frame once a card is near: a long list of
 *  subjects then builds in short tasks instead of one long one. */
const PICKER_BATCH = 20;
/** The largest picker button, in px, when only a few subjects are offered. */
const PICK_MAX = 72;

/** The person picker of one card; its buttons are made once the card comes near the visible area. */
function QuizPicker({ item, picker, onPick }: { item: QueueItem; picker: readonly SubjectRecord[]; onPick: QuizActions['pick'] }) {
  const cols = pickerColumns(picker.length);
  const rows = Math.ceil(picker.length / cols);
  const [made, setMade] = useState(0);
  const [near, setNear] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (near || !el) return undefined;
    return observeNearViewport(el, () => setNear(true));
  }, [near]);
  useEffect(() => {
    if (!near || made >= picker.length) return undefined;
    const frame = requestAnimationFrame(() => startTransition(() => setMade((m) => Math.min(picker.length, m + PICKER_BATCH))));
    return () => cancelAnimationFrame(frame);
  }, [near, made, picker.length]);
  const guess = item.subject;
  const building = made < picker.length;
  return (
    <div ref={box} className="qt-picker"
      style={{
        gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`,
        maxWidth: cols * PICK_MAX + (cols - 1) * 5,
        aspectRatio: building ? `${cols} / ${rows}` : undefined,
      }}>
      {picker.slice(0, made).map((s) => (
        <button key={s.id} type="button" className={`qt-pick${guess && guess.id === s.id ? ' guess' : ''}`} title={s.name}
          aria-label={`This is ${s.name}`} onClick={() => onPick(item, s)}>
          <SubjectCover subject={s} />
        </button>
      ))}
    </div>
  );
}

// ---- group cards

export interface ClusterCardProps {
  cluster: FaceCluster;
  subjects: readonly SubjectRecord[];
  ticked: ReadonlySet<string>;
  busy: boolean;
  rejecting: boolean;
  onConfirm: (s: SubjectRecord, limit?: readonly string[]) => void;
  onReject: () => void;
  onHide: () => void;
  onReview: () => void;
  onNameIt: (clicked: Element) => void;
}

export function ClusterCard({ cluster: c, subjects, ticked, busy, rejecting, onConfirm, onReject, onHide, onReview, onNameIt }: ClusterCardProps) {
  const s = c.suggested;
  const t = c.face_ids.filter((id) => ticked.has(id)).length;
  const noun = groupNoun(c);
  const preview = c.face_ids.filter((id) => id !== c.representative.id).slice(0, CLUSTER_PREVIEW_FACES);
  return (
    <article className="pv-card pvc-card">
      {s ? (
        <div className="pvc-pair">
          <span className="pvc-half"><FaceThumb faceId={c.representative.id} alt="Unnamed pet or object" /></span>
          <span className="pvc-half pvc-known"><SubjectCover subject={s.subject} /></span>
          <span className="pvc-q" aria-hidden="true">?</span>
        </div>
      ) : (
        <div className="pvc-pic">
          <FaceThumb faceId={c.representative.id} alt="Unnamed pet or object" />
          <span className="pvc-badge">{countPhrase(c.size, 'photo')}</span>
        </div>
      )}
      <div className="pvc-body">
        {s ? (
          <>
            <p className="pvc-q-text">Is this <b>{s.subject.name}</b>?</p>
            {s.face_ids.length < c.size && (
              <p className="pvc-note">
                {formatCount(s.face_ids.length)} of these {formatCount(c.size)} {noun}s match, and are the ones ticked below. The rest
                stay here for you to sort.
              </p>
            )}
            {c.alternates.length > 0 && (
              <div className="pvc-alts">
                <span className="pvc-alts-label">Or maybe</span>
                <div className="chip-strip">
                  {c.alternates.map((a) => (
                    <PersonChip key={a.subject.id} subject={a.subject} size="sm" disabled={busy}
                      onClick={() => onConfirm(a.subject, a.face_ids)} />
                  ))}
                </div>
              </div>
            )}
            <div className="pvc-actions">
              <button type="button" className="pvc-btn primary" disabled={busy || rejecting || t === 0}
                title={`Tag ${formatCount(t)} of ${formatCount(c.size)} as ${s.subject.name}`}
                onClick={() => onConfirm(s.subject)}>
                {busy ? 'Tagging...' : s.face_ids.length < c.size || t !== c.size ? `Yes (${formatCount(t)})` : 'Yes'}
              </button>
              <button type="button" className="pvc-btn" onClick={onReview}>Review {formatCount(c.size)}</button>
              <button type="button" className="pvc-btn" disabled={busy || rejecting}
                title={`These are not ${s.subject.name} - move this group to the end`} onClick={onReject}>
                {rejecting ? 'Moving...' : `Not ${s.subject.name}`}
              </button>
              <button type="button" className="pvc-btn" disabled={busy}
                title="Hide these - they stay out of the list without being deleted" onClick={onHide}>Don&apos;t know</button>
            </div>
          </>
        ) : (
          <>
            <p className="pvc-q-text">What is this?</p>
            {subjects.length > 0 && (
              <div className="pvc-subjects">
                {subjects.map((x) => (
                  <PersonChip key={x.id} subject={x} size="sm" disabled={busy || t === 0} onClick={() => onConfirm(x)} />
                ))}
              </div>
            )}
            <div className="pvc-actions">
              <button type="button" className="pvc-btn primary" disabled={t === 0 || busy}
                title={t === 0 ? `At least one ${noun} must stay checked to name this` : undefined}
                onClick={(e) => onNameIt(e.currentTarget)}>Name it...</button>
              <button type="button" className="pvc-btn" onClick={onReview}>Review {formatCount(c.size)}</button>
              <button type="button" className="pvc-btn wide" disabled={busy}
                title="Hide these - they stay out of the list without being deleted" onClick={onHide}>Don&apos;t know</button>
            </div>
          </>
        )}
        {preview.length > 0 && (
          <div className="pvc-preview">
            {preview.map((id) => (
              <span key={id} className="pvc-mini"><FaceThumb faceId={id} alt="Another photo in this group" /></span>
            ))}
            {c.size > 6 && <span className="pvc-more">+{formatCount(c.size - 6)}</span>}
          </div>
        )}
      </div>
    </article>
  );
}

// ---- the review dialog of one group

export interface ClusterReviewDialogProps {
  cluster: FaceCluster;
  ticked: ReadonlySet<string>;
  busy: boolean;
  onTicks: (next: Set<string>) => void;
  onClose: () => void;
  onHide: () => void;
  onTag: () => void;
}

export function ClusterReviewDialog({ cluster: c, ticked, busy, onTicks, onClose, onHide, onTag }: ClusterReviewDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const s = c.suggested;
  const t = c.face_ids.filter((id) => ticked.has(id)).length;
  const matches = new Set(s?.face_ids ?? []);
  const close = (): void => { if (!busy) onClose(); };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  const flip = (id: string): void => {
    const next = new Set(ticked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    onTicks(next);
  };
  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div ref={box} className="dlg review-dlg" role="dialog" aria-modal="true" aria-label="Review these faces">
        <button type="button" className="xbtn dlg-close" aria-label="Close" disabled={busy} onClick={close}>×</button>
        <h3>Review {countPhrase(c.size, 'photo')}</h3>
        <p className="dlg-sub">
          {s
            ? `Ticked ones will be tagged as ${s.subject.name}. Untick anyone who is not them.`
            : `Untick anything that is not the same ${c.kind === 'region' ? 'subject' : 'person'}.`}
        </p>
        <div className="review-bar">
          <span><b>{formatCount(t)}</b> of {formatCount(c.size)} selected</span>
          <button type="button" className="linkbtn" disabled={busy} onClick={() => onTicks(new Set(c.face_ids))}>Select all</button>
          <button type="button" className="linkbtn" disabled={busy} onClick={() => onTicks(new Set())}>Select none</button>
        </div>
        <div className="review-grid">
          {c.face_ids.map((id) => (
            <label key={id} className={`review-tile${ticked.has(id) ? ' on' : ''}`}>
              <FaceThumb faceId={id} alt="Photo in this group" />
              <input type="checkbox" checked={ticked.has(id)} disabled={busy} onChange={() => flip(id)} />
              {matches.has(id) && <span className="review-match">match</span>}
            </label>
          ))}
        </div>
        <div className="review-actions">
          <button type="button" className="dlg-btn" disabled={busy || t === 0} onClick={onHide}>Hide {formatCount(t)}</button>
          <span className="review-spacer" />
          <button type="button" className="dlg-btn" onClick={onClose}>Done</button>
          {s && (
            <button type="button" className="dlg-primary" disabled={busy || t === 0} onClick={onTag}>
              {busy ? 'Tagging...' : `Tag ${formatCount(t)} as ${s.subject.name}`}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// ---- likely further matches of one subject

export interface SubjectSuggestionsProps {
  state: SuggestionsState;
  onClose: () => void;
  onConfirm: (f: FaceRecord) => void;
  onDismiss: (f: FaceRecord) => void;
  onConfirmAll: () => void;
}

export function SubjectSuggestions({ state, onClose, onConfirm, onDismiss, onConfirmAll }: SubjectSuggestionsProps) {
  const name = state.subject.name;
  const box = useRef<HTMLElement>(null);
  // The section opens far below the card that asked for it: bring it into view.
  const subjectId = state.subject.id;
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [subjectId]);
  return (
    <section ref={box} className="sec pv-suggest" aria-label={`Is this also ${name}?`}>
      <h2 className="sechead">
        Is this also {name}?
        <button type="button" className="xbtn pv-suggest-close" aria-label="Close suggestions" onClick={onClose}>×</button>
      </h2>
      {state.loading ? (
        <p className="pv-lead">Looking for more of {name}...</p>
      ) : state.error !== null ? (
        <p className="pv-lead pv-error">{state.error}</p>
      ) : state.faces.length === 0 ? (
        <p className="pv-lead">No more likely matches right now.</p>
      ) : (
        <>
          <div className="pv-suggest-strip">
            {state.faces.map((f) => {
              const tagging = state.tagging.has(f.id);
              return (
                <div key={f.id} className="pv-suggest-chip">
                  <span className="pv-suggest-face"><FaceThumb faceId={f.id} alt={`Possibly ${name}`} /></span>
                  <span className="pv-suggest-btns">
                    <button type="button" title={`Yes, this is ${name}`} aria-label={`Yes, this is ${name}`} disabled={tagging}
                      onClick={() => onConfirm(f)}><IconCheck /></button>
                    <button type="button" title="Not this person" aria-label="Not this person" disabled={tagging}
                      onClick={() => onDismiss(f)}>×</button>
                  </span>
                </div>
              );
            })}
          </div>
          <div className="pv-suggest-foot">
            <button type="button" className="pv-pill-btn" disabled={state.confirmingAll} onClick={onConfirmAll}>
              {state.confirmingAll ? 'Tagging...' : `Confirm all ${formatCount(state.faces.length)}`}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
