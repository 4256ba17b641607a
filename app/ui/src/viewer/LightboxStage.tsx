// The lightbox's stage: the shown item large (a photo with zoom and pan, a
// video from its playable copy, an audio player), swipes between photos, and
// the previous and next buttons. The zoom state belongs to the lightbox,
// whose keys also zoom; useZoom keeps it.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MutableRefObject, type PointerEvent, type ReactNode, type RefObject } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { MediaCard } from '../ipc/types';
import { MissingFilesPanel } from '../shared/LibraryCheck';
import { IconAudio, IconChevronLeft, IconChevronRight, IconVideo } from '../shared/Icons';

/** How the back end's video commands begin their error for a catalogued file
 *  that is no longer on disk. */
export const MISSING_FILE_ERROR = 'file is missing: ';

export const MAX_SCALE = 8;
const WHEEL_STEP = 1.18;
/** A swipe moves on once it is this far, or this share of the stage's width. */
const SWIPE_MIN_PX = 64;
const SWIPE_MIN_SHARE = 0.14;

export interface Pan { x: number; y: number }

/** The pan limited so the zoomed photo never leaves the stage. */
export function clampPan(pan: Pan, scale: number, w: number, h: number): Pan {
  const mx = (w * (scale - 1)) / 2;
  const my = (h * (scale - 1)) / 2;
  return { x: Math.max(-mx, Math.min(mx, pan.x)), y: Math.max(-my, Math.min(my, pan.y)) };
}

export interface Zoom {
  scale: number;
  pan: Pan;
  zoomed: boolean;
  /** Scale 1, no pan. */
  fit: () => void;
  /** Multiplies the scale, kept within 1..MAX_SCALE; at 1 the pan resets. */
  zoomBy: (factor: number) => void;
  setScale: (scale: number) => void;
  setPan: (pan: Pan | ((old: Pan) => Pan)) => void;
}

/** The zoom of the shown photo; every new item starts fitted. */
export function useZoom(itemId: string): Zoom {
  const [scale, setScale] = useState(1);
  const [pan, setPan] = useState<Pan>({ x: 0, y: 0 });
  const fit = useCallback(() => { setScale(1); setPan({ x: 0, y: 0 }); }, []);
  const zoomBy = useCallback((factor: number) => {
    setScale((s) => {
      const next = Math.max(1, Math.min(MAX_SCALE, s * factor));
      if (next === 1) setPan({ x: 0, y: 0 });
      return next;
    });
  }, []);
  useEffect(() => { fit(); }, [itemId, fit]);
  return { scale, pan, zoomed: scale > 1.01, fit, zoomBy, setScale, setPan };
}

interface Gesture {
  x: number;
  y: number;
  started: boolean;
  pan: boolean;
  lastX: number;
  lastY: number;
}

export interface LightboxStageProps {
  card: MediaCard;
  zoom: Zoom;
  /** Two or more items to step through. */
  canNav: boolean;
  /** Steps to the previous (-1) or next (1) item; `request` when the user asked by button or swipe. */
  onStep: (delta: 1 | -1, request: boolean) => void;
  fileAddress: (path: string) => string;
  /** Set to the player of a video or audio item, for the read-along. */
  mediaRef: MutableRefObject<HTMLMediaElement | null>;
  /** The region tool is on: the pointer draws, it does not swipe. */
  regionMode?: boolean;
  /** Layers drawn over the item inside the stage (face boxes, live scans). */
  overlays?: ReactNode;
  onStageEl?: (el: HTMLDivElement | null) => void;
  onImgEl?: (el: HTMLImageElement | null) => void;
  onVideoEl?: (el: HTMLVideoElement | null) => void;
}

export function LightboxStage({ card, zoom, canNav, onStep, fileAddress, mediaRef, regionMode = false, overlays, onStageEl, onImgEl, onVideoEl }: LightboxStageProps) {
  const { scale, pan, zoomed, fit, setScale, setPan } = zoom;
  const [swipe, setSwipe] = useState(0);
  const [dragging, setDragging] = useState(false);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const gesture = useRef<Gesture | null>(null);
  const setStage = useCallback((el: HTMLDivElement | null) => { stageRef.current = el; onStageEl?.(el); }, [onStageEl]);

  // A new item starts without a swipe in progress.
  useEffect(() => {
    setSwipe(0);
    setDragging(false);
  }, [card.id]);

  // Wheel zoom keeps the point under the cursor in place; the listener is
  // not passive so the page does not scroll. It reads the zoom through a ref
  // so one listener serves every wheel turn.
  const zoomNow = useRef({ scale, pan });
  useLayoutEffect(() => { zoomNow.current = { scale, pan }; }, [scale, pan]);
  useEffect(() => {
    const el = stageRef.current;
    if (!el || card.kind !== 'image') return undefined;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const { scale: old, pan: oldPan } = zoomNow.current;
      const next = Math.max(1, Math.min(MAX_SCALE, e.deltaY < 0 ? old * WHEEL_STEP : old / WHEEL_STEP));
      if (next === old) return;
      if (next === 1) { setScale(1); setPan({ x: 0, y: 0 }); return; }
      const r = el.getBoundingClientRect();
      const cx = e.clientX - (r.left + r.width / 2);
      const cy = e.clientY - (r.top + r.height / 2);
      const k = next / old;
      setScale(next);
      setPan(clampPan({ x: cx - (cx - oldPan.x) * k, y: cy - (cy - oldPan.y) * k }, next, el.clientWidth, el.clientHeight));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [card.id, card.kind, setScale, setPan]);

  const swipeable = card.kind === 'image' && !zoomed && canNav && !regionMode;

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if (card.kind === 'image' && zoomed) {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      gesture.current = { x: e.clientX, y: e.clientY, started: true, pan: true, lastX: e.clientX, lastY: e.clientY };
      return;
    }
    if (swipeable) gesture.current = { x: e.clientX, y: e.clientY, started: false, pan: false, lastX: e.clientX, lastY: e.clientY };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g) return;
    if (g.pan) {
      const dx = e.clientX - g.lastX;
      const dy = e.clientY - g.lastY;
      g.lastX = e.clientX;
      g.lastY = e.clientY;
      const w = stageRef.current?.clientWidth ?? 0;
      const h = stageRef.current?.clientHeight ?? 0;
      setPan((old) => clampPan({ x: old.x + dx, y: old.y + dy }, scale, w, h));
      return;
    }
    const dx = e.clientX - g.x;
    const dy = e.clientY - g.y;
    if (!g.started) {
      if (Math.abs(dy) > Math.abs(dx) && Math.abs(dy) > 14) { gesture.current = null; return; }
      if (Math.abs(dx) < 6) return;
      g.started = true;
      setDragging(true);
      e.currentTarget.setPointerCapture?.(e.pointerId);
    }
    setSwipe(dx);
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    gesture.current = null;
    if (!g || g.pan || !g.started) return;
    const dx = e.clientX - g.x;
    setDragging(false);
    setSwipe(0);
    const width = stageRef.current?.clientWidth || 900;
    if (Math.abs(dx) >= Math.max(SWIPE_MIN_PX, SWIPE_MIN_SHARE * width)) onStep(dx < 0 ? 1 : -1, true);
  };

  const stageClass = ['lb-stage', swipeable ? 'swipeable' : '', dragging ? 'dragging' : '', zoomed ? 'zoomed' : ''].filter(Boolean).join(' ');

  return (
    <div className="lb-stagewrap">
      {zoomed ? <button type="button" className="lb-zoomlevel" onClick={fit}>{scale.toFixed(1)}x - fit</button> : null}
      <div
        key={card.id}
        ref={setStage}
        className={stageClass}
        style={swipe !== 0 ? { transform: `translateX(${swipe}px)` } : undefined}
        onDoubleClick={() => { if (card.kind !== 'image') return; if (zoomed) fit(); else setScale(3); }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
      >
        {card.kind === 'image' ? (
          <img
            className="lb-zoomed"
            src={fileAddress(card.path)}
            alt={card.filename}
            draggable={false}
            ref={onImgEl}
            style={zoomed ? { transform: `translate(${pan.x}px, ${pan.y}px) scale(${scale})` } : undefined}
          />
        ) : card.kind === 'video' ? (
          <LightboxVideo path={card.path} filename={card.filename} fileAddress={fileAddress} mediaRef={mediaRef} onVideoEl={onVideoEl} />
        ) : (
          <div className="lb-audiowrap">
            <div className="lb-ph"><IconAudio /></div>
            <audio className="lb-audio" controls src={fileAddress(card.path)} ref={(el) => { mediaRef.current = el; }} />
          </div>
        )}
        {overlays}
      </div>
      {canNav ? (
        <>
          <button type="button" className="lb-nav prev" title="Previous (left arrow)" aria-label="Previous" onClick={() => onStep(-1, true)}><IconChevronLeft /></button>
          <button type="button" className="lb-nav next" title="Next (right arrow)" aria-label="Next" onClick={() => onStep(1, true)}><IconChevronRight /></button>
        </>
      ) : null}
    </div>
  );
}

export interface LightboxVideoProps {
  path: string;
  filename: string;
  fileAddress: (p: string) => string;
  mediaRef: RefObject<HTMLMediaElement | null>;
  onVideoEl?: (el: HTMLVideoElement | null) => void;
  /** The viewer window gives the player no preloading hint. */
  preloadHint?: boolean;
}

/** A video is shown from its playable copy; until that is ready (or when it
 *  cannot be made) its poster stands in. */
export function LightboxVideo({ path, filename, fileAddress, mediaRef, onVideoEl, preloadHint = true }: LightboxVideoProps) {
  const backend = useBackend();
  const [poster, setPoster] = useState<string | null>(null);
  const [playable, setPlayable] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [missing, setMissing] = useState(false);
  const setVideo = useCallback((el: HTMLVideoElement | null) => {
    (mediaRef as { current: HTMLMediaElement | null }).current = el;
    onVideoEl?.(el);
  }, [mediaRef, onVideoEl]);

  useEffect(() => {
    let current = true;
    setPoster(null);
    setPlayable(null);
    setFailed(false);
    setMissing(false);
    backend.videoPoster(path).then((p) => { if (current) setPoster(p); }, () => undefined);
    backend.videoPlayable(path).then((p) => { if (current) setPlayable(p); }, (e: unknown) => {
      if (!current) return;
      setFailed(true);
      setMissing(errorText(e).startsWith(MISSING_FILE_ERROR));
    });
    return () => { current = false; };
  }, [backend, path]);

  if (playable !== null) {
    return (
      <video
        controls
        preload={preloadHint ? 'metadata' : undefined}
        src={fileAddress(playable)}
        ref={setVideo}
      />
    );
  }
  return (
    <div className="lb-video-pending">
      {poster !== null ? <img src={fileAddress(poster)} alt={filename} /> : <div className="lb-ph"><IconVideo /></div>}
      {missing ? (
        <div className="lb-video-missing">
          <p className="lb-video-note">This video is missing - its file was moved or deleted.</p>
          <MissingFilesPanel />
        </div>
      ) : (
        <p className="lb-video-note">{failed ? 'Cannot preview this format' : 'Preparing video...'}</p>
      )}
    </div>
  );
}
