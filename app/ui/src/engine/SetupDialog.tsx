// The one-time setup dialog: says that the AI models are downloaded once and
// runs that download with its progress, speed and time left. It draws
// nothing until it knows something is missing, and ends only by reporting
// ready.

import { useEffect, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EventPayloads, ModelsStatus } from '../ipc/types';
import { formatBytes, RateMeter, timeLeft } from '../shared/format';
import { IconSparkle } from '../shared/Icons';
import { useFocusTrap } from '../shared/useFocusTrap';

type Progress = EventPayloads['models:progress'];

/** The line under the bar once a progress event has come. */
export function downloadDetail(p: Progress, rate: number | null): string {
  let s = `file ${p.index} of ${p.total_files}`;
  if (rate !== null && rate > 0) {
    s += ` - ${(rate / 1048576).toFixed(1)} MB/s`;
    const left = timeLeft((p.total_bytes - p.bytes) / rate);
    if (left !== '') s += `, ${left} left`;
  }
  return `${s} - you can leave this running`;
}

export function SetupDialog({ onReady }: { onReady: () => void }) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  const ready = useRef(onReady);
  ready.current = onReady;
  const [status, setStatus] = useState<ModelsStatus | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const meter = useRef(new RateMeter());
  const [rate, setRate] = useState<number | null>(null);
  const shown = status !== null && status.missing.length > 0;
  useFocusTrap(box, shown);

  useEffect(() => {
    const subs = new Subscriptions();
    subs.on(backend, 'models:progress', (p) => {
      setProgress(p);
      meter.current.sample(p.bytes);
      setRate(meter.current.rate());
    });
    backend.modelsStatus().then(
      (s) => {
        if (subs.isDisposed) return;
        if (s.missing.length === 0) ready.current();
        else setStatus(s);
      },
      () => { if (!subs.isDisposed) ready.current(); },
    );
    return () => subs.dispose();
  }, [backend]);

  if (!shown) return null;

  const download = () => {
    setDownloading(true);
    setError(null);
    backend.downloadModels().then(
      () => ready.current(),
      (e: unknown) => {
        setError(errorText(e));
        setDownloading(false);
      },
    );
  };

  const pct = progress && progress.total_bytes > 0 ? Math.min(100, Math.round((progress.bytes / progress.total_bytes) * 100)) : 0;
  return (
    <div className="dlg-scrim">
      <div ref={box} className="dlg fr setup" role="dialog" aria-modal="true" aria-label="Set up Tessiva">
        <div className="setup-head">
          <span className="setup-tile"><IconSparkle /></span>
          <div>
            <h3>One-time setup</h3>
            <p className="dlg-sub">
              {'Tessiva does all its thinking on this computer. To do that it needs to download its AI models once - about '}
              <b>{formatBytes(status.total_bytes)}</b>.
            </p>
          </div>
        </div>
        <ul className="setup-points">
          <li>Downloaded once and kept on this device.</li>
          <li>{`Sized for your graphics card - ${status.tier === 'high' ? 'full' : 'compact'} models, ${status.missing.length} files.`}</li>
          <li>After this, nothing is uploaded unless you choose to share it.</li>
        </ul>
        {downloading ? (
          <div className="setup-progress">
            <div className="setup-bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${pct}%` }} />
            </div>
            <div className="setup-row">
              <span>{progress ? `${formatBytes(progress.bytes)} of ${formatBytes(progress.total_bytes)}` : 'Starting...'}</span>
              <span>{`${pct}%`}</span>
            </div>
            {progress ? <div className="setup-detail">{downloadDetail(progress, rate)}</div> : null}
          </div>
        ) : (
          <div className="setup-go">
            <button type="button" className="dlg-primary" onClick={download}>{error !== null ? 'Try again' : 'Download and continue'}</button>
            <span className="setup-hint">Needs an internet connection, once.</span>
          </div>
        )}
        {error !== null ? (
          <div className="setup-error">
            <div className="setup-error-text">{error}</div>
            <div className="setup-error-note">Nothing already downloaded is lost - trying again carries on from where it stopped.</div>
          </div>
        ) : null}
      </div>
    </div>
  );
}
