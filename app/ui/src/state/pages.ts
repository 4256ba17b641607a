// The library pages: the boot, the first page whenever the filter key, order
// or phase changes, the next page as the grid nears its end, refreshes, and
// the small lists loaded beside them (albums, shared links, on this day).

import { useEffect } from 'react';
import { errorText } from '../ipc/backend';
import type { CatalogStats, MediaCard, MediaFilter } from '../ipc/types';
import { ON_THIS_DAY_LIMIT, PAGE_SIZE } from './library';
import type { LibraryContext } from './context';
import { selectFilterKey } from './select';

/** Names one first page: the filter key and the order. */
export function pageKey(k: MediaFilter, oldestFirst: boolean): string {
  return `${k ?? ''}|${oldestFirst ? 1 : 0}`;
}

function currentPageKey({ store }: LibraryContext): string {
  const s = store.getState();
  return pageKey(selectFilterKey(s), s.oldestFirst);
}

/** The first page for the current filter key and order; marks it fresh. */
async function loadFirstPage(ctx: LibraryContext): Promise<MediaCard[]> {
  const s = ctx.store.getState();
  const k = selectFilterKey(s);
  const page = await ctx.backend.listMedia(0, PAGE_SIZE, k, s.oldestFirst);
  ctx.store.marks.freshPageKey = pageKey(k, s.oldestFirst);
  return page;
}

/** Statistics and the first page together; both stored, a failure thrown. */
export async function reloadStatsAndPage(ctx: LibraryContext): Promise<CatalogStats> {
  const asked = currentPageKey(ctx);
  const [stats, page] = await Promise.all([ctx.backend.catalogStats(), loadFirstPage(ctx)]);
  ctx.store.dispatch({ type: 'stats', stats });
  // A page for a filter or order changed meanwhile is dropped; the first-page
  // effect has asked for the new one.
  if (currentPageKey(ctx) === asked) ctx.store.dispatch({ type: 'first-page', page });
  return stats;
}

/** reloadStatsAndPage with its failure shown as a toast. */
export function refreshLibrary(ctx: LibraryContext): void {
  reloadStatsAndPage(ctx).catch((e: unknown) => ctx.toast(errorText(e)));
}

/** The next page, unless one is in flight or the last page was short. */
export function loadMore(ctx: LibraryContext): void {
  const { store, backend } = ctx;
  const s = store.getState();
  if (store.marks.loadingMore || !s.hasMore) return;
  store.marks.loadingMore = true;
  const k = selectFilterKey(s);
  const want = pageKey(k, s.oldestFirst);
  backend.listMedia(s.libraryIds.length, PAGE_SIZE, k, s.oldestFirst).then(
    (page) => {
      store.marks.loadingMore = false;
      // A page for a filter or order that has changed since is dropped.
      if (currentPageKey(ctx) !== want) return;
      store.dispatch({ type: 'next-page', page });
    },
    (e: unknown) => {
      store.marks.loadingMore = false;
      store.dispatch({ type: 'paging-failed' });
      ctx.toast(errorText(e));
    },
  );
}

export function reloadAlbums({ store, backend }: LibraryContext): void {
  backend.listAlbums().then((albums) => store.dispatch({ type: 'albums', albums }), () => undefined);
}

export function reloadShareCount({ store, backend }: LibraryContext): void {
  backend.listShares().then((s) => store.dispatch({ type: 'share-count', count: s.length }), () => undefined);
}

/** The boot, once: statistics, then the first page when there is anything;
 *  alongside, the album list. */
export function useBoot(ctx: LibraryContext): void {
  useEffect(() => {
    let cancelled = false;
    const { store, backend } = ctx;
    (async () => {
      try {
        const stats = await backend.catalogStats();
        if (cancelled) return;
        if (stats.total === 0) {
          store.dispatch({ type: 'booted', stats, page: null });
          return;
        }
        store.dispatch({ type: 'stats', stats });
        const page = await loadFirstPage(ctx);
        if (cancelled) return;
        store.dispatch({ type: 'booted', stats, page });
        backend.backfillEmbeddings().catch(() => undefined);
      } catch (e) {
        if (!cancelled) store.dispatch({ type: 'boot-failed', error: errorText(e) });
      }
    })();
    reloadAlbums(ctx);
    return () => { cancelled = true; };
  }, [ctx]);
}

/** The first page again whenever the filter key, the order or the phase
 *  changes while the gallery shows, unless that very page was just loaded. */
export function useFirstPage(ctx: LibraryContext, key: string, phase: string): void {
  useEffect(() => {
    if (phase !== 'gallery') return undefined;
    const { store, backend } = ctx;
    if (store.marks.freshPageKey === key) {
      // The boot, an indexing run or a refresh has just loaded this very page.
      store.marks.freshPageKey = null;
      return undefined;
    }
    store.marks.freshPageKey = null;
    const s = store.getState();
    let stale = false;
    backend.listMedia(0, PAGE_SIZE, selectFilterKey(s), s.oldestFirst).then(
      (page) => { if (!stale) store.dispatch({ type: 'first-page', page }); },
      (e: unknown) => { if (!stale) ctx.toast(errorText(e)); },
    );
    return () => { stale = true; };
  }, [ctx, key, phase]);
}

/** Each time the gallery phase begins: the shared-link count and on this day. */
export function useGalleryLoads(ctx: LibraryContext, phase: string): void {
  useEffect(() => {
    if (phase !== 'gallery') return undefined;
    let stale = false;
    reloadShareCount(ctx);
    ctx.backend.onThisDay(ON_THIS_DAY_LIMIT).then(
      (value) => { if (!stale) ctx.store.dispatch({ type: 'day-memory', value }); },
      () => undefined,
    );
    return () => { stale = true; };
  }, [ctx, phase]);
}

/** The library pages: boot, first page, gallery loads. */
export function useLibraryPages(ctx: LibraryContext, key: string, phase: string): void {
  useBoot(ctx);
  useFirstPage(ctx, key, phase);
  useGalleryLoads(ctx, phase);
}
