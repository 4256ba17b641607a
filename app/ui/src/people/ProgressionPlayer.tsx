// One subject's face over time: the back end lines up one aligned frame per
// day, and the player cross-fades through them like a slide show, with play,
// pause, speeds, a scrubbing slider and the date of each frame.

import { useEffect, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { ProgressionFrame, SubjectRecord } from '../ipc/types';
import { formatCount } from '../shared/format';
import { useFocusTrap } from '../shared/useFocusTrap';

/** How long one frame stays at speed 1; the cross-fade lasts as long. */
export const FRAME_MS = 900;
export const PLAYER_SPEEDS = [0.5, 1, 2, 4] as const;
/** Frames kept in the page on each side of the current one. */
export const FRAME_WINDOW = 2;

/** The frame's date as short month and year in the user's locale. */
export function frameDate(unix: number): string {
  return new Date(unix * 1000).toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
}

export interface ProgressionPlayerProps {
  subject: SubjectRecord;
  onClose: () => void;
}

export function ProgressionPlayer({ subject, onClose }: ProgressionPlayerProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const [frames, setFrames] = useState<ProgressionFrame[] | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [index, setIndex] = useState(0);
  const [playing, setPlaying] = useState(true);
  const [speed, setSpeed] = useState<number>(1);
  const name = subject.name;

  useEffect(() => {
    setFrames(null);
    setProgress(null);
    setError(null);
    setIndex(0);
    setPlaying(true);
    const subs = new Subscriptions();
    subs.on(backend, 'progression:progress', (p) => setProgress({ done: p.done, total: p.total }));
    backend.subjectProgression(subject.id).then(
      (l) => { if (!subs.isDisposed) setFrames(l); },
      (e: unknown) => { if (!subs.isDisposed) setError(errorText(e)); },
    );
    return () => subs.dispose();
  }, [backend, subject.id]);

  const count = frames?.length ?? 0;
  const last = count - 1;

  // Each frame waits FRAME_MS / speed; any change of index, playing, frames or speed starts the wait again.
  useEffect(() => {
    if (!playing || count === 0) return undefined;
    if (index >= last) {
      setPlaying(false);
      return undefined;
    }
    const t = setTimeout(() => setIndex((i) => Math.min(i + 1, last)), FRAME_MS / speed);
    return () => clearTimeout(t);
  }, [index, playing, count, last, speed, frames]);

  const onButton = (): void => {
    if (count > 0 && index >= last) {
      setIndex(0);
      setPlaying(true);
    } else {
      setPlaying((p) => !p);
    }
  };

  const state = useRef({ count, last, onClose });
  state.current = { count, last, onClose };
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') {
        e.preventDefault();
        state.current.onClose();
        return;
      }
      const t = e.target;
      if (t instanceof HTMLElement && (t.tagName === 'BUTTON' || t.tagName === 'INPUT')) return;
      const { count: n, last: end } = state.current;
      if (e.key === ' ') {
        e.preventDefault();
        setPlaying((p) => !p);
      } else if (e.key === 'ArrowLeft' && n > 0) {
        e.preventDefault();
        setPlaying(false);
        setIndex((i) => Math.max(0, i - 1));
      } else if (e.key === 'ArrowRight' && n > 0) {
        e.preventDefault();
        setPlaying(false);
        setIndex((i) => Math.min(end, i + 1));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const current = frames && count > 0 ? frames[Math.min(index, last)] : undefined;
  const fadeMs = FRAME_MS / speed;
  let headLine = 'Lining up faces...';
  if (frames && error === null) {
    const first = frames[0];
    const end = frames[last];
    headLine = count > 1 && first && end
      ? `${formatCount(count)} months, ${frameDate(first.unix)} to ${frameDate(end.unix)}`
      : 'Not enough photos spread over time yet';
  }

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg prog-dlg" role="dialog" aria-modal="true" aria-label={`${name} over time`}>
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>{name} over time</h3>
        <p className="dlg-sub prog-sub">{headLine}</p>
        <div className="prog-stage">
          {error !== null ? (
            <p className="prog-msg">{error}</p>
          ) : frames === null ? (
            <p className="prog-msg prog-loading">
              <span className="spin" aria-hidden="true" />
              {progress ? `Lining up ${formatCount(progress.done)} / ${formatCount(progress.total)}` : 'Reading capture dates...'}
            </p>
          ) : count === 0 ? (
            <p className="prog-msg">
              No dated photos of {name} yet. Photos need a capture date - and at least two different months - for a progression.
            </p>
          ) : (
            frames.map((f, i) => (Math.abs(i - index) <= FRAME_WINDOW ? (
              <img
                key={f.face_id}
                className="prog-frame"
                src={backend.fileAddress(f.path)}
                alt={`${name}, ${frameDate(f.unix)}`}
                draggable={false}
                style={{ opacity: i === index ? 1 : 0, transition: `opacity ${fadeMs}ms linear` }}
              />
            ) : null))
          )}
          {current && error === null && <span className="prog-date">{frameDate(current.unix)}</span>}
        </div>
        {count > 0 && error === null && (
          <>
            <input
              type="range"
              className="prog-scrub"
              min={0}
              max={last}
              value={index}
              aria-label="Scrub through time"
              onChange={(e) => {
                setPlaying(false);
                setIndex(Number(e.target.value));
              }}
            />
            <div className="prog-actions">
              <button type="button" className="dlg-btn prog-play" onClick={onButton}>
                {index >= last ? 'Replay' : playing ? 'Pause' : 'Play'}
              </button>
              <div className="seg prog-speed" role="group" aria-label="Speed">
                {PLAYER_SPEEDS.map((s) => (
                  <button key={s} type="button" className={s === speed ? 'on' : undefined} aria-pressed={s === speed}
                    onClick={() => setSpeed(s)}>{s}x</button>
                ))}
              </div>
              <span className="prog-count">{formatCount(index + 1)} / {formatCount(count)}</span>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
