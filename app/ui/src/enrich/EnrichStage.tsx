// The picture area of the live run panel: the item being read (photo, playing
// video or audio badge), the reading effects, the faces found on a photo, the
// video face-scan frames, and the engine warm-up before the first item. It
// holds no run state: the panel owns it and hands it in.

import { useCallback, useEffect, useLayoutEffect, useState } from 'react';
import { useBackend } from '../ipc/backend';
import type { FaceBox } from '../ipc/types';
import { IconAudio, IconPhoto } from '../shared/Icons';
import { FaceDrawing } from '../shared/FaceOverlay';
import { clockText, type ScanFrame } from './panelModel';

export interface StageLayer { key: string; path: string; kind: string; filename: string; settled: boolean }
export interface Probe { key: number; size: number; x: number; y: number }
export interface FramePair { prev: ScanFrame | null; cur: ScanFrame | null; changes: number }

export interface EnrichStageProps {
  layers: readonly StageLayer[];
  reading: boolean;
  probes: readonly Probe[];
  frames: FramePair;
  boxes: readonly FaceBox[];
  waiting: boolean;
  engineStage: string | null;
  secondsOpen: number;
}

export interface Rect { left: number; top: number; width: number; height: number }

/** Where a picture drawn with cover fitting lies inside its element, or null. */
export function coverRect(elW: number, elH: number, natW: number, natH: number): Rect | null {
  if (elW <= 0 || elH <= 0 || natW <= 0 || natH <= 0) return null;
  const scale = Math.max(elW / natW, elH / natH);
  const width = natW * scale;
  const height = natH * scale;
  return { left: (elW - width) / 2, top: (elH - height) / 2, width, height };
}

function Placeholder({ broken }: { broken: boolean }) {
  return <div className={`eu-ph${broken ? ' broken' : ''}`}>{broken ? <IconPhoto /> : null}</div>;
}

function PhotoCard({ path, filename, onImage }: { path: string; filename: string; onImage: ((el: HTMLImageElement | null) => void) | null }) {
  const backend = useBackend();
  const [tries, setTries] = useState(0);
  useEffect(() => setTries(0), [path]);
  if (tries >= 2) return <Placeholder broken />;
  return (
    <img
      key={`${path}#${tries}`}
      ref={onImage}
      className="eu-photo"
      src={backend.fileAddress(path)}
      alt={filename}
      onError={() => setTries((t) => t + 1)}
      onLoad={(e) => onImage?.(e.currentTarget)}
    />
  );
}

function VideoCard({ path, filename }: { path: string; filename: string }) {
  const backend = useBackend();
  const [poster, setPoster] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    let live = true;
    setPoster(null);
    setBroken(false);
    backend.videoPoster(path).then((p) => { if (live) setPoster(p); }, () => { if (live) setBroken(true); });
    return () => { live = false; };
  }, [backend, path]);
  if (broken) return <Placeholder broken />;
  if (poster === null) return <Placeholder broken={false} />;
  return (
    <video
      className="eu-photo"
      src={backend.fileAddress(path)}
      poster={backend.fileAddress(poster)}
      aria-label={filename}
      autoPlay
      muted
      loop
      playsInline
      onError={() => setBroken(true)}
    >
      <track kind="captions" />
    </video>
  );
}

function AudioCard() {
  return (
    <div className="eu-audio" aria-hidden="true">
      <span><IconAudio /></span>
    </div>
  );
}

function ScanFrameView({ frame, className, onAspect, aspect }: {
  frame: ScanFrame; className: string; aspect: number; onAspect: (a: number) => void;
}) {
  if (frame.thumb === null) return null;
  return (
    <div className={className}>
      <div className="eu-frame-fit" style={{ aspectRatio: String(aspect) }}>
        <img
          src={frame.thumb}
          alt=""
          onLoad={(e) => {
            const im = e.currentTarget;
            if (im.naturalWidth > 0 && im.naturalHeight > 0) onAspect(im.naturalWidth / im.naturalHeight);
          }}
        />
        <FaceDrawing faces={frame.faces} aspect={aspect} />
      </div>
    </div>
  );
}

const WAVES = [0, 1, 2, 3, 4];
const DOTS: [number, number, number][] = [
  [12, 38, 0], [24, 26, 1.4], [33, 52, 0.7], [46, 30, 2.1], [55, 58, 1.1], [64, 22, 2.8],
  [72, 46, 0.4], [81, 34, 1.8], [88, 56, 2.4], [18, 62, 3.1], [40, 68, 1.6], [60, 70, 2.6],
];

export function EngineWarmup({ stage, secondsOpen }: { stage: string | null; secondsOpen: number }) {
  return (
    <div className="eu-warm">
      <svg className="eu-warm-field" viewBox="0 0 100 90" preserveAspectRatio="none" aria-hidden="true">
        <defs>
          <linearGradient id="eu-wave" x1="0" x2="1" y1="0" y2="0">
            <stop offset="0%" stopColor="var(--accent)" stopOpacity="0" />
            <stop offset="35%" stopColor="var(--accent)" stopOpacity="0.85" />
            <stop offset="70%" stopColor="#dfe7ef" stopOpacity="0.55" />
            <stop offset="100%" stopColor="var(--accent)" stopOpacity="0" />
          </linearGradient>
        </defs>
        {WAVES.map((a) => (
          <path
            key={a}
            className="eu-wave"
            d={`M-20 ${34 + 5 * a} C5 ${18 + 6 * a} 20 ${52 + 4 * a} 45 ${34 + 5 * a} S80 ${16 + 6 * a} 120 ${36 + 5 * a}`}
            style={{ animationDuration: `${11 + 2.4 * a}s`, animationDelay: `${-3.1 * a}s` }}
          />
        ))}
        {DOTS.map(([x, y, d], i) => (
          <circle key={i} className="eu-dot" cx={x} cy={y} r={0.55} style={{ animationDelay: `${-d}s` }} />
        ))}
      </svg>
      <div className="eu-warm-core">
        <span className="eu-warm-ring" aria-hidden="true" />
        <span className="eu-warm-clock">{clockText(secondsOpen)}</span>
      </div>
      <div className="eu-warm-text">
        <div className="eu-warm-label">{stage ?? 'Starting the local AI engine'}</div>
        {secondsOpen > 20 ? (
          <div className="eu-warm-detail">First run after a restart takes longer - the model is being loaded.</div>
        ) : null}
      </div>
    </div>
  );
}

export function EnrichStage({ layers, reading, probes, frames, boxes, waiting, engineStage, secondsOpen }: EnrichStageProps) {
  const [photo, setPhoto] = useState<HTMLImageElement | null>(null);
  const [rect, setRect] = useState<Rect | null>(null);
  const [aspect, setAspect] = useState(1);

  const measure = useCallback(() => {
    if (!photo || !photo.isConnected) { setRect(null); return; }
    const next = coverRect(photo.clientWidth, photo.clientHeight, photo.naturalWidth, photo.naturalHeight);
    setRect((r) => (r && next && r.left === next.left && r.top === next.top && r.width === next.width && r.height === next.height ? r : next));
  }, [photo]);

  useLayoutEffect(() => {
    if (boxes.length === 0 || !photo) return undefined;
    measure();
    const raf = requestAnimationFrame(measure);
    photo.addEventListener('load', measure);
    window.addEventListener('resize', measure);
    return () => {
      cancelAnimationFrame(raf);
      photo.removeEventListener('load', measure);
      window.removeEventListener('resize', measure);
    };
  }, [boxes, photo, measure]);

  const last = layers.length - 1;
  return (
    <div className="eu-stage">
      {layers.length === 0 ? <Placeholder broken={false} /> : null}
      {layers.map((l, i) => {
        const on = i === last;
        return (
          <div key={l.key} className={`eu-layer ${on ? 'on' : 'out'}${on && l.settled ? ' settled' : ''}`}>
            {l.kind === 'video' ? <VideoCard path={l.path} filename={l.filename} />
              : l.kind === 'audio' ? <AudioCard />
                : <PhotoCard path={l.path} filename={l.filename} onImage={on ? setPhoto : null} />}
          </div>
        );
      })}
      {reading ? (
        <>
          <div className="eu-grid" aria-hidden="true" />
          <div className="eu-brackets" aria-hidden="true"><i /><i /><i /><i /></div>
          <div className="eu-scan" aria-hidden="true" />
        </>
      ) : null}
      {probes.map((p) => (
        <div key={p.key} className="eu-probe" aria-hidden="true"
          style={{ left: `${p.x}%`, top: `${p.y}%`, width: `${p.size}%`, height: `${p.size}%` }}>
          <i /><i /><i /><i />
        </div>
      ))}
      {boxes.length > 0 && rect && photo?.isConnected ? (
        <FaceDrawing faces={boxes} aspect={rect.width / rect.height}
          style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }} />
      ) : null}
      {frames.cur ? (
        <div className="eu-scanframe">
          {frames.prev ? (
            <ScanFrameView key={`p${frames.changes}`} frame={frames.prev} className="eu-frame out" aspect={aspect} onAspect={setAspect} />
          ) : null}
          <ScanFrameView key={`c${frames.changes}`} frame={frames.cur} className="eu-frame in" aspect={aspect} onAspect={setAspect} />
        </div>
      ) : null}
      {waiting ? <EngineWarmup stage={engineStage} secondsOpen={secondsOpen} /> : null}
    </div>
  );
}
