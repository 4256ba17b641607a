import { describe, expect, it } from 'vitest';
import type { EnrichProgress, MediaCard } from '../ipc/types';
import { card } from '../shared/testCards';
import { initialLibraryState, type LibraryAction } from './reducer';
import { LibraryStore } from './store';

function storeWith(...actions: LibraryAction[]): LibraryStore {
  const store = new LibraryStore(initialLibraryState({ density: 140, oldestFirst: false }));
  for (const a of actions) store.dispatch(a);
  return store;
}

const ids = (cards: readonly MediaCard[] | null) => (cards === null ? null : cards.map((c) => c.id));

function progress(over: Partial<EnrichProgress>): EnrichProgress {
  return { done: 1, total: 3, id: 'b', path: '/photos/b.jpg', filename: 'b.jpg', kind: 'image', caption: 'a red kite', gps: null, captured: null, ...over };
}

describe('cards held once', () => {
  it('patches a finished card once for the library, the search results and the tabs, but not the look-alikes', () => {
    const similar = [card('b')];
    const s = storeWith(
      { type: 'first-page', page: [card('a'), card('b')] },
      { type: 'search-replied', cards: [card('b')], capped: false },
      { type: 'open-card', card: card('b') },
      { type: 'similar-replied', cards: similar },
      { type: 'run-progress', progress: progress({ gps: [48.1, 11.5] }) },
    );
    const lists = s.lists(s.getState());
    const patched = lists.libraryItems[1];
    expect(patched).toMatchObject({ description: 'a red kite', gps_lat: 48.1, gps_lon: 11.5, error: null });
    expect(lists.searchResults?.[0]).toBe(patched);
    expect(lists.opened[0]).toBe(patched);
    expect(s.getState().similarResults?.[0]).toBe(similar[0]);
    expect(s.getState().runProgress).toStrictEqual({ done: 1, total: 3 });
  });

  it('changes only the run progress for an event without a caption, or for a card not held', () => {
    const s = storeWith({ type: 'first-page', page: [card('a')] });
    const before = s.getState().cards;
    s.dispatch({ type: 'run-progress', progress: progress({ id: 'a', caption: null }) });
    s.dispatch({ type: 'run-progress', progress: progress({ id: 'zzz' }) });
    expect(s.getState().cards).toBe(before);
    s.dispatch({ type: 'run-progress', progress: progress({ total: 0 }) });
    expect(s.getState().runProgress).toBeNull();
  });

  it('drops removed cards from every held list, restores them at the end of the library, and forgets cards no list holds', () => {
    const s = storeWith(
      { type: 'first-page', page: [card('a'), card('b'), card('c')] },
      { type: 'search-replied', cards: [card('b'), card('x')], capped: false },
      { type: 'open-card', card: card('b') },
    );
    s.dispatch({ type: 'drop-cards', ids: new Set(['b']) });
    let lists = s.lists(s.getState());
    expect([ids(lists.libraryItems), ids(lists.searchResults), ids(lists.opened)]).toStrictEqual([['a', 'c'], ['x'], []]);
    expect([...s.getState().cards.keys()].sort()).toStrictEqual(['a', 'c', 'x']);
    s.dispatch({ type: 'restore-cards', cards: [card('b'), card('a')] });
    lists = s.lists(s.getState());
    expect(ids(lists.libraryItems)).toStrictEqual(['a', 'c', 'b']);
  });

  it('appends only the new cards of a next page and ends paging on a short page', () => {
    const page = Array.from({ length: 500 }, (_, i) => card(`m${i}`));
    const s = storeWith({ type: 'first-page', page });
    expect(s.getState().hasMore).toBe(true);
    s.dispatch({ type: 'next-page', page: [card('m499'), card('n1'), card('n1')] });
    expect(s.getState().libraryIds.slice(-2)).toStrictEqual(['m499', 'n1']);
    expect(s.getState().hasMore).toBe(false);
  });
});

describe('views and dialogs', () => {
  it.each([
    { name: 'map from the grid closes to the grid', from: 'grid', want: 'grid' },
    { name: 'map from the people view closes to the people view', from: 'people', want: 'people' },
    { name: 'map from the albums page closes to the albums page', from: 'albums', want: 'albums' },
  ] as const)('$name', ({ from, want }) => {
    const s = storeWith(
      { type: 'first-page', page: [card('a')] },
      { type: 'view', view: from },
      { type: 'open-card', card: card('a') },
      { type: 'show-on-map', id: 'a' },
    );
    expect(s.getState()).toMatchObject({ view: 'map', mapFocusId: 'a', activeId: null, gridFocusId: 'a' });
    s.dispatch({ type: 'close-map' });
    expect(s.getState()).toMatchObject({ view: want, mapFocusId: null });
  });

  it('chooses one view exclusively, keeping the map focus only for the map', () => {
    const s = storeWith({ type: 'show-on-map', id: 'a' }, { type: 'view', view: 'people' });
    expect(s.getState()).toMatchObject({ view: 'people', mapFocusId: null, viewUnderMap: 'grid' });
  });

  it('leaves the people view and empties the tabs, query and selection after a reset', () => {
    const s = storeWith(
      { type: 'first-page', page: [card('a')] },
      { type: 'query', text: 'boats' },
      { type: 'open-card', card: card('a') },
      { type: 'select', ids: new Set(['a']) },
      { type: 'view', view: 'people' },
    );
    s.dispatch({ type: 'after-reset', all: false });
    expect(s.getState()).toMatchObject({ view: 'grid', query: '', openedIds: [], activeId: null, phase: 'boot' });
    expect(s.getState().selectedIds.size).toBe(0);
    expect(s.getState().libraryIds).toStrictEqual(['a']);
    s.dispatch({ type: 'after-reset', all: true });
    expect(s.getState()).toMatchObject({ libraryIds: [], stats: null, phase: 'empty' });
  });
});

describe('lightbox tabs', () => {
  it('takes the tabs back on redock, or keeps them when the session is unreadable', () => {
    const s = storeWith({ type: 'open-card', card: card('a') }, { type: 'detached' });
    s.dispatch({ type: 'redocked', session: null });
    expect(s.getState()).toMatchObject({ openedIds: ['a'], detached: false });
    s.dispatch({ type: 'redocked', session: { opened: [card('b'), card('c')], activeId: 'b' } });
    expect(s.getState()).toMatchObject({ openedIds: ['b', 'c'], activeId: 'b' });
    expect(s.getState().cards.has('a')).toBe(false);
  });
});

describe('the store', () => {
  it('tells its listeners only about real changes', () => {
    const s = storeWith();
    let told = 0;
    s.subscribe(() => { told += 1; });
    s.dispatch({ type: 'search-replied', cards: null, capped: false });
    s.dispatch({ type: 'filter', filter: 'all' });
    expect(told).toBe(0);
    s.dispatch({ type: 'filter', filter: 'video' });
    expect(told).toBe(1);
  });
});
