// The library grid of the main window, grouped by month. Tiles are taken on
// in steps of RENDER_STEP while the end of the list is near; of those, only
// the rows near the view are in the page (each month keeps its full height,
// so the scroll bar and the sticky headings behave as if all were there).
// Pictures are asked for only once a tile comes near the viewport, and one
// tile at a time is in the tab order (arrow keys move it, and its row stays
// in the page while it is). The list, the selection and every action belong
// to the library store; the grid only calls back.

import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';
import { formatCount, type MonthGroup } from '../shared/format';
import { IconChevronUp } from '../shared/Icons';
import { gridLayout, gridMetrics, rowItem, rowLength, SECTION_HEAD_PX, type GridLayout } from './galleryLayout';
import { GallerySection, type SectionRows } from './GallerySection';
import type { EmptyNote, NoteAction } from '../state/library';
import type { MediaCard } from '../ipc/types';

/** Cards added per rendering step. */
export const RENDER_STEP = 240;
/** The next step is taken while the end of the list is within this of the view. */
export const RENDER_AHEAD = '1200px';
/** The back-to-top button shows from this far down. */
export const TOP_BUTTON_FROM = 600;
/** Rows kept in the page beyond each edge of the view. */
const OVERSCAN_ROWS = 2;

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
  /** The smallest tile width, px (the thumbnail size). */
  cellSize?: number;
  /** A lightbox docked beside the grid narrows it. */
  docked?: boolean;
  /** The run's small card floats in the lower right corner: back to top goes above it. */
  runCardShown?: boolean;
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

interface Position {
  group: number;
  /** Position within the month. */
  pos: number;
  /** Position in the whole rendered list. */
  flat: number;
}

/** Every rendered card's place, by id, and the rendered cards in display order. */
function indexCards(groups: readonly MonthGroup[]): { at: Map<string, Position>; flat: MediaCard[] } {
  const at = new Map<string, Position>();
  const flat: MediaCard[] = [];
  groups.forEach((g, gi) => g.items.forEach((c, pos) => {
    at.set(c.id, { group: gi, pos, flat: flat.length });
    flat.push(c);
  }));
  return { at, flat };
}

/** The grid's inner width: the first month's width less its side padding. */
function measureWidth(list: HTMLElement | null): number | null {
  const sec = list?.querySelector<HTMLElement>('.sec');
  if (!sec) return null;
  const cs = getComputedStyle(sec);
  const w = sec.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  return w > 0 ? w : null;
}

const NO_ROWS: readonly number[] = [];

export function Gallery(p: GalleryProps) {
  const scroller = useRef<HTMLElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const [renderCount, setRenderCount] = useState(RENDER_STEP);
  const [rovingId, setRovingId] = useState<string | null>(null);
  const [showTop, setShowTop] = useState(false);
  // The grid's width once measured; without a ResizeObserver (or before the
  // first measure) the months lay their tiles out themselves.
  const [width, setWidth] = useState<number | null>(null);
  const [listTop, setListTop] = useState(0);
  const focusWanted = useRef<string | null>(null);
  const total = p.groups.reduce((n, g) => n + g.items.length, 0);
  const { onNeedMore, hasMore } = p;
  const selectMode = p.selectMode ?? false;
  const selectedIds = p.selectedIds ?? NO_SELECTION;
  const onToggleSelect = p.onToggleSelect ?? noop;
  const onForget = p.onForget ?? noop;
  const cellSize = p.cellSize ?? 140;
  const canMeasure = typeof ResizeObserver !== 'undefined';

  useLayoutEffect(() => {
    setRenderCount(RENDER_STEP);
    setRovingId(null);
    scroller.current?.scrollTo?.({ top: 0 });
  }, [p.resetKey]);

  const rendered = useMemo(() => renderedGroups(p.groups, renderCount), [p.groups, renderCount]);
  const shownCount = Math.min(renderCount, total);
  const cards = useMemo(() => indexCards(rendered), [rendered]);
  const metrics = useMemo(() => (width === null ? null : gridMetrics(width, cellSize)), [width, cellSize]);
  const layout = useMemo<GridLayout | null>(
    () => (metrics === null ? null : gridLayout(rendered, metrics, p.searching)),
    [rendered, metrics, p.searching],
  );

  // The grid's width (and the list's offset under the retry banner) follow
  // the window and the docked lightbox. A dock is measured at once, before
  // the next paint: a window in the background gets no resize notices.
  const empty = p.groups.length === 0;
  const retry = p.onRetryFailed !== undefined;
  const docked = p.docked ?? false;
  useLayoutEffect(() => {
    const el = list.current;
    const root = scroller.current;
    if (!canMeasure || !el || !root) return undefined;
    const read = (): void => {
      setWidth(measureWidth(el));
      setListTop(el.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop);
    };
    read();
    const watch = new ResizeObserver(read);
    watch.observe(el);
    return () => watch.disconnect();
  }, [canMeasure, empty, retry, docked]);

  const layoutItems = layout?.items;
  // The tab stop: the roving tile (while it is in the list), else the first
  // card. Its row stays in the page wherever the view is, so Tab always
  // reaches the grid and the focus never drops out of it.
  const roving = rovingId !== null && cards.at.has(rovingId) ? rovingId : null;
  const tabId = roving ?? p.groups[0]?.items[0]?.id ?? null;
  const tabPos = tabId !== null ? cards.at.get(tabId) : undefined;
  const pinned = layout && metrics && tabPos ? rowItem(layout, tabPos.group, Math.floor(tabPos.pos / metrics.cols)) : null;
  const rangeExtractor = useCallback((range: Range) => {
    const out = defaultRangeExtractor(range);
    if (pinned !== null && !out.includes(pinned)) {
      out.push(pinned);
      out.sort((a, b) => a - b);
    }
    return out;
  }, [pinned]);
  const estimateSize = useCallback((i: number) => layoutItems?.[i]?.size ?? 0, [layoutItems]);
  const getItemKey = useCallback((i: number) => layoutItems?.[i]?.key ?? i, [layoutItems]);
  const virtualizer = useVirtualizer({
    count: layoutItems?.length ?? 0,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    rangeExtractor,
    overscan: OVERSCAN_ROWS,
    scrollMargin: listTop,
    scrollPaddingStart: p.searching ? 0 : SECTION_HEAD_PX,
    enabled: layout !== null,
    // The rows of a new scroll position are drawn in a task of their own,
    // not inside the scroll event: one long task becomes two short ones.
    useFlushSync: false,
  });
  const visible = layout ? virtualizer.getVirtualItems() : [];

  // The rows on screen, by month.
  const rowsByGroup = new Map<number, number[]>();
  for (const v of visible) {
    const item = layoutItems?.[v.index];
    if (!item || item.row < 0) continue;
    const rows = rowsByGroup.get(item.group);
    if (rows) rows.push(item.row);
    else rowsByGroup.set(item.group, [item.row]);
  }

  useEffect(() => {
    const root = scroller.current;
    const target = end.current;
    if (!root || !target || (shownCount >= total && !hasMore)) return undefined;
    const step = (): void => {
      // A step is a transition: React takes its 240 cards on in short slices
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
  useEffect(() => {
    const root = scroller.current;
    if (!root) return undefined;
    const onScroll = (): void => setShowTop(root.scrollTop >= TOP_BUTTON_FROM);
    root.addEventListener('scroll', onScroll, { passive: true });
    return () => root.removeEventListener('scroll', onScroll);
  }, [empty]);

  // A tile asked for (by a key, a focus request, or a reflow under the
  // focused tile) is brought into view with the least movement once the page
  // shows the current layout, and focused as soon as it is in the page.
  const scrollWanted = useRef<string | null>(null);
  const [, setWanted] = useState(0);

  // When the grid reflows (the lightbox docks or closes, the window or the
  // tile size changes) the focused tile, or the one about to be, stays in
  // view. Only new metrics move the view: new cards or a new tab stop do not.
  const lastMetrics = useRef(metrics);
  useLayoutEffect(() => {
    if (lastMetrics.current === metrics) return;
    lastMetrics.current = metrics;
    if (rovingId === null) return;
    const focused = document.activeElement instanceof HTMLElement ? document.activeElement.dataset.id : undefined;
    if (focusWanted.current === rovingId || focused === rovingId) scrollWanted.current = rovingId;
  }, [metrics, rovingId]);

  useLayoutEffect(() => {
    const id = scrollWanted.current;
    if (id === null || !layout || !metrics) return;
    // A reflow still being measured: the next layout brings the view there.
    if (measureWidth(list.current) !== width) return;
    scrollWanted.current = null;
    const pos = cards.at.get(id);
    if (pos) virtualizer.scrollToIndex(rowItem(layout, pos.group, Math.floor(pos.pos / metrics.cols)), { align: 'auto' });
  });

  // Without a known layout the tile scrolls itself into view.
  const virtual = layout !== null;
  useLayoutEffect(() => {
    const id = focusWanted.current;
    if (id === null) return;
    const tiles = scroller.current?.querySelectorAll<HTMLElement>('.cell') ?? [];
    const el = Array.from(tiles).find((t) => t.dataset.id === id);
    if (!el) return;
    focusWanted.current = null;
    el.focus({ preventScroll: virtual });
    if (!virtual) el.scrollIntoView?.({ block: 'nearest' });
  });

  /** Makes `id` the tab stop, brings it into view and focuses it. */
  const moveFocus = useCallback((id: string) => {
    if (!cards.at.has(id)) return;
    setRovingId(id);
    focusWanted.current = id;
    scrollWanted.current = id;
    setWanted((n) => n + 1);
  }, [cards]);

  const { focusId, onFocused } = p;
  useEffect(() => {
    if (focusId === null) return;
    moveFocus(focusId);
    onFocused();
  }, [focusId, onFocused, moveFocus]);

  const onKeyDown = useCallback((e: KeyboardEvent<HTMLElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const root = scroller.current;
    const focused = document.activeElement;
    if (!root || !(focused instanceof HTMLElement) || !focused.classList.contains('cell') || !root.contains(focused)) return;
    const pos = cards.at.get(focused.dataset.id ?? '');
    const group = pos ? rendered[pos.group] : undefined;
    if (!pos || !group) return;
    // Without a known layout a month is taken as one row.
    const cols = metrics?.cols ?? group.items.length;
    const to = moveTarget(e.key, pos.flat, cards.flat.length, rowLength(group.items.length, pos.pos, cols));
    if (to === null || to === pos.flat) return;
    e.preventDefault();
    const target = cards.flat[to];
    if (target) moveFocus(target.id);
  }, [cards, rendered, metrics, moveFocus]);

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

  const tabGroup = tabPos?.group ?? -1;
  const line = endLine(total, shownCount, hasMore);
  const toTop = (): void => {
    const reduce = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    scroller.current?.scrollTo?.({ top: 0, behavior: reduce ? 'auto' : 'smooth' });
  };
  const placeOf = (gi: number): SectionRows => {
    if (!canMeasure) return { kind: 'all' };
    if (!layout || !metrics) return { kind: 'some', rows: NO_ROWS, metrics: { cols: 1, cell: 0, pitch: 0 }, height: 0 };
    return { kind: 'some', rows: rowsByGroup.get(gi) ?? NO_ROWS, metrics, height: layout.height[gi] ?? 0 };
  };

  return (
    <main className="scroll" ref={scroller} aria-live="polite" onKeyDown={onKeyDown}>
      {p.onRetryFailed ? (
        <div className="gal-retry">
          <span>These could not be read. Tessiva has stopped retrying them on its own.</span>
          <button type="button" onClick={p.onRetryFailed}>Try all again</button>
        </div>
      ) : null}
      <div className="gal-list" ref={list}>
        {rendered.map((g, gi) => (
          <GallerySection
            key={g.key}
            group={g}
            searching={p.searching}
            place={placeOf(gi)}
            selectMode={selectMode}
            selectedIds={selectedIds}
            tabId={tabGroup === gi ? tabId : null}
            onOpen={p.onOpen}
            onToggleSelect={onToggleSelect}
            onForget={onForget}
          />
        ))}
      </div>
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
        className={`gal-top${showTop ? ' on' : ''}${p.runCardShown ? ' over-run' : ''}`}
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
