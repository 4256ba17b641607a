// The one-time setup dialog: says that the AI models are downloaded once and
// runs that download with its progress, speed and time left. It draws
// nothing until it knows something is missing. When the models cannot be
// fetched (offline, or the server gives no sizes) it says so plainly and can
// be put off for this session, so the library stays usable without them.

import { useEffect, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EventPayloads, ModelsStatus } from '../ipc/types';
import { formatBytes, RateMeter, timeLeft } from '../shared/format';
import { DetailsDisclosure, useLoggedError } from '../shared/ErrorDetails';
import { IconSparkle } from '../shared/Icons';
import { useFocusTrap } from '../shared/useFocusTrap';

type Progress = EventPayloads['models:progress'];

export const MODELS_UNREACHABLE =
  'The AI models could not be downloaded. Your library still works; understanding will start once they are here.';
/** Details shown when the server announced no sizes at all. */
export const SIZE_UNKNOWN_DETAILS = 'the model server did not say how large the files are';
/** Session entry set by "Not now": the dialog stays away until the window's session ends. */
export const SETUP_DEFERRED_KEY = 'tessiva.setupDeferred';

function sessionEntry(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function deferred(): boolean {
  try {
    return sessionEntry()?.getItem(SETUP_DEFERRED_KEY) === '1';
  } catch {
    return false;
  }
}

function defer(): void {
  try {
    sessionEntry()?.setItem(SETUP_DEFERRED_KEY, '1');
  } catch {
    // Without session storage "Not now" still closes the dialog for this page.
  }
}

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
  useLoggedError(error);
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
    if (deferred()) {
      ready.current();
      return () => subs.dispose();
    }
    backend.modelsStatus().then(
      (s) => {
        if (subs.isDisposed) return;
        if (s.missing.length === 0) {
          ready.current();
          return;
        }
        setStatus(s);
        // No size for anything missing: the server is not there to fetch from.
        if (s.total_bytes <= 0) setError(SIZE_UNKNOWN_DETAILS);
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

  const notNow = () => {
    defer();
    ready.current();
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
              {'Tessiva does all its thinking on this computer. To do that it needs to download its AI models once - '}
              {status.total_bytes > 0 ? <>{'about '}<b>{formatBytes(status.total_bytes)}</b></> : 'size unknown'}.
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
            {error !== null ? (
              <button type="button" className="dlg-btn" onClick={notNow}>Not now</button>
            ) : (
              <span className="setup-hint">Needs an internet connection, once.</span>
            )}
          </div>
        )}
        {error !== null && !downloading ? (
          <div className="setup-error" role="alert">
            <div className="setup-error-text">{MODELS_UNREACHABLE}</div>
            <div className="setup-error-note">Nothing already downloaded is lost - trying again carries on from where it stopped.</div>
            <DetailsDisclosure details={error} />
          </div>
        ) : null}
      </div>
    </div>
  );
}
