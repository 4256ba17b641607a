// Root of the detached viewer window: the opened items moved out of the main
// window, as tabs, with zoom and pan for photos and the transcript read-along.
// It talks to the main window only through broadcasts and the stored session.

import { useEffect, useRef, useState } from 'react';
import type { MediaCard } from '../ipc/types';
import { itemTime } from '../shared/format';
import { useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import { LightboxVideo } from './Lightbox';
import { TranscriptReadAlong } from './TranscriptReadAlong';
import { IconAudio, IconPhoto, IconRedock, IconVideo } from '../shared/Icons';
import { patchCards } from '../state/library';
import { pageStorage } from '../shared/storage';
import { afterClose, hasTimedSegments, readViewerSession, writeViewerSession, type ViewerSession } from '../state/session';


function cellDate(card: MediaCard): string {
  const t = itemTime(card);
  if (t === null) return '';
  return new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

const EMPTY: ViewerSession = { opened: [], activeId: null };

/** The tabs after closing the tab of `id` (session.ts's rule). */
function closeIn(v: ViewerSession, id: string): ViewerSession {
  const r = afterClose(v.opened, v.activeId, id);
  return { opened: r.cards, activeId: r.activeId };
}

export function ViewerApp() {
  const backend = useBackend();
  const [session, setSession] = useState<ViewerSession>({ opened: [], activeId: null });
  const { opened: cards, activeId } = session;
  const [scale, setScale] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number } | null>(null);
  const mediaRef = useRef<HTMLMediaElement | null>(null);
  const imgRef = useRef<HTMLImageElement | null>(null);
  const started = useRef(false);

  // Start: restore the session, announce readiness, then listen.
  useEffect(() => {
    if (!started.current) {
      started.current = true;
      const s = readViewerSession(pageStorage());
      writeViewerSession(pageStorage(), { opened: [], activeId: null });
      if (s) {
        setSession(s);
        writeViewerSession(pageStorage(), s);
      }
      backend.broadcast('viewer:ready', null).catch(() => undefined);
    }
    const subs = new Subscriptions();
    subs.add(backend.subscribe('viewer:add', subs.guard((msg) => {
      const card = msg.payload as MediaCard;
      setSession((v) => ({ opened: v.opened.some((c) => c.id === card.id) ? v.opened : [...v.opened, card], activeId: card.id }));
    })));
    subs.add(backend.subscribe('viewer:clear', subs.guard(() => setSession(EMPTY))));
    subs.add(backend.subscribe('enrich:progress', subs.guard((msg) => {
      const p = msg.payload;
      // This window takes only a non-empty caption.
      if (!p.id || !p.caption) return;
      setSession((v) => ({ ...v, opened: patchCards(v.opened, p) }));
    })));
    return () => subs.dispose();
  }, [backend]);

  // The session always mirrors the viewer, so closing it by any means lets
  // the main window take back its last state.
  const firstWrite = useRef(true);
  useEffect(() => {
    if (firstWrite.current) { firstWrite.current = false; return; }
    writeViewerSession(pageStorage(), session);
  }, [session]);

  const card = cards.find((c) => c.id === activeId) ?? null;
  const zoomed = scale > 1.01;

  useEffect(() => { setScale(1); setPan({ x: 0, y: 0 }); }, [activeId]);

  const closeTab = (id: string) => setSession((v) => closeIn(v, id));

  // Escape closes the shown tab; the arrows step through the tabs, wrapping.
  const showing = card !== null;
  useEffect(() => {
    if (!showing) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setSession((v) => (v.activeId ? closeIn(v, v.activeId) : v));
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        const d = e.key === 'ArrowLeft' ? -1 : 1;
        setSession((v) => {
          if (v.opened.length < 2) return v;
          const at = v.opened.findIndex((c) => c.id === v.activeId);
          return { ...v, activeId: v.opened[(at + d + v.opened.length) % v.opened.length]!.id };
        });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [showing]);

  // Wheel zoom about the cursor; the pan is not limited in this window.
  const zoomRef = useRef({ scale, pan });
  zoomRef.current = { scale, pan };
  useEffect(() => {
    const img = imgRef.current;
    if (!img || card?.kind !== 'image') return undefined;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const { scale: old, pan: p } = zoomRef.current;
      const next = Math.max(1, Math.min(8, e.deltaY < 0 ? old * 1.18 : old / 1.18));
      if (next === old) return;
      if (next === 1) { setScale(1); setPan({ x: 0, y: 0 }); return; }
      const r = img.getBoundingClientRect();
      const cx = e.clientX - (r.left + r.width / 2);
      const cy = e.clientY - (r.top + r.height / 2);
      const k = next / old;
      setScale(next);
      setPan({ x: cx - (cx - p.x) * k, y: cy - (cy - p.y) * k });
    };
    img.addEventListener('wheel', onWheel, { passive: false });
    return () => img.removeEventListener('wheel', onWheel);
  }, [card?.id, card?.kind]);

  const redock = async () => {
    writeViewerSession(pageStorage(), session);
    await backend.broadcast('viewer:redock', null).catch(() => undefined);
    await backend.closeThisWindow().catch(() => undefined);
  };

  const redockButton = (
    <button type="button" className="vw-redock" title="Send back to the main window" onClick={() => void redock()}>
      <IconRedock /> Redock
    </button>
  );

  if (!card) {
    return (
      <div className="app viewer-app">
        {redockButton}
        <div className="empty">
          <div className="empty-inner">
            <span className="empty-icon"><IconPhoto /></span>
            <h1>Viewer</h1>
            <p>Click a photo in the gallery window to send it here.</p>
          </div>
        </div>
      </div>
    );
  }

  const date = cellDate(card);
  return (
    <div className="app viewer-app">
      {redockButton}
      <div className="lightbox vw-full" role="region" aria-label={card.filename}>
        {zoomed ? <button type="button" className="lb-zoomlevel" onClick={() => { setScale(1); setPan({ x: 0, y: 0 }); }}>{scale.toFixed(1)}x - fit</button> : null}
        <div key={card.id} className={`lb-stage${zoomed ? ' zoomed' : ''}`}>
          {card.kind === 'image' ? (
            <img
              ref={imgRef}
              className="lb-zoomed"
              src={backend.fileAddress(card.path)}
              alt={card.filename}
              draggable={false}
              style={zoomed ? { transform: `translate(${pan.x}px, ${pan.y}px) scale(${scale})` } : undefined}
              onDoubleClick={() => { if (zoomed) { setScale(1); setPan({ x: 0, y: 0 }); } else setScale(3); }}
              onPointerDown={(e) => {
                if (e.button !== 0 || !zoomed) return;
                e.currentTarget.setPointerCapture?.(e.pointerId);
                drag.current = { x: e.clientX, y: e.clientY };
              }}
              onPointerMove={(e) => {
                const d = drag.current;
                if (!d) return;
                const dx = e.clientX - d.x;
                const dy = e.clientY - d.y;
                drag.current = { x: e.clientX, y: e.clientY };
                setPan((p) => ({ x: p.x + dx, y: p.y + dy }));
              }}
              onPointerUp={() => { drag.current = null; }}
            />
          ) : card.kind === 'video' ? (
            <LightboxVideo path={card.path} filename={card.filename} fileAddress={(p) => backend.fileAddress(p)} mediaRef={mediaRef} preloadHint={false} />
          ) : (
            <div className="lb-audiowrap">
              <div className="lb-ph"><IconAudio /></div>
              <audio className="lb-audio" controls src={backend.fileAddress(card.path)} ref={(el) => { mediaRef.current = el; }} />
            </div>
          )}
        </div>
        <div className="lb-caption">
          <h2 className="lb-name">{card.filename}</h2>
          {date ? <div className="lb-date">{date}</div> : null}
          <button type="button" className="lb-edit vw-reveal" title={card.path}
            onClick={() => { backend.revealInFolder(card.path).catch(() => undefined); }}>Show in folder</button>
          {card.description ? (
            <section><div className="lb-section-label">Description</div><div className="lb-section-body lb-desc">{card.description}</div></section>
          ) : null}
          {card.transcript ? (
            <section>
              <div className="lb-section-label">{card.kind === 'image' ? 'Text in image' : 'Audio Transcript'}</div>
              {card.kind !== 'image' && hasTimedSegments(card.transcript_segments)
                ? <TranscriptReadAlong segmentsJson={card.transcript_segments} mediaRef={mediaRef} />
                : <div className="lb-section-body lb-desc lb-transcript">{card.transcript}</div>}
            </section>
          ) : null}
          {card.gps_lat !== null && card.gps_lon !== null ? (
            <section><div className="lb-section-label">Location</div>
              <div className="lb-section-body lb-gps"><span className="lb-coords">{card.gps_lat.toFixed(6)}, {card.gps_lon.toFixed(6)}</span></div></section>
          ) : null}
        </div>
        <div className="lb-tabs">
          {cards.map((c) => (
            <div key={c.id} className={`lb-tab${c.id === card.id ? ' on' : ''}`} title={c.filename} onClick={() => setSession((v) => ({ ...v, activeId: c.id }))}>
              {c.kind === 'image'
                ? <img src={backend.fileAddress(c.path)} alt="" />
                : <span className="chip-ph">{c.kind === 'video' ? <IconVideo /> : <IconAudio />}</span>}
              <span className="lb-tab-x" role="button" aria-label={`Close ${c.filename}`}
                onClick={(e) => { e.stopPropagation(); closeTab(c.id); }}>×</span>
            </div>
          ))}
          {cards.length > 1 ? <button type="button" className="lb-clear" onClick={() => setSession(EMPTY)}>Clear</button> : null}
        </div>
      </div>
    </div>
  );
}
