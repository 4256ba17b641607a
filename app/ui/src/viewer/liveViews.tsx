// The lightbox's live view of the back end working on the shown item: the
// description as it is written (useItemStream), the engine's step while
// nothing is written yet (useStageLabel), the faces found on a photo
// (FaceScanLayer) and, for a video, the frames being looked through, the
// faces seen with their moments, the stages and the model's last words
// (VideoScanView). They only listen: none of them changes anything.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EventPayloads, FaceBox } from '../ipc/types';
import { FaceDrawing, type OverlayFace } from '../shared/FaceOverlay';
import { fittedVideoRect, useFittedRect, useImageRect, type ImageRect } from './imageRect';

/** A sighting is current while playback is this close to it. */
export const SIGHTING_WINDOW_SECS = 1.5;
/** Scanned frames are shown one per this many milliseconds, in arrival order. */
export const FRAME_STEP_MS = 420;
export const LIVE_TEXT_LIMIT = 4000;
export const TAIL_LIMIT = 400;
export const TAIL_SHOWN = 140;
/** A finished stage shorter than this is left out of the timings. */
const TIMING_MIN_MS = 100;
/** The waiting line names the previous step's time only above this. */
const STEP_NOTE_MIN_MS = 400;
const STAGE_SECONDS_AFTER = 3;

/** "1:05", "1:02:05": seconds as a clock; negative counts as 0, fractions are dropped. */
export function clockTime(secs: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(secs) ? secs : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** The text the vision model is writing about `itemId`, kept until the item changes. */
export function useItemStream(itemId: string): string {
  const backend = useBackend();
  const [text, setText] = useState('');
  useEffect(() => {
    setText('');
    if (itemId === '') return undefined;
    const subs = new Subscriptions();
    subs.on(backend, 'enrich:stream', (e) => {
      if (e.id !== itemId) return;
      setText((t) => (t.length >= LIVE_TEXT_LIMIT ? t : (t + e.delta).slice(0, LIVE_TEXT_LIMIT)));
    });
    return () => subs.dispose();
  }, [backend, itemId]);
  return text;
}

/** The waiting line: the engine's latest step, with its seconds once it has waited 3 s or more. */
export function stageLabelText(label: string | null, seconds: number): string {
  if (label === null) return '';
  return seconds >= STAGE_SECONDS_AFTER ? `${label} (${seconds}s)` : label;
}

/** The engine's step while `running`, counted from when running began. */
export function useStageLabel(running: boolean): string {
  const backend = useBackend();
  const [label, setLabel] = useState<string | null>(null);
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    setLabel(null);
    setSeconds(0);
    if (!running) return undefined;
    const subs = new Subscriptions();
    subs.on(backend, 'engine:stage', (e) => setLabel(e.label));
    const timer = window.setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => {
      subs.dispose();
      window.clearInterval(timer);
    };
  }, [backend, running]);
  return running ? stageLabelText(label, seconds) : '';
}

type FaceEvent = EventPayloads['enrich:faces'];

/** A unit-square drawing laid over `rect`, holding the overlay of `faces`. */
function ScanDrawing({ rect, faces, className }: { rect: ImageRect; faces: readonly OverlayFace[]; className: string }) {
  return (
    <FaceDrawing className={className} faces={faces} aspect={rect.width / rect.height}
      style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }} />
  );
}

export interface FaceScanLayerProps {
  itemId: string;
  imgEl: HTMLImageElement | null;
  stageEl: HTMLElement | null;
}

/** The faces the face pass just found on the shown photo, drawn over it until the item changes. */
export function FaceScanLayer({ itemId, imgEl, stageEl }: FaceScanLayerProps) {
  const backend = useBackend();
  const rect = useImageRect(imgEl, stageEl);
  const [boxes, setBoxes] = useState<FaceEvent['boxes']>([]);
  useEffect(() => {
    setBoxes([]);
    const subs = new Subscriptions();
    subs.on(backend, 'enrich:faces', (e) => { if (e.id === itemId) setBoxes(e.boxes); });
    return () => subs.dispose();
  }, [backend, itemId]);
  if (!rect || boxes.length === 0) return null;
  return <ScanDrawing rect={rect} faces={boxes} className="lb-scan" />;
}

// ---- the video's scan

export interface VideoMarker {
  face_id: string;
  ts_secs: number;
  x: number;
  y: number;
  w: number;
  h: number;
  lm: [number, number][];
  name: string | null;
  /** The box is known and may be drawn. */
  boxed: boolean;
}

type ScanFrame = EventPayloads['enrich:videoscan'];
interface StageNow { label: string; prev_ms: number }
interface Finished { label: string; ms: number }

/** Markers in time order; equal times keep their order (the sort is stable). */
function byTime(list: VideoMarker[]): VideoMarker[] {
  return [...list].sort((a, b) => a.ts_secs - b.ts_secs);
}

/** The waiting line of the status box before any face is found. */
export function waitingLine(frame: ScanFrame | null, stage: StageNow | null): string {
  if (frame && frame.frame < frame.total) return `Looking through the video - frame ${frame.frame} of ${frame.total}`;
  if (stage) {
    return stage.prev_ms > STEP_NOTE_MIN_MS ? `${stage.label} - last step took ${(stage.prev_ms / 1000).toFixed(1)}s` : stage.label;
  }
  return 'Understanding your memories...';
}

/** The finished stages of at least 100 ms, as "label 1.2s" joined by two spaces, a hyphen and two spaces. */
export function timingsLine(done: readonly Finished[]): string {
  return done.filter((d) => d.ms >= TIMING_MIN_MS).map((d) => `${d.label} ${(d.ms / 1000).toFixed(1)}s`).join('  -  ');
}

export interface VideoScanViewProps {
  itemId: string;
  /** The lightbox's own understanding of this item is in flight. */
  running: boolean;
  videoEl: HTMLVideoElement | null;
  stageEl: HTMLElement | null;
}

const VIDEO_EVENTS = ['loadedmetadata'] as const;

export function VideoScanView({ itemId, running, videoEl, stageEl }: VideoScanViewProps) {
  const backend = useBackend();
  const [markers, setMarkers] = useState<VideoMarker[]>([]);
  const [frame, setFrame] = useState<ScanFrame | null>(null);
  const [tail, setTail] = useState('');
  const [stage, setStage] = useState<StageNow | null>(null);
  const [finished, setFinished] = useState<Finished[]>([]);
  const [time, setTime] = useState(0);
  const queue = useRef<ScanFrame[]>([]);
  const timer = useRef<number | null>(null);
  const seen = useRef(new Set<string>());
  const stageRef = useRef<StageNow | null>(null);
  const rect = useFittedRect(videoEl, stageEl, fittedVideoRect, VIDEO_EVENTS);

  // Frames are taken off the queue one per step; the last one stays.
  const drain = useCallback(() => {
    const next = queue.current.shift();
    if (next === undefined) { timer.current = null; return; }
    setFrame(next);
    timer.current = window.setTimeout(drain, FRAME_STEP_MS);
  }, []);

  useEffect(() => {
    setMarkers([]);
    setFrame(null);
    setTail('');
    setStage(null);
    setFinished([]);
    queue.current = [];
    seen.current = new Set();
    stageRef.current = null;
    const subs = new Subscriptions();
    const live = subs.guard((fn: () => void) => fn());

    backend.facesForItem(itemId).then((faces) => live(() => {
      const stored: VideoMarker[] = [];
      for (const f of faces) {
        if (f.ts_secs === null || seen.current.has(f.id)) continue;
        seen.current.add(f.id);
        stored.push({ face_id: f.id, ts_secs: f.ts_secs, x: 0, y: 0, w: 0, h: 0, lm: [], name: f.subject_name, boxed: false });
      }
      if (stored.length > 0) setMarkers((old) => byTime([...old, ...byTime(stored)]));
    }), () => undefined);

    subs.on(backend, 'enrich:videoscan', (e) => {
      if (e.id !== itemId) return;
      queue.current.push(e);
      if (timer.current === null) drain();
    });
    subs.on(backend, 'enrich:stage', (e) => {
      if (e.id !== itemId) return;
      const was = stageRef.current;
      if (was) setFinished((old) => [...old, { label: was.label, ms: e.prev_ms }]);
      stageRef.current = { label: e.label, prev_ms: e.prev_ms };
      setStage(stageRef.current);
    });
    subs.on(backend, 'enrich:stream', (e) => {
      if (e.id === itemId) setTail((t) => (t + e.delta).slice(-TAIL_LIMIT));
    });
    subs.on(backend, 'enrich:videofaces', (e) => {
      if (e.id !== itemId) return;
      const fresh: VideoMarker[] = [];
      for (const s of e.sightings) {
        if (seen.current.has(s.face_id)) continue;
        seen.current.add(s.face_id);
        fresh.push({ face_id: s.face_id, ts_secs: s.ts_secs, x: s.x, y: s.y, w: s.w, h: s.h, lm: s.lm, name: s.name, boxed: true });
      }
      if (fresh.length > 0) setMarkers((old) => byTime([...old, ...fresh]));
    });
    return () => {
      subs.dispose();
      if (timer.current !== null) window.clearTimeout(timer.current);
      timer.current = null;
      queue.current = [];
    };
  }, [backend, itemId, drain]);

  // Playback time from the player.
  useEffect(() => {
    if (!videoEl) return undefined;
    const read = () => setTime(videoEl.currentTime);
    read();
    const names = ['timeupdate', 'seeked', 'loadedmetadata'];
    for (const n of names) videoEl.addEventListener(n, read);
    return () => { for (const n of names) videoEl.removeEventListener(n, read); };
  }, [videoEl]);

  if (!running && markers.length === 0) return null;

  const near = (m: VideoMarker) => Math.abs(m.ts_secs - time) <= SIGHTING_WINDOW_SECS;
  const current: FaceBox[] = markers.filter((m) => m.boxed && near(m));
  const seek = (m: VideoMarker) => {
    if (videoEl) videoEl.currentTime = m.ts_secs;
    setTime(m.ts_secs);
  };
  const scanning = running && frame !== null && frame.frame < frame.total;
  const timings = timingsLine(finished);

  return (
    <>
      {running && frame && rect ? (
        <div className="lb-frame" style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}>
          {frame.thumb !== null ? <img key={`${frame.frame}/${frame.total}`} src={frame.thumb} alt="" /> : null}
          <FaceDrawing faces={frame.faces} aspect={rect.width / rect.height} />
        </div>
      ) : rect && current.length > 0 ? (
        <ScanDrawing rect={rect} faces={current} className="lb-scan" />
      ) : null}
      <div className="lb-vscan" role="status">
        {markers.length === 0 ? (
          <div className="lb-vscan-wait"><span className="lb-vscan-spin" aria-hidden="true" />{waitingLine(frame, stage)}</div>
        ) : (
          <>
            <div className="lb-vscan-count">
              <b>{markers.length}</b>{` face${markers.length === 1 ? '' : 's'} found`}
              {scanning ? <span className="lb-vscan-sub">{` - frame ${frame.frame}/${frame.total}`}</span> : null}
            </div>
            <div className="lb-vscan-chips">
              {markers.map((m) => {
                const at = clockTime(m.ts_secs);
                return (
                  <button key={m.face_id} type="button" className={near(m) ? 'on' : undefined}
                    title={m.name ? `Jump to ${m.name} at ${at}` : 'Jump to this moment'} onClick={() => seek(m)}>
                    {at}
                    {m.name ? <span className="lb-vscan-who">{m.name}</span> : null}
                  </button>
                );
              })}
            </div>
          </>
        )}
        {timings !== '' ? <div className="lb-vscan-timings">{timings}</div> : null}
        {running && tail !== '' ? <div className="lb-vscan-stream" title={tail}>{tail.slice(-TAIL_SHOWN)}</div> : null}
      </div>
    </>
  );
}
