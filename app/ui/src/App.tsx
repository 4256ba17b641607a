// The main window's root: the library store and what follows it (pages, run,
// viewer window, search, keys, preferences), the phase, the layout of the
// gallery screen and the switch between its full-width views. Everything
// else lives in the views, each bound to the store. Features never import
// one another: where one shows another's panel, it is handed in here.

import { useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { EngineBanners, AboutHost, SetupGate } from './engine/EngineViews';
import { SpeedPanel } from './engine/SpeedPanel';
import { EnrichPanelHost, ReprocessHost, RunBanners } from './enrich/RunViews';
import { useRunState } from './state/runState';
import { useBackend } from './ipc/backend';
import { LibraryProvider, useStoreValue, type LibraryContext } from './state/context';
import { FolderPathHost } from './library/FolderPathDialog';
import { readDensity, readOldestFirst } from './state/library';
import {
  AlbumDialogHost, AlbumsPage, FirstRun, LibraryFolderPathHost, LibraryDropZone, LibraryFilterBar, LibraryFooter, LibraryGallery, LibraryHeader,
  LibrarySelectionBar, MapPage, ResultBars, ShortcutsHost, StartFreshHost,
} from './library/LibraryViews';
import { pageKey, refreshLibrary, useLibraryPages } from './state/pages';
import { usePreferences } from './state/preferences';
import { selectDocked, selectFilterKey } from './state/select';
import { initialLibraryState, type LibraryState } from './state/reducer';
import { LibraryStore } from './state/store';
import { useAppKeys } from './library/useAppKeys';
import { useBarHeights } from './library/useBarHeights';
import { useSearch, useSimilar } from './state/useSearch';
import { PeoplePage } from './people/PeoplePage';
import { ShareHost } from './share/ShareHost';
import { ShareKeyPanel } from './share/ShareKeyPanel';
import { SharedLinksPanel } from './share/SharedLinksPanel';
import { CatalogChanged } from './shared/LibraryCheck';
import { pageStorage } from './shared/storage';
import { Toast } from './shared/Toast';
import { useToast } from './shared/useToast';
import { LibraryLightbox } from './viewer/LibraryLightbox';
import { useViewerSession } from './state/viewerSession';

export type { Phase } from './state/reducer';

function newStore(): LibraryStore {
  const storage = pageStorage();
  return new LibraryStore(initialLibraryState({ density: readDensity(storage), oldestFirst: readOldestFirst(storage) }));
}

/** The root element's classes: a list instead of the library, select mode, a docked lightbox. */
function rootClass(s: LibraryState): string {
  return [
    'app',
    s.query.trim() !== '' || s.similarSource !== null || s.dayMemoryOpen ? 'searching' : '',
    s.selectMode ? 'selecting' : '',
    selectDocked(s) ? 'docked' : '',
  ].filter(Boolean).join(' ');
}

// Panels of one feature shown inside another's dialog: made once here, so the
// views that hold them keep their memo.
const SHARING_PANELS = <><SharedLinksPanel /><ShareKeyPanel /></>;
const SHARED_LINKS_PANEL = <SharedLinksPanel />;
const SPEED_PANEL = <SpeedPanel />;

/** The library screen's store, and the refresh its library checks ask for
 *  after removing items. */
function ScreenProviders({ ctx, children }: { ctx: LibraryContext; children: ReactNode }) {
  const onCatalogChanged = useCallback(() => refreshLibrary(ctx), [ctx]);
  return (
    <LibraryProvider value={ctx}>
      <CatalogChanged.Provider value={onCatalogChanged}>{children}</CatalogChanged.Provider>
    </LibraryProvider>
  );
}

export function App() {
  const backend = useBackend();
  const { toastMessage, toastDetails, undoWindowOpen, showToast, runUndo } = useToast();
  const [store] = useState(newStore);
  const ctx = useMemo<LibraryContext>(() => ({ store, backend, toast: showToast }), [store, backend, showToast]);

  const phase = useStoreValue(store, (s) => s.phase);
  const key = useStoreValue(store, (s) => pageKey(selectFilterKey(s), s.oldestFirst));
  const query = useStoreValue(store, (s) => s.query);
  const activeAlbum = useStoreValue(store, (s) => s.activeAlbum);
  const activeMonth = useStoreValue(store, (s) => s.activeMonth);
  const similarId = useStoreValue(store, (s) => s.similarSource?.id ?? null);
  const noGpu = useStoreValue(store, (s) => s.noGpu);
  const theme = useStoreValue(store, (s) => s.theme);
  const density = useStoreValue(store, (s) => s.density);
  const view = useStoreValue(store, (s) => s.view);
  const className = useStoreValue(store, rootClass);
  const docked = useStoreValue(store, selectDocked);
  const root = useRef<HTMLDivElement>(null);

  useLibraryPages(ctx, key, phase);
  useRunState(ctx, noGpu);
  useViewerSession(ctx);
  useSearch(ctx, query, activeAlbum, activeMonth);
  useSimilar(ctx, similarId);
  usePreferences(theme, density);
  useAppKeys(ctx, phase === 'gallery', runUndo);
  useBarHeights(root, docked, phase);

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
      <LibraryProvider value={ctx}>
        <div className="app"><FirstRun />{phase === 'empty' ? <FolderPathHost /> : null}</div>
      </LibraryProvider>
    );
  }

  return (
    <ScreenProviders ctx={ctx}>
      <div className={className} ref={root}>
        <LibraryHeader />
        <LibraryFilterBar />
        <RunBanners />
        <SetupGate />
        <AboutHost sharing={SHARING_PANELS} />
        <EngineBanners />
        <ResultBars />
        {view === 'map' ? <MapPage /> : view === 'albums' ? <AlbumsPage /> : view === 'people' ? <PeoplePage /> : <LibraryGallery />}
        <ShareHost />
        <LibraryDropZone />
        <AlbumDialogHost />
        <LibraryLightbox />
        <LibrarySelectionBar />
        <EnrichPanelHost />
        <ReprocessHost />
        <StartFreshHost />
        <LibraryFolderPathHost />
        <LibraryFooter speedPanel={SPEED_PANEL} sharedLinksPanel={SHARED_LINKS_PANEL} />
        <ShortcutsHost />
        {toastMessage !== null ? <Toast message={toastMessage} details={toastDetails} onUndo={undoWindowOpen ? () => void runUndo() : undefined} /> : null}
      </div>
    </ScreenProviders>
  );
}
