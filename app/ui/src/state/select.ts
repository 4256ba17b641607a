// What the library screen derives from the store: the lists as cards, the
// visible list, its month groups and display order, the filter key and the
// open album. Each piece is computed again only when its inputs changed, so
// every view that asks shares one computation.

import type { MonthGroup } from '../shared/format';
import type { AlbumRow, MediaCard, MediaFilter } from '../ipc/types';
import { buildGroups, contentList, filterKey, flatten, visibleItems, waitingCount } from './library';
import type { LibraryState } from './reducer';

/** Remembers the last result of fn for the same inputs (compared by identity). */
function memo<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  let last: { args: A; result: R } | null = null;
  return (...args: A): R => {
    if (last && last.args.length === args.length && last.args.every((a, i) => a === args[i])) return last.result;
    const result = fn(...args);
    last = { args, result };
    return result;
  };
}

function cardsOf(table: ReadonlyMap<string, MediaCard>, ids: readonly string[]): MediaCard[] {
  const out: MediaCard[] = [];
  for (const id of ids) {
    const c = table.get(id);
    if (c) out.push(c);
  }
  return out;
}

export interface LibraryLists {
  libraryItems: MediaCard[];
  searchResults: MediaCard[] | null;
  opened: MediaCard[];
  /** The look-alikes, on this day or the search results; null means the library pages. */
  content: readonly MediaCard[] | null;
  visible: readonly MediaCard[];
  groups: MonthGroup[];
  /** The visible cards in display order. */
  sequence: MediaCard[];
}

/** One selector per store: its memos belong to that store's state. */
export function makeSelectLists(): (s: LibraryState) => LibraryLists {
  const library = memo(cardsOf);
  const search = memo((table: ReadonlyMap<string, MediaCard>, ids: readonly string[] | null) => (ids === null ? null : cardsOf(table, ids)));
  const opened = memo(cardsOf);
  const content = memo(
    (similarResults: readonly MediaCard[] | null, dayMemoryOpen: boolean, dayMemory: LibraryState['dayMemory'], searchResults: MediaCard[] | null) =>
      contentList({ similarResults: similarResults as MediaCard[] | null, dayMemoryOpen, dayMemory, searchResults }),
  );
  const visible = memo(visibleItems);
  const groups = memo((items: readonly MediaCard[], oldestFirst: boolean) => buildGroups(items as MediaCard[], oldestFirst));
  const sequence = memo(flatten);
  const whole = memo((
    libraryItems: MediaCard[], searchResults: MediaCard[] | null, openedCards: MediaCard[],
    contentCards: readonly MediaCard[] | null, visibleCards: readonly MediaCard[], monthGroups: MonthGroup[], order: MediaCard[],
  ): LibraryLists => ({
    libraryItems, searchResults, opened: openedCards, content: contentCards, visible: visibleCards, groups: monthGroups, sequence: order,
  }));
  return (s) => {
    const lib = library(s.cards, s.libraryIds);
    const found = search(s.cards, s.searchIds);
    const tabs = opened(s.cards, s.openedIds);
    const c = content(s.similarResults, s.dayMemoryOpen, s.dayMemory, found);
    const v = visible(c, s.filter, lib);
    const g = groups(v, s.oldestFirst);
    return whole(lib, found, tabs, c, v, g, sequence(g));
  };
}

export function selectFilterKey(s: LibraryState): MediaFilter {
  return filterKey(s.filter, s.activeAlbum, s.activeMonth);
}

export function selectActiveAlbum(s: LibraryState): AlbumRow | null {
  return s.albums.find((a) => a.id === s.activeAlbum) ?? null;
}

export function selectWaiting(s: LibraryState): number {
  return waitingCount(s.runProgress, s.stats);
}

/** The lightbox shows an item docked beside the grid (not in the viewer window). */
export function selectDocked(s: LibraryState): boolean {
  return s.activeId !== null && !s.detached;
}
