// The library grid of the main window, grouped by month. Tiles are created in
// steps of RENDER_STEP while the end of the list is near, pictures are asked
// for only once a tile comes near the viewport, and one tile at a time is in
// the tab order (arrow keys move it). The list, the selection and every action
// belong to the App; the grid only calls back.

import { memo, startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount, itemTime, type MonthGroup } from '../shared/format';
import { IconAudio, IconCheck, IconChevronUp, IconPhoto, IconPlay, IconTrash, IconVideo } from '../shared/Icons';
import type { EmptyNote, NoteAction } from './library';
import type { MediaCard } from '../ipc/types';

/** Cards added per rendering step. */
export const RENDER_STEP = 240;
/** The next step is taken while the end of the list is within this of the view. */
export const RENDER_AHEAD = '1200px';
/** Tiles count as near this far outside the viewport. */
export const NEAR_MARGIN = '300px';
/** The back-to-top button shows from this far down. */
export const TOP_BUTTON_FROM = 600;

export interface GalleryProps {
  groups: MonthGroup[];
  searching: boolean;
  hasMore: boolean;
  onNeedMore: () => void;
  resetKey: string;
  emptyNote: EmptyNote;
  onNoteAction: (act: NoteAction) => void;
  focusId: string | null;
  onFocused: () => void;
  onOpen: (card: MediaCard) => void;
  fileAddress: (path: string) => string;
  selectMode?: boolean;
  selectedIds?: ReadonlySet<string>;
  onToggleSelect?: (id: string, shift: boolean) => void;
  onForget?: (card: MediaCard) => void;
  onRetryFailed?: () => void;
}

const NO_SELECTION: ReadonlySet<string> = new Set();
const noop = (): void => undefined;

/** The groups cut to the first `count` cards in display order. */
export function renderedGroups(groups: readonly MonthGroup[], count: number): MonthGroup[] {
  const out: MonthGroup[] = [];
  let left = count;
  for (const g of groups) {
    if (left <= 0) break;
    if (g.items.length <= left) out.push(g);
    else out.push({ ...g, items: g.items.slice(0, left) });
    left -= g.items.length;
  }
  return out;
}

/** What the end-of-list element says. */
export function endLine(total: number, rendered: number, hasMore: boolean): { dots: boolean; text: string } | null {
  if (rendered < total) return { dots: true, text: `${formatCount(total - rendered)} more` };
  if (hasMore) return { dots: true, text: 'Loading more' };
  if (total > RENDER_STEP) return { dots: false, text: `${formatCount(total)} items - that is all of them` };
  return null;
}

/** The index an arrow key moves to in a flat list, or null for other keys. */
export function moveTarget(key: string, at: number, count: number, rowLength: number): number | null {
  let to: number;
  switch (key) {
    case 'ArrowLeft': to = at - 1; break;
    case 'ArrowRight': to = at + 1; break;
    case 'ArrowUp': to = at - rowLength; break;
    case 'ArrowDown': to = at + rowLength; break;
    case 'Home': to = 0; break;
    case 'End': to = count - 1; break;
    default: return null;
  }
  return Math.max(0, Math.min(count - 1, to));
}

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

// One observer watches every tile that is not near yet: a tile is dropped
// from it the first time it comes within NEAR_MARGIN of the viewport.
let nearObserver: IntersectionObserver | null = null;
const nearCallbacks = new Map<Element, () => void>();

function watchNear(el: Element, onNear: () => void): () => void {
  nearObserver ??= new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const cb = nearCallbacks.get(e.target);
      nearCallbacks.delete(e.target);
      nearObserver?.unobserve(e.target);
      cb?.();
    }
  }, { rootMargin: NEAR_MARGIN });
  nearCallbacks.set(el, onNear);
  nearObserver.observe(el);
  return () => {
    nearCallbacks.delete(el);
    nearObserver?.unobserve(el);
  };
}

/** Marks an element near once it first comes within NEAR_MARGIN of the viewport. */
function useNearViewport(ref: React.RefObject<Element>): boolean {
  const [near, setNear] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (near) return undefined;
    const el = ref.current;
    if (!el) return undefined;
    return watchNear(el, () => setNear(true));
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
  return <img src={state.src} alt={card.filename} loading="lazy" draggable={false} onError={onError} />;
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
          : <img src={state} alt={card.filename} loading="lazy" draggable={false} onError={() => setState('failed')} />}
      <span className="playbadge" aria-hidden="true"><IconPlay /></span>
    </>
  );
}

interface CellProps {
  card: MediaCard;
  selectMode: boolean;
  selected: boolean;
  tabbable: boolean;
  onOpen: (card: MediaCard) => void;
  onToggleSelect: (id: string, shift: boolean) => void;
  onForget: (card: MediaCard) => void;
}

const GalleryCell = memo(function GalleryCell({ card, selectMode, selected, tabbable, onOpen, onToggleSelect, onForget }: CellProps) {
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

interface SectionProps {
  group: MonthGroup;
  searching: boolean;
  selectMode: boolean;
  selectedIds: ReadonlySet<string>;
  tabId: string | null;
  onOpen: (card: MediaCard) => void;
  onToggleSelect: (id: string, shift: boolean) => void;
  onForget: (card: MediaCard) => void;
}

// Two months hold the same cards in the same order. Loading a page builds
// every month anew from the same card objects, so identity of the month alone
// would miss most of what is unchanged.
function sameMonth(a: MonthGroup, b: MonthGroup): boolean {
  if (a === b) return true;
  if (a.key !== b.key || a.label !== b.label || a.items.length !== b.items.length) return false;
  return a.items.every((c, i) => c === b.items[i]);
}

function sameSection(a: SectionProps, b: SectionProps): boolean {
  return a.searching === b.searching && a.selectMode === b.selectMode && a.selectedIds === b.selectedIds
    && a.tabId === b.tabId && a.onOpen === b.onOpen && a.onToggleSelect === b.onToggleSelect
    && a.onForget === b.onForget && sameMonth(a.group, b.group);
}

// One month of tiles. Only a month whose cards or state changed is rendered
// again: a render step or a new page no longer re-renders the thousands of
// tiles above the end of the list.
const GallerySection = memo(function GallerySection(
  { group, searching, selectMode, selectedIds, tabId, onOpen, onToggleSelect, onForget }: SectionProps,
) {
  return (
    <section className="sec">
      {!searching ? (
        <h2 className="sechead">
          {group.label}
          <span className="sechead-n">{formatCount(group.items.length)}</span>
        </h2>
      ) : null}
      <div className="grid">
        {group.items.map((c) => (
          <GalleryCell
            key={c.id}
            card={c}
            selectMode={selectMode}
            selected={selectedIds.has(c.id)}
            tabbable={c.id === tabId}
            onOpen={onOpen}
            onToggleSelect={onToggleSelect}
            onForget={onForget}
          />
        ))}
      </div>
    </section>
  );
}, sameSection);

export function Gallery(p: GalleryProps) {
  const scroller = useRef<HTMLElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const [renderCount, setRenderCount] = useState(RENDER_STEP);
  const [rovingId, setRovingId] = useState<string | null>(null);
  const [showTop, setShowTop] = useState(false);
  const total = p.groups.reduce((n, g) => n + g.items.length, 0);
  const { onNeedMore, hasMore } = p;
  const selectMode = p.selectMode ?? false;
  const selectedIds = p.selectedIds ?? NO_SELECTION;
  const onToggleSelect = p.onToggleSelect ?? noop;
  const onForget = p.onForget ?? noop;

  useLayoutEffect(() => {
    setRenderCount(RENDER_STEP);
    setRovingId(null);
    scroller.current?.scrollTo?.({ top: 0 });
  }, [p.resetKey]);

  const rendered = renderedGroups(p.groups, renderCount);
  const shownCount = Math.min(renderCount, total);

  useEffect(() => {
    const root = scroller.current;
    const target = end.current;
    if (!root || !target || (shownCount >= total && !hasMore)) return undefined;
    const step = (): void => {
      // A step is a transition: React builds its 240 tiles in short slices
      // and the page keeps answering scroll and input meanwhile.
      if (shownCount < total) startTransition(() => setRenderCount((n) => Math.min(n + RENDER_STEP, total)));
      else onNeedMore();
    };
    if (typeof IntersectionObserver === 'undefined') {
      // Without an observer nothing tells where the view is: everything loaded
      // is rendered, and the next page is asked for at once.
      if (shownCount < total) setRenderCount(total);
      else onNeedMore();
      return undefined;
    }
    const io = new IntersectionObserver(
      (entries) => { if (entries.some((e) => e.isIntersecting)) step(); },
      { root, rootMargin: `0px 0px ${RENDER_AHEAD} 0px` },
    );
    io.observe(target);
    return () => io.disconnect();
  }, [shownCount, total, hasMore, onNeedMore]);

  // The scroller is a different element while the grid is empty.
  const empty = p.groups.length === 0;
  useEffect(() => {
    const root = scroller.current;
    if (!root) return undefined;
    const onScroll = (): void => setShowTop(root.scrollTop >= TOP_BUTTON_FROM);
    root.addEventListener('scroll', onScroll, { passive: true });
    return () => root.removeEventListener('scroll', onScroll);
  }, [empty]);

  const { focusId, onFocused } = p;
  useEffect(() => {
    if (focusId === null) return;
    const el = scroller.current?.querySelector<HTMLElement>(`.cell[data-id="${CSS.escape(focusId)}"]`);
    if (el) {
      setRovingId(focusId);
      el.focus();
      el.scrollIntoView?.({ block: 'nearest' });
    }
    onFocused();
  }, [focusId, onFocused]);

  const onKeyDown = useCallback((e: KeyboardEvent<HTMLElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const root = scroller.current;
    const focused = document.activeElement;
    if (!root || !(focused instanceof HTMLElement) || !focused.classList.contains('cell') || !root.contains(focused)) return;
    const tiles = Array.from(root.querySelectorAll<HTMLElement>('.cell'));
    const at = tiles.indexOf(focused);
    if (at < 0) return;
    const top = focused.offsetTop;
    const row = Math.max(1, tiles.filter((t) => t.offsetTop === top && t.parentElement === focused.parentElement).length);
    const to = moveTarget(e.key, at, tiles.length, row);
    if (to === null || to === at) return;
    e.preventDefault();
    const target = tiles[to];
    if (!target) return;
    setRovingId(target.dataset.id ?? null);
    target.focus();
    target.scrollIntoView?.({ block: 'nearest' });
  }, []);

  if (p.groups.length === 0) {
    return (
      <main className="scroll" ref={scroller} aria-live="polite">
        <p className="gal-none">
          {p.emptyNote.parts.map((part, i) => (typeof part === 'string' ? <span key={i}>{part}</span> : <b key={i}>{part.bold}</b>))}
          {p.emptyNote.action ? (
            <>
              {' '}
              <button type="button" className="linkbtn gal-none-act" onClick={() => p.emptyNote.action && p.onNoteAction(p.emptyNote.action.act)}>
                {p.emptyNote.action.label}
              </button>
            </>
          ) : null}
        </p>
      </main>
    );
  }

  const firstId = p.groups[0]?.items[0]?.id ?? null;
  const tabId = rovingId ?? firstId;
  const line = endLine(total, shownCount, hasMore);
  const toTop = (): void => {
    const reduce = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    scroller.current?.scrollTo?.({ top: 0, behavior: reduce ? 'auto' : 'smooth' });
  };

  return (
    <main className="scroll" ref={scroller} aria-live="polite" onKeyDown={onKeyDown}>
      {p.onRetryFailed ? (
        <div className="gal-retry">
          <span>These could not be read. Tessiva has stopped retrying them on its own.</span>
          <button type="button" onClick={p.onRetryFailed}>Try all again</button>
        </div>
      ) : null}
      {rendered.map((g) => (
        <GallerySection
          key={g.key}
          group={g}
          searching={p.searching}
          selectMode={selectMode}
          selectedIds={selectedIds}
          tabId={tabId !== null && g.items.some((c) => c.id === tabId) ? tabId : null}
          onOpen={p.onOpen}
          onToggleSelect={onToggleSelect}
          onForget={onForget}
        />
      ))}
      <div className="gal-more" ref={end}>
        {line ? (
          <>
            {line.dots ? <span className="gal-dots" aria-hidden="true"><i /><i /><i /></span> : null}
            <span className={line.dots ? 'gal-count' : 'gal-all'}>{line.text}</span>
          </>
        ) : null}
      </div>
      <button
        type="button"
        className={`gal-top${showTop ? ' on' : ''}`}
        aria-label="Back to top"
        title="Back to top"
        tabIndex={showTop ? 0 : -1}
        aria-hidden={showTop ? undefined : true}
        onClick={toTop}
      >
        <IconChevronUp />
      </button>
    </main>
  );
}
