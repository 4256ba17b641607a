// The run's views on the library screen, bound to the store: the resume and
// outdated banners, the live panel and the reprocess offer.

import { memo } from 'react';
import { useLibrary, useLibraryContext } from '../state/context';
import { acceptReprocess, skipReprocess } from '../state/indexing';
import { refreshLibrary } from '../state/pages';
import { Banner } from '../shared/Banner';
import { formatCount } from '../shared/format';
import { EnrichPanel } from './EnrichPanel';
import { ReprocessDialog } from './ReprocessDialog';
import { ResumeBanner } from './ResumeBanner';
import { checkOutdated, runOutdatedAgain, startRun } from '../state/runState';

/** The resume banner, the failed outdated check and the outdated banner. */
export const RunBanners = memo(function RunBanners() {
  const ctx = useLibraryContext();
  const panelOpen = useLibrary((s) => s.enrichPanelOpen);
  const running = useLibrary((s) => s.runProgress);
  const resumeCount = useLibrary((s) => s.resumeCount);
  const outdatedCount = useLibrary((s) => s.outdatedCount);
  const outdatedError = useLibrary((s) => s.outdatedError);
  return (
    <>
      {!panelOpen && (running !== null || resumeCount !== null) ? (
        <ResumeBanner
          count={resumeCount ?? 0}
          running={running}
          onResume={() => startRun(ctx)}
          onOpen={() => ctx.store.dispatch({ type: 'enrich-panel', open: true })}
        />
      ) : null}
      {outdatedError !== null && running === null ? (
        <Banner variant="upgrade" actions={[{ label: 'Retry', onClick: () => checkOutdated(ctx) }]}>
          {`Could not check whether anything needs re-running: ${outdatedError}`}
        </Banner>
      ) : null}
      {outdatedCount > 0 && running === null && !panelOpen ? (
        <Banner variant="upgrade" actions={[{ label: 'Run again', onClick: () => runOutdatedAgain(ctx) }]}>
          <b>{formatCount(outdatedCount)}</b>
          {` item${outdatedCount === 1 ? '' : 's'} can be improved by this version`}
        </Banner>
      ) : null}
    </>
  );
});

export const EnrichPanelHost = memo(function EnrichPanelHost() {
  const ctx = useLibraryContext();
  const open = useLibrary((s) => s.enrichPanelOpen);
  if (!open) return null;
  return (
    <EnrichPanel
      onClose={() => ctx.store.dispatch({ type: 'enrich-panel', open: false })}
      onDone={() => refreshLibrary(ctx)}
      onShowProblems={() => {
        // As the filter bar's Problems chip: the library grid, failed items only.
        ctx.store.dispatch({ type: 'enrich-panel', open: false });
        ctx.store.dispatch({ type: 'view', view: 'grid' });
        ctx.store.dispatch({ type: 'filter', filter: 'failed' });
      }}
    />
  );
});

export const ReprocessHost = memo(function ReprocessHost() {
  const ctx = useLibraryContext();
  const dialog = useLibrary((s) => s.dialog);
  if (dialog?.kind !== 'reprocess') return null;
  return (
    <ReprocessDialog
      count={dialog.count}
      onReprocess={() => void acceptReprocess(ctx, dialog.path)}
      onSkip={() => skipReprocess(ctx)}
    />
  );
});
