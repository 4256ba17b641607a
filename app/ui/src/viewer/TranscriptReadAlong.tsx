// The timed transcript under a video or audio player: the segment and word
// being spoken are highlighted, the current segment is kept in view, and a
// click on a segment jumps there and plays.

import { Fragment, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { parseSegments } from './hits';

const reducedMotion: MediaQueryList | null =
  typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-reduced-motion: reduce)')
    : null;

export interface TranscriptReadAlongProps {
  segmentsJson: string | null | undefined;
  mediaRef: RefObject<HTMLMediaElement | null>;
}

export function TranscriptReadAlong({ segmentsJson, mediaRef }: TranscriptReadAlongProps) {
  const segments = useMemo(() => parseSegments(segmentsJson), [segmentsJson]);
  const [time, setTime] = useState(0);
  const timeRef = useRef(0);
  const lastScrolled = useRef<number | null>(null);
  const segEls = useRef<(HTMLElement | null)[]>([]);

  useEffect(() => {
    if (!segments) return undefined;
    let frame = 0;
    const tick = () => {
      const el = mediaRef.current;
      if (el) {
        const t = el.currentTime;
        if (Math.abs(t - timeRef.current) > 0.01) {
          timeRef.current = t;
          setTime(t);
        }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [segments, mediaRef]);

  const current = segments ? segments.findIndex((s) => s.start <= time && time < s.end) : -1;

  useEffect(() => {
    if (current < 0 || current === lastScrolled.current) return;
    lastScrolled.current = current;
    const el = segEls.current[current];
    if (el && typeof el.scrollIntoView === 'function') {
      el.scrollIntoView({ block: 'nearest', behavior: reducedMotion?.matches ? 'auto' : 'smooth' });
    }
  }, [current]);

  if (!segments) return null;

  const seek = (start: number) => {
    const el = mediaRef.current;
    if (!el) return;
    el.currentTime = start;
    timeRef.current = start;
    setTime(start);
    const played = el.play();
    if (played && typeof played.catch === 'function') played.catch(() => undefined);
  };

  return (
    <div className="ra-box">
      {segments.map((s, i) => {
        const words = s.text.split(/\s+/).filter((w) => w !== '');
        let active = -1;
        if (i === current && words.length > 0) {
          const p = (time - s.start) / Math.max(s.end - s.start, 0.001);
          active = Math.min(words.length - 1, Math.max(0, Math.floor(p * words.length)));
        }
        return (
          <span
            key={i}
            ref={(el) => { segEls.current[i] = el; }}
            className={i === current ? 'ra-seg ra-seg-active' : 'ra-seg'}
            onClick={() => seek(s.start)}
          >
            {words.map((w, j) => (
              <Fragment key={j}>
                <span className={
                  active < 0 ? 'ra-word'
                    : j === active ? 'ra-word ra-word-active'
                      : j > active ? 'ra-word ra-word-upcoming' : 'ra-word'
                }>{w}</span>{' '}
              </Fragment>
            ))}
          </span>
        );
      })}
    </div>
  );
}
