// The readout under the run panel's stage: the live status, the file being
// read with its recorded place, the scene reached in a video, and the caption
// as it is typed out, with its legible text set apart.

import { useEffect, useRef, useState } from 'react';
import type { EnrichProgress } from '../ipc/types';
import { formatCount } from '../shared/format';
import { splitCaption } from './caption';
import type { Scene } from './enrichModel';
import { videoTime } from './panelModel';

const LOOKING = 'Looking closely...';

export function prefersReducedMotion(): boolean {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

/** "Looking closely..." typed out over 750 ms, at once under reduced motion. */
function TypedText({ text }: { text: string }) {
  const [n, setN] = useState(() => (prefersReducedMotion() ? text.length : 0));
  useEffect(() => {
    if (n >= text.length) return undefined;
    const t = setTimeout(() => setN((v) => v + 1), Math.max(16, 750 / text.length));
    return () => clearTimeout(t);
  }, [n, text]);
  return <>{text.slice(0, n)}</>;
}

export interface EnrichReadoutProps {
  status: string;
  progress: EnrichProgress | null;
  itemId: string;
  location: [number, number] | null;
  scene: Scene | null;
  /** The caption typed out so far. */
  visible: string;
  reading: boolean;
  /** A caret while the caption is still being typed or read. */
  caret: boolean;
}

export function EnrichReadout({ status, progress, itemId, location, scene, visible, reading, caret }: EnrichReadoutProps) {
  const parts = splitCaption(visible);
  const captionBox = useRef<HTMLDivElement>(null);
  // The newest words stay in sight.
  useEffect(() => {
    const el = captionBox.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [visible]);
  return (
    <div className="enrich-readout">
      <div className="eu-status"><span className={`eu-dot-live ${status}`} aria-hidden="true" />{status}</div>
      <div className="eu-file">
        <span className="eu-filename">{progress?.filename ?? ''}</span>
        {location ? (
          <span className="eu-loc" title="Location recorded in this photo">{`${location[0].toFixed(5)}, ${location[1].toFixed(5)}`}</span>
        ) : null}
      </div>
      {scene ? (
        <div className="eu-scene" role="status">
          <span>{videoTime(scene.ts_secs)}</span>
          {scene.duration_secs !== null && scene.duration_secs > 0 ? (
            <>
              <span>{`of ${videoTime(scene.duration_secs)}`}</span>
              <span className="eu-scene-bar"><span style={{ width: `${Math.min(100, (scene.ts_secs / scene.duration_secs) * 100)}%` }} /></span>
            </>
          ) : null}
          <span className="eu-scene-n">
            {`scene ${scene.index}`}
            {scene.skipped > 0 ? ` · ${formatCount(scene.skipped)} same-shot frame${scene.skipped === 1 ? '' : 's'} skipped` : ''}
          </span>
        </div>
      ) : null}
      <div ref={captionBox} className="enrich-caption" aria-live="polite">
        {parts.readable !== null ? (
          <div className="eu-read"><span className="eu-read-label">Text</span><mark>{parts.readable}</mark></div>
        ) : null}
        {parts.rest}
        {visible === '' && reading ? <TypedText key={itemId} text={LOOKING} /> : null}
        {caret ? <span className="eu-caret" aria-hidden="true" /> : null}
      </div>
    </div>
  );
}
