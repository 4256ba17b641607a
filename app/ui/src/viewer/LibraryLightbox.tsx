// The lightbox of the main window, bound to the library store: its tabs, the
// shown card, the grid order it steps through, and the item actions.

import { memo, useCallback } from 'react';
import type { MediaCard } from '../ipc/types';
import { useLibrary, useLibraryContext, useLists } from '../state/context';
import { useItemActions } from '../state/itemActions';
import { loadMore } from '../state/pages';
import { selectActiveAlbum } from '../state/select';
import { Lightbox } from './Lightbox';
import { clearOpened, detachViewer } from '../state/viewerSession';

export const LibraryLightbox = memo(function LibraryLightbox() {
  const ctx = useLibraryContext();
  const { store, backend } = ctx;
  const actions = useItemActions();
  const activeId = useLibrary((s) => (s.detached ? null : s.activeId));
  const query = useLibrary((s) => s.query);
  const album = useLibrary(selectActiveAlbum);
  const hasMore = useLibrary((s) => s.hasMore);
  const { sequence, opened, content } = useLists();
  const fileAddress = useCallback((path: string) => backend.fileAddress(path), [backend]);
  const onNeedMore = useCallback(() => loadMore(ctx), [ctx]);
  return (
    <Lightbox
      sequence={sequence}
      opened={opened}
      activeId={activeId}
      query={query.trim()}
      albumName={album?.name ?? null}
      onNeedMore={hasMore && content === null ? onNeedMore : undefined}
      onSaveText={actions.saveCaption}
      onRelearn={actions.relearnItem}
      onShare={(c: MediaCard) => void actions.shareOne(c)}
      onForget={(c: MediaCard) => void actions.removeItem(c)}
      onSetAlbumCover={(id: string) => void actions.setAlbumCover(id)}
      onToast={ctx.toast}
      onShowOnMap={(id: string) => store.dispatch({ type: 'show-on-map', id })}
      fileAddress={fileAddress}
      onClose={() => store.dispatch({ type: 'close-lightbox' })}
      onSwitch={(id: string) => store.dispatch({ type: 'switch-tab', id })}
      onCloseTab={(id: string) => store.dispatch({ type: 'close-tab', id })}
      onClear={() => clearOpened(ctx)}
      onDetach={() => detachViewer(ctx)}
      onFindSimilar={(c: MediaCard) => store.dispatch({ type: 'find-similar', card: c })}
    />
  );
});
