// One tile of the library grid: its picture (asked for once the tile comes
// near the viewport), its badges and the name and date shown on hover. The
// tile's look is the stylesheet's; it only calls back for opening, selecting
// and removing.

import { memo, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { useBackend } from '../ipc/backend';
import { itemTime } from '../shared/format';
import { observeNearViewport } from '../shared/nearViewport';
import { IconAudio, IconCheck, IconPhoto, IconPlay, IconTrash, IconVideo } from '../shared/Icons';
import type { MediaCard } from '../ipc/types';

/** Tiles count as near this far outside the viewport. */
export const NEAR_MARGIN = '300px';

// One formatter for every tile: building a locale formatter per call costs
// more than the rest of the tile's rendering.
let tileDateFormat: Intl.DateTimeFormat | null = null;

export function cellDate(card: MediaCard): string {
  const t = itemTime(card);
  if (t === null) return '';
  tileDateFormat ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
  return tileDateFormat.format(new Date(t * 1000));
}

export function cellPlace(card: MediaCard): string {
  if (card.gps_lat === null || card.gps_lat === undefined || card.gps_lon === null || card.gps_lon === undefined) return '';
  return `${card.gps_lat.toFixed(3)}, ${card.gps_lon.toFixed(3)}`;
}

export function cellMeta(card: MediaCard): string {
  const parts = [cellDate(card), cellPlace(card)].filter((s) => s !== '');
  return parts.length > 0 ? parts.join('  ·  ') : card.path;
}

/** Marks an element near once it first comes within NEAR_MARGIN of the viewport. */
function useNearViewport(ref: React.RefObject<Element>): boolean {
  const [near, setNear] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (near) return undefined;
    const el = ref.current;
    if (!el) return undefined;
    return observeNearViewport(el, () => setNear(true), { margin: NEAR_MARGIN, once: true });
  }, [near, ref]);
  return near;
}

type ImageState = { kind: 'loading' } | { kind: 'thumb' | 'full'; src: string } | { kind: 'broken' };
const LOADING: ImageState = { kind: 'loading' };

/** Runs a tile's picture request in a task of its own: a screenful of tiles
 *  coming near together then asks in many short tasks, not one long one.
 *  Every request still goes out at once; there is no queue and no limit. */
function askSoon(ask: () => void): ReturnType<typeof setTimeout> {
  return setTimeout(ask, 0);
}

function CellImage({ card, visible }: { card: MediaCard; visible: boolean }) {
  const backend = useBackend();
  const [state, setState] = useState<ImageState>(LOADING);
  useEffect(() => {
    if (!visible) return undefined;
    let gone = false;
    setState((s) => (s.kind === 'loading' ? s : LOADING));
    const asking = askSoon(() => backend.thumbnail(card.path).then(
      (p) => { if (!gone) setState({ kind: 'thumb', src: backend.fileAddress(p) }); },
      () => { if (!gone) setState({ kind: 'full', src: backend.fileAddress(card.path) }); },
    ));
    return () => { gone = true; clearTimeout(asking); };
  }, [visible, card.path, backend]);
  if (state.kind === 'loading') return <span className={visible ? 'skeleton' : 'skeleton still'} aria-hidden="true" />;
  if (state.kind === 'broken') return <span className="ph"><IconPhoto /></span>;
  const onError = (): void => {
    setState(state.kind === 'thumb' ? { kind: 'full', src: backend.fileAddress(card.path) } : { kind: 'broken' });
  };
  return <img src={state.src} alt={card.filename} loading="lazy" decoding="async" draggable={false} onError={onError} />;
}

function CellPoster({ card, visible }: { card: MediaCard; visible: boolean }) {
  const backend = useBackend();
  const [state, setState] = useState<'loading' | 'failed' | string>('loading');
  useEffect(() => {
    if (!visible) return undefined;
    let gone = false;
    setState('loading');
    const asking = askSoon(() => backend.videoPoster(card.path).then(
      (p) => { if (!gone) setState(p ? backend.fileAddress(p) : 'failed'); },
      () => { if (!gone) setState('failed'); },
    ));
    return () => { gone = true; clearTimeout(asking); };
  }, [visible, card.path, backend]);
  return (
    <>
      {state === 'loading' ? <span className={visible ? 'skeleton' : 'skeleton still'} aria-hidden="true" />
        : state === 'failed' ? <span className="ph"><IconVideo /></span>
          : <img src={state} alt={card.filename} loading="lazy" decoding="async" draggable={false} onError={() => setState('failed')} />}
      <span className="playbadge" aria-hidden="true"><IconPlay /></span>
    </>
  );
}

export interface CellProps {
  card: MediaCard;
  selectMode: boolean;
  selected: boolean;
  tabbable: boolean;
  onOpen: (card: MediaCard) => void;
  onToggleSelect: (id: string, shift: boolean) => void;
  onForget: (card: MediaCard) => void;
  /** Its place in its month, px, when the gallery places the tiles itself. */
  top?: number;
  left?: number;
  size?: number;
}

export const GalleryCell = memo(function GalleryCell(
  { card, selectMode, selected, tabbable, onOpen, onToggleSelect, onForget, top, left, size }: CellProps,
) {
  const ref = useRef<HTMLDivElement>(null);
  const near = useNearViewport(ref);
  const failed = typeof card.error === 'string' && card.error !== '';
  const act = (shift: boolean): void => {
    if (selectMode) onToggleSelect(card.id, shift);
    else onOpen(card);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>): void => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      act(e.shiftKey);
    }
  };
  const gps = card.gps_lat !== null && card.gps_lat !== undefined && card.gps_lon !== null && card.gps_lon !== undefined;
  return (
    <div
      ref={ref}
      className={`cell${selected ? ' sel' : ''}`}
      style={size !== undefined ? { top, left, width: size, height: size } : undefined}
      role="button"
      tabIndex={tabbable ? 0 : -1}
      aria-label={card.filename}
      aria-pressed={selectMode ? selected : undefined}
      data-id={card.id}
      data-k={card.kind}
      data-gps={gps ? '1' : undefined}
      data-failed={failed ? '1' : undefined}
      onClick={(e: MouseEvent) => act(e.shiftKey)}
      onKeyDown={onKeyDown}
    >
      {!selectMode ? (
        <button
          type="button"
          className="cell-forget"
          tabIndex={-1}
          title="Remove from Tessiva (the file stays where it is)"
          aria-label="Remove from Tessiva"
          onClick={(e) => { e.stopPropagation(); onForget(card); }}
        >
          <IconTrash />
        </button>
      ) : null}
      <span className="img">
        {card.kind === 'image' ? <CellImage card={card} visible={near} />
          : card.kind === 'video' ? <CellPoster card={card} visible={near} />
            : <span className="ph"><IconAudio /></span>}
      </span>
      {card.kind === 'video' ? <span className="k" aria-hidden="true"><IconVideo /></span>
        : card.kind === 'audio' ? <span className="k" aria-hidden="true"><IconAudio /></span> : null}
      {selectMode ? <span className="chk" aria-hidden="true">{selected ? <IconCheck /> : null}</span> : null}
      <span className="info">
        <span className="info-name">{card.filename}</span>
        <span className="info-meta">{cellMeta(card)}</span>
        {card.description ? <span className="info-desc">{card.description}</span>
          : failed ? <span className="info-fail">Could not be read - open for details</span> : null}
      </span>
    </div>
  );
});
