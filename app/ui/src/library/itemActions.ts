// What the App does when the user acts on items: selection ranges, removals
// with undo, export, share entry points and the run chores started from the
// grid. The pure rules are exported on their own so they can be checked
// without a window; useItemActions wires them to the command client.

import { useCallback, useRef, useState } from 'react';
import { errorText, type Backend } from '../ipc/backend';
import { formatCount } from '../shared/format';
import { monthName, type KindFilter } from './library';
import type { MediaFilter } from '../ipc/types';
import { pushUndo } from '../shared/undo';
import type { MediaCard } from '../ipc/types';

// ---- selection rules --------------------------------------------------------

/** The selection after a click on `id`. A Shift range only ever adds: every id
 *  between the anchor and the clicked one in display order joins the set. */
export function toggleSelection(
  selected: ReadonlySet<string>,
  anchor: string | null,
  id: string,
  shift: boolean,
  order: readonly string[],
): Set<string> {
  const next = new Set(selected);
  if (shift && anchor !== null) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a];
      for (let i = lo; i <= hi; i += 1) next.add(order[i] as string);
    } else {
      next.add(id);
    }
    return next;
  }
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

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

/** Cards of every list by id; a later list replaces an earlier one. */
export function knownCards(...lists: Array<readonly MediaCard[] | null>): Map<string, MediaCard> {
  const m = new Map<string, MediaCard>();
  for (const list of lists) for (const c of list ?? []) m.set(c.id, c);
  return m;
}

// ---- the App's actions ------------------------------------------------------

export interface ShareOpen {
  paths: string[];
  bytes: number;
  albumId: string | null;
  suggested: string;
}

export interface ItemActionsDeps {
  backend: Backend;
  showToast: (text: string) => void;
  /** Current lists, read at the time of the action. */
  lists: () => { libraryItems: MediaCard[]; searchResults: MediaCard[] | null; opened: MediaCard[]; activeId: string | null; sequence: MediaCard[] };
  /** Takes the ids out of the library, the result list and the opened tabs. */
  dropCards: (ids: ReadonlySet<string>) => void;
  /** Puts cards back at the end of the library list after a failed removal. */
  restoreCards: (cards: MediaCard[]) => void;
  closeLightbox: () => void;
  openShare: (s: ShareOpen) => void;
  /** Replaces cards by id in the library, the result list and the opened tabs. */
  mapCards: (fn: (c: MediaCard) => MediaCard) => void;
  /** Takes the ids out of the library list only (they left an album). */
  dropFromLibrary: (ids: ReadonlySet<string>) => void;
  /** The filter key of the current scope. */
  filterKey: () => MediaFilter;
  /** The open album: its id and its name (null when it is not in the album list). */
  album: () => { id: string; name: string | null } | null;
  reloadAlbums: () => void;
  /** Closes the open album. */
  closeAlbum: () => void;
  /** Reloads the statistics and the first library page and starts a run. */
  afterRetry: () => Promise<void>;
  startRun: () => void;
}

export interface ItemActions {
  selectMode: boolean;
  selectedIds: Set<string>;
  selectingMatching: boolean;
  exporting: boolean;
  setSelectMode: (on: boolean) => void;
  setSelectedIds: (ids: Set<string>) => void;
  toggleSelectMode: () => void;
  toggleSelect: (id: string, shift: boolean) => void;
  selectAll: () => void;
  clearSelection: () => void;
  selectMatching: () => Promise<void>;
  removeItem: (card: MediaCard) => Promise<void>;
  removeSelected: () => Promise<void>;
  exportSelected: () => Promise<void>;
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

export function useItemActions(d: ItemActionsDeps): ItemActions {
  const [selectMode, setSelectModeState] = useState(false);
  const [selectedIds, setSelectedIdsState] = useState<Set<string>>(() => new Set());
  const [selectingMatching, setSelectingMatching] = useState(false);
  const [exporting, setExporting] = useState(false);
  const anchor = useRef<string | null>(null);
  const sel = useRef(selectedIds);
  sel.current = selectedIds;
  const deps = useRef(d);
  deps.current = d;

  const setSelectedIds = useCallback((ids: Set<string>) => {
    sel.current = ids;
    setSelectedIdsState(ids);
  }, []);

  const setSelectMode = useCallback((on: boolean) => {
    setSelectModeState(on);
    if (!on) setSelectedIds(new Set());
    anchor.current = null;
  }, [setSelectedIds]);

  const toggleSelectMode = useCallback(() => {
    setSelectModeState((on) => {
      if (on) setSelectedIds(new Set());
      return !on;
    });
    anchor.current = null;
  }, [setSelectedIds]);

  const toggleSelect = useCallback((id: string, shift: boolean) => {
    const order = deps.current.lists().sequence.map((c) => c.id);
    setSelectedIds(toggleSelection(sel.current, anchor.current, id, shift, order));
    anchor.current = id;
  }, [setSelectedIds]);

  const selectAll = useCallback(() => {
    setSelectedIds(new Set(deps.current.lists().sequence.map((c) => c.id)));
  }, [setSelectedIds]);

  const clearSelection = useCallback(() => setSelectedIds(new Set()), [setSelectedIds]);

  const selectMatching = useCallback(async () => {
    const { backend, showToast, filterKey } = deps.current;
    setSelectingMatching(true);
    try {
      const ids = await backend.filterItemIds(filterKey());
      setSelectedIds(new Set(ids));
      showToast(`${formatCount(ids.length)} selected`);
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setSelectingMatching(false);
    }
  }, [setSelectedIds]);

  const removeItem = useCallback(async (card: MediaCard) => {
    const { backend, showToast, dropCards, restoreCards, closeLightbox, lists } = deps.current;
    if (lists().activeId === card.id) closeLightbox();
    dropCards(new Set([card.id]));
    try {
      await backend.forgetItem(card.id);
    } catch (e) {
      restoreCards([card]);
      showToast(errorText(e));
      return;
    }
    showToast(REMOVED_ONE_TEXT);
    pushUndo({
      label: `removing ${card.filename}`,
      done: `${card.filename} can be indexed again - re-index that folder to bring it back`,
      run: () => backend.unforgetPath(card.path),
    });
  }, []);

  const removeSelected = useCallback(async () => {
    const { backend, showToast, dropCards, restoreCards, closeLightbox, lists } = deps.current;
    const ids = [...sel.current];
    if (ids.length === 0) return;
    const l = lists();
    const known = knownCards(l.libraryItems, l.searchResults, l.opened);
    const cards = ids.map((id) => known.get(id)).filter((c): c is MediaCard => c !== undefined);
    let paths: string[];
    try {
      paths = (await backend.shareSetForIds(ids)).paths;
    } catch {
      paths = cards.map((c) => c.path);
    }
    const unknown = ids.length - cards.length;
    if (unknown > 0 && !window.confirm(removeConfirmText(ids.length, unknown))) return;
    const gone = new Set(ids);
    if (l.activeId !== null && gone.has(l.activeId)) closeLightbox();
    dropCards(gone);
    setSelectedIds(new Set());
    let n: number;
    try {
      n = await backend.forgetItems(ids);
    } catch (e) {
      restoreCards(cards);
      showToast(errorText(e));
      return;
    }
    showToast(removedManyText(n));
    if (n > 0) {
      pushUndo({
        label: `removing ${plural(n, 'item')}`,
        done: `${formatCount(n)} can be indexed again - re-index those folders to bring them back`,
        run: async () => {
          for (const p of paths) await backend.unforgetPath(p);
        },
      });
    }
  }, [setSelectedIds]);

  const exportSelected = useCallback(async () => {
    const { backend, showToast } = deps.current;
    const ids = [...sel.current];
    if (ids.length === 0) return;
    let dest: string | null;
    try {
      dest = await backend.pickFolder();
    } catch (e) {
      showToast(errorText(e));
      return;
    }
    if (!dest) return;
    setExporting(true);
    try {
      const set = await backend.shareSetForIds(ids);
      const n = await backend.exportBundle(set.paths, dest);
      showToast(exportedText(n));
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setExporting(false);
    }
  }, []);

  const shareSelected = useCallback(async () => {
    const { backend, showToast, openShare, album } = deps.current;
    try {
      const set = await backend.shareSetForIds([...sel.current]);
      if (set.paths.length === 0) {
        showToast('Nothing to share.');
        return;
      }
      openShare({ paths: set.paths, bytes: set.bytes, albumId: null, suggested: album()?.name ?? '' });
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  const shareOne = useCallback(async (card: MediaCard) => {
    const { backend, showToast, openShare } = deps.current;
    try {
      const set = await backend.shareSetForIds([card.id]);
      if (set.paths.length === 0) {
        showToast('That file is no longer where it was.');
        return;
      }
      openShare({ paths: set.paths, bytes: set.bytes, albumId: null, suggested: card.filename });
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  const retryFailedItems = useCallback(async () => {
    const { backend, showToast, afterRetry, startRun } = deps.current;
    try {
      const n = await backend.retryFailed([]);
      if (n === 0) {
        showToast('Nothing to try again');
        return;
      }
      await afterRetry();
      showToast(`Trying ${formatCount(n)} again`);
      startRun();
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  // ---- albums

  /** The AlbumDialog added `added` of the selection; the rest were there already. */
  const albumAdded = useCallback((albumName: string, added: number) => {
    const { reloadAlbums, showToast } = deps.current;
    reloadAlbums();
    showToast(addedToAlbumText(added, sel.current.size, albumName));
  }, []);

  const removeFromAlbum = useCallback(async () => {
    const { backend, showToast, album, reloadAlbums, dropFromLibrary } = deps.current;
    const open = album();
    if (open === null) return;
    const ids = [...sel.current];
    try {
      const n = await backend.removeFromAlbum(open.id, ids);
      reloadAlbums();
      dropFromLibrary(new Set(ids));
      setSelectedIds(new Set());
      showToast(`Removed ${formatCount(n)} from ${open.name ?? 'the album'}. The photos are still in your library.`);
    } catch (e) {
      showToast(errorText(e));
    }
  }, [setSelectedIds]);

  const shareAlbum = useCallback(async (albumId: string, name: string) => {
    const { backend, showToast, openShare } = deps.current;
    try {
      const set = await backend.albumShareSet(albumId);
      if (set.paths.length === 0) {
        showToast('That album is empty.');
        return;
      }
      openShare({ paths: set.paths, bytes: set.bytes, albumId, suggested: name });
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  const renameAlbum = useCallback(async (albumId: string, name: string) => {
    const { backend, showToast, reloadAlbums } = deps.current;
    try {
      await backend.renameAlbum(albumId, name);
      reloadAlbums();
      showToast(`Renamed to ${name}`);
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  const deleteAlbum = useCallback(async (albumId: string, name: string) => {
    const { backend, showToast, reloadAlbums, closeAlbum } = deps.current;
    try {
      await backend.deleteAlbum(albumId);
      closeAlbum();
      reloadAlbums();
      showToast(`Deleted the album ${name}. Your photos are still here.`);
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  const setAlbumCover = useCallback(async (itemId: string) => {
    const { backend, showToast, reloadAlbums, album } = deps.current;
    const open = album();
    if (open === null) return;
    try {
      await backend.setAlbumCover(open.id, itemId);
      reloadAlbums();
      showToast(`Cover for ${open.name ?? 'the album'} updated`);
    } catch (e) {
      showToast(errorText(e));
    }
  }, []);

  // ---- captions

  /** Saves an edited caption; a failure goes back to the lightbox, which shows it. */
  const saveCaption = useCallback(async (id: string, description: string | null, transcript: string | null) => {
    const { backend, showToast, mapCards } = deps.current;
    await backend.updateMediaText(id, description, transcript);
    mapCards((c) => (c.id === id ? { ...c, description, transcript } : c));
    showToast('Caption updated');
  }, []);

  /** Has one item understood again; the failure is shown here and passed back too. */
  const relearnItem = useCallback(async (id: string, context: string | null) => {
    const { backend, showToast, mapCards } = deps.current;
    let fresh: MediaCard;
    try {
      fresh = await backend.understandOne(id, context);
    } catch (e) {
      showToast(errorText(e));
      throw e;
    }
    mapCards((c) => (c.id === id ? fresh : c));
    showToast('Updated');
  }, []);

  return {
    selectMode, selectedIds, selectingMatching, exporting,
    setSelectMode, setSelectedIds, toggleSelectMode, toggleSelect, selectAll, clearSelection,
    selectMatching, removeItem, removeSelected, exportSelected, shareSelected, shareOne, retryFailedItems,
    albumAdded, removeFromAlbum, shareAlbum, renameAlbum, deleteAlbum, setAlbumCover, saveCaption, relearnItem,
  };
}
