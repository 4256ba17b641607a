// The state of the library screen and its pure reducer: phase, cards and the
// lists that show them, views, the open dialog, lightbox tabs, selection, run
// state and preferences. Cards of the library pages, the search results and
// the opened tabs are held once, by id, so a changed card is changed in one
// place; the look-alike and on-this-day lists are snapshots of their replies
// and are never patched. The store (store.ts) runs every change through it.

import type {
  AlbumRow, CatalogStats, EnrichProgress, ExportProgress, GeoPoint, IndexSummary, MediaCard, OnThisDay,
  ProgressPair, UpdateOffer,
} from '../ipc/types';
import type { ViewKey } from '../shared/shortcuts';
import { toggleSelection } from './selection';
import { carriesCaption, newCards, PAGE_SIZE, patchedCard, type KindFilter } from './library';
import { closeTab, type ViewerSession } from './session';

export type Phase = 'boot' | 'empty' | 'indexing' | 'gallery';
export type Theme = 'light' | 'dark' | null;

/** What the share dialog is opened with. */
export interface ShareOpen {
  paths: string[];
  bytes: number;
  albumId: string | null;
  suggested: string;
}

/** The one dialog open over the library screen, if any. The shortcuts list is
 *  an overlay of its own: "?" shows it over whatever dialog is open. */
export type Dialog =
  | { kind: 'about' }
  | { kind: 'start-fresh' }
  | { kind: 'album' }
  | { kind: 'share'; share: ShareOpen }
  | { kind: 'reprocess'; path: string; count: number }
  | { kind: 'folder-path'; purpose: FolderPurpose; path: string; error: string | null };

/** What a typed folder path is for, where the host has no folder picker. */
export type FolderPurpose = 'index' | 'export';

export interface LibraryState {
  // ---- phase and library
  phase: Phase;
  stats: CatalogStats | null;
  indexResult: IndexSummary | null;
  indexError: string | null;
  /** Every card of the library pages, the search results and the opened tabs, by id. */
  cards: ReadonlyMap<string, MediaCard>;
  libraryIds: readonly string[];
  hasMore: boolean;

  // ---- lists
  query: string;
  filter: KindFilter;
  activeAlbum: string | null;
  activeMonth: string | null;
  oldestFirst: boolean;
  searchIds: readonly string[] | null;
  searchLoading: boolean;
  searchCapped: boolean;
  dayMemory: OnThisDay | null;
  dayMemoryOpen: boolean;
  similarSource: MediaCard | null;
  similarResults: readonly MediaCard[] | null;
  similarLoading: boolean;
  albums: readonly AlbumRow[];

  // ---- views and dialogs
  /** The full-width view shown in place of the grid. */
  view: ViewKey;
  /** The view the map covers: "View on map" from another view returns there. */
  viewUnderMap: ViewKey;
  mapFocusId: string | null;
  geoItems: readonly GeoPoint[];
  dialog: Dialog | null;
  shortcutsOpen: boolean;
  enrichPanelOpen: boolean;
  setupDone: boolean;

  // ---- lightbox and viewer window
  openedIds: readonly string[];
  activeId: string | null;
  detached: boolean;
  gridFocusId: string | null;

  // ---- selection and its actions
  selectMode: boolean;
  selectedIds: ReadonlySet<string>;
  selectingMatching: boolean;
  exporting: boolean;
  exportAt: ExportProgress | null;
  shareCount: number;

  // ---- run and banners
  runProgress: ProgressPair | null;
  resumeCount: number | null;
  outdatedCount: number;
  outdatedError: string | null;
  embedAt: ProgressPair | null;
  noGpu: boolean;
  secsPerPhoto: number | null;
  updateOffer: UpdateOffer | null;

  // ---- preferences
  density: number;
  theme: Theme;
}

export function initialLibraryState(prefs: { density: number; oldestFirst: boolean }): LibraryState {
  return {
    phase: 'boot', stats: null, indexResult: null, indexError: null,
    cards: new Map(), libraryIds: [], hasMore: false,
    query: '', filter: 'all', activeAlbum: null, activeMonth: null, oldestFirst: prefs.oldestFirst,
    searchIds: null, searchLoading: false, searchCapped: false,
    dayMemory: null, dayMemoryOpen: false, similarSource: null, similarResults: null, similarLoading: false,
    albums: [],
    view: 'grid', viewUnderMap: 'grid', mapFocusId: null, geoItems: [],
    dialog: null, shortcutsOpen: false, enrichPanelOpen: false, setupDone: false,
    openedIds: [], activeId: null, detached: false, gridFocusId: null,
    selectMode: false, selectedIds: new Set(), selectingMatching: false, exporting: false, exportAt: null, shareCount: 0,
    runProgress: null, resumeCount: null, outdatedCount: 0, outdatedError: null, embedAt: null, noGpu: false,
    secsPerPhoto: null, updateOffer: null,
    density: prefs.density, theme: null,
  };
}

export type LibraryAction =
  // phase and library
  | { type: 'booted'; stats: CatalogStats; page: MediaCard[] | null }
  | { type: 'boot-failed'; error: string }
  | { type: 'stats'; stats: CatalogStats }
  | { type: 'first-page'; page: MediaCard[] }
  | { type: 'next-page'; page: MediaCard[] }
  | { type: 'paging-failed' }
  | { type: 'index-started' }
  | { type: 'indexed'; result: IndexSummary }
  | { type: 'index-done' }
  | { type: 'index-failed'; error: string }
  // lists
  | { type: 'query'; text: string }
  | { type: 'filter'; filter: KindFilter }
  | { type: 'month'; month: string | null }
  | { type: 'album'; id: string | null }
  | { type: 'close-album' }
  | { type: 'order'; oldestFirst: boolean }
  | { type: 'search-waiting' }
  | { type: 'search-replied'; cards: MediaCard[] | null; capped: boolean }
  | { type: 'day-memory'; value: OnThisDay }
  | { type: 'toggle-day-memory' }
  | { type: 'close-day-memory' }
  | { type: 'find-similar'; card: MediaCard }
  | { type: 'close-similar' }
  | { type: 'similar-waiting' }
  | { type: 'similar-replied'; cards: MediaCard[] | null }
  | { type: 'albums'; albums: AlbumRow[] }
  // views and dialogs
  | { type: 'view'; view: ViewKey }
  | { type: 'show-on-map'; id: string }
  | { type: 'close-map' }
  | { type: 'close-view' }
  | { type: 'open-album-page'; id: string }
  | { type: 'geo'; items: GeoPoint[] }
  | { type: 'dialog'; dialog: Dialog | null }
  | { type: 'shortcuts'; open: boolean | 'toggle' }
  | { type: 'enrich-panel'; open: boolean }
  | { type: 'setup-done' }
  // lightbox and viewer window
  | { type: 'open-card'; card: MediaCard }
  | { type: 'switch-tab'; id: string }
  | { type: 'close-lightbox' }
  | { type: 'hide-lightbox' }
  | { type: 'grid-focused' }
  | { type: 'close-tab'; id: string }
  | { type: 'clear-opened' }
  | { type: 'detached' }
  | { type: 'redocked'; session: ViewerSession | null }
  // cards
  | { type: 'run-progress'; progress: EnrichProgress }
  | { type: 'card-text'; id: string; description: string | null; transcript: string | null }
  | { type: 'card'; card: MediaCard }
  | { type: 'drop-cards'; ids: ReadonlySet<string> }
  | { type: 'restore-cards'; cards: MediaCard[] }
  | { type: 'drop-from-library'; ids: ReadonlySet<string> }
  // selection and its actions
  | { type: 'select-mode'; on: boolean | 'toggle' }
  | { type: 'select'; ids: ReadonlySet<string> }
  | { type: 'toggle-select'; id: string; shift: boolean; anchor: string | null; order: readonly string[] }
  | { type: 'selecting-matching'; on: boolean }
  | { type: 'exporting'; on: boolean }
  | { type: 'export-progress'; at: ExportProgress | null }
  | { type: 'share-count'; count: number }
  // run and banners
  | { type: 'run-started' }
  | { type: 'run-failed' }
  | { type: 'run-done' }
  | { type: 'stats-after-run'; stats: CatalogStats }
  | { type: 'outdated'; count: number }
  | { type: 'outdated-failed'; error: string }
  | { type: 'embed-progress'; at: ProgressPair }
  | { type: 'engine-device'; cpu: boolean }
  | { type: 'no-gpu-dismissed' }
  | { type: 'secs-per-photo'; secs: number | null }
  | { type: 'update-offer'; offer: UpdateOffer | null }
  // preferences and reset
  | { type: 'density'; density: number }
  | { type: 'theme-toggle'; systemDark: boolean }
  | { type: 'after-reset'; all: boolean };

// ---- the card table

/** The table with the given cards put in (a later card replaces an earlier one). */
function withCards(table: ReadonlyMap<string, MediaCard>, cards: readonly MediaCard[]): Map<string, MediaCard> {
  const next = new Map(table);
  for (const c of cards) next.set(c.id, c);
  return next;
}

/** Drops the cards that no held list names any more. */
function pruned(s: LibraryState): LibraryState {
  const used = new Set<string>(s.libraryIds);
  for (const id of s.searchIds ?? []) used.add(id);
  for (const id of s.openedIds) used.add(id);
  if (used.size === s.cards.size) return s;
  const cards = new Map<string, MediaCard>();
  for (const id of used) {
    const c = s.cards.get(id);
    if (c) cards.set(id, c);
  }
  return { ...s, cards };
}

const ids = (cards: readonly MediaCard[]): string[] => cards.map((c) => c.id);

/** The library list replaced by a fresh first page. */
function firstPage(s: LibraryState, page: MediaCard[]): LibraryState {
  return pruned({ ...s, cards: withCards(s.cards, page), libraryIds: ids(page), hasMore: page.length >= PAGE_SIZE });
}

function replaceCard(s: LibraryState, id: string, fn: (c: MediaCard) => MediaCard): LibraryState {
  const c = s.cards.get(id);
  if (!c) return s;
  const cards = new Map(s.cards);
  cards.set(id, fn(c));
  return { ...s, cards };
}

function closeLightbox(s: LibraryState): LibraryState {
  return { ...s, gridFocusId: s.activeId, activeId: null };
}

const NO_IDS: ReadonlySet<string> = new Set();

export function libraryReducer(s: LibraryState, a: LibraryAction): LibraryState {
  switch (a.type) {
    // ---- phase and library
    case 'booted':
      if (a.page === null) return { ...s, stats: a.stats, phase: 'empty' };
      return {
        ...firstPage({ ...s, stats: a.stats }, a.page),
        phase: 'gallery',
        resumeCount: a.stats.pending > 0 ? a.stats.pending : s.resumeCount,
      };
    case 'boot-failed':
      return { ...s, indexError: a.error, phase: 'empty' };
    case 'stats':
      return { ...s, stats: a.stats };
    case 'first-page':
      return firstPage(s, a.page);
    case 'next-page': {
      const fresh = newCards(new Set(s.libraryIds), a.page);
      const hasMore = a.page.length >= PAGE_SIZE;
      if (fresh.length === 0) return { ...s, hasMore };
      return { ...s, cards: withCards(s.cards, fresh), libraryIds: [...s.libraryIds, ...ids(fresh)], hasMore };
    }
    case 'paging-failed':
      return { ...s, hasMore: false };
    case 'index-started':
      return { ...s, indexError: null, indexResult: null, phase: 'indexing' };
    case 'indexed':
      return { ...s, indexResult: a.result };
    case 'index-done':
      return { ...s, phase: 'gallery', resumeCount: null };
    case 'index-failed':
      return { ...s, indexError: a.error, phase: s.libraryIds.length > 0 ? 'gallery' : 'empty' };

    // ---- lists
    case 'query':
      if (a.text.trim() === '') return { ...s, query: a.text };
      return { ...s, query: a.text, similarSource: null, dayMemoryOpen: false };
    case 'filter':
      return { ...s, filter: a.filter };
    case 'month':
      if (a.month === null) return { ...s, activeMonth: null };
      return { ...s, activeMonth: a.month, activeAlbum: null, filter: 'all' };
    case 'album':
      return { ...s, activeAlbum: a.id, activeMonth: a.id ? null : s.activeMonth, filter: 'all' };
    case 'close-album':
      return { ...s, activeAlbum: null };
    case 'order':
      return { ...s, oldestFirst: a.oldestFirst };
    case 'search-waiting':
      return { ...s, searchLoading: true };
    case 'search-replied':
      return pruned({
        ...s,
        cards: a.cards ? withCards(s.cards, a.cards) : s.cards,
        searchIds: a.cards ? ids(a.cards) : null,
        searchCapped: a.capped,
        searchLoading: false,
      });
    case 'day-memory':
      return { ...s, dayMemory: a.value };
    case 'toggle-day-memory':
      if (s.dayMemoryOpen) return { ...s, dayMemoryOpen: false };
      return { ...s, dayMemoryOpen: true, similarSource: null, query: '' };
    case 'close-day-memory':
      return { ...s, dayMemoryOpen: false };
    case 'find-similar':
      return { ...s, activeId: null, query: '', dayMemoryOpen: false, similarSource: a.card };
    case 'close-similar':
      return { ...s, similarSource: null };
    case 'similar-waiting':
      return { ...s, similarResults: null, similarLoading: true };
    case 'similar-replied':
      return { ...s, similarResults: a.cards, similarLoading: false };
    case 'albums':
      return { ...s, albums: a.albums };

    // ---- views and dialogs
    case 'view':
      return { ...s, view: a.view, viewUnderMap: 'grid', mapFocusId: a.view === 'map' ? s.mapFocusId : null };
    case 'show-on-map':
      return {
        ...closeLightbox(s),
        mapFocusId: a.id,
        view: 'map',
        viewUnderMap: s.view === 'map' ? s.viewUnderMap : s.view,
      };
    case 'close-map':
      return { ...s, view: s.viewUnderMap, viewUnderMap: 'grid', mapFocusId: null };
    case 'close-view':
      return { ...s, view: 'grid' };
    case 'open-album-page':
      return { ...s, activeAlbum: a.id, activeMonth: null, filter: 'all', view: 'grid' };
    case 'geo':
      return { ...s, geoItems: a.items };
    case 'dialog':
      return { ...s, dialog: a.dialog };
    case 'shortcuts':
      return { ...s, shortcutsOpen: a.open === 'toggle' ? !s.shortcutsOpen : a.open };
    case 'enrich-panel':
      return { ...s, enrichPanelOpen: a.open };
    case 'setup-done':
      return { ...s, setupDone: true };

    // ---- lightbox and viewer window
    case 'open-card':
      return {
        ...s,
        cards: s.cards.has(a.card.id) ? s.cards : withCards(s.cards, [a.card]),
        openedIds: s.openedIds.includes(a.card.id) ? s.openedIds : [...s.openedIds, a.card.id],
        activeId: a.card.id,
      };
    case 'switch-tab':
      return { ...s, activeId: a.id };
    case 'close-lightbox':
      return closeLightbox(s);
    case 'hide-lightbox':
      return { ...s, activeId: null };
    case 'grid-focused':
      return { ...s, gridFocusId: null };
    case 'close-tab': {
      const next = closeTab(s.openedIds, s.activeId, a.id);
      if (next.ids.length === s.openedIds.length) return s;
      return pruned({ ...s, openedIds: next.ids, activeId: next.activeId });
    }
    case 'clear-opened':
      return pruned({ ...s, openedIds: [], activeId: null });
    case 'detached':
      return { ...s, activeId: null, detached: true };
    case 'redocked':
      if (!a.session) return { ...s, detached: false };
      return pruned({
        ...s,
        cards: withCards(s.cards, a.session.opened),
        openedIds: ids(a.session.opened),
        activeId: a.session.activeId,
        detached: false,
      });

    // ---- cards
    case 'run-progress': {
      const ev = a.progress;
      const runProgress = ev.total > 0 ? { done: ev.done, total: ev.total } : null;
      if (!carriesCaption(ev)) return { ...s, runProgress };
      return replaceCard({ ...s, runProgress }, ev.id, (c) => patchedCard(c, ev));
    }
    case 'card-text':
      return replaceCard(s, a.id, (c) => ({ ...c, description: a.description, transcript: a.transcript }));
    case 'card':
      return replaceCard(s, a.card.id, () => a.card);
    case 'drop-cards':
      return pruned({
        ...s,
        libraryIds: s.libraryIds.filter((id) => !a.ids.has(id)),
        searchIds: s.searchIds === null ? null : s.searchIds.filter((id) => !a.ids.has(id)),
        openedIds: s.openedIds.filter((id) => !a.ids.has(id)),
      });
    case 'restore-cards': {
      const back = newCards(new Set(s.libraryIds), a.cards);
      if (back.length === 0) return s;
      return { ...s, cards: withCards(s.cards, back), libraryIds: [...s.libraryIds, ...ids(back)] };
    }
    case 'drop-from-library':
      return pruned({ ...s, libraryIds: s.libraryIds.filter((id) => !a.ids.has(id)) });

    // ---- selection and its actions
    case 'select-mode': {
      const on = a.on === 'toggle' ? !s.selectMode : a.on;
      return { ...s, selectMode: on, selectedIds: on ? s.selectedIds : NO_IDS };
    }
    case 'select':
      return { ...s, selectedIds: a.ids };
    case 'toggle-select':
      return { ...s, selectedIds: toggleSelection(s.selectedIds, a.anchor, a.id, a.shift, a.order) };
    case 'selecting-matching':
      return { ...s, selectingMatching: a.on };
    case 'exporting':
      return { ...s, exporting: a.on };
    case 'export-progress':
      return { ...s, exportAt: a.at };
    case 'share-count':
      return { ...s, shareCount: a.count };

    // ---- run and banners
    case 'run-started':
      return { ...s, resumeCount: null, enrichPanelOpen: true };
    case 'run-failed':
      return { ...s, enrichPanelOpen: false };
    case 'run-done':
      return { ...s, runProgress: null };
    case 'stats-after-run':
      return { ...s, stats: a.stats, resumeCount: a.stats.pending > 0 ? a.stats.pending : null };
    case 'outdated':
      return { ...s, outdatedCount: a.count, outdatedError: null };
    case 'outdated-failed':
      return { ...s, outdatedError: a.error };
    case 'embed-progress':
      return { ...s, embedAt: a.at.done < a.at.total ? a.at : null };
    case 'engine-device':
      return { ...s, noGpu: a.cpu };
    case 'no-gpu-dismissed':
      return { ...s, noGpu: false };
    case 'secs-per-photo':
      return { ...s, secsPerPhoto: a.secs };
    case 'update-offer':
      return { ...s, updateOffer: a.offer };

    // ---- preferences and reset
    case 'density':
      return { ...s, density: a.density };
    case 'theme-toggle': {
      const now = s.theme ?? (a.systemDark ? 'dark' : 'light');
      return { ...s, theme: now === 'dark' ? 'light' : 'dark' };
    }
    case 'after-reset': {
      const base: LibraryState = {
        ...s,
        query: '',
        openedIds: [],
        activeId: null,
        view: s.view === 'people' ? 'grid' : s.view,
        viewUnderMap: s.viewUnderMap === 'people' ? 'grid' : s.viewUnderMap,
        resumeCount: null,
        selectedIds: NO_IDS,
      };
      if (!a.all) return pruned(base);
      return pruned({ ...base, libraryIds: [], hasMore: false, stats: null, phase: 'empty' });
    }
  }
}
