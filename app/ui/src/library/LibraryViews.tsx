// The library screen's views bound to the store: each reads what it draws
// and calls the actions, so a change redraws only the views that show it.
// The views themselves take props and know nothing of the store.

import { memo, useCallback, useEffect, useMemo, type ReactNode } from 'react';
import { errorText } from '../ipc/backend';
import { ShortcutsOverlay } from '../shared/ShortcutsOverlay';
import { openCard, openItemById } from '../state/viewerSession';
import { AlbumBar } from './AlbumBar';
import { AlbumDialog } from './AlbumDialog';
import { AlbumsView } from './AlbumsView';
import { useLibrary, useLibraryContext, useLists, type LibraryContext } from '../state/context';
import { DropZone } from './DropZone';
import { EmptyLibrary } from './EmptyLibrary';
import { FilterBar } from './FilterBar';
import { Footer } from './Footer';
import { Gallery } from './Gallery';
import { Header } from './Header';
import { indexDropped, indexFolder } from '../state/indexing';
import { FolderPathHost } from './FolderPathDialog';
import { useItemActions, selectMatchingLabel } from '../state/itemActions';
import { emptyNote, monthTitle, resetKey, type KindFilter, type NoteAction } from '../state/library';
import { MapView } from './MapView';
import { OnThisDayBar } from './OnThisDayBar';
import { loadMore, refreshLibrary, reloadShareCount } from '../state/pages';
import { changeDensity, changeOrder, toggleTheme } from '../state/preferences';
import { SearchResultBar } from './SearchResultBar';
import { selectActiveAlbum, selectDocked, selectWaiting } from '../state/select';
import { SelectionBar } from './SelectionBar';
import { SimilarBar } from './SimilarBar';
import { StartFreshDialog } from './StartFreshDialog';
import type { ViewKey } from '../shared/shortcuts';
import { clearUndo } from '../shared/undo';
import type { MediaCard } from '../ipc/types';

/** The first-run screen and the indexing progress. */
export const FirstRun = memo(function FirstRun() {
  const ctx = useLibraryContext();
  const phase = useLibrary((s) => s.phase);
  const indexResult = useLibrary((s) => s.indexResult);
  const error = useLibrary((s) => s.indexError);
  return (
    <EmptyLibrary indexing={phase === 'indexing'} indexResult={indexResult} error={error} onPick={() => void indexFolder(ctx)} />
  );
});

export const LibraryHeader = memo(function LibraryHeader() {
  const ctx = useLibraryContext();
  const query = useLibrary((s) => s.query);
  const density = useLibrary((s) => s.density);
  const album = useLibrary(selectActiveAlbum);
  const month = useLibrary((s) => s.activeMonth);
  const { store } = ctx;
  const onQueryChange = useCallback((text: string) => store.dispatch({ type: 'query', text }), [store]);
  const onDensityChange = useCallback((d: number) => changeDensity(ctx, d), [ctx]);
  return (
    <Header
      query={query}
      onQueryChange={onQueryChange}
      density={density}
      onDensityChange={onDensityChange}
      onReset={() => store.dispatch({ type: 'dialog', dialog: { kind: 'start-fresh' } })}
      onIndexFolder={() => void indexFolder(ctx)}
      scopeName={album?.name ?? (month ? monthTitle(month) : null)}
    />
  );
});

export const LibraryFilterBar = memo(function LibraryFilterBar() {
  const ctx = useLibraryContext();
  const { store } = ctx;
  const actions = useItemActions();
  const stats = useLibrary((s) => s.stats);
  const filter = useLibrary((s) => s.filter);
  const albums = useLibrary((s) => s.albums);
  const activeAlbum = useLibrary((s) => s.activeAlbum);
  const activeMonth = useLibrary((s) => s.activeMonth);
  const dayMemory = useLibrary((s) => s.dayMemory);
  const dayMemoryOpen = useLibrary((s) => s.dayMemoryOpen);
  const oldestFirst = useLibrary((s) => s.oldestFirst);
  const view = useLibrary((s) => s.view);
  const selectMode = useLibrary((s) => s.selectMode);
  const hasContent = useLists().content !== null;
  return (
    <FilterBar
      filter={filter}
      onFilterChange={(filter: KindFilter) => store.dispatch({ type: 'filter', filter })}
      counts={stats ? { all: stats.total, image: stats.images, video: stats.videos, audio: stats.audios, gps: stats.geotagged } : null}
      failedCount={stats?.error ?? 0}
      geoCount={stats?.geotagged ?? 0}
      albums={albums}
      activeAlbum={activeAlbum}
      onAlbumChange={(id) => store.dispatch({ type: 'album', id })}
      activeMonth={activeMonth}
      onMonthChange={(month) => store.dispatch({ type: 'month', month })}
      dayMemoryCount={dayMemory ? dayMemory.years.reduce((n, [, c]) => n + c, 0) : 0}
      dayMemoryOpen={dayMemoryOpen}
      onToggleDayMemory={() => store.dispatch({ type: 'toggle-day-memory' })}
      oldestFirst={oldestFirst}
      onOrderChange={(old) => changeOrder(ctx, old)}
      showOrder={view === 'grid' && !hasContent}
      view={view}
      onViewChange={(v: ViewKey) => store.dispatch({ type: 'view', view: v })}
      selectMode={selectMode}
      onToggleSelectMode={actions.toggleSelectMode}
    />
  );
});

/** The bars that name the list shown: search, on this day, look-alikes, album. */
export const ResultBars = memo(function ResultBars() {
  const ctx = useLibraryContext();
  const { store } = ctx;
  const actions = useItemActions();
  const query = useLibrary((s) => s.query);
  const searchLoading = useLibrary((s) => s.searchLoading);
  const searchCapped = useLibrary((s) => s.searchCapped);
  const dayMemory = useLibrary((s) => s.dayMemory);
  const dayMemoryOpen = useLibrary((s) => s.dayMemoryOpen);
  const similarSource = useLibrary((s) => s.similarSource);
  const similarLoading = useLibrary((s) => s.similarLoading);
  const waiting = useLibrary(selectWaiting);
  const album = useLibrary(selectActiveAlbum);
  const fullView = useLibrary((s) => s.view !== 'grid');
  const { visible, content } = useLists();
  const trimmed = query.trim();
  return (
    <>
      {trimmed !== '' ? (
        <SearchResultBar
          count={visible.length}
          query={trimmed}
          loading={searchLoading}
          contentSearch={content !== null}
          capped={searchCapped}
          pending={waiting}
          onClear={() => store.dispatch({ type: 'query', text: '' })}
        />
      ) : null}
      {dayMemoryOpen && dayMemory ? (
        <OnThisDayBar years={dayMemory.years} count={dayMemory.cards.length} onClear={() => store.dispatch({ type: 'close-day-memory' })} />
      ) : null}
      {similarSource ? (
        <SimilarBar
          source={similarSource}
          count={visible.length}
          loading={similarLoading}
          onOpen={() => openCard(ctx, similarSource)}
          onClear={() => store.dispatch({ type: 'close-similar' })}
        />
      ) : null}
      {album && !fullView ? (
        <AlbumBar
          album={album}
          onClose={() => store.dispatch({ type: 'close-album' })}
          onRename={(name) => void actions.renameAlbum(album.id, name)}
          onDelete={() => void actions.deleteAlbum(album.id, album.name)}
          onShare={() => void actions.shareAlbum(album.id, album.name)}
        />
      ) : null}
    </>
  );
});

export const LibraryGallery = memo(function LibraryGallery() {
  const ctx = useLibraryContext();
  const { store, backend } = ctx;
  const actions = useItemActions();
  const filter = useLibrary((s) => s.filter);
  const query = useLibrary((s) => s.query);
  const activeMonth = useLibrary((s) => s.activeMonth);
  const activeAlbum = useLibrary((s) => s.activeAlbum);
  const albums = useLibrary((s) => s.albums);
  const similarId = useLibrary((s) => s.similarSource?.id ?? null);
  const dayMemoryOpen = useLibrary((s) => s.dayMemoryOpen);
  const oldestFirst = useLibrary((s) => s.oldestFirst);
  const hasMore = useLibrary((s) => s.hasMore);
  const gridFocusId = useLibrary((s) => s.gridFocusId);
  const selectMode = useLibrary((s) => s.selectMode);
  const selectedIds = useLibrary((s) => s.selectedIds);
  const waiting = useLibrary(selectWaiting);
  const density = useLibrary((s) => s.density);
  const docked = useLibrary(selectDocked);
  const runCardShown = useLibrary((s) => s.enrichPanelOpen);
  const { groups, content } = useLists();
  const onNeedMore = useCallback(() => loadMore(ctx), [ctx]);
  const onOpen = useCallback((c: MediaCard) => openCard(ctx, c), [ctx]);
  const onFocused = useCallback(() => store.dispatch({ type: 'grid-focused' }), [store]);
  const fileAddress = useCallback((path: string) => backend.fileAddress(path), [backend]);
  const hasContent = content !== null;
  const note = useMemo(
    () => emptyNote({ filter, hasContentList: hasContent, waiting, query, activeMonth, activeAlbum, albums }),
    [filter, hasContent, waiting, query, activeMonth, activeAlbum, albums],
  );
  const onNoteAction = useCallback((act: NoteAction): void => {
    if (act === 'show-all-kinds') store.dispatch({ type: 'filter', filter: 'all' });
    else if (act === 'clear-month') store.dispatch({ type: 'month', month: null });
    else store.dispatch({ type: 'close-album' });
  }, [store]);
  const gridKey = resetKey({ query, similarId, dayMemoryOpen, filter, activeAlbum, activeMonth, oldestFirst, hasContentList: hasContent });
  return (
    <Gallery
      groups={groups}
      searching={query.trim() !== ''}
      hasMore={hasMore && !hasContent}
      onNeedMore={onNeedMore}
      resetKey={gridKey}
      emptyNote={note}
      onNoteAction={onNoteAction}
      focusId={gridFocusId}
      onFocused={onFocused}
      onOpen={onOpen}
      fileAddress={fileAddress}
      selectMode={selectMode}
      selectedIds={selectedIds}
      onToggleSelect={actions.toggleSelect}
      onForget={actions.removeItem}
      onRetryFailed={filter === 'failed' ? () => void actions.retryFailedItems() : undefined}
      cellSize={density}
      docked={docked}
      runCardShown={runCardShown}
    />
  );
});

export const MapPage = memo(function MapPage() {
  const ctx = useLibraryContext();
  const items = useLibrary((s) => s.geoItems);
  const focusId = useLibrary((s) => s.mapFocusId);
  // The points are asked for each time the map opens.
  useEffect(() => {
    let stale = false;
    ctx.backend.geoMedia().then(
      (geo) => { if (!stale) ctx.store.dispatch({ type: 'geo', items: geo }); },
      (e: unknown) => { if (!stale) ctx.toast(errorText(e)); },
    );
    return () => { stale = true; };
  }, [ctx]);
  return (
    <MapView items={items} focusId={focusId} onOpen={(p) => openItemById(ctx, p.id)} onClose={() => ctx.store.dispatch({ type: 'close-map' })} />
  );
});

export const AlbumsPage = memo(function AlbumsPage() {
  const { store } = useLibraryContext();
  const albums = useLibrary((s) => s.albums);
  return (
    <AlbumsView
      albums={albums}
      onOpen={(id) => store.dispatch({ type: 'open-album-page', id })}
      onClose={() => store.dispatch({ type: 'close-view' })}
    />
  );
});

export const LibraryDropZone = memo(function LibraryDropZone() {
  const ctx = useLibraryContext();
  return <DropZone onDrop={(paths) => void indexDropped(ctx, paths)} />;
});

export const AlbumDialogHost = memo(function AlbumDialogHost() {
  const { store } = useLibraryContext();
  const actions = useItemActions();
  const open = useLibrary((s) => s.dialog?.kind === 'album');
  const selectedIds = useLibrary((s) => s.selectedIds);
  if (!open) return null;
  const close = (): void => store.dispatch({ type: 'dialog', dialog: null });
  return (
    <AlbumDialog
      count={selectedIds.size}
      itemIds={[...selectedIds]}
      onDone={(a, added) => { close(); actions.albumAdded(a.name, added); }}
      onClose={close}
    />
  );
});

export const LibrarySelectionBar = memo(function LibrarySelectionBar() {
  const { store } = useLibraryContext();
  const actions = useItemActions();
  const selectMode = useLibrary((s) => s.selectMode);
  const selectedIds = useLibrary((s) => s.selectedIds);
  const activeMonth = useLibrary((s) => s.activeMonth);
  const filter = useLibrary((s) => s.filter);
  const selectingMatching = useLibrary((s) => s.selectingMatching);
  const exporting = useLibrary((s) => s.exporting);
  const exportAt = useLibrary((s) => s.exportAt);
  const album = useLibrary(selectActiveAlbum);
  const { sequence, content } = useLists();
  if (!selectMode && selectedIds.size === 0) return null;
  return (
    <SelectionBar
      count={selectedIds.size}
      offScreenCount={selectedIds.size - sequence.filter((c) => selectedIds.has(c.id)).length}
      selectableCount={sequence.length}
      onSelectAll={actions.selectAll}
      onSelectMatching={content === null ? () => void actions.selectMatching() : undefined}
      selectMatchingLabel={selectMatchingLabel(album?.name ?? null, activeMonth, filter)}
      selectingMatching={selectingMatching}
      onClear={actions.clearSelection}
      onAddToAlbum={() => store.dispatch({ type: 'dialog', dialog: { kind: 'album' } })}
      albumName={album?.name ?? null}
      onRemoveFromAlbum={() => void actions.removeFromAlbum()}
      exporting={exporting}
      exportAt={exportAt}
      onExport={() => { store.dispatch({ type: 'export-progress', at: null }); void actions.exportSelected(); }}
      onShare={() => void actions.shareSelected()}
      onForget={() => void actions.removeSelected()}
    />
  );
});

/** "Forget people" or "Forget everything" done: back to a clean screen. */
export function afterReset(ctx: LibraryContext, all: boolean): void {
  clearUndo();
  ctx.store.dispatch({ type: 'after-reset', all });
  if (!all) refreshLibrary(ctx);
}

export const StartFreshHost = memo(function StartFreshHost() {
  const ctx = useLibraryContext();
  const open = useLibrary((s) => s.dialog?.kind === 'start-fresh');
  if (!open) return null;
  return (
    <StartFreshDialog
      onClose={() => ctx.store.dispatch({ type: 'dialog', dialog: null })}
      onReset={(all) => afterReset(ctx, all)}
      onToast={ctx.toast}
    />
  );
});

/** The footer; its two dialogs hold what the App hands in (the speed panel, the shared links). */
export const LibraryFooter = memo(function LibraryFooter({ speedPanel, sharedLinksPanel }: { speedPanel: ReactNode; sharedLinksPanel: ReactNode }) {
  const ctx = useLibraryContext();
  const shareCount = useLibrary((s) => s.shareCount);
  const embedAt = useLibrary((s) => s.embedAt);
  const total = useLibrary((s) => s.stats?.total ?? 0);
  const { visible } = useLists();
  return (
    <Footer
      shareCount={shareCount}
      embedAt={embedAt}
      shown={visible.length}
      totalIndexed={total}
      onThemeToggle={() => toggleTheme(ctx)}
      onOpenAbout={() => ctx.store.dispatch({ type: 'dialog', dialog: { kind: 'about' } })}
      onSharesChanged={() => reloadShareCount(ctx)}
      speedPanel={speedPanel}
      sharedLinksPanel={sharedLinksPanel}
    />
  );
});

export const ShortcutsHost = memo(function ShortcutsHost() {
  const { store } = useLibraryContext();
  const open = useLibrary((s) => s.shortcutsOpen);
  return open ? <ShortcutsOverlay onClose={() => store.dispatch({ type: 'shortcuts', open: false })} /> : null;
});


/** The path dialog of a host without a folder picker; an export goes to the selection's actions. */
export const LibraryFolderPathHost = memo(function LibraryFolderPathHost() {
  const actions = useItemActions();
  return <FolderPathHost onExport={(dest) => void actions.exportTo(dest)} />;
});
