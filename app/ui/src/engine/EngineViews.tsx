// The engine's views on the library screen, bound to the store: the setup
// dialog until the models are ready, the About dialog, and the banners of a
// machine without a graphics card and of a newer version.

import { memo, type ReactNode } from 'react';
import { errorText } from '../ipc/backend';
import { useLibrary, useLibraryContext } from '../state/context';
import { Banner } from '../shared/Banner';
import { AboutDialog } from './AboutDialog';
import { SetupDialog } from './SetupDialog';

export const SetupGate = memo(function SetupGate() {
  const { store } = useLibraryContext();
  const done = useLibrary((s) => s.setupDone);
  return done ? null : <SetupDialog onReady={() => store.dispatch({ type: 'setup-done' })} />;
});

/** The About dialog; `sharing` is the sharing feature's part of its Library tab. */
export const AboutHost = memo(function AboutHost({ sharing }: { sharing: ReactNode }) {
  const { store } = useLibraryContext();
  const open = useLibrary((s) => s.dialog?.kind === 'about');
  if (!open) return null;
  return (
    <AboutDialog
      onClose={() => store.dispatch({ type: 'dialog', dialog: null })}
      onShowShortcuts={() => {
        store.dispatch({ type: 'dialog', dialog: null });
        store.dispatch({ type: 'shortcuts', open: true });
      }}
      sharing={sharing}
    />
  );
});

export function noGpuText(secs: number | null): string {
  let text = 'No graphics card found - Tessiva still works, just slower';
  if (secs !== null && secs > 0) text += ` (about ${secs < 10 ? secs.toFixed(1) : Math.round(secs)}s a photo here)`;
  return `${text}. Pet and object detection is switched off without one.`;
}

/** The no-graphics-card banner and the update banner. */
export const EngineBanners = memo(function EngineBanners() {
  const { store, backend, toast } = useLibraryContext();
  const noGpu = useLibrary((s) => s.noGpu);
  const secs = useLibrary((s) => s.secsPerPhoto);
  const offer = useLibrary((s) => s.updateOffer);
  return (
    <>
      {noGpu ? (
        <Banner variant="nogpu" labelled onDismiss={() => store.dispatch({ type: 'no-gpu-dismissed' })}>
          {noGpuText(secs)}
        </Banner>
      ) : null}
      {offer ? (
        <Banner
          variant="update"
          labelled
          actions={[{ label: "What's new", onClick: () => { backend.openExternal(offer.url).catch((e: unknown) => toast(errorText(e))); } }]}
          onDismiss={() => store.dispatch({ type: 'update-offer', offer: null })}
        >
          {'Tessiva '}<b>{offer.version}</b>{' is available'}
        </Banner>
      ) : null}
    </>
  );
});
