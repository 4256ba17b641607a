// The share dialog on the library screen, opened with the set of files an
// item action chose; closing it counts the remembered links again.

import { memo } from 'react';
import { useLibrary, useLibraryContext } from '../state/context';
import { reloadShareCount } from '../state/pages';
import { ShareDialog } from './ShareDialog';

export const ShareHost = memo(function ShareHost() {
  const ctx = useLibraryContext();
  const dialog = useLibrary((s) => s.dialog);
  if (dialog?.kind !== 'share') return null;
  const { share } = dialog;
  return (
    <ShareDialog
      paths={share.paths}
      bytes={share.bytes}
      suggestedName={share.suggested}
      albumId={share.albumId}
      onClose={() => {
        ctx.store.dispatch({ type: 'dialog', dialog: null });
        reloadShareCount(ctx);
      }}
    />
  );
});
