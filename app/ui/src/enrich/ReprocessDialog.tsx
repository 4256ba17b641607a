// Asked after indexing a folder whose files were understood before: read
// them again, or skip.

import { useEffect, useRef, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount, timeLeft } from '../shared/format';
import { useFocusTrap } from '../shared/useFocusTrap';

export interface ReprocessDialogProps {
  count: number;
  onReprocess: () => void;
  onSkip: () => void;
}

export function ReprocessDialog({ count, onReprocess, onSkip }: ReprocessDialogProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const [secs, setSecs] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    backend.secsPerPhoto().then((v) => { if (live) setSecs(v); }, () => undefined);
    return () => { live = false; };
  }, [backend]);

  const one = count === 1;
  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onSkip(); }}>
      <div ref={box} className="dlg" role="dialog" aria-modal="true" aria-label="Reprocess already-understood items">
        <h3>Already understood</h3>
        <p className="dlg-sub">
          {`${formatCount(count)} item${one ? '' : 's'} here ${one ? 'was' : 'were'} already understood. Reprocess ${one ? 'it' : 'them'}?`}
        </p>
        <div className="dlg-note">
          {'Captions and transcripts are written again. '}
          <b>People you have named, faces you tagged, and anything you dismissed are all kept.</b>
        </div>
        {secs !== null && secs > 0 ? (
          <p className="dlg-est">
            {`On this computer that has been taking about ${secs < 10 ? secs.toFixed(1) : Math.round(secs)}s a photo, so ${timeLeft(secs * count)} - videos take longer.`}
          </p>
        ) : null}
        <div className="dlg-row dlg-actions">
          <button type="button" className="dlg-btn" onClick={onSkip}>Skip</button>
          <button type="button" className="dlg-primary" onClick={onReprocess}>Reprocess</button>
        </div>
      </div>
    </div>
  );
}
