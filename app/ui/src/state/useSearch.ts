// The search and the look-alikes of the library screen. Search: 3 characters
// of trimmed query and 250 ms of quiet before one search_media; a reply for
// anything but the latest query, album and month is dropped. Look-alikes:
// similar_media with a limit of 60 whenever the source changes; a failure
// closes the list and shows its error.

import { useEffect } from 'react';
import { errorText } from '../ipc/backend';
import type { LibraryContext } from './context';
import { SEARCH_DELAY_MS, SEARCH_LIMIT, SEARCH_MIN_CHARS, SIMILAR_LIMIT } from './library';

export function useSearch(ctx: LibraryContext, query: string, activeAlbum: string | null, activeMonth: string | null): void {
  const trimmed = query.trim();
  useEffect(() => {
    const { store, backend } = ctx;
    if (trimmed.length < SEARCH_MIN_CHARS) {
      store.dispatch({ type: 'search-replied', cards: null, capped: false });
      return undefined;
    }
    let stale = false;
    store.dispatch({ type: 'search-waiting' });
    const timer = setTimeout(() => {
      backend.searchMedia(trimmed, SEARCH_LIMIT, activeAlbum, activeMonth).then(
        (cards) => {
          if (!stale) store.dispatch({ type: 'search-replied', cards, capped: cards.length >= SEARCH_LIMIT });
        },
        (e: unknown) => {
          if (stale) return;
          store.dispatch({ type: 'search-replied', cards: [], capped: false });
          ctx.toast(errorText(e));
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [ctx, trimmed, activeAlbum, activeMonth]);
}

export function useSimilar(ctx: LibraryContext, sourceId: string | null): void {
  useEffect(() => {
    const { store, backend } = ctx;
    if (sourceId === null) {
      store.dispatch({ type: 'similar-replied', cards: null });
      return undefined;
    }
    let stale = false;
    store.dispatch({ type: 'similar-waiting' });
    backend.similarMedia(sourceId, SIMILAR_LIMIT).then(
      (cards) => { if (!stale) store.dispatch({ type: 'similar-replied', cards }); },
      (e: unknown) => {
        if (stale) return;
        store.dispatch({ type: 'close-similar' });
        ctx.toast(errorText(e));
        store.dispatch({ type: 'similar-replied', cards: null });
      },
    );
    return () => { stale = true; };
  }, [ctx, sourceId]);
}
