// Face pictures: every crop of a face, pet or object box is cut by the back
// end and shown through FaceThumb. A thumbnail asks for its crop only when it
// comes near the visible area, a face is asked for at most once at a time,
// and the answer is remembered while the page lives. SubjectCover and
// PersonChip build on it wherever a subject is shown or picked.

import { startTransition, useEffect, useRef, useState } from 'react';
import { useBackend, type Backend } from '../ipc/backend';
import type { SubjectRecord } from '../ipc/types';
import { IconPhoto } from './Icons';
import { observeNearViewport as observeNear, resetNearObservers } from './nearViewport';

/** How far beyond the visible area a thumbnail starts loading. */
export const FACE_THUMB_MARGIN = '600px';

// ---- the crop address cache

const addresses = new Map<string, string>();
const pending = new Map<string, Promise<string>>();

/** The loadable address of a face's crop; one request per face at a time. */
export function loadFaceThumb(backend: Backend, faceId: string): Promise<string> {
  const known = addresses.get(faceId);
  if (known !== undefined) return Promise.resolve(known);
  const flying = pending.get(faceId);
  if (flying) return flying;
  const ask = backend.faceThumb(faceId).then(
    (path) => {
      pending.delete(faceId);
      const address = backend.fileAddress(path);
      addresses.set(faceId, address);
      return address;
    },
    (e: unknown) => {
      pending.delete(faceId);
      throw e;
    },
  );
  pending.set(faceId, ask);
  return ask;
}

/** The cached address of a face's crop, if the page has it. */
export function cachedFaceThumb(faceId: string): string | undefined {
  return addresses.get(faceId);
}

/** Forgets a crop whose image could not be shown; the next thumbnail asks again. */
export function forgetFaceThumb(faceId: string): void {
  addresses.delete(faceId);
}

/** Empties the cache and the pending requests (tests only). */
export function resetFaceThumbs(): void {
  addresses.clear();
  pending.clear();
}

// ---- the near-viewport observer, one for the whole page

/** Calls `onNear` whenever the element is inside the grown viewport; answers the undo. */
export function observeNearViewport(el: Element, onNear: () => void): () => void {
  return observeNear(el, onNear, { margin: FACE_THUMB_MARGIN });
}

/** Drops the shared observer (tests that install their own observer class). */
export const resetNearObserver = resetNearObservers;

// ---- FaceThumb

type ThumbState = { kind: 'skeleton' } | { kind: 'image'; src: string } | { kind: 'broken' };

export interface FaceThumbProps {
  faceId: string;
  alt: string;
}

/** A face crop that fills the box its user gives it. */
export function FaceThumb({ faceId, alt }: FaceThumbProps) {
  const backend = useBackend();
  const [state, setState] = useState<ThumbState>(() => {
    const src = cachedFaceThumb(faceId);
    return src !== undefined ? { kind: 'image', src } : { kind: 'skeleton' };
  });
  const skelRef = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    const cached = cachedFaceThumb(faceId);
    if (cached !== undefined) {
      setState((s) => (s.kind === 'image' && s.src === cached ? s : { kind: 'image', src: cached }));
      return undefined;
    }
    let gone = false;
    let asking: ReturnType<typeof setTimeout> | undefined;
    // Each request goes out in a task of its own: a screenful of thumbnails
    // coming near together then asks in many short tasks, not one long one.
    const load = (): void => {
      asking = setTimeout(() => {
        // A screenful of answers can land together: showing them is a
        // transition, rendered in slices that leave room for scrolling.
        loadFaceThumb(backend, faceId).then(
          (src) => { if (!gone) startTransition(() => setState({ kind: 'image', src })); },
          () => { if (!gone) startTransition(() => setState({ kind: 'broken' })); },
        );
      }, 0);
    };
    setState((s) => (s.kind === 'skeleton' ? s : { kind: 'skeleton' }));
    const el = skelRef.current;
    let undo: (() => void) | null = null;
    if (el) {
      let asked = false;
      undo = observeNearViewport(el, () => {
        if (asked) return;
        asked = true;
        el.classList.add('near');
        load();
      });
    } else {
      // The face changed while an image was shown: no skeleton to watch.
      load();
    }
    return () => {
      gone = true;
      clearTimeout(asking);
      undo?.();
    };
  }, [backend, faceId]);

  if (state.kind === 'image') {
    return (
      <img
        className="pv-thumb-img"
        src={state.src}
        alt={alt}
        decoding="async"
        draggable={false}
        onError={() => {
          forgetFaceThumb(faceId);
          setState({ kind: 'broken' });
        }}
      />
    );
  }
  if (state.kind === 'broken') {
    return <span className="pv-thumb-broken" aria-hidden="true"><IconPhoto /></span>;
  }
  return <span ref={skelRef} className="pv-thumb-skel" aria-hidden="true" />;
}

// ---- SubjectCover

/** The letter shown for a subject without a picture. */
export function coverLetter(name: string): string {
  const t = name.trim();
  if (t === '') return '?';
  const first = String.fromCodePoint(t.codePointAt(0) ?? 63);
  return first.toUpperCase();
}

/** A subject's picture: its cover face, else the first letter of its name. */
export function SubjectCover({ subject }: { subject: Pick<SubjectRecord, 'name' | 'cover_face_id'> }) {
  if (subject.cover_face_id) return <FaceThumb faceId={subject.cover_face_id} alt={subject.name} />;
  return <span className="pv-thumb-fallback" aria-hidden="true">{coverLetter(subject.name)}</span>;
}

// ---- PersonChip

export interface PersonChipProps {
  subject: Pick<SubjectRecord, 'name' | 'cover_face_id'>;
  selected?: boolean;
  size?: 'md' | 'sm';
  onClick?: () => void;
  disabled?: boolean;
}

/** A button with a subject's picture and name, used wherever a subject is picked. */
export function PersonChip({ subject, selected = false, size = 'md', onClick, disabled = false }: PersonChipProps) {
  const cls = `person-chip${size === 'sm' ? ' sm' : ''}${selected ? ' on' : ''}`;
  return (
    <button type="button" className={cls} title={subject.name} aria-pressed={selected}
      onClick={onClick} disabled={disabled}>
      <span className="person-chip-pic"><SubjectCover subject={subject} /></span>
      <span className="person-chip-name">{subject.name}</span>
    </button>
  );
}
