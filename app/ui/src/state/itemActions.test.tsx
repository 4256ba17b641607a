import { act, cleanup } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addedToAlbumText, itemActions, removeConfirmText, selectMatchingLabel, toggleSelection, type ItemActions,
} from './itemActions';
import { initialLibraryState, type ShareOpen } from './reducer';
import { LibraryStore } from './store';
import { card } from '../shared/testCards';
import { fakeClient } from '../ipc/testClient';
import { clearUndo, undoCount, undoLast } from '../shared/undo';
import type { MediaCard } from '../ipc/types';

const order = ['a', 'b', 'c', 'd', 'e'];

describe('toggleSelection', () => {
  it.each([
    { name: 'plain click adds', sel: [], anchor: null, id: 'c', shift: false, want: ['c'] },
    { name: 'plain click removes', sel: ['c'], anchor: 'c', id: 'c', shift: false, want: [] },
    { name: 'shift without anchor toggles only the cell', sel: [], anchor: null, id: 'd', shift: true, want: ['d'] },
    { name: 'shift range adds both ends and between', sel: [], anchor: 'b', id: 'd', shift: true, want: ['b', 'c', 'd'] },
    { name: 'backwards range', sel: [], anchor: 'e', id: 'c', shift: true, want: ['c', 'd', 'e'] },
    { name: 'a range never removes', sel: ['b', 'c', 'd'], anchor: 'a', id: 'e', shift: true, want: ['a', 'b', 'c', 'd', 'e'] },
    { name: 'a range over selected cells keeps them', sel: ['c'], anchor: 'c', id: 'c', shift: true, want: ['c'] },
    { name: 'anchor not in the list adds only the id', sel: [], anchor: 'gone', id: 'b', shift: true, want: ['b'] },
    { name: 'selected ids outside the list survive', sel: ['x'], anchor: 'a', id: 'b', shift: true, want: ['x', 'a', 'b'] },
  ])('$name', ({ sel, anchor, id, shift, want }) => {
    expect([...toggleSelection(new Set(sel), anchor, id, shift, order)].sort()).toStrictEqual([...want].sort());
  });
});

describe('texts', () => {
  it.each([
    [selectMatchingLabel('Summer', '2024-06', 'video'), 'Select everything in Summer'],
    [selectMatchingLabel(null, '2024-06', 'video'), 'Select everything in June 2024'],
    [selectMatchingLabel(null, null, 'all'), 'Select your whole library'],
    [selectMatchingLabel(null, null, 'gps'), 'Select everything that matches'],
    [addedToAlbumText(6, 10, 'Trip'), 'Added 6 to Trip (4 already there)'],
    [addedToAlbumText(10, 10, 'Trip'), 'Added 10 to Trip'],
    [removeConfirmText(10000, 9500),
      `Remove ${(10000).toLocaleString()} items from Tessiva?\n\n${(9500).toLocaleString()} of them are not on this screen.\n\n`
      + 'Your photo files are not touched. Descriptions and faces for these items are lost, and re-indexing the folders brings the photos back without them.'],
  ])('%s', (got, want) => {
    expect(got).toBe(want);
  });
});

// A library store over a fake back end; the actions act on it as they do
// under App. `state` reads the store's lists back as cards.
function setup(lib: MediaCard[], album: { id: string; name: string | null } | null = null) {
  const { platform, client } = fakeClient();
  const store = new LibraryStore(initialLibraryState({ density: 140, oldestFirst: false }));
  store.dispatch({ type: 'first-page', page: lib });
  const albumRows = (a: { id: string; name: string | null } | null) => (a && a.name !== null
    ? [{ id: a.id, name: a.name, created_unix: 1, item_count: 0, cover_item_id: null, cover_path: null }] : []);
  const openAlbum = (a: { id: string; name: string | null } | null) => {
    store.dispatch({ type: 'albums', albums: albumRows(a) });
    store.dispatch({ type: 'album', id: a?.id ?? null });
  };
  openAlbum(album);
  platform
    .on('list_albums', () => albumRows(state.album))
    .on('catalog_stats', () => ({ total: 0, pending: 0, done: 0, error: 0, geotagged: 0, images: 0, videos: 0, audios: 0 }))
    .on('list_media', () => lib)
    .on('start_enrichment', () => null);
  const lists = () => store.lists(store.getState());
  const state = {
    get library() { return lists().libraryItems; },
    get search() { return lists().searchResults; },
    set search(cards: MediaCard[] | null) { store.dispatch({ type: 'search-replied', cards, capped: false }); },
    get opened() { return lists().opened; },
    set opened(cards: MediaCard[]) { for (const c of cards) store.dispatch({ type: 'open-card', card: c }); },
    get activeId() { return store.getState().activeId; },
    get album() {
      const s = store.getState();
      return s.activeAlbum === null ? null : { id: s.activeAlbum, name: s.albums.find((x) => x.id === s.activeAlbum)?.name ?? null };
    },
    set album(a: { id: string; name: string | null } | null) { openAlbum(a); },
    get albumReloads() { return platform.callsOf('list_albums').length; },
    get selectedIds() { return store.getState().selectedIds; },
    get exporting() { return store.getState().exporting; },
  };
  const toasts: string[] = [];
  const shares: ShareOpen[] = [];
  store.subscribe(() => {
    const d = store.getState().dialog;
    if (d?.kind === 'share' && shares.at(-1) !== d.share) shares.push(d.share);
  });
  const actions = itemActions({ store, backend: client, toast: (t) => toasts.push(t) });
  return { platform, store, state, toasts, shares, actions };
}

const ids = (cards: MediaCard[]) => cards.map((c) => c.id);

beforeEach(() => clearUndo());
afterEach(() => { cleanup(); vi.restoreAllMocks(); });

describe('removing', () => {
  it('removes one card, offers undo that unforgets its path, and puts it back at the end on failure', async () => {
    const s = setup([card('a'), card('b'), card('c')]);
    s.platform.on('forget_item', () => null).on('unforget_path', () => null);
    await act(() => s.actions.removeItem(card('a')));
    expect(ids(s.state.library)).toStrictEqual(['b', 'c']);
    expect(s.toasts).toStrictEqual(['Removed from Tessiva. The file is untouched.']);
    expect(undoCount()).toBe(1);
    const r = await undoLast();
    expect(r).toMatchObject({ label: 'removing a.jpg', ok: true, done: 'a.jpg can be indexed again - re-index that folder to bring it back' });
    expect(s.platform.callsOf('unforget_path')).toStrictEqual([{ path: '/photos/a.jpg' }]);

    s.platform.on('forget_item', () => { throw 'sqlite: database is locked'; });
    await act(() => s.actions.removeItem(card('b')));
    expect(ids(s.state.library)).toStrictEqual(['c', 'b']);
    expect(s.toasts.at(-1)).toBe('sqlite: database is locked');
    expect(undoCount()).toBe(0);
  });

  it('asks nothing for visible items, empties the selection and undoes every path in order', async () => {
    const s = setup([card('a'), card('b'), card('c'), card('d')]);
    const ask = vi.spyOn(window, 'confirm');
    s.platform
      .on('share_set_for_ids', (a) => ({ paths: (a.itemIds as string[]).map((i) => `/photos/${i}.jpg`), bytes: 3 }))
      .on('forget_items', (a) => (a.ids as string[]).length)
      .on('unforget_path', () => null);
    act(() => { s.actions.setSelectMode(true); });
    for (const id of ['a', 'b', 'c']) act(() => { s.actions.toggleSelect(id, false); });
    await act(() => s.actions.removeSelected());
    expect(ask).not.toHaveBeenCalled();
    expect(ids(s.state.library)).toStrictEqual(['d']);
    expect(s.state.selectedIds.size).toBe(0);
    expect(s.toasts).toStrictEqual(['Removed 3 from Tessiva. The files are untouched.']);
    const r = await undoLast();
    expect(r).toMatchObject({ label: 'removing 3 items', done: '3 can be indexed again - re-index those folders to bring them back' });
    expect(s.platform.callsOf('unforget_path').map((a) => a.path)).toStrictEqual(['/photos/a.jpg', '/photos/b.jpg', '/photos/c.jpg']);
  });

  it('asks the window question when items are not loaded; declining changes nothing', async () => {
    const s = setup([card('a')]);
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false);
    s.platform.on('filter_item_ids', () => ['a', 'x', 'y']).on('share_set_for_ids', () => ({ paths: [], bytes: 0 }));
    await act(() => s.actions.selectMatching());
    expect(s.toasts).toStrictEqual(['3 selected']);
    await act(() => s.actions.removeSelected());
    expect(ask).toHaveBeenCalledWith(removeConfirmText(3, 2));
    expect(ids(s.state.library)).toStrictEqual(['a']);
    expect(s.platform.callsOf('forget_items')).toStrictEqual([]);
    expect(s.state.selectedIds.size).toBe(3);
  });

  it('reports a removal of 0 without an undo entry, and a failure by its text with the cards back', async () => {
    const s = setup([card('a'), card('b')]);
    s.platform.on('share_set_for_ids', () => { throw 'no'; }).on('forget_items', () => 0);
    act(() => { s.actions.toggleSelect('a', false); });
    await act(() => s.actions.removeSelected());
    expect(s.toasts).toStrictEqual(['Removed 0 from Tessiva. The files are untouched.']);
    expect(undoCount()).toBe(0);

    s.platform.on('forget_items', () => { throw 'sqlite: disk I/O error'; });
    act(() => { s.actions.toggleSelect('b', false); });
    await act(() => s.actions.removeSelected());
    expect(ids(s.state.library)).toStrictEqual(['b']);
    expect(s.toasts.at(-1)).toBe('sqlite: disk I/O error');
    expect(s.state.selectedIds.size).toBe(0);
  });
});

describe('export, share and retry', () => {
  it('exports into the picked folder; a cancelled picker does nothing', async () => {
    const s = setup([card('a'), card('b')]);
    s.platform.on('share_set_for_ids', () => ({ paths: ['/p/a.jpg', '/q/a.jpg'], bytes: 2 })).on('export_bundle', () => 2);
    act(() => { s.actions.selectAll(); });
    s.platform.pickAnswer = null;
    await act(() => s.actions.exportSelected());
    expect(s.platform.callsOf('export_bundle')).toStrictEqual([]);
    expect(s.toasts).toStrictEqual([]);
    s.platform.pickAnswer = '/out';
    await act(() => s.actions.exportSelected());
    expect(s.platform.callsOf('export_bundle')).toStrictEqual([{ paths: ['/p/a.jpg', '/q/a.jpg'], destDir: '/out' }]);
    expect(s.toasts).toStrictEqual(['Exported 2 files']);
    expect(s.state.exporting).toBe(false);
    expect(s.state.selectedIds.size).toBe(2);
  });

  it.each([
    { name: 'empty selection share', reply: { paths: [], bytes: 0 }, one: false, toast: 'Nothing to share.' },
    { name: 'vanished single file', reply: { paths: [], bytes: 0 }, one: true, toast: 'That file is no longer where it was.' },
    { name: 'back end missing', reply: null, one: false, toast: 'not available yet: share_set_for_ids' },
  ])('share: $name', async ({ reply, one, toast }) => {
    const s = setup([card('a')]);
    if (reply) s.platform.on('share_set_for_ids', () => reply);
    act(() => { s.actions.selectAll(); });
    await act(() => (one ? s.actions.shareOne(card('a')) : s.actions.shareSelected()));
    expect(s.toasts).toStrictEqual([toast]);
    expect(s.shares).toStrictEqual([]);
  });

  it('opens the share dialog with the file name for one card', async () => {
    const s = setup([card('a')]);
    s.platform.on('share_set_for_ids', () => ({ paths: ['/photos/a.jpg'], bytes: 5 }));
    await act(() => s.actions.shareOne(card('a')));
    expect(s.shares).toStrictEqual([{ paths: ['/photos/a.jpg'], bytes: 5, albumId: null, suggested: 'a.jpg' }]);
  });

  it.each([
    { name: 'nothing failed', n: 0, want: ['Nothing to try again'] },
    { name: 'some failed', n: 1200, want: [`Trying ${(1200).toLocaleString()} again`] },
  ])('retry: $name', async ({ n, want }) => {
    const s = setup([]);
    s.platform.on('retry_failed', () => n);
    await act(() => s.actions.retryFailedItems());
    expect(s.platform.callsOf('retry_failed')).toStrictEqual([{ ids: [] }]);
    expect(s.toasts).toStrictEqual(want);
    // A retry reloads the statistics and the first page, then starts a run.
    expect(s.platform.callsOf('start_enrichment')).toHaveLength(n > 0 ? 1 : 0);
    expect(s.platform.callsOf('list_media')).toHaveLength(n > 0 ? 1 : 0);
  });
});

describe('albums', () => {
  it('reports an addition with the items already there and keeps the selection', () => {
    const s = setup(['a', 'b', 'c', 'd'].map((i) => card(i)));
    act(() => { s.actions.selectAll(); });
    act(() => { s.actions.albumAdded('Trip', 1); });
    expect(s.toasts).toStrictEqual(['Added 1 to Trip (3 already there)']);
    expect(s.state.albumReloads).toBe(1);
    expect(s.state.selectedIds.size).toBe(4);
  });

  it('takes the selection out of the open album, keeping the photos in the library list elsewhere', async () => {
    const s = setup([card('a'), card('b'), card('c')], { id: 'alb_1', name: null });
    s.platform.on('remove_from_album', (a) => (a.itemIds as string[]).length);
    act(() => { s.actions.toggleSelect('a', false); });
    act(() => { s.actions.toggleSelect('c', false); });
    await act(() => s.actions.removeFromAlbum());
    expect(s.platform.callsOf('remove_from_album')).toStrictEqual([{ albumId: 'alb_1', itemIds: ['a', 'c'] }]);
    expect(ids(s.state.library)).toStrictEqual(['b']);
    expect(s.state.selectedIds.size).toBe(0);
    expect(s.toasts).toStrictEqual(['Removed 2 from the album. The photos are still in your library.']);

    s.platform.on('remove_from_album', () => { throw 'sqlite: database is locked'; });
    act(() => { s.actions.toggleSelect('b', false); });
    await act(() => s.actions.removeFromAlbum());
    expect(s.toasts.at(-1)).toBe('sqlite: database is locked');
    expect(s.state.selectedIds.size).toBe(1);
  });

  it.each([
    { name: 'rename', run: (a: ItemActions) => a.renameAlbum('alb_1', 'Summer'), cmd: 'rename_album', toast: 'Renamed to Summer', closed: false },
    { name: 'delete', run: (a: ItemActions) => a.deleteAlbum('alb_1', 'Trip'), cmd: 'delete_album', toast: 'Deleted the album Trip. Your photos are still here.', closed: true },
    { name: 'cover', run: (a: ItemActions) => a.setAlbumCover('m1'), cmd: 'set_album_cover', toast: 'Cover for Trip updated', closed: false },
  ])('$name: reloads the albums and says so; a failure is a toast with its text', async ({ run, cmd, toast, closed }) => {
    const s = setup([], { id: 'alb_1', name: 'Trip' });
    s.platform.on(cmd, () => null);
    await act(() => run(s.actions));
    expect(s.toasts).toStrictEqual([toast]);
    expect(s.state.albumReloads).toBe(1);
    expect(s.state.album === null).toBe(closed);

    s.state.album = { id: 'alb_1', name: 'Trip' };
    s.platform.on(cmd, () => { throw 'sqlite: disk I/O error'; });
    await act(() => run(s.actions));
    expect(s.toasts.at(-1)).toBe('sqlite: disk I/O error');
    expect(s.state.albumReloads).toBe(1);
  });

  it('sets no cover without an open album', async () => {
    const s = setup([]);
    await act(() => s.actions.setAlbumCover('m1'));
    expect(s.platform.calls).toStrictEqual([]);
  });

  it('shares an album under its name, and says so when it is empty', async () => {
    const s = setup([]);
    s.platform.on('album_share_set', () => ({ paths: [], bytes: 0 }));
    await act(() => s.actions.shareAlbum('alb_1', 'Trip'));
    expect(s.toasts).toStrictEqual(['That album is empty.']);
    expect(s.shares).toStrictEqual([]);
    s.platform.on('album_share_set', () => ({ paths: ['/p/a.jpg'], bytes: 9 }));
    await act(() => s.actions.shareAlbum('alb_1', 'Trip'));
    expect(s.shares).toStrictEqual([{ paths: ['/p/a.jpg'], bytes: 9, albumId: 'alb_1', suggested: 'Trip' }]);
  });
});

describe('captions', () => {
  it('patches a saved caption into every list; a failed save is passed back without a toast', async () => {
    const s = setup([card('a'), card('b')]);
    s.state.search = [card('a')];
    s.state.opened = [card('a')];
    s.platform.on('update_media_text', () => null);
    await act(() => s.actions.saveCaption('a', 'A red kite', null));
    for (const list of [s.state.library, s.state.search, s.state.opened]) {
      expect(list.find((c) => c.id === 'a')).toMatchObject({ description: 'A red kite', transcript: null });
    }
    expect(s.state.library[1]).toStrictEqual(card('b'));
    expect(s.toasts).toStrictEqual(['Caption updated']);

    s.platform.on('update_media_text', () => { throw 'sqlite: database is locked'; });
    await expect(s.actions.saveCaption('a', 'x', null)).rejects.toBe('sqlite: database is locked');
    expect(s.toasts).toStrictEqual(['Caption updated']);
  });

  it('replaces the card understood again; a refusal is a toast and is passed back as well', async () => {
    const s = setup([card('a')]);
    s.state.opened = [card('a')];
    const fresh = card('a', { description: 'A harbour at dusk' });
    s.platform.on('understand_one', () => fresh);
    await act(() => s.actions.relearnItem('a', 'Kiel harbour'));
    expect(s.platform.callsOf('understand_one')).toStrictEqual([{ id: 'a', context: 'Kiel harbour' }]);
    expect(s.state.library).toStrictEqual([fresh]);
    expect(s.state.opened).toStrictEqual([fresh]);
    expect(s.toasts).toStrictEqual(['Updated']);

    s.platform.replies.delete('understand_one');
    let thrown: unknown = null;
    await act(async () => { await s.actions.relearnItem('a', null).catch((e: unknown) => { thrown = e; }); });
    expect(thrown).toBe('not available yet: understand_one');
    expect(s.toasts.at(-1)).toBe('not available yet: understand_one');
    expect(s.state.library).toStrictEqual([fresh]);
  });
});
