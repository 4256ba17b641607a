// The running upload: a ring filling clockwise from the top, the bytes sent
// of the total, the speed and time left once they can be measured, and Stop.

import { countPhrase, formatBytes, timeLeft } from '../shared/format';

export interface UploadProgressProps {
  sent: number;
  total: number;
  /** Bytes per second, or null until the meter has enough span. */
  rate: number | null;
  count: number;
  stopping: boolean;
  onStop: () => void;
}

const R = 46;
const CIRCUMFERENCE = 2 * Math.PI * R;

/** Sent as a share of total, 0..100; 0 when there is nothing to send. */
export function uploadPercent(sent: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (sent / total) * 100);
}

/** "2 MB/s · about 5 minutes left", or "Starting..." while no rate is known. */
export function rateLine(sent: number, total: number, rate: number | null): string {
  if (rate === null || !(rate > 0)) return 'Starting...';
  const speed = `${formatBytes(rate)}/s`;
  const left = sent < total ? timeLeft((total - sent) / rate) : '';
  return left === '' ? speed : `${speed} · ${left} left`;
}

export function UploadProgress({ sent, total, rate, count, stopping, onStop }: UploadProgressProps) {
  const percent = uploadPercent(sent, total);
  return (
    <div className="upl">
      <div className="upl-ring">
        <svg viewBox="0 0 110 110" aria-hidden="true">
          <circle className="upl-track" cx="55" cy="55" r={R} />
          <circle
            className="upl-arc"
            cx="55"
            cy="55"
            r={R}
            strokeDasharray={CIRCUMFERENCE}
            strokeDashoffset={CIRCUMFERENCE * (1 - percent / 100)}
            transform="rotate(-90 55 55)"
          />
        </svg>
        <div className="upl-pct">
          <b>{Math.floor(percent)}</b>
          <small>%</small>
        </div>
      </div>
      <div className="upl-lines" aria-live="polite">
        <div className="upl-title">{`Uploading ${countPhrase(count, 'file')}`}</div>
        <div className="upl-bytes">{`${formatBytes(sent)} of ${formatBytes(total)}`}</div>
        <div className="upl-rate">{rateLine(sent, total, rate)}</div>
        <p className="upl-note">Your photos are being sent to the share service. Leaving this open keeps it going.</p>
        <button type="button" className="dlg-btn dlg-stop upl-stop" disabled={stopping} onClick={onStop}>
          {stopping ? 'Stopping...' : 'Stop uploading'}
        </button>
      </div>
    </div>
  );
}
