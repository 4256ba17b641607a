// What happens when the user acts on items: selection ranges, removals with
// undo, export, share entry points, albums, captions and the run chores
// started from the grid. The texts are exported on their own so they can be
// checked without a window; the actions read and change the library store.

import { isNoFolderPicker } from '../ipc/client';
import { useMemo } from 'react';
import { startRun } from './runState';
import { errorText } from '../ipc/backend';
import type { MediaCard } from '../ipc/types';
import { formatCount } from '../shared/format';
import { pushUndo } from '../shared/undo';
import { useLibraryContext, type LibraryContext } from './context';
import { monthName, type KindFilter } from './library';
import { reloadAlbums, reloadStatsAndPage } from './pages';
import { selectFilterKey } from './select';

export { toggleSelection } from './selection';

/** The label of the bar's "select everything" link for the current scope. */
export function selectMatchingLabel(albumName: string | null, activeMonth: string | null, filter: KindFilter): string {
  if (albumName !== null) return `Select everything in ${albumName}`;
  if (activeMonth !== null) {
    const [year = '', mm = ''] = activeMonth.split('-');
    return `Select everything in ${monthName(mm)} ${year}`;
  }
  if (filter === 'all') return 'Select your whole library';
  return 'Select everything that matches';
}

/** The window confirmation asked when some selected items are not loaded. */
export function removeConfirmText(count: number, unknown: number): string {
  return [
    `Remove ${formatCount(count)} items from Tessiva?`,
    `${formatCount(unknown)} of them are not on this screen.`,
    'Your photo files are not touched. Descriptions and faces for these items are lost, and re-indexing the folders brings the photos back without them.',
  ].join('\n\n');
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export function removedManyText(n: number): string {
  return `Removed ${formatCount(n)} from Tessiva. The files are untouched.`;
}

export const REMOVED_ONE_TEXT = 'Removed from Tessiva. The file is untouched.';

export function exportedText(n: number): string {
  return `Exported ${plural(n, 'file')}`;
}

export function addedToAlbumText(added: number, selected: number, albumName: string): string {
  const already = selected - added;
  const base = `Added ${formatCount(added)} to ${albumName}`;
  return already > 0 ? `${base} (${formatCount(already)} already there)` : base;
}

// ---- the actions -------------------------------------------------------------

export interface ItemActions {
  setSelectMode: (on: boolean) => void;
  toggleSelectMode: () => void;
  toggleSelect: (id: string, shift: boolean) => void;
  selectAll: () => void;
  clearSelection: () => void;
  selectMatching: () => Promise<void>;
  removeItem: (card: MediaCard) => Promise<void>;
  removeSelected: () => Promise<void>;
  exportSelected: () => Promise<void>;
  /** Exports the selection into a folder typed where there is no picker. */
  exportTo: (dest: string) => Promise<void>;
  shareSelected: () => Promise<void>;
  shareOne: (card: MediaCard) => Promise<void>;
  retryFailedItems: () => Promise<void>;
  albumAdded: (albumName: string, added: number) => void;
  removeFromAlbum: () => Promise<void>;
  shareAlbum: (albumId: string, name: string) => Promise<void>;
  renameAlbum: (albumId: string, name: string) => Promise<void>;
  deleteAlbum: (albumId: string, name: string) => Promise<void>;
  setAlbumCover: (itemId: string) => Promise<void>;
  saveCaption: (id: string, description: string | null, transcript: string | null) => Promise<void>;
  relearnItem: (id: string, context: string | null) => Promise<void>;
}

/** The open album: its id and its name (null when it is not in the album list). */
function openAlbum({ store }: LibraryContext): { id: string; name: string | null } | null {
  const s = store.getState();
  if (s.activeAlbum === null) return null;
  return { id: s.activeAlbum, name: s.albums.find((a) => a.id === s.activeAlbum)?.name ?? null };
}

function displayOrder({ store }: LibraryContext): string[] {
  return store.lists(store.getState()).sequence.map((c) => c.id);
}

function selected({ store }: LibraryContext): string[] {
  return [...store.getState().selectedIds];
}

export function itemActions(ctx: LibraryContext): ItemActions {
  const { store, backend, toast } = ctx;
  const select = (ids: Iterable<string>): void => store.dispatch({ type: 'select', ids: new Set(ids) });
  const openShare = (share: { paths: string[]; bytes: number; albumId: string | null; suggested: string }): void =>
    store.dispatch({ type: 'dialog', dialog: { kind: 'share', share } });

  const actions: ItemActions = {
    setSelectMode(on) {
      store.marks.rangeAnchor = null;
      store.dispatch({ type: 'select-mode', on });
    },
    toggleSelectMode() {
      store.marks.rangeAnchor = null;
      store.dispatch({ type: 'select-mode', on: 'toggle' });
    },
    toggleSelect(id, shift) {
      store.dispatch({ type: 'toggle-select', id, shift, anchor: store.marks.rangeAnchor, order: displayOrder(ctx) });
      store.marks.rangeAnchor = id;
    },
    selectAll() {
      select(displayOrder(ctx));
    },
    clearSelection() {
      select([]);
    },

    async selectMatching() {
      store.dispatch({ type: 'selecting-matching', on: true });
      try {
        const ids = await backend.filterItemIds(selectFilterKey(store.getState()));
        select(ids);
        toast(`${formatCount(ids.length)} selected`);
      } catch (e) {
        toast(errorText(e));
      } finally {
        store.dispatch({ type: 'selecting-matching', on: false });
      }
    },

    async removeItem(card) {
      if (store.getState().activeId === card.id) store.dispatch({ type: 'hide-lightbox' });
      store.dispatch({ type: 'drop-cards', ids: new Set([card.id]) });
      try {
        await backend.forgetItem(card.id);
      } catch (e) {
        store.dispatch({ type: 'restore-cards', cards: [card] });
        toast(errorText(e));
        return;
      }
      toast(REMOVED_ONE_TEXT);
      pushUndo({
        label: `removing ${card.filename}`,
        done: `${card.filename} can be indexed again - re-index that folder to bring it back`,
        run: () => backend.unforgetPath(card.path),
      });
    },

    async removeSelected() {
      const ids = selected(ctx);
      if (ids.length === 0) return;
      const held = store.getState().cards;
      const cards = ids.map((id) => held.get(id)).filter((c): c is MediaCard => c !== undefined);
      let paths: string[];
      try {
        paths = (await backend.shareSetForIds(ids)).paths;
      } catch {
        paths = cards.map((c) => c.path);
      }
      const unknown = ids.length - cards.length;
      if (unknown > 0 && !window.confirm(removeConfirmText(ids.length, unknown))) return;
      const gone = new Set(ids);
      const active = store.getState().activeId;
      if (active !== null && gone.has(active)) store.dispatch({ type: 'hide-lightbox' });
      store.dispatch({ type: 'drop-cards', ids: gone });
      select([]);
      let n: number;
      try {
        n = await backend.forgetItems(ids);
      } catch (e) {
        store.dispatch({ type: 'restore-cards', cards });
        toast(errorText(e));
        return;
      }
      toast(removedManyText(n));
      if (n > 0) {
        pushUndo({
          label: `removing ${plural(n, 'item')}`,
          done: `${formatCount(n)} can be indexed again - re-index those folders to bring them back`,
          run: async () => {
            for (const p of paths) await backend.unforgetPath(p);
          },
        });
      }
    },

    async exportSelected() {
      const ids = selected(ctx);
      if (ids.length === 0) return;
      let dest: string | null;
      try {
        dest = await backend.pickFolder();
      } catch (e) {
        // Without a picker (no display) the page asks for the path itself.
        if (isNoFolderPicker(e)) store.dispatch({ type: 'dialog', dialog: { kind: 'folder-path', purpose: 'export', path: '', error: null } });
        else toast(errorText(e));
        return;
      }
      if (!dest) return;
      await actions.exportTo(dest);
    },

    async exportTo(dest) {
      const ids = selected(ctx);
      if (ids.length === 0) return;
      store.dispatch({ type: 'exporting', on: true });
      try {
        const set = await backend.shareSetForIds(ids);
        const n = await backend.exportBundle(set.paths, dest);
        toast(exportedText(n));
      } catch (e) {
        toast(errorText(e));
      } finally {
        store.dispatch({ type: 'exporting', on: false });
      }
    },

    async shareSelected() {
      try {
        const set = await backend.shareSetForIds(selected(ctx));
        if (set.paths.length === 0) {
          toast('Nothing to share.');
          return;
        }
        openShare({ paths: set.paths, bytes: set.bytes, albumId: null, suggested: openAlbum(ctx)?.name ?? '' });
      } catch (e) {
        toast(errorText(e));
      }
    },

    async shareOne(card) {
      try {
        const set = await backend.shareSetForIds([card.id]);
        if (set.paths.length === 0) {
          toast('That file is no longer where it was.');
          return;
        }
        openShare({ paths: set.paths, bytes: set.bytes, albumId: null, suggested: card.filename });
      } catch (e) {
        toast(errorText(e));
      }
    },

    async retryFailedItems() {
      try {
        const n = await backend.retryFailed([]);
        if (n === 0) {
          toast('Nothing to try again');
          return;
        }
        await reloadStatsAndPage(ctx);
        toast(`Trying ${formatCount(n)} again`);
        startRun(ctx);
      } catch (e) {
        toast(errorText(e));
      }
    },

    // ---- albums

    /** The AlbumDialog added `added` of the selection; the rest were there already. */
    albumAdded(albumName, added) {
      reloadAlbums(ctx);
      toast(addedToAlbumText(added, store.getState().selectedIds.size, albumName));
    },

    async removeFromAlbum() {
      const open = openAlbum(ctx);
      if (open === null) return;
      const ids = selected(ctx);
      try {
        const n = await backend.removeFromAlbum(open.id, ids);
        reloadAlbums(ctx);
        store.dispatch({ type: 'drop-from-library', ids: new Set(ids) });
        select([]);
        toast(`Removed ${formatCount(n)} from ${open.name ?? 'the album'}. The photos are still in your library.`);
      } catch (e) {
        toast(errorText(e));
      }
    },

    async shareAlbum(albumId, name) {
      try {
        const set = await backend.albumShareSet(albumId);
        if (set.paths.length === 0) {
          toast('That album is empty.');
          return;
        }
        openShare({ paths: set.paths, bytes: set.bytes, albumId, suggested: name });
      } catch (e) {
        toast(errorText(e));
      }
    },

    async renameAlbum(albumId, name) {
      try {
        await backend.renameAlbum(albumId, name);
        reloadAlbums(ctx);
        toast(`Renamed to ${name}`);
      } catch (e) {
        toast(errorText(e));
      }
    },

    async deleteAlbum(albumId, name) {
      try {
        await backend.deleteAlbum(albumId);
        store.dispatch({ type: 'close-album' });
        reloadAlbums(ctx);
        toast(`Deleted the album ${name}. Your photos are still here.`);
      } catch (e) {
        toast(errorText(e));
      }
    },

    async setAlbumCover(itemId) {
      const open = openAlbum(ctx);
      if (open === null) return;
      try {
        await backend.setAlbumCover(open.id, itemId);
        reloadAlbums(ctx);
        toast(`Cover for ${open.name ?? 'the album'} updated`);
      } catch (e) {
        toast(errorText(e));
      }
    },

    // ---- captions

    /** Saves an edited caption; a failure goes back to the lightbox, which shows it. */
    async saveCaption(id, description, transcript) {
      await backend.updateMediaText(id, description, transcript);
      store.dispatch({ type: 'card-text', id, description, transcript });
      toast('Caption updated');
    },

    /** Has one item understood again; the failure is shown here and passed back too. */
    async relearnItem(id, context) {
      let fresh: MediaCard;
      try {
        fresh = await backend.understandOne(id, context);
      } catch (e) {
        toast(errorText(e));
        throw e;
      }
      store.dispatch({ type: 'card', card: fresh });
      toast('Updated');
    },
  };
  return actions;
}

/** The item actions over the library store of the nearest App. */
export function useItemActions(): ItemActions {
  const ctx = useLibraryContext();
  return useMemo(() => itemActions(ctx), [ctx]);
}
