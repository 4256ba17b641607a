// The whole window while the catalog is empty and while a folder is indexed:
// an invitation to pick a folder, then how many media files were found so far.

import { ErrorDetails } from '../shared/ErrorDetails';
import { useEffect, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount } from '../shared/format';
import { IconAddFolder } from '../shared/Icons';
import type { IndexSummary } from '../ipc/types';

export interface EmptyLibraryProps {
  indexing: boolean;
  indexResult: IndexSummary | null;
  error: string | null;
  onPick: () => void;
}

export function EmptyLibrary({ indexing, indexResult, error, onPick }: EmptyLibraryProps) {
  const backend = useBackend();
  const [found, setFound] = useState<number | null>(null);

  useEffect(() => {
    let disposed = false;
    let off: (() => void) | null = null;
    backend.subscribe('index:progress', (msg) => {
      if (!disposed) setFound(msg.payload.found);
    }).then((u) => { if (disposed) u(); else off = u; }, () => undefined);
    return () => {
      disposed = true;
      off?.();
    };
  }, [backend]);

  const count = indexResult?.found ?? found;
  return (
    <main className="empty">
      <div className="empty-inner">
        <div className="empty-icon"><IconAddFolder /></div>
        <h1>Pick a folder to index</h1>
        <p className="sub-copy">
          Point Tessiva at a folder of photos, videos, or audio and it will build a local catalog you can browse and
          search. Everything stays on this device.
        </p>
        {indexing ? (
          <div className="progress">
            <span className="spin" aria-hidden="true" />
            <span>{count === null ? 'Looking through that folder...' : `Found ${formatCount(count)} so far...`}</span>
          </div>
        ) : (
          <button type="button" className="fab" onClick={onPick}>
            <IconAddFolder />
            Index a folder
          </button>
        )}
        {error ? <ErrorDetails className="err" error={error} /> : null}
      </div>
    </main>
  );
}
