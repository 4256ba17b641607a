// The pure rules behind the library lists of the main window: the filter key
// sent to the back end, which list the grid shows, the reset key of the grid,
// paging without duplicates, live caption patches and the empty-grid note.

import { groupByMonth, type MonthGroup } from '../shared/format';
import type { AlbumRow, CatalogStats, EnrichProgress, MediaCard, MediaFilter, OnThisDay } from '../ipc/types';

export const PAGE_SIZE = 500;
export const SEARCH_LIMIT = 500;
export const SIMILAR_LIMIT = 60;
export const ON_THIS_DAY_LIMIT = 200;
export const SEARCH_MIN_CHARS = 3;
export const SEARCH_DELAY_MS = 250;
export const STATS_REFRESH_MS = 5000;

export type KindFilter = 'all' | 'image' | 'video' | 'audio' | 'gps' | 'failed';

const MONTH_NAMES = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

/** "01".."12" give English month names whatever the locale; anything else is returned unchanged. */
export function monthName(mm: string): string {
  if (!/^\d\d$/.test(mm)) return mm;
  return MONTH_NAMES[Number(mm) - 1] ?? mm;
}

/** "2024-06" → "June 2024". */
export function monthTitle(month: string): string {
  const [y, m] = month.split('-');
  return `${monthName(m ?? '')} ${y ?? ''}`;
}

/** The album wins over the month, the month over the kind; "all" is no filter. */
export function filterKey(filter: KindFilter, activeAlbum: string | null, activeMonth: string | null): MediaFilter {
  if (activeAlbum) return `album:${activeAlbum}`;
  if (activeMonth) return `date:${activeMonth}`;
  if (filter === 'all') return null;
  return filter;
}

export interface ListInputs {
  similarResults: MediaCard[] | null;
  dayMemoryOpen: boolean;
  dayMemory: OnThisDay | null;
  searchResults: MediaCard[] | null;
}

/** The look-alikes, else on this day, else the search results; null means the library pages. */
export function contentList(i: ListInputs): MediaCard[] | null {
  if (i.similarResults) return i.similarResults;
  if (i.dayMemoryOpen) return i.dayMemory?.cards ?? [];
  return i.searchResults;
}

export function kindMatches(card: MediaCard, filter: KindFilter): boolean {
  switch (filter) {
    case 'all': return true;
    case 'gps': return card.gps_lat !== null && card.gps_lat !== undefined;
    case 'failed': return card.error !== null && card.error !== undefined && card.error !== '';
    default: return card.kind === filter;
  }
}

/** A content list is narrowed on the page; library pages come filtered already. */
export function visibleItems(content: MediaCard[] | null, filter: KindFilter, libraryItems: MediaCard[]): MediaCard[] {
  if (!content) return libraryItems;
  return content.filter((c) => kindMatches(c, filter));
}

export function buildGroups(items: MediaCard[], oldestFirst: boolean): MonthGroup[] {
  return groupByMonth(items, oldestFirst);
}

export function flatten(groups: MonthGroup[]): MediaCard[] {
  return groups.flatMap((g) => g.items);
}

/** The cards of a page whose id is not held yet, in reply order, each once. */
export function newCards(held: ReadonlySet<string>, page: readonly MediaCard[]): MediaCard[] {
  const seen = new Set(held);
  const fresh: MediaCard[] = [];
  for (const c of page) {
    if (seen.has(c.id)) continue;
    seen.add(c.id);
    fresh.push(c);
  }
  return fresh;
}

/** Appends the cards of a page that are not held yet, in reply order.
 *  Returns the same array when nothing is new, so React keeps the list. */
export function appendNew(held: MediaCard[], page: MediaCard[]): MediaCard[] {
  const fresh = newCards(new Set(held.map((c) => c.id)), page);
  return fresh.length === 0 ? held : [...held, ...fresh];
}

/** The card of a finished item with its caption, its error cleared and, when
 *  the event has one, its location. */
export function patchedCard(c: MediaCard, ev: EnrichProgress): MediaCard {
  const next: MediaCard = { ...c, description: ev.caption, error: null };
  if (Array.isArray(ev.gps) && ev.gps.length === 2) {
    next.gps_lat = ev.gps[0];
    next.gps_lon = ev.gps[1];
  }
  return next;
}

/** True when the event closes an item with a caption. */
export function carriesCaption(ev: EnrichProgress): boolean {
  return !!ev.id && ev.caption !== null && ev.caption !== undefined;
}

/** Gives the card of the finished item its caption (patchedCard). Untouched
 *  lists are returned as they are. */
export function patchCards<T extends MediaCard[] | null>(list: T, ev: EnrichProgress): T {
  if (!list || !carriesCaption(ev)) return list;
  if (!list.some((c) => c.id === ev.id)) return list;
  return list.map((c) => (c.id === ev.id ? patchedCard(c, ev) : c)) as T;
}

export function waitingCount(runProgress: { done: number; total: number } | null, stats: CatalogStats | null): number {
  if (runProgress) return Math.max(0, runProgress.total - runProgress.done);
  return stats?.pending ?? 0;
}

export interface ResetKeyInputs {
  query: string;
  similarId: string | null;
  dayMemoryOpen: boolean;
  filter: KindFilter;
  activeAlbum: string | null;
  activeMonth: string | null;
  oldestFirst: boolean;
  hasContentList: boolean;
}

export function resetKey(i: ResetKeyInputs): string {
  return [
    i.query.trim(),
    i.similarId ?? '',
    i.dayMemoryOpen ? 'otd' : '',
    i.filter,
    i.activeAlbum ?? '',
    i.activeMonth ?? '',
    i.oldestFirst ? 'old' : 'new',
    i.hasContentList ? 'search' : 'all',
  ].join('|');
}

/** What the grid says when nothing is listed: plain and bold runs of text
 *  and, sometimes, one button that widens the scope. */
export type NotePart = string | { bold: string };
export type NoteAction = 'show-all-kinds' | 'clear-month' | 'clear-album';
export interface EmptyNote {
  parts: NotePart[];
  action?: { label: string; act: NoteAction };
}

const KIND_LABELS: Partial<Record<KindFilter, string>> = {
  image: 'Photos', video: 'Videos', audio: 'Audio', gps: 'Has a location',
};

export interface EmptyNoteInputs {
  filter: KindFilter;
  hasContentList: boolean;
  waiting: number;
  query: string;
  activeMonth: string | null;
  activeAlbum: string | null;
  albums: readonly AlbumRow[];
}

export function emptyNote(i: EmptyNoteInputs): EmptyNote {
  const n = i.waiting.toLocaleString();
  if (i.filter === 'failed') {
    return i.waiting > 0
      ? { parts: [`Nothing failed. ${n} still waiting to be read.`] }
      : { parts: ['Nothing failed. Every file in your library has been read.'] };
  }
  if (i.hasContentList && i.waiting > 0) {
    const noun = i.waiting === 1 ? 'item has' : 'items have';
    return { parts: [`Nothing matched yet - ${n} ${noun} not been read by the AI. Filenames and dates still work.`] };
  }
  const kindLabel = KIND_LABELS[i.filter];
  if (kindLabel) {
    return {
      parts: ['Nothing here matches, but you are only seeing ', { bold: kindLabel }, '.'],
      action: { label: 'Search everything instead', act: 'show-all-kinds' },
    };
  }
  const words = i.query.trim().split(/\s+/).filter((w) => w !== '');
  if (words.length >= 4) return { parts: ['No matches. Every word has to match, so try fewer of them.'] };
  if (i.activeMonth) {
    return {
      parts: ['Nothing in ', { bold: monthTitle(i.activeMonth) }, ' matches.'],
      action: { label: 'Search every date instead', act: 'clear-month' },
    };
  }
  if (i.activeAlbum) {
    const album = i.albums.find((a) => a.id === i.activeAlbum);
    return {
      parts: ['Nothing in ', { bold: album ? album.name : 'this album' }, ' matches.'],
      action: { label: 'Search your whole library instead', act: 'clear-album' },
    };
  }
  return { parts: ['No matches. Try a different search or filter.'] };
}

/** Reads "tessiva.density": exactly 104, 140 or 192, else 140. */
export const DENSITIES = [104, 140, 192] as const;
export const DEFAULT_DENSITY = 140;
export function readDensity(storage: Pick<Storage, 'getItem'> | null): number {
  try {
    const raw = storage?.getItem('tessiva.density') ?? null;
    if (raw === null) return DEFAULT_DENSITY;
    const n = Number(raw);
    return (DENSITIES as readonly number[]).includes(n) ? n : DEFAULT_DENSITY;
  } catch {
    return DEFAULT_DENSITY;
  }
}

export function readOldestFirst(storage: Pick<Storage, 'getItem'> | null): boolean {
  try {
    return storage?.getItem('tessiva.oldestFirst') === '1';
  } catch {
    return false;
  }
}
