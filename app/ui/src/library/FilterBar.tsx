// The row under the header: kind filters with their counts, problems, on this
// day, the month picker, the album chooser, the order, the view switch and
// select mode. It only shows the App's state and calls back; the month picker
// alone fetches data of its own, each time it opens.

import { useEffect, useRef, useState, type RefObject } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount } from '../shared/format';
import { Popover } from '../shared/Popover';
import { monthName, type KindFilter } from '../state/library';
import type { ViewKey } from '../shared/shortcuts';
import type { AlbumRow, MonthCount } from '../ipc/types';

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
  albums: readonly AlbumRow[];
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

/** The month button's text: "June 2024", or "Any date". */
export function monthButtonText(month: string | null): string {
  if (!month) return 'Any date';
  const [year = '', mm = ''] = month.split('-');
  return `${monthName(mm)} ${year}`;
}

/** Distinct years in reply order, each with the sum of its counts. */
export function yearsOf(months: readonly MonthCount[]): Array<[string, number]> {
  const out: Array<[string, number]> = [];
  for (const m of months) {
    const found = out.find(([y]) => y === m.year);
    if (found) found[1] += m.count;
    else out.push([m.year, m.count]);
  }
  return out;
}

export interface MonthPickerProps {
  /** The month button the panel hangs under, its right edges aligned. */
  anchor: RefObject<HTMLElement>;
  active: string | null;
  onPick: (month: string | null) => void;
  onClose: () => void;
}

export function MonthPicker({ anchor, active, onPick, onClose }: MonthPickerProps) {
  const backend = useBackend();
  const [months, setMonths] = useState<MonthCount[] | null>(null);
  const [year, setYear] = useState<string | null>(active ? active.slice(0, 4) : null);
  useEffect(() => {
    let gone = false;
    backend.monthsPresent().then((m) => { if (!gone) setMonths(m); }, () => { if (!gone) setMonths([]); });
    return () => { gone = true; };
  }, [backend]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  let body;
  if (months === null) {
    body = <p className="dp-note">Looking...</p>;
  } else if (months.length === 0) {
    body = <p className="dp-note">Nothing in your library has a date yet. Dates come from the photo itself, or failing that from the file.</p>;
  } else {
    const years = yearsOf(months);
    const chosen = year ?? years[0]?.[0] ?? '';
    body = (
      <>
        <div className="dp-years">
          {years.map(([y, n]) => (
            <button type="button" key={y} className={y === chosen ? 'chip on' : 'chip'} title={`${formatCount(n)} in ${y}`} onClick={() => setYear(y)}>
              {y}
            </button>
          ))}
        </div>
        <div className="dp-months">
          {months.filter((m) => m.year === chosen).map((m) => {
            const key = `${m.year}-${m.month}`;
            return (
              <button type="button" key={key} className={key === active ? 'on' : undefined} onClick={() => onPick(key)}>
                <span>{monthName(m.month)}</span>
                <span className="dp-n">{formatCount(m.count)}</span>
              </button>
            );
          })}
        </div>
      </>
    );
  }
  return (
    <Popover anchor={anchor} align="end" className="dp" role="dialog" label="Jump to a date">
      {body}
      {active ? <button type="button" className="chip dp-all" onClick={() => onPick(null)}>Show every date</button> : null}
    </Popover>
  );
}

export function FilterBar(p: FilterBarProps) {
  const [pickerOpen, setPickerOpen] = useState(false);
  const monthButton = useRef<HTMLButtonElement>(null);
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
        <div className="dp-anchor">
          <button
            ref={monthButton}
            type="button"
            className={`selecttoggle${p.activeMonth ? ' on' : ''}`}
            aria-expanded={pickerOpen}
            title="Jump to a month"
            onClick={() => setPickerOpen((o) => !o)}
          >
            {monthButtonText(p.activeMonth)}
          </button>
          {pickerOpen ? (
            <MonthPicker
              anchor={monthButton}
              active={p.activeMonth}
              onPick={(m) => { setPickerOpen(false); p.onMonthChange(m); }}
              onClose={() => setPickerOpen(false)}
            />
          ) : null}
        </div>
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
        <div className="seg viewseg" role="group" aria-label="View">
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
