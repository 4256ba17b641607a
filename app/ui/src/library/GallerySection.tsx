// One month of the library grid: its heading and the tiles of its rows in
// view, each placed by number, or all of its tiles in document flow while
// the grid's width is not known.

import { memo, type ReactNode } from 'react';
import { formatCount, type MonthGroup } from '../shared/format';
import type { GridMetrics } from './galleryLayout';
import { GalleryCell } from './GalleryTile';
import type { MediaCard } from '../ipc/types';

/** Where a month's rows go: all of them in document flow (no layout known),
 *  or the listed rows at their computed places. */
export type SectionRows = { kind: 'all' } | { kind: 'some'; rows: readonly number[]; metrics: GridMetrics; height: number };

interface SectionProps {
  group: MonthGroup;
  searching: boolean;
  place: SectionRows;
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

function samePlace(a: SectionRows, b: SectionRows): boolean {
  if (a.kind === 'all' || b.kind === 'all') return a.kind === b.kind;
  return a.height === b.height && a.metrics.cols === b.metrics.cols && a.metrics.cell === b.metrics.cell
    && a.rows.length === b.rows.length && a.rows.every((r, i) => r === b.rows[i]);
}

function sameSection(a: SectionProps, b: SectionProps): boolean {
  return a.searching === b.searching && a.selectMode === b.selectMode && a.selectedIds === b.selectedIds
    && a.tabId === b.tabId && a.onOpen === b.onOpen && a.onToggleSelect === b.onToggleSelect
    && a.onForget === b.onForget && samePlace(a.place, b.place) && sameMonth(a.group, b.group);
}

// One month of tiles. Only a month whose cards, rows on screen or state
// changed is rendered again: scrolling redraws the months at the edges of
// the view, and a render step or a new page leaves the rest alone.
export const GallerySection = memo(function GallerySection(
  { group, searching, place, selectMode, selectedIds, tabId, onOpen, onToggleSelect, onForget }: SectionProps,
) {
  const cell = (c: MediaCard, at?: { top: number; left: number; size: number }) => (
    <GalleryCell
      key={c.id}
      card={c}
      selectMode={selectMode}
      selected={selectedIds.has(c.id)}
      tabbable={c.id === tabId}
      onOpen={onOpen}
      onToggleSelect={onToggleSelect}
      onForget={onForget}
      top={at?.top}
      left={at?.left}
      size={at?.size}
    />
  );
  // A month none of whose rows is in the page lies well away from the view:
  // its heading cannot be stuck to the top, and keeping it in flow spares
  // the page a compositor layer per month of the library.
  const away = place.kind === 'some' && place.rows.length === 0 && place.metrics.cell > 0;
  const heading = !searching ? (
    <h2 className={away ? 'sechead away' : 'sechead'}>
      {group.label}
      <span className="sechead-n">{formatCount(group.items.length)}</span>
    </h2>
  ) : null;
  if (place.kind === 'all') {
    return (
      <section className="sec">
        {heading}
        <div className="grid">{group.items.map((c) => cell(c))}</div>
      </section>
    );
  }
  // Every tile on screen is a child of the one month element, placed by
  // number: a reflow (the lightbox docks, the size changes) only moves
  // tiles, so the focused one keeps its focus.
  const { cols, cell: size, pitch } = place.metrics;
  const rows = Math.ceil(group.items.length / cols);
  const tiles: ReactNode[] = [];
  for (const r of place.rows) {
    group.items.slice(r * cols, (r + 1) * cols).forEach((c, col) => {
      tiles.push(cell(c, { top: r * pitch, left: col * pitch, size }));
    });
  }
  return (
    <section className="sec vsec" style={{ height: place.height }}>
      {heading}
      <div className="grid vgrid" style={{ height: rows * pitch - (pitch - size) }}>{tiles}</div>
    </section>
  );
}, sameSection);
