// The run state of the library screen: starting the background run, its
// progress and end as they reach the store, the resume offer, the outdated
// check, and the engine's banners (no graphics card, embeddings, update).

import { useEffect } from 'react';
import { errorText } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EnrichProgress } from '../ipc/types';
import type { LibraryContext } from './context';
import { carriesCaption, STATS_REFRESH_MS } from './library';
import { formatCount } from '../shared/format';

/** Opens the panel and starts the run; a refusal closes the panel again. */
export function startRun({ store, backend, toast }: LibraryContext): void {
  store.dispatch({ type: 'run-started' });
  backend.startEnrichment().catch((e: unknown) => {
    store.dispatch({ type: 'run-failed' });
    toast(errorText(e));
  });
}

export function checkOutdated({ store, backend }: LibraryContext): void {
  backend.outdatedCount().then(
    (count) => store.dispatch({ type: 'outdated', count }),
    (e: unknown) => {
      console.error('outdatedCount failed', e);
      store.dispatch({ type: 'outdated-failed', error: errorText(e) });
    },
  );
}

/** "Run again" on the outdated banner. */
export function runOutdatedAgain(ctx: LibraryContext): void {
  ctx.backend.rerunOutdated().then(
    (n) => {
      ctx.store.dispatch({ type: 'outdated', count: 0 });
      if (n > 0) {
        ctx.toast(`${formatCount(n)} items queued to run again`);
        startRun(ctx);
      }
    },
    (e: unknown) => ctx.toast(errorText(e)),
  );
}

/** A progress event: the run's counts, the card's caption, and the statistics
 *  at most every STATS_REFRESH_MS while captions arrive. */
export function onRunProgress({ store, backend }: LibraryContext, p: EnrichProgress, now = Date.now()): void {
  if (carriesCaption(p) && now - store.marks.lastStatsAt > STATS_REFRESH_MS) {
    store.marks.lastStatsAt = now;
    backend.catalogStats().then((stats) => store.dispatch({ type: 'stats', stats }), () => undefined);
  }
  store.dispatch({ type: 'run-progress', progress: p });
}

export function onRunDone(ctx: LibraryContext): void {
  const { store, backend } = ctx;
  store.dispatch({ type: 'run-done' });
  backend.catalogStats().then((stats) => store.dispatch({ type: 'stats-after-run', stats }), () => undefined);
  checkOutdated(ctx);
}

/** Follows the run and the engine for App's whole life. */
export function useRunState(ctx: LibraryContext, noGpu: boolean): void {
  useEffect(() => {
    const { store, backend } = ctx;
    const subs = new Subscriptions();
    subs.on(backend, 'enrich:progress', (p) => onRunProgress(ctx, p));
    subs.on(backend, 'enrich:done', () => onRunDone(ctx));
    subs.on(backend, 'embed:progress', (at) => store.dispatch({ type: 'embed-progress', at }));
    subs.on(backend, 'export:progress', (at) => store.dispatch({ type: 'export-progress', at }));
    subs.on(backend, 'engine:device', (p) => store.dispatch({ type: 'engine-device', cpu: p.tier === 'cpu' }));
    subs.on(backend, 'update:available', (offer) => store.dispatch({ type: 'update-offer', offer }));
    checkOutdated(ctx);
    return () => subs.dispose();
  }, [ctx]);

  // The seconds per photo of the no-graphics-card banner, asked again
  // whenever that banner comes or goes.
  useEffect(() => {
    let stale = false;
    ctx.backend.secsPerPhoto().then(
      (secs) => { if (!stale) ctx.store.dispatch({ type: 'secs-per-photo', secs }); },
      () => undefined,
    );
    return () => { stale = true; };
  }, [ctx, noGpu]);
}
