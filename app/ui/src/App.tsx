// The main window's root: it owns every piece of library-screen state (phase,
// loaded pages, result lists, views, dialogs, banners, lightbox tabs, theme,
// thumbnail size) and hands data and callbacks to its views. Views keep only
// their own local state.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, focusViewer as focusViewerWindow, openViewer, useBackend, type Backend } from './ipc/backend';
import type { EventName, EventPayloads, MediaFilter } from './ipc/types';
import { AboutDialog } from './engine/AboutDialog';
import { AlbumBar } from './library/AlbumBar';
import { AlbumDialog } from './library/AlbumDialog';
import { AlbumsView } from './library/AlbumsView';
import { Banner } from './shared/Banner';
import { DropZone } from './library/DropZone';
import { EmptyLibrary } from './library/EmptyLibrary';
import { EnrichPanel } from './enrich/EnrichPanel';
import { FilterBar } from './library/FilterBar';
import { Footer } from './library/Footer';
import { Gallery } from './library/Gallery';
import { Header } from './library/Header';
import { Lightbox } from './viewer/Lightbox';
import { MapView } from './library/MapView';
import { OnThisDayBar } from './library/OnThisDayBar';
import { PeopleView } from './people/PeopleView';
import { ReprocessDialog } from './enrich/ReprocessDialog';
import { ResumeBanner } from './enrich/ResumeBanner';
import { SearchResultBar } from './library/SearchResultBar';
import { SelectionBar } from './library/SelectionBar';
import { SetupDialog } from './engine/SetupDialog';
import { ShareDialog } from './share/ShareDialog';
import { ShortcutsOverlay } from './shared/ShortcutsOverlay';
import { SimilarBar } from './library/SimilarBar';
import { StartFreshDialog } from './library/StartFreshDialog';
import { Toast } from './shared/Toast';
import { formatCount } from './shared/format';
import {
  appendNew, buildGroups, contentList, emptyNote, filterKey, flatten, monthTitle, ON_THIS_DAY_LIMIT, PAGE_SIZE,
  patchCards, readDensity, readOldestFirst, resetKey, STATS_REFRESH_MS, visibleItems, waitingCount,
  type KindFilter, type NoteAction,
} from './library/library';
import { appKeyAction, isTyping, type ViewKey } from './shared/shortcuts';
import type {
  AlbumRow, CatalogStats, EngineDevice, EnrichDone, EnrichProgress, ExportProgress, GeoPoint, IndexSummary,
  MediaCard, OnThisDay, ProgressPair, UpdateOffer,
} from './ipc/types';
import { clearUndo, undoCount } from './shared/undo';
import { useSearch } from './library/useSearch';
import { useSimilar } from './library/useSimilar';
import { useToast } from './shared/useToast';
import { selectMatchingLabel, useItemActions } from './library/itemActions';
import './styles/index.css';
import { useUnmounted } from './shared/useUnmounted';

export type Phase = 'boot' | 'empty' | 'indexing' | 'gallery';
type Theme = 'light' | 'dark' | null;

const VIEWER_SESSION_KEY = 'trovenix.viewer.session';

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string | null): void {
  try {
    const s = storage();
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // A full or unavailable storage only loses the preference.
  }
}

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

/** Subscribes to events for the caller's whole life; a registration that
 *  completes after the clean-up is released at once. */
type EventSub = { [E in EventName]: [E, (payload: EventPayloads[E]) => void] }[EventName];

function sub<E extends EventName>(name: E, handler: (payload: EventPayloads[E]) => void): EventSub {
  return [name, handler] as unknown as EventSub;
}

function useEvents(backend: Backend, subs: EventSub[], deps: unknown[]): void {
  useEffect(() => {
    let disposed = false;
    const offs: Array<() => void> = [];
    for (const [name, handler] of subs) {
      const h = handler as (payload: unknown) => void;
      backend.subscribe(name, (msg) => { if (!disposed) h(msg.payload); }).then(
        (off) => { if (disposed) off(); else offs.push(off); },
        () => undefined,
      );
    }
    return () => {
      disposed = true;
      for (const off of offs) off();
    };
    // The handlers read state through refs and setters, so the listed deps suffice.
  }, deps);
}

export function App() {
  const backend = useBackend();
  const { toastMessage, undoWindowOpen, showToast, runUndo } = useToast();

  // Phase and library.
  const [phase, setPhase] = useState<Phase>('boot');
  const [stats, setStats] = useState<CatalogStats | null>(null);
  const [libraryItems, setLibraryItems] = useState<MediaCard[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const loadingMore = useRef(false);
  const [indexResult, setIndexResult] = useState<IndexSummary | null>(null);
  const [indexError, setIndexError] = useState<string | null>(null);
  const lastStatsAt = useRef(0);

  // Search and lists.
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<KindFilter>('all');
  const [activeAlbum, setActiveAlbum] = useState<string | null>(null);
  const [activeMonth, setActiveMonth] = useState<string | null>(null);
  const [oldestFirst, setOldestFirst] = useState(() => readOldestFirst(storage()));
  const [dayMemory, setDayMemory] = useState<OnThisDay | null>(null);
  const [dayMemoryOpen, setDayMemoryOpen] = useState(false);
  const [similarSource, setSimilarSource] = useState<MediaCard | null>(null);
  const [albums, setAlbums] = useState<AlbumRow[]>([]);

  // Views and dialogs.
  const [mapOpen, setMapOpen] = useState(false);
  const [peopleOpen, setPeopleOpen] = useState(false);
  const [albumsOpen, setAlbumsOpen] = useState(false);
  const [mapFocusId, setMapFocusId] = useState<string | null>(null);
  const [geoItems, setGeoItems] = useState<GeoPoint[]>([]);
  const [enrichPanelOpen, setEnrichPanelOpen] = useState(false);
  const [setupDone, setSetupDone] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [startFreshOpen, setStartFreshOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [albumDialogOpen, setAlbumDialogOpen] = useState(false);
  const [shareSet, setShareSet] = useState<{ paths: string[]; bytes: number; albumId: string | null; suggested: string } | null>(null);
  const [reprocessOffer, setReprocessOffer] = useState<{ path: string; count: number } | null>(null);

  // Lightbox and viewer window.
  const [opened, setOpened] = useState<MediaCard[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [detached, setDetached] = useState(false);
  const [gridFocusId, setGridFocusId] = useState<string | null>(null);

  // Selection.
  const actions = useItemActions({
    backend,
    showToast,
    lists: () => ({ libraryItems: live.current.libraryItems, searchResults, opened: live.current.opened, activeId: live.current.activeId, sequence: seqRef.current }),
    dropCards: (ids) => {
      setLibraryItems((l) => l.filter((c) => !ids.has(c.id)));
      dropSearch(ids);
      setOpened((l) => l.filter((c) => !ids.has(c.id)));
    },
    restoreCards: (cards) => setLibraryItems((l) => [...l, ...cards.filter((c) => !l.some((x) => x.id === c.id))]),
    closeLightbox: () => setActiveId(null),
    openShare: (s) => setShareSet(s),
    mapCards: (fn) => {
      setLibraryItems((l) => l.map(fn));
      mapSearch(fn);
      setOpened((l) => l.map(fn));
    },
    dropFromLibrary: (ids) => setLibraryItems((l) => l.filter((c) => !ids.has(c.id))),
    filterKey: () => live.current.filterKey,
    album: () => (activeAlbum === null ? null : { id: activeAlbum, name: albums.find((a) => a.id === activeAlbum)?.name ?? null }),
    reloadAlbums: () => reloadAlbums(),
    closeAlbum: () => setActiveAlbum(null),
    afterRetry: async () => { await reloadStatsAndPage(); },
    startRun: () => startRun(),
  });
  const { selectMode, selectedIds, setSelectMode, setSelectedIds, toggleSelectMode } = actions;
  const seqRef = useRef<MediaCard[]>([]);
  const [exportAt, setExportAt] = useState<ExportProgress | null>(null);
  const [shareCount, setShareCount] = useState(0);

  // Run and banners.
  const [runProgress, setRunProgress] = useState<ProgressPair | null>(null);
  const [resumeCount, setResumeCount] = useState<number | null>(null);
  const [outdatedCount, setOutdatedCount] = useState(0);
  const [outdatedError, setOutdatedError] = useState<string | null>(null);
  const [embedAt, setEmbedAt] = useState<ProgressPair | null>(null);
  const [noGpu, setNoGpu] = useState(false);
  const [secsPerPhoto, setSecsPerPhoto] = useState<number | null>(null);
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null);

  // Preferences.
  const [density, setDensity] = useState(() => readDensity(storage()));
  const [theme, setTheme] = useState<Theme>(null);

  // Refs mirror what event handlers and paging read between renders.
  const live = useRef({ libraryItems, hasMore, filterKey: null as MediaFilter, oldestFirst, opened, activeId, detached });
  const key = filterKey(filter, activeAlbum, activeMonth);
  live.current = { libraryItems, hasMore, filterKey: key, oldestFirst, opened, activeId, detached };
  const unmounted = useUnmounted();

  /** The first page was just loaded for this key by a boot, index or refresh. */
  const freshFirstPage = useRef<string | null>(null);
  const pageKey = (k: MediaFilter, old: boolean): string => `${k ?? ''}|${old ? 1 : 0}`;

  const { searchResults, searchLoading, searchCapped, patchSearch, dropSearch, mapSearch } = useSearch(backend, query, activeAlbum, activeMonth, showToast);
  const { similarResults, similarLoading } = useSimilar(backend, similarSource, showToast, () => setSimilarSource(null));

  // ---- data loading ---------------------------------------------------------

  const loadFirstPage = useCallback(async (): Promise<MediaCard[]> => {
    const { filterKey: k, oldestFirst: old } = live.current;
    const page = await backend.listMedia(0, PAGE_SIZE, k, old);
    freshFirstPage.current = pageKey(k, old);
    return page;
  }, [backend]);

  /** Statistics and the first page together; both stored, a failure thrown. */
  const reloadStatsAndPage = useCallback(async (): Promise<CatalogStats> => {
    const asked = pageKey(live.current.filterKey, live.current.oldestFirst);
    const [s, page] = await Promise.all([backend.catalogStats(), loadFirstPage()]);
    if (!unmounted.current) {
      setStats(s);
      // A page for a filter or order changed meanwhile is dropped; the
      // first-page effect has asked for the new one.
      if (pageKey(live.current.filterKey, live.current.oldestFirst) === asked) {
        setLibraryItems(page);
        setHasMore(page.length >= PAGE_SIZE);
      }
    }
    return s;
  }, [backend, loadFirstPage]);

  const refreshLibrary = useCallback(() => {
    reloadStatsAndPage().catch((e: unknown) => showToast(errorText(e)));
  }, [reloadStatsAndPage, showToast]);

  const reloadAlbums = useCallback(() => {
    backend.listAlbums().then((a) => { if (!unmounted.current) setAlbums(a); }, () => undefined);
  }, [backend]);

  const reloadShareCount = useCallback(() => {
    backend.listShares().then((s) => { if (!unmounted.current) setShareCount(s.length); }, () => undefined);
  }, [backend]);

  const checkOutdated = useCallback(() => {
    backend.outdatedCount().then(
      (n) => {
        if (unmounted.current) return;
        setOutdatedCount(n);
        setOutdatedError(null);
      },
      (e: unknown) => {
        console.error('outdatedCount failed', e);
        if (!unmounted.current) setOutdatedError(errorText(e));
      },
    );
  }, [backend]);

  // Boot, once.
  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const s = await backend.catalogStats();
        if (cancelled) return;
        setStats(s);
        if (s.total > 0) {
          const page = await loadFirstPage();
          if (cancelled) return;
          setLibraryItems(page);
          setHasMore(page.length >= PAGE_SIZE);
          setPhase('gallery');
          if (s.pending > 0) setResumeCount(s.pending);
          backend.backfillEmbeddings().catch(() => undefined);
        } else {
          setPhase('empty');
        }
      } catch (e) {
        if (cancelled) return;
        setIndexError(errorText(e));
        setPhase('empty');
      }
    })();
    reloadAlbums();
    checkOutdated();
    return () => { cancelled = true; };
  }, [backend, loadFirstPage, reloadAlbums, checkOutdated]);

  useEffect(() => {
    let stale = false;
    backend.secsPerPhoto().then((v) => { if (!stale) setSecsPerPhoto(v); }, () => undefined);
    return () => { stale = true; };
  }, [backend, noGpu]);

  // Each time the gallery phase begins: share count and on this day.
  useEffect(() => {
    if (phase !== 'gallery') return undefined;
    let stale = false;
    reloadShareCount();
    backend.onThisDay(ON_THIS_DAY_LIMIT).then((d) => { if (!stale) setDayMemory(d); }, () => undefined);
    return () => { stale = true; };
  }, [phase, backend, reloadShareCount]);

  // First page whenever the filter key, order or phase changes in the gallery.
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return undefined;
    }
    if (phase !== 'gallery') return undefined;
    const want = pageKey(key, oldestFirst);
    if (freshFirstPage.current === want) {
      // The boot, an indexing run or a refresh has just loaded this very page.
      freshFirstPage.current = null;
      return undefined;
    }
    freshFirstPage.current = null;
    let stale = false;
    backend.listMedia(0, PAGE_SIZE, key, oldestFirst).then(
      (page) => {
        if (stale) return;
        setLibraryItems(page);
        setHasMore(page.length >= PAGE_SIZE);
      },
      (e: unknown) => { if (!stale) showToast(errorText(e)); },
    );
    return () => { stale = true; };
  }, [key, oldestFirst, phase, backend, showToast]);

  const loadMore = useCallback(() => {
    const { hasMore: more, libraryItems: held, filterKey: k, oldestFirst: old } = live.current;
    if (loadingMore.current || !more) return;
    loadingMore.current = true;
    const want = pageKey(k, old);
    backend.listMedia(held.length, PAGE_SIZE, k, old).then(
      (page) => {
        loadingMore.current = false;
        if (unmounted.current) return;
        // A page for a filter or order that has changed since is dropped.
        if (pageKey(live.current.filterKey, live.current.oldestFirst) !== want) return;
        setLibraryItems((prev) => appendNew(prev, page));
        setHasMore(page.length >= PAGE_SIZE);
      },
      (e: unknown) => {
        loadingMore.current = false;
        if (unmounted.current) return;
        setHasMore(false);
        showToast(errorText(e));
      },
    );
  }, [backend, showToast]);

  // ---- events ---------------------------------------------------------------

  const onEnrichProgress = (p: EnrichProgress): void => {
    setRunProgress(p.total > 0 ? { done: p.done, total: p.total } : null);
    if (!p.id || p.caption === null || p.caption === undefined) return;
    const now = Date.now();
    if (now - lastStatsAt.current > STATS_REFRESH_MS) {
      lastStatsAt.current = now;
      backend.catalogStats().then((s) => { if (!unmounted.current) setStats(s); }, () => undefined);
    }
    setLibraryItems((list) => patchCards(list, p));
    patchSearch(p);
    setOpened((list) => patchCards(list, p));
  };

  const onEnrichDone = (_d: EnrichDone): void => {
    setRunProgress(null);
    backend.catalogStats().then(
      (s) => {
        if (unmounted.current) return;
        setStats(s);
        setResumeCount(s.pending > 0 ? s.pending : null);
      },
      () => undefined,
    );
    checkOutdated();
  };

  const handlers = useRef<{
    onEnrichProgress: (p: EnrichProgress) => void;
    onEnrichDone: (d: EnrichDone) => void;
    redock: () => void;
    viewerReady: () => void;
  }>({ onEnrichProgress, onEnrichDone, redock: () => undefined, viewerReady: () => undefined });

  // The redock message and the viewer's destroyed notice both run this; the
  // later of the pair must not undo what the user opened in between.
  const redockedFrom = useRef<string | null>(null);
  const redock = (): void => {
    try {
      const raw = storage()?.getItem(VIEWER_SESSION_KEY) ?? null;
      if (raw !== null && !(raw === redockedFrom.current && !live.current.detached)) {
        redockedFrom.current = raw;
        const session = JSON.parse(raw) as { opened?: unknown; activeId?: unknown };
        const list = Array.isArray(session.opened) ? (session.opened as MediaCard[]) : [];
        const want = typeof session.activeId === 'string' ? session.activeId : null;
        const active = list.some((c) => c.id === want) ? want : list[list.length - 1]?.id ?? null;
        setOpened(list);
        setActiveId(active);
      }
    } catch {
      // Unreadable session text leaves the tabs as they are.
    }
    setDetached(false);
  };

  const viewerReady = (): void => {
    const { opened: list, activeId: active } = live.current;
    if (list.length === 0) return;
    void (async () => {
      for (const c of list) await backend.broadcast('viewer:add', c).catch(() => undefined);
      const shown = list.find((c) => c.id === active);
      if (shown) await backend.broadcast('viewer:add', shown).catch(() => undefined);
    })();
  };
  handlers.current = { onEnrichProgress, onEnrichDone, redock, viewerReady };

  useEvents(backend, [
    sub('enrich:progress', (p) => handlers.current.onEnrichProgress(p)),
    sub('enrich:done', (p) => handlers.current.onEnrichDone(p)),
    sub('embed:progress', (p) => setEmbedAt(p.done < p.total ? p : null)),
    sub('export:progress', (p) => setExportAt(p)),
    sub('engine:device', (p) => setNoGpu(p.tier === 'cpu')),
    sub('update:available', (p) => setUpdateOffer(p)),
    sub('viewer:ready', () => handlers.current.viewerReady()),
    sub('viewer:redock', () => handlers.current.redock()),
  ], [backend]);

  // ---- indexing and runs ----------------------------------------------------

  const startRun = useCallback(() => {
    setResumeCount(null);
    setEnrichPanelOpen(true);
    backend.startEnrichment().catch((e: unknown) => {
      if (unmounted.current) return;
      setEnrichPanelOpen(false);
      showToast(errorText(e));
    });
  }, [backend, showToast]);

  const runIndex = useCallback(async (call: () => Promise<IndexSummary>, after: (r: IndexSummary) => void) => {
    const hadCards = live.current.libraryItems.length > 0;
    setIndexError(null);
    setIndexResult(null);
    setPhase('indexing');
    try {
      const r = await call();
      if (unmounted.current) return;
      setIndexResult(r);
      await reloadStatsAndPage();
      if (unmounted.current) return;
      setPhase('gallery');
      setResumeCount(null);
      after(r);
    } catch (e) {
      if (unmounted.current) return;
      setIndexError(errorText(e));
      setPhase(hadCards ? 'gallery' : 'empty');
    }
  }, [reloadStatsAndPage]);

  const indexFolder = useCallback(async () => {
    let path: string | null;
    try {
      path = await backend.pickFolder();
    } catch (e) {
      showToast(errorText(e));
      return;
    }
    if (!path) return;
    const folder = path;
    await runIndex(() => backend.indexFolder(folder), (r) => {
      if (r.already_done > 0) setReprocessOffer({ path: folder, count: r.already_done });
      else startRun();
    });
  }, [backend, runIndex, showToast, startRun]);

  const indexDropped = useCallback(async (paths: string[]) => {
    if (paths.length === 0) return;
    await runIndex(() => backend.indexPaths(paths), (r) => {
      if (r.found === 0) {
        showToast('Nothing there that Tessiva can read - photos, videos and audio only.');
      } else if (r.already_done > 0 && paths.length === 1 && paths[0] !== undefined) {
        setReprocessOffer({ path: paths[0], count: r.already_done });
      } else {
        startRun();
      }
    });
  }, [backend, runIndex, showToast, startRun]);

  const acceptReprocess = useCallback(async () => {
    const offer = reprocessOffer;
    setReprocessOffer(null);
    if (offer) {
      try {
        await backend.reprocessFolder(offer.path);
      } catch (e) {
        showToast(errorText(e));
      }
    }
    startRun();
  }, [backend, reprocessOffer, showToast, startRun]);

  const skipReprocess = useCallback(() => {
    setReprocessOffer(null);
    if ((stats?.pending ?? 0) > 0) startRun();
  }, [stats, startRun]);

  /** "Run again" on the outdated banner. */
  const runOutdatedAgain = useCallback(() => {
    backend.rerunOutdated().then(
      (n) => {
        setOutdatedCount(0);
        if (n > 0) {
          showToast(`${formatCount(n)} items queued to run again`);
          startRun();
        }
      },
      (e: unknown) => showToast(errorText(e)),
    );
  }, [backend, showToast, startRun]);

  // ---- reset ----------------------------------------------------------------

  const afterReset = useCallback((all: boolean) => {
    clearUndo();
    setQuery('');
    setOpened([]);
    setActiveId(null);
    setPeopleOpen(false);
    setResumeCount(null);
    setSelectedIds(new Set());
    if (all) {
      setLibraryItems([]);
      setHasMore(false);
      setStats(null);
      setPhase('empty');
    } else {
      refreshLibrary();
    }
  }, [refreshLibrary]);

  // ---- views, lightbox and viewer -------------------------------------------

  const chooseView = useCallback((view: ViewKey) => {
    setMapOpen(view === 'map');
    setAlbumsOpen(view === 'albums');
    setPeopleOpen(view === 'people');
    if (view !== 'map') setMapFocusId(null);
  }, []);

  useEffect(() => {
    if (!mapOpen) return undefined;
    let stale = false;
    backend.geoMedia().then((g) => { if (!stale) setGeoItems(g); }, (e: unknown) => { if (!stale) showToast(errorText(e)); });
    return () => { stale = true; };
  }, [mapOpen, backend, showToast]);

  const focusViewer = useCallback(() => {
    focusViewerWindow(backend).catch(() => undefined);
  }, [backend]);

  const openCard = useCallback((c: MediaCard) => {
    if (live.current.detached) {
      backend.broadcast('viewer:add', c).catch(() => undefined);
      focusViewer();
      return;
    }
    setOpened((list) => (list.some((x) => x.id === c.id) ? list : [...list, c]));
    setActiveId(c.id);
  }, [backend, focusViewer]);

  const openItemById = useCallback((id: string) => {
    const known = live.current.libraryItems.find((c) => c.id === id) ?? live.current.opened.find((c) => c.id === id);
    if (known) {
      openCard(known);
      return;
    }
    backend.mediaCard(id).then(
      (c) => {
        if (c) openCard(c);
        else showToast('That photo is no longer in your library');
      },
      (e: unknown) => showToast(errorText(e)),
    );
  }, [backend, openCard, showToast]);

  const closeLightbox = useCallback(() => {
    setGridFocusId(live.current.activeId);
    setActiveId(null);
  }, []);

  const closeTab = useCallback((id: string) => {
    setOpened((list) => {
      const at = list.findIndex((c) => c.id === id);
      if (at < 0) return list;
      const next = list.filter((c) => c.id !== id);
      if (live.current.activeId === id) setActiveId(next[Math.min(at, next.length - 1)]?.id ?? null);
      return next;
    });
  }, []);

  const clearOpened = useCallback(() => {
    setOpened([]);
    setActiveId(null);
    backend.broadcast('viewer:clear', null).catch(() => undefined);
  }, [backend]);

  const detachViewer = useCallback(() => {
    const { opened: list, activeId: active } = live.current;
    writeStorage(VIEWER_SESSION_KEY, JSON.stringify({ opened: list, activeId: active }));
    void (async () => {
      try {
        const found = await focusViewerWindow(backend);
        if (!found) await openViewer(backend, () => handlers.current.redock());
      } catch (e) {
        showToast(errorText(e));
      }
    })();
    setActiveId(null);
    setDetached(true);
  }, [backend, showToast]);

  // ---- preferences ----------------------------------------------------------

  useEffect(() => {
    const root = document.documentElement;
    if (theme) root.setAttribute('data-theme', theme);
    else root.removeAttribute('data-theme');
  }, [theme]);

  const toggleTheme = useCallback(() => {
    setTheme((t) => {
      const now = t ?? (systemPrefersDark() ? 'dark' : 'light');
      return now === 'dark' ? 'light' : 'dark';
    });
  }, []);

  useEffect(() => {
    document.documentElement.style.setProperty('--cell', `${density}px`);
  }, [density]);

  const changeDensity = useCallback((d: number) => {
    setDensity(d);
    writeStorage('tessiva.density', String(d));
  }, []);

  const changeOrder = useCallback((old: boolean) => {
    setOldestFirst(old);
    writeStorage('tessiva.oldestFirst', old ? '1' : null);
  }, []);

  // ---- list change handlers -------------------------------------------------

  const onQueryChange = useCallback((text: string) => {
    setQuery(text);
    if (text.trim() !== '') {
      setSimilarSource(null);
      setDayMemoryOpen(false);
    }
  }, []);

  const onToggleDayMemory = useCallback(() => {
    setDayMemoryOpen((open) => {
      if (!open) {
        setSimilarSource(null);
        setQuery('');
      }
      return !open;
    });
  }, []);

  const onMonthChange = useCallback((m: string | null) => {
    setActiveMonth(m);
    if (m) {
      setActiveAlbum(null);
      setFilter('all');
    }
  }, []);

  const onAlbumChange = useCallback((id: string | null) => {
    setActiveAlbum(id);
    if (id) setActiveMonth(null);
    setFilter('all');
  }, []);

  const onFindSimilar = useCallback((c: MediaCard) => {
    setActiveId(null);
    setQuery('');
    setDayMemoryOpen(false);
    setSimilarSource(c);
  }, []);


  const fileAddress = useCallback((path: string) => backend.fileAddress(path), [backend]);

  // ---- derived lists --------------------------------------------------------

  const trimmed = query.trim();
  const searching = trimmed !== '';
  const content = contentList({ similarResults, dayMemoryOpen, dayMemory, searchResults });
  const visible = useMemo(() => visibleItems(content, filter, libraryItems), [content, filter, libraryItems]);
  const groups = useMemo(() => buildGroups(visible, oldestFirst), [visible, oldestFirst]);
  const sequence = useMemo(() => flatten(groups), [groups]);
  seqRef.current = sequence;
  const waiting = waitingCount(runProgress, stats);
  const activeAlbumRecord = albums.find((a) => a.id === activeAlbum) ?? null;
  const fullViewOpen = mapOpen || albumsOpen || peopleOpen;

  const note = emptyNote({
    filter, hasContentList: content !== null, waiting, query, activeMonth, activeAlbum, albums,
  });
  const onNoteAction = (act: NoteAction): void => {
    if (act === 'show-all-kinds') setFilter('all');
    else if (act === 'clear-month') setActiveMonth(null);
    else setActiveAlbum(null);
  };

  // ---- window keys ----------------------------------------------------------

  const keyCtx = useRef({ undo: runUndo, sequence, selectMode, geotagged: 0, blocked: false });
  keyCtx.current = {
    undo: runUndo,
    sequence,
    selectMode,
    geotagged: stats?.geotagged ?? 0,
    blocked: activeId !== null || mapOpen || peopleOpen || shortcutsOpen || aboutOpen || startFreshOpen,
  };
  useEffect(() => {
    if (phase !== 'gallery') return undefined;
    const onKey = (e: KeyboardEvent): void => {
      const ctx = keyCtx.current;
      const action = appKeyAction(e, {
        typing: isTyping(document.activeElement),
        undoCount: undoCount(),
        geotagged: ctx.geotagged,
        selectMode: ctx.selectMode,
        selectBlocked: ctx.blocked,
      });
      if (!action) return;
      if (action.kind === 'nothing-to-undo') {
        showToast('Nothing to undo');
        return;
      }
      e.preventDefault();
      switch (action.kind) {
        case 'toggle-overlay': setShortcutsOpen((o) => !o); break;
        case 'undo': void ctx.undo(); break;
        case 'view': chooseView(action.view); break;
        case 'select-all':
          setSelectMode(true);
          setSelectedIds(new Set(ctx.sequence.map((c) => c.id)));
          break;
        case 'leave-select':
          setSelectMode(false);
          setSelectedIds(new Set());
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [phase, chooseView, showToast]);

  // ---- render ---------------------------------------------------------------

  if (phase === 'boot') {
    return (
      <div className="app">
        <div className="empty">
          <div className="progress"><span className="spin" aria-hidden="true" />Loading catalog...</div>
        </div>
      </div>
    );
  }

  if (phase === 'empty' || phase === 'indexing') {
    return (
      <div className="app">
        <EmptyLibrary
          indexing={phase === 'indexing'}
          indexResult={indexResult}
          error={indexError}
          onPick={() => void indexFolder()}
        />
      </div>
    );
  }

  const view: ViewKey = mapOpen ? 'map' : albumsOpen ? 'albums' : peopleOpen ? 'people' : 'grid';
  const scopeName = activeAlbumRecord?.name ?? (activeMonth ? monthTitle(activeMonth) : null);
  const rootClass = [
    'app',
    searching || similarSource !== null || dayMemoryOpen ? 'searching' : '',
    selectMode ? 'selecting' : '',
    activeId !== null && !detached ? 'docked' : '',
  ].filter(Boolean).join(' ');

  const gridKey = resetKey({
    query, similarId: similarSource?.id ?? null, dayMemoryOpen, filter, activeAlbum, activeMonth, oldestFirst,
    hasContentList: content !== null,
  });

  return (
    <div className={rootClass}>
      <Header
        query={query}
        onQueryChange={onQueryChange}
        density={density}
        onDensityChange={changeDensity}
        onReset={() => setStartFreshOpen(true)}
        onIndexFolder={() => void indexFolder()}
        scopeName={scopeName}
      />
      <FilterBar
        filter={filter}
        onFilterChange={setFilter}
        counts={stats ? { all: stats.total, image: stats.images, video: stats.videos, audio: stats.audios, gps: stats.geotagged } : null}
        failedCount={stats?.error ?? 0}
        geoCount={stats?.geotagged ?? 0}
        albums={albums}
        activeAlbum={activeAlbum}
        onAlbumChange={onAlbumChange}
        activeMonth={activeMonth}
        onMonthChange={onMonthChange}
        dayMemoryCount={dayMemory ? dayMemory.years.reduce((n, [, c]) => n + c, 0) : 0}
        dayMemoryOpen={dayMemoryOpen}
        onToggleDayMemory={onToggleDayMemory}
        oldestFirst={oldestFirst}
        onOrderChange={changeOrder}
        showOrder={!fullViewOpen && content === null}
        view={view}
        onViewChange={chooseView}
        selectMode={selectMode}
        onToggleSelectMode={toggleSelectMode}
      />
      {!enrichPanelOpen && (runProgress !== null || resumeCount !== null) ? (
        <ResumeBanner count={resumeCount ?? 0} running={runProgress} onResume={startRun} onOpen={() => setEnrichPanelOpen(true)} />
      ) : null}
      {outdatedError !== null && runProgress === null ? (
        <Banner variant="upgrade" actions={[{ label: 'Retry', onClick: checkOutdated }]}>
          {`Could not check whether anything needs re-running: ${outdatedError}`}
        </Banner>
      ) : null}
      {outdatedCount > 0 && runProgress === null && !enrichPanelOpen ? (
        <Banner variant="upgrade" actions={[{ label: 'Run again', onClick: runOutdatedAgain }]}>
          <b>{formatCount(outdatedCount)}</b>
          {` item${outdatedCount === 1 ? '' : 's'} can be improved by this version`}
        </Banner>
      ) : null}
      {!setupDone ? <SetupDialog onReady={() => setSetupDone(true)} /> : null}
      {aboutOpen ? (
        <AboutDialog onClose={() => setAboutOpen(false)} onShowShortcuts={() => { setAboutOpen(false); setShortcutsOpen(true); }} />
      ) : null}
      {noGpu ? (
        <Banner variant="nogpu" labelled onDismiss={() => setNoGpu(false)}>
          {noGpuText(secsPerPhoto)}
        </Banner>
      ) : null}
      {updateOffer ? (
        <Banner
          variant="update"
          labelled
          actions={[{ label: "What's new", onClick: () => { backend.openExternal(updateOffer.url).catch((e: unknown) => showToast(errorText(e))); } }]}
          onDismiss={() => setUpdateOffer(null)}
        >
          {'Tessiva '}<b>{updateOffer.version}</b>{' is available'}
        </Banner>
      ) : null}
      {searching ? (
        <SearchResultBar
          count={visible.length}
          query={trimmed}
          loading={searchLoading}
          contentSearch={content !== null}
          capped={searchCapped}
          pending={waiting}
          onClear={() => setQuery('')}
        />
      ) : null}
      {dayMemoryOpen && dayMemory ? (
        <OnThisDayBar years={dayMemory.years} count={dayMemory.cards.length} onClear={() => setDayMemoryOpen(false)} />
      ) : null}
      {similarSource ? (
        <SimilarBar
          source={similarSource}
          count={visible.length}
          loading={similarLoading}
          onOpen={() => openCard(similarSource)}
          onClear={() => setSimilarSource(null)}
        />
      ) : null}
      {activeAlbumRecord && !fullViewOpen ? <AlbumBar album={activeAlbumRecord} onClose={() => setActiveAlbum(null)}
        onRename={(name) => void actions.renameAlbum(activeAlbumRecord.id, name)}
        onDelete={() => void actions.deleteAlbum(activeAlbumRecord.id, activeAlbumRecord.name)}
        onShare={() => void actions.shareAlbum(activeAlbumRecord.id, activeAlbumRecord.name)} /> : null}
      {mapOpen ? (
        <MapView items={geoItems} focusId={mapFocusId} onOpen={(p) => openItemById(p.id)} onClose={() => { setMapOpen(false); setMapFocusId(null); }} />
      ) : albumsOpen ? (
        <AlbumsView
          albums={albums}
          onOpen={(id) => { setActiveAlbum(id); setActiveMonth(null); setFilter('all'); setAlbumsOpen(false); }}
          onClose={() => setAlbumsOpen(false)}
        />
      ) : peopleOpen ? (
        <PeopleView
          onClose={() => setPeopleOpen(false)}
          onSelectSubject={(name) => { onQueryChange(name); setPeopleOpen(false); }}
          onOpenItem={openItemById}
          onToast={showToast}
        />
      ) : (
        <Gallery
          groups={groups}
          searching={searching}
          hasMore={hasMore && content === null}
          onNeedMore={loadMore}
          resetKey={gridKey}
          emptyNote={note}
          onNoteAction={onNoteAction}
          focusId={gridFocusId}
          onFocused={() => setGridFocusId(null)}
          onOpen={openCard}
          fileAddress={fileAddress}
          selectMode={selectMode}
          selectedIds={selectedIds}
          onToggleSelect={actions.toggleSelect}
          onForget={actions.removeItem}
          onRetryFailed={filter === 'failed' ? () => void actions.retryFailedItems() : undefined}
        />
      )}
      {shareSet ? (
        <ShareDialog paths={shareSet.paths} bytes={shareSet.bytes} suggestedName={shareSet.suggested} albumId={shareSet.albumId}
          onClose={() => { setShareSet(null); reloadShareCount(); }} />
      ) : null}
      <DropZone onDrop={(paths) => void indexDropped(paths)} />
      {albumDialogOpen ? (
        <AlbumDialog count={selectedIds.size} itemIds={[...selectedIds]}
          onDone={(a, added) => { setAlbumDialogOpen(false); actions.albumAdded(a.name, added); }}
          onClose={() => setAlbumDialogOpen(false)} />
      ) : null}
      <Lightbox
        sequence={sequence}
        opened={opened}
        activeId={detached ? null : activeId}
        query={trimmed}
        albumName={activeAlbumRecord?.name ?? null}
        onSaveText={actions.saveCaption}
        onRelearn={actions.relearnItem}
        onShare={(c) => void actions.shareOne(c)}
        onForget={(c) => void actions.removeItem(c)}
        onSetAlbumCover={(id) => void actions.setAlbumCover(id)}
        onToast={showToast}
        onShowOnMap={(id) => { closeLightbox(); setMapFocusId(id); setMapOpen(true); }}
        fileAddress={fileAddress}
        onClose={closeLightbox}
        onSwitch={setActiveId}
        onCloseTab={closeTab}
        onClear={clearOpened}
        onDetach={detachViewer}
        onFindSimilar={onFindSimilar}
      />
      {selectMode || selectedIds.size > 0 ? (
        <SelectionBar
          count={selectedIds.size}
          offScreenCount={selectedIds.size - sequence.filter((c) => selectedIds.has(c.id)).length}
          selectableCount={sequence.length}
          onSelectAll={actions.selectAll}
          onSelectMatching={content === null ? () => void actions.selectMatching() : undefined}
          selectMatchingLabel={selectMatchingLabel(activeAlbumRecord?.name ?? null, activeMonth, filter)}
          selectingMatching={actions.selectingMatching}
          onClear={actions.clearSelection}
          onAddToAlbum={() => setAlbumDialogOpen(true)}
          albumName={activeAlbumRecord?.name ?? null}
          onRemoveFromAlbum={() => void actions.removeFromAlbum()}
          exporting={actions.exporting}
          exportAt={exportAt}
          onExport={() => { setExportAt(null); void actions.exportSelected(); }}
          onShare={() => void actions.shareSelected()}
          onForget={() => void actions.removeSelected()}
        />
      ) : null}
      {enrichPanelOpen ? <EnrichPanel running={runProgress} onClose={() => setEnrichPanelOpen(false)} onDone={refreshLibrary} /> : null}
      {reprocessOffer ? (
        <ReprocessDialog count={reprocessOffer.count} onReprocess={() => void acceptReprocess()} onSkip={skipReprocess} />
      ) : null}
      {startFreshOpen ? (
        <StartFreshDialog onClose={() => setStartFreshOpen(false)} onReset={afterReset} onToast={showToast} />
      ) : null}
      <Footer
        shareCount={shareCount}
        embedAt={embedAt}
        shown={visible.length}
        totalIndexed={stats?.total ?? 0}
        onThemeToggle={toggleTheme}
        onOpenAbout={() => setAboutOpen(true)}
        onSharesChanged={reloadShareCount}
      />
      {shortcutsOpen ? <ShortcutsOverlay onClose={() => setShortcutsOpen(false)} /> : null}
      {toastMessage !== null ? <Toast message={toastMessage} onUndo={undoWindowOpen ? () => void runUndo() : undefined} /> : null}
    </div>
  );
}

function noGpuText(secs: number | null): string {
  let text = 'No graphics card found - Tessiva still works, just slower';
  if (secs !== null && secs > 0) text += ` (about ${secs < 10 ? secs.toFixed(1) : Math.round(secs)}s a photo here)`;
  return `${text}. Pet and object detection is switched off without one.`;
}

