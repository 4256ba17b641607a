// The large view of the opened items, docked beside the still usable grid:
// one item at a time with zoom, pan, swipe and keyboard navigation, a strip
// of tabs, and the caption with its editor.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import type { MediaCard } from '../ipc/types';
import { errorText, useBackend } from '../ipc/backend';
import { hasHit, markHits, parseSegments, searchTerms } from './hits';
import { pushUndo } from '../shared/undo';
import { TranscriptReadAlong } from './TranscriptReadAlong';
import {
  IconAudio, IconChevronLeft, IconChevronRight, IconDetach, IconEdit, IconLink, IconSimilar, IconSparkle,
  IconTrash, IconVideo,
} from '../shared/Icons';
import '../styles/lightbox.css';

export interface LightboxProps {
  sequence?: MediaCard[];
  opened: MediaCard[];
  activeId: string | null;
  query?: string;
  albumName?: string | null;
  onNeedMore?: () => void;
  fileAddress: (path: string) => string;
  onClose: () => void;
  onSwitch: (id: string) => void;
  onCloseTab: (id: string) => void;
  onClear: () => void;
  onDetach: () => void;
  onSaveText?: (id: string, description: string | null, transcript: string | null) => Promise<unknown>;
  onRelearn?: (id: string, context: string | null) => Promise<unknown>;
  onShowOnMap?: (id: string) => void;
  onFindSimilar?: (card: MediaCard) => void;
  onShare?: (card: MediaCard) => void;
  onForget?: (card: MediaCard) => void;
  onSetAlbumCover?: (id: string) => void;
  onToast?: (text: string) => void;
}

export const MAX_SCALE = 8;
const WHEEL_STEP = 1.18;
const KEY_STEP = 1.4;

export interface Pan { x: number; y: number }

/** The pan limited so the zoomed photo never leaves the stage. */
export function clampPan(pan: Pan, scale: number, w: number, h: number): Pan {
  const mx = (w * (scale - 1)) / 2;
  const my = (h * (scale - 1)) / 2;
  return { x: Math.max(-mx, Math.min(mx, pan.x)), y: Math.max(-my, Math.min(my, pan.y)) };
}

/** The list arrows move through: the grid's order when it holds the shown
 *  item, otherwise the tabs. */
export function navList(sequence: readonly MediaCard[], opened: readonly MediaCard[], activeId: string | null): readonly MediaCard[] {
  if (activeId !== null && sequence.some((c) => c.id === activeId)) return sequence;
  return opened;
}

/** The neighbour of the shown item, wrapping at both ends; 'more' when the
 *  move passes the end and further pages can be loaded. */
export function stepTarget(list: readonly MediaCard[], activeId: string | null, delta: 1 | -1, canLoadMore: boolean): string | 'more' | null {
  const at = list.findIndex((c) => c.id === activeId);
  if (at < 0 || list.length < 2) return null;
  if (delta === 1 && at === list.length - 1 && canLoadMore) return 'more';
  return list[(at + delta + list.length) % list.length]!.id;
}

function cellDate(card: MediaCard): string {
  const t = card.created_unix ?? card.modified_unix;
  if (t === null || t === undefined) return '';
  return new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function blankToNull(s: string): string | null {
  return s.trim() === '' ? null : s;
}

export function Lightbox(p: LightboxProps) {
  const sequence = p.sequence ?? [];
  const card = p.opened.find((c) => c.id === p.activeId) ?? sequence.find((c) => c.id === p.activeId) ?? null;
  if (!card) return null;
  return <LightboxShown {...p} sequence={sequence} card={card} />;
}

type ShownProps = LightboxProps & { sequence: MediaCard[]; card: MediaCard };

function LightboxShown(p: ShownProps) {
  const { card } = p;
  const backend = useBackend();
  const [scale, setScale] = useState(1);
  const [pan, setPan] = useState<Pan>({ x: 0, y: 0 });
  const [swipe, setSwipe] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [editor, setEditor] = useState<{ desc: string; trans: string; saving: boolean; error: string | null } | null>(null);
  const [context, setContext] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [runError, setRunError] = useState<string | null>(null);
  const [moveOn, setMoveOn] = useState<string | null>(null);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const mediaRef = useRef<HTMLMediaElement | null>(null);
  const gesture = useRef<{ x: number; y: number; started: boolean; pan: boolean; lastX: number; lastY: number; id: number } | null>(null);
  const runFor = useRef(card.id);

  const zoomed = scale > 1.01;
  const list = navList(p.sequence, p.opened, card.id);
  const canNav = list.length >= 2 && list.some((c) => c.id === card.id);

  const fit = useCallback(() => { setScale(1); setPan({ x: 0, y: 0 }); }, []);

  // Everything but the list of tabs belongs to the item shown.
  useEffect(() => {
    runFor.current = card.id;
    fit();
    setEditor(null);
    setContext(null);
    setRunning(false);
    setRunError(null);
    setSwipe(0);
    setDragging(false);
  }, [card.id, fit]);

  const move = useCallback((delta: 1 | -1, request: boolean) => {
    const target = stepTarget(list, card.id, delta, !!p.onNeedMore);
    if (target === null) return;
    if (target === 'more') {
      p.onNeedMore?.();
      if (request) setMoveOn(card.id);
      return;
    }
    p.onSwitch(target);
  }, [list, card.id, p]);

  // A pending "move on" is answered once a later page brings an item after
  // the one that was shown when the user asked.
  useEffect(() => {
    if (moveOn === null) return;
    if (moveOn !== card.id) { setMoveOn(null); return; }
    const at = list.findIndex((c) => c.id === moveOn);
    if (at >= 0 && at + 1 < list.length) {
      setMoveOn(null);
      p.onSwitch(list[at + 1]!.id);
    }
  }, [moveOn, list, card.id, p]);

  const stageSize = () => {
    const el = stageRef.current;
    return { w: el?.clientWidth ?? 0, h: el?.clientHeight ?? 0 };
  };

  const zoomBy = useCallback((factor: number) => {
    setScale((s) => {
      const next = Math.max(1, Math.min(MAX_SCALE, s * factor));
      if (next === 1) setPan({ x: 0, y: 0 });
      return next;
    });
  }, []);

  // Keys while an item is shown.
  const keyState = useRef({ editor, context, running, zoomed, canNav, kind: card.kind, move, fit, zoomBy, onClose: p.onClose });
  keyState.current = { editor, context, running, zoomed, canNav, kind: card.kind, move, fit, zoomBy, onClose: p.onClose };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keyState.current;
      if (k.editor) {
        if (e.key === 'Escape') setEditor(null);
        return;
      }
      if (k.context !== null) {
        if (e.key === 'Escape' && !k.running) setContext(null);
        return;
      }
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
      if (e.key === 'Escape') {
        if (k.zoomed) k.fit(); else k.onClose();
        return;
      }
      if (k.kind === 'image' && (e.key === '+' || e.key === '=' || e.key === '-' || e.key === '0')) {
        e.preventDefault();
        if (e.key === '0') k.fit();
        else k.zoomBy(e.key === '-' ? 1 / KEY_STEP : KEY_STEP);
        return;
      }
      if (k.canNav && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
        e.preventDefault();
        k.move(e.key === 'ArrowLeft' ? -1 : 1, false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Wheel zoom keeps the point under the cursor in place; the listener is
  // not passive so the page does not scroll.
  const zoomRef = useRef({ scale, pan });
  zoomRef.current = { scale, pan };
  useEffect(() => {
    const el = stageRef.current;
    if (!el || card.kind !== 'image') return undefined;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const { scale: old, pan: oldPan } = zoomRef.current;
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
  }, [card.id, card.kind]);

  const swipeable = card.kind === 'image' && !zoomed && canNav;

  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if (card.kind === 'image' && zoomed) {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      gesture.current = { x: e.clientX, y: e.clientY, started: true, pan: true, lastX: e.clientX, lastY: e.clientY, id: e.pointerId };
      return;
    }
    if (swipeable) gesture.current = { x: e.clientX, y: e.clientY, started: false, pan: false, lastX: e.clientX, lastY: e.clientY, id: e.pointerId };
  };
  const onPointerMove = (e: React.PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g) return;
    if (g.pan) {
      const dx = e.clientX - g.lastX;
      const dy = e.clientY - g.lastY;
      g.lastX = e.clientX;
      g.lastY = e.clientY;
      const { w, h } = stageSize();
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
  const onPointerUp = (e: React.PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    gesture.current = null;
    if (!g || g.pan || !g.started) return;
    const dx = e.clientX - g.x;
    setDragging(false);
    setSwipe(0);
    const width = stageRef.current?.clientWidth || 900;
    if (Math.abs(dx) >= Math.max(64, 0.14 * width)) move(dx < 0 ? 1 : -1, true);
  };

  const terms = useMemo(() => searchTerms(p.query ?? ''), [p.query]);
  const mark = (text: string): ReactNode => markHits(text, terms);
  const hasGps = card.gps_lat !== null && card.gps_lon !== null;
  let hitNote: string | null = null;
  if (terms.length > 0 && !hasHit(card.description ?? '', terms) && !hasHit(card.transcript ?? '', terms)) {
    hitNote = hasGps && hasHit(`${card.gps_lat},${card.gps_lon}`, terms) ? 'matched on location' : 'matched by meaning, not exact words';
  }

  const relearn = async (ctx: string | null, closeBox: boolean) => {
    if (!p.onRelearn) return;
    const forId = card.id;
    setRunning(true);
    setRunError(null);
    try {
      await p.onRelearn(forId, ctx);
      if (runFor.current === forId && closeBox) setContext(null);
    } catch (e) {
      if (runFor.current === forId) setRunError(errorText(e));
    } finally {
      if (runFor.current === forId) setRunning(false);
    }
  };

  const save = async () => {
    if (!editor || !p.onSaveText) return;
    const before = { description: card.description, transcript: card.transcript };
    const id = card.id;
    const onSave = p.onSaveText;
    setEditor({ ...editor, saving: true, error: null });
    try {
      await onSave(id, blankToNull(editor.desc), blankToNull(editor.trans));
      setEditor(null);
      pushUndo({ label: 'that caption edit', run: () => onSave(id, before.description, before.transcript) });
    } catch (e) {
      setEditor((ed) => (ed ? { ...ed, saving: false, error: errorText(e) } : ed));
    }
  };

  const reveal = () => {
    backend.revealInFolder(card.path).catch(() => p.onToast?.('Could not open that folder'));
  };

  const noTexts = !card.description && !card.transcript;
  const failed = card.error !== null && card.error !== '';
  const segments = parseSegments(card.transcript_segments);
  const date = cellDate(card);

  const stageClass = ['lb-stage', swipeable ? 'swipeable' : '', dragging ? 'dragging' : '', zoomed ? 'zoomed' : ''].filter(Boolean).join(' ');

  return (
    <div className="lightbox dock" role="region" aria-label={card.filename}>
      <div className="lb-toolbar">
        {p.onForget ? (
          <button type="button" className="lb-forget" title="Remove from Tessiva (the file stays where it is)" aria-label="Remove from Tessiva" onClick={() => p.onForget?.(card)}><IconTrash /></button>
        ) : null}
        <button type="button" className="lb-detach" title="Open in its own window" aria-label="Detach" onClick={p.onDetach}><IconDetach /></button>
        <button type="button" className="lb-close" aria-label="Close" onClick={p.onClose}>×</button>
      </div>
      <div className="lb-stagewrap">
        {zoomed ? <button type="button" className="lb-zoomlevel" onClick={fit}>{scale.toFixed(1)}x - fit</button> : null}
        <div
          key={card.id}
          ref={stageRef}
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
              src={p.fileAddress(card.path)}
              alt={card.filename}
              draggable={false}
              style={zoomed ? { transform: `translate(${pan.x}px, ${pan.y}px) scale(${scale})` } : undefined}
            />
          ) : card.kind === 'video' ? (
            <LightboxVideo path={card.path} filename={card.filename} fileAddress={p.fileAddress} mediaRef={mediaRef} />
          ) : (
            <div className="lb-audiowrap">
              <div className="lb-ph"><IconAudio /></div>
              <audio className="lb-audio" controls src={p.fileAddress(card.path)} ref={(el) => { mediaRef.current = el; }} />
            </div>
          )}
        </div>
        {canNav ? (
          <>
            <button type="button" className="lb-nav prev" title="Previous (left arrow)" aria-label="Previous" onClick={() => move(-1, true)}><IconChevronLeft /></button>
            <button type="button" className="lb-nav next" title="Next (right arrow)" aria-label="Next" onClick={() => move(1, true)}><IconChevronRight /></button>
          </>
        ) : null}
      </div>
      <div className="lb-caption">
        <div className="lb-head">
          <div className="lb-name" title={card.filename}>{card.filename}</div>
          {date ? <div className="lb-date">{date}</div> : null}
        </div>
        {failed ? <p className="lb-failed" role="status"><b>Could not be read.</b> {card.error}</p> : null}
        {editor ? (
          <div className="lb-editor">
            <label className="lb-editor-field">
              <span className="lb-section-label">Description</span>
              <textarea rows={3} autoFocus placeholder="What's in this photo..." value={editor.desc}
                onChange={(e) => setEditor({ ...editor, desc: e.target.value })} />
            </label>
            <label className="lb-editor-field">
              <span className="lb-section-label">Text in image</span>
              <textarea rows={2} placeholder="Text or speech found in it..." value={editor.trans}
                onChange={(e) => setEditor({ ...editor, trans: e.target.value })} />
            </label>
            {editor.error ? <p className="lb-edit-err">{editor.error}</p> : null}
            <div className="lb-editor-actions">
              <button type="button" className="lb-edit-cancel" disabled={editor.saving} onClick={() => setEditor(null)}>Cancel</button>
              <button type="button" className="lb-edit-save" disabled={editor.saving} onClick={() => void save()}>{editor.saving ? 'Saving...' : 'Save'}</button>
            </div>
          </div>
        ) : (
          <>
            <div className="lb-caption-actions">
              <button type="button" className="lb-edit" disabled={running}
                onClick={() => setEditor({ desc: card.description ?? '', trans: card.transcript ?? '', saving: false, error: null })}><IconEdit /> Edit</button>
              <button type="button" className="lb-edit" title={card.path} onClick={reveal}>Show in folder</button>
              {p.onShare ? <button type="button" className="lb-edit" title="Send just this one as a link" onClick={() => p.onShare?.(card)}><IconLink /> Share</button> : null}
              {p.onFindSimilar && card.description !== null ? (
                <button type="button" className="lb-edit" title="Find photos that look like this one" onClick={() => p.onFindSimilar?.(card)}><IconSimilar /> More like this</button>
              ) : null}
              {card.kind === 'image' && p.albumName && p.onSetAlbumCover ? (
                <button type="button" className="lb-edit" title={`Use this photo as the cover for ${p.albumName}`} onClick={() => p.onSetAlbumCover?.(card.id)}>Use as cover</button>
              ) : null}
              {p.onRelearn && noTexts ? (
                <button type="button" className="lb-edit lb-understand" disabled={running} onClick={() => void relearn(null, false)}>
                  {running ? <span className="spinner" aria-hidden="true" /> : <IconSparkle />}
                  {running ? (failed ? ' Trying again...' : ' Understanding...') : (failed ? ' Try again' : ' Understand')}
                </button>
              ) : p.onRelearn && context === null ? (
                <button type="button" className="lb-edit" onClick={() => { setContext(''); setRunError(null); }}><IconSparkle /> Relearn</button>
              ) : null}
            </div>
            {p.onRelearn && !noTexts && context !== null ? (
              <div className="lb-relearn">
                <input className="lb-relearn-input" autoFocus disabled={running} value={context}
                  placeholder="Add context (optional), e.g. that is a firetruck not a corvette"
                  onChange={(e) => setContext(e.target.value)} />
                <div className="lb-relearn-actions">
                  <button type="button" className="lb-edit-cancel" disabled={running} onClick={() => { setContext(null); setRunError(null); }}>Cancel</button>
                  <button type="button" className="lb-edit-save" disabled={running} onClick={() => void relearn(blankToNull(context)?.trim() ?? null, true)}>
                    {running ? <><span className="spinner" aria-hidden="true" /> Relearning...</> : 'Relearn'}
                  </button>
                </div>
              </div>
            ) : null}
            {runError ? <p className="lb-edit-err">{runError}</p> : null}
            {card.description !== null || running ? (
              <section>
                <div className="lb-section-label">Description</div>
                {running ? (
                  <div className="lb-section-body lb-desc"><span className="lb-desc-waiting">Waking the AI vision model...</span></div>
                ) : (
                  <div className="lb-section-body lb-desc">{mark(card.description ?? '')}</div>
                )}
              </section>
            ) : null}
            {card.transcript ? (
              <section>
                <div className="lb-section-label">{card.kind === 'image' ? 'Text in image' : 'Audio Transcript'}</div>
                {card.kind !== 'image' && segments ? (
                  <TranscriptReadAlong segmentsJson={card.transcript_segments} mediaRef={mediaRef} />
                ) : (
                  <div className="lb-section-body lb-desc lb-transcript">{mark(card.transcript)}</div>
                )}
              </section>
            ) : null}
            {hasGps ? (
              <section>
                <div className="lb-section-label">Location</div>
                <div className="lb-section-body lb-gps">
                  <span className="lb-coords">{card.gps_lat!.toFixed(6)}, {card.gps_lon!.toFixed(6)}</span>
                  {p.onShowOnMap ? <button type="button" className="lb-maplink" onClick={() => p.onShowOnMap?.(card.id)}>View on map</button> : null}
                </div>
              </section>
            ) : null}
            {hitNote ? <p className="lb-hitnote">{hitNote}</p> : null}
          </>
        )}
      </div>
      <div className="lb-tabs">
        {p.opened.map((c) => (
          <div key={c.id} className={`lb-tab${c.id === card.id ? ' on' : ''}`} title={c.filename} onClick={() => p.onSwitch(c.id)}>
            <TabThumb card={c} fileAddress={p.fileAddress} />
            <span className="lb-tab-x" role="button" aria-label={`Close ${c.filename}`}
              onClick={(e) => { e.stopPropagation(); p.onCloseTab(c.id); }}>×</span>
          </div>
        ))}
        {p.opened.length > 1 ? <button type="button" className="lb-clear" onClick={p.onClear}>Clear</button> : null}
      </div>
    </div>
  );
}

function TabThumb({ card, fileAddress }: { card: MediaCard; fileAddress: (p: string) => string }) {
  if (card.kind === 'image') return <img src={fileAddress(card.path)} alt="" loading="lazy" />;
  return <span className="chip-ph">{card.kind === 'video' ? <IconVideo /> : <IconAudio />}</span>;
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

  useEffect(() => {
    let current = true;
    setPoster(null);
    setPlayable(null);
    setFailed(false);
    backend.videoPoster(path).then((p) => { if (current) setPoster(p); }, () => undefined);
    backend.videoPlayable(path).then((p) => { if (current) setPlayable(p); }, () => { if (current) setFailed(true); });
    return () => { current = false; };
  }, [backend, path]);

  if (playable !== null) {
    return (
      <video
        controls
        preload={preloadHint ? 'metadata' : undefined}
        src={fileAddress(playable)}
        ref={(el) => { (mediaRef as { current: HTMLMediaElement | null }).current = el; onVideoEl?.(el); }}
      />
    );
  }
  return (
    <div className="lb-video-pending">
      {poster !== null ? <img src={fileAddress(poster)} alt={filename} /> : <div className="lb-ph"><IconVideo /></div>}
      <p className="lb-video-note">{failed ? 'Cannot preview this format' : 'Preparing video...'}</p>
    </div>
  );
}
