// The strip that watches a running understanding run, or offers to resume
// when items wait and no run goes.

import { useEffect, useRef, useState } from 'react';
import { formatCount, RateMeter, timeLeft } from '../shared/format';
import { IconSparkle } from '../shared/Icons';
import type { ProgressPair } from '../ipc/types';

export interface ResumeBannerProps {
  count: number;
  running: ProgressPair | null;
  onResume: () => void;
  onOpen: () => void;
}

export function ResumeBanner({ count, running, onResume, onOpen }: ResumeBannerProps) {
  const meter = useRef(new RateMeter());
  const [left, setLeft] = useState('');
  const total = running?.total ?? null;

  useEffect(() => {
    meter.current = new RateMeter();
    setLeft('');
  }, [total]);

  useEffect(() => {
    if (!running) return;
    meter.current.sample(running.done);
    const rate = meter.current.rate();
    if (rate !== null && rate > 0) setLeft(timeLeft((running.total - running.done) / rate));
  }, [running]);

  if (running) {
    const pct = Math.min(100, Math.round((running.done / Math.max(1, running.total)) * 100));
    return (
      <div className="resume-banner running" role="status">
        <span className="rb-spin" aria-hidden="true" />
        <span className="rb-label">
          Understanding <b>{formatCount(running.done)}</b> of <b>{formatCount(running.total)}</b>
          {left ? <span className="rb-eta">{` - ${left} left`}</span> : null}
        </span>
        <span className="rb-bar" aria-hidden="true"><span style={{ width: `${pct}%` }} /></span>
        <button type="button" onClick={onOpen}>Watch</button>
      </div>
    );
  }
  return (
    <div className="resume-banner" role="status">
      <IconSparkle />
      <span className="rb-label">
        <b>{formatCount(count)}</b>
        {/* The pending count covers every kind: photos, videos and audio alike. */}
        {` item${count === 1 ? '' : 's'} waiting to be understood`}
      </span>
      <button type="button" onClick={onResume}>Resume</button>
    </div>
  );
}
