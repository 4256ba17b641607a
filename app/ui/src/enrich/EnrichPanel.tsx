// The live understanding panel. This frame shows the run's progress and can
// be closed; the panel's own work adds the live picture, stream and faces.

import { useEffect, useRef } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount } from '../shared/format';
import { IconSparkle } from '../shared/Icons';
import type { ProgressPair } from '../ipc/types';

export interface EnrichPanelProps {
  running: ProgressPair | null;
  onClose: () => void;
  onDone: () => void;
}

export function EnrichPanel({ running, onClose, onDone }: EnrichPanelProps) {
  const backend = useBackend();
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    let disposed = false;
    let off: (() => void) | null = null;
    backend.subscribe('enrich:done', () => { if (!disposed) done.current(); })
      .then((u) => { if (disposed) u(); else off = u; }, () => undefined);
    return () => {
      disposed = true;
      off?.();
    };
  }, [backend]);

  return (
    <aside className="eu-mini" role="status" aria-label="Understanding your library">
      <span className="eu-mini-icon"><IconSparkle /></span>
      <span className="eu-mini-text">
        {running
          ? <>Understanding <b>{formatCount(running.done)}</b> of <b>{formatCount(running.total)}</b></>
          : 'Getting the local AI ready...'}
      </span>
      <button type="button" className="xbtn rb-dismiss" aria-label="Close" onClick={onClose}>×</button>
    </aside>
  );
}
