// The row under the header: kind filters with their counts, problems, on this
// day, the album chooser, the order, the view switch and select mode. It only
// shows the App's state and calls back. The month picker arrives with the
// filter bar's own work.

import { formatCount } from './format';
import type { KindFilter } from './library';
import type { ViewKey } from './shortcuts';
import type { AlbumRow } from './types';

export const KIND_FILTERS: Array<[KindFilter, string]> = [
  ['all', 'All'], ['image', 'Photos'], ['video', 'Videos'], ['audio', 'Audio'], ['gps', 'GPS'],
];

export interface FilterCounts {
  all: number;
  image: number;
  video: number;
  audio: number;
  gps: number;
}

export interface FilterBarProps {
  filter: KindFilter;
  onFilterChange: (f: KindFilter) => void;
  counts: FilterCounts | null;
  failedCount: number;
  geoCount: number;
  albums: AlbumRow[];
  activeAlbum: string | null;
  onAlbumChange: (id: string | null) => void;
  activeMonth: string | null;
  onMonthChange: (m: string | null) => void;
  dayMemoryCount: number;
  dayMemoryOpen: boolean;
  onToggleDayMemory: () => void;
  oldestFirst: boolean;
  onOrderChange: (oldestFirst: boolean) => void;
  showOrder: boolean;
  view: ViewKey;
  onViewChange: (v: ViewKey) => void;
  selectMode: boolean;
  onToggleSelectMode: () => void;
}

export function FilterBar(p: FilterBarProps) {
  const views: Array<[ViewKey, string]> = [['grid', 'Library'], ['albums', 'Albums'], ['people', 'People']];
  if (p.geoCount > 0) views.push(['map', `Map ${formatCount(p.geoCount)}`]);
  return (
    <nav className="sub" aria-label="Filters">
      <span className="divider" aria-hidden="true" />
      <div className="filters">
        {KIND_FILTERS.map(([f, label]) => {
          const n = p.counts?.[f as keyof FilterCounts] ?? 0;
          return (
            <button type="button" key={f} className={p.filter === f ? 'on' : undefined} onClick={() => p.onFilterChange(f)}>
              {label}
              {p.counts && n > 0 ? <span className="filter-n">{formatCount(n)}</span> : null}
            </button>
          );
        })}
        {p.failedCount > 0 ? (
          <button
            type="button"
            className={`filter-bad${p.filter === 'failed' ? ' on' : ''}`}
            title="Files Tessiva could not read"
            onClick={() => p.onFilterChange(p.filter === 'failed' ? 'all' : 'failed')}
          >
            {`Problems ${formatCount(p.failedCount)}`}
          </button>
        ) : null}
      </div>
      <div className="sub-right">
        {p.dayMemoryCount > 0 ? (
          <button
            type="button"
            className={`selecttoggle${p.dayMemoryOpen ? ' on' : ''}`}
            aria-pressed={p.dayMemoryOpen}
            title={`${formatCount(p.dayMemoryCount)} photos taken on this day in earlier years`}
            onClick={p.onToggleDayMemory}
          >
            On this day <span className="otd-count">{formatCount(p.dayMemoryCount)}</span>
          </button>
        ) : null}
        {p.albums.length > 0 ? (
          <select
            className="selecttoggle album-pick"
            aria-label="Album"
            value={p.activeAlbum ?? ''}
            onChange={(e) => p.onAlbumChange(e.target.value === '' ? null : e.target.value)}
          >
            <option value="">All photos</option>
            {p.albums.map((a) => (
              <option key={a.id} value={a.id}>{`${a.name} (${formatCount(a.item_count)})`}</option>
            ))}
          </select>
        ) : null}
        {p.showOrder ? (
          <button
            type="button"
            className="selecttoggle"
            title={p.oldestFirst ? 'Showing oldest first' : 'Showing newest first'}
            onClick={() => p.onOrderChange(!p.oldestFirst)}
          >
            {p.oldestFirst ? 'Oldest first' : 'Newest first'}
          </button>
        ) : null}
        <div className="viewseg" role="group" aria-label="View">
          {views.map(([v, label]) => (
            <button type="button" key={v} className={p.view === v ? 'on' : undefined} aria-pressed={p.view === v} onClick={() => p.onViewChange(v)}>
              {label}
            </button>
          ))}
        </div>
        <button type="button" className={`selecttoggle${p.selectMode ? ' on' : ''}`} onClick={p.onToggleSelectMode}>
          {p.selectMode ? 'Done' : 'Select'}
        </button>
      </div>
    </nav>
  );
}
