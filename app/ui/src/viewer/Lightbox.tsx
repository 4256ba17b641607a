// The large view of the opened items, docked beside the still usable grid:
// one item at a time on its stage (LightboxStage: zoom, pan, swipe), the
// caption with its editor (CaptionEditor), and the strip of tabs
// (LightboxTabs). The keys of the shown item are handled here, in one place,
// since Escape has one meaning at a time.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { FaceRecord, MediaCard } from '../ipc/types';
import { itemTime } from '../shared/format';
import { useBackend } from '../ipc/backend';
import { hasHit, markHits, parseSegments, searchTerms } from './hits';
import { TranscriptReadAlong } from './TranscriptReadAlong';
import { ErrorDetails } from '../shared/ErrorDetails';
import { IconAddRegion, IconDetach, IconEdit, IconFaceTags, IconLink, IconSimilar, IconSparkle, IconTrash } from '../shared/Icons';
import { blankToNull, CaptionEditor, useCaptionEditing, type CaptionEditing } from './CaptionEditor';
import { LightboxStage, useZoom } from './LightboxStage';
import { LightboxTabs } from './LightboxTabs';
import { FaceTagLayer } from './FaceTagLayer';
import { FaceScanLayer, useItemStream, useStageLabel, VideoScanView } from './liveViews';

export { clampPan, LightboxVideo, MAX_SCALE, type Pan } from './LightboxStage';

const KEY_STEP = 1.4;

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
  const t = itemTime(card);
  if (t === null) return '';
  return new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

export function Lightbox(p: LightboxProps) {
  // The face-tag switch outlives the shown item and the lightbox's closing.
  const [faceTags, setFaceTags] = useState(true);
  const sequence = p.sequence ?? [];
  const card = p.opened.find((c) => c.id === p.activeId) ?? sequence.find((c) => c.id === p.activeId) ?? null;
  if (!card) return null;
  return <LightboxShown {...p} sequence={sequence} card={card} faceTags={faceTags} onFaceTags={setFaceTags} />;
}

type ShownProps = LightboxProps & {
  sequence: MediaCard[];
  card: MediaCard;
  faceTags: boolean;
  onFaceTags: (on: boolean) => void;
};

const noToast = () => undefined;

function LightboxShown(p: ShownProps) {
  const { card, onNeedMore, onSwitch, onClose } = p;
  const backend = useBackend();
  const zoom = useZoom(card.id);
  const editing = useCaptionEditing(card, p.onSaveText, p.onRelearn);
  const [moveOn, setMoveOn] = useState<string | null>(null);
  const mediaRef = useRef<HTMLMediaElement | null>(null);
  const [faces, setFaces] = useState<FaceRecord[]>([]);
  const [regionMode, setRegionMode] = useState(false);
  const [stageEl, setStageEl] = useState<HTMLDivElement | null>(null);
  const [imgEl, setImgEl] = useState<HTMLImageElement | null>(null);
  const [videoEl, setVideoEl] = useState<HTMLVideoElement | null>(null);
  const live = useItemStream(card.id);
  const stageLabel = useStageLabel(editing.running);

  // A photo's stored faces and regions; the region tool starts off on every item.
  useEffect(() => {
    setRegionMode(false);
    setFaces([]);
    if (card.kind !== 'image') return undefined;
    let current = true;
    backend.facesForItem(card.id).then((list) => { if (current) setFaces(list); }, () => undefined);
    return () => { current = false; };
  }, [backend, card.id, card.kind]);

  const list = navList(p.sequence, p.opened, card.id);
  const canNav = list.length >= 2 && list.some((c) => c.id === card.id);

  const move = useCallback((delta: 1 | -1, request: boolean) => {
    const target = stepTarget(list, card.id, delta, !!onNeedMore);
    if (target === null) return;
    if (target === 'more') {
      onNeedMore?.();
      if (request) setMoveOn(card.id);
      return;
    }
    onSwitch(target);
  }, [list, card.id, onNeedMore, onSwitch]);

  // A pending "move on" is answered once a later page brings an item after
  // the one that was shown when the user asked.
  useEffect(() => {
    if (moveOn === null) return;
    if (moveOn !== card.id) { setMoveOn(null); return; }
    const at = list.findIndex((c) => c.id === moveOn);
    if (at >= 0 && at + 1 < list.length) {
      setMoveOn(null);
      onSwitch(list[at + 1]!.id);
    }
  }, [moveOn, list, card.id, onSwitch]);

  // Keys while an item is shown: an open editor or relearn box takes Escape
  // first, then a zoomed photo fits, then the lightbox closes.
  const { editor, context, running, setEditor, setContext } = editing;
  const { zoomed, fit, zoomBy } = zoom;
  const kind = card.kind;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (editor) {
        if (e.key === 'Escape') setEditor(null);
        return;
      }
      if (context !== null) {
        if (e.key === 'Escape' && !running) setContext(null);
        return;
      }
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
      if (e.key === 'Escape') {
        if (zoomed) fit(); else onClose();
        return;
      }
      if (kind === 'image' && (e.key === '+' || e.key === '=' || e.key === '-' || e.key === '0')) {
        e.preventDefault();
        if (e.key === '0') fit();
        else zoomBy(e.key === '-' ? 1 / KEY_STEP : KEY_STEP);
        return;
      }
      if (canNav && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
        e.preventDefault();
        move(e.key === 'ArrowLeft' ? -1 : 1, false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [editor, context, running, setEditor, setContext, zoomed, fit, zoomBy, kind, canNav, move, onClose]);

  const reveal = () => {
    backend.revealInFolder(card.path).catch(() => p.onToast?.('Could not open that folder'));
  };

  return (
    <div className="lightbox dock" role="region" aria-label={card.filename}>
      <div className="lb-toolbar">
        {card.kind === 'image' ? (
          <>
            <button type="button" className={`lb-facetoggle${p.faceTags ? ' on' : ''}`} aria-pressed={p.faceTags}
              title={p.faceTags ? 'Hide face tags' : 'Show face tags'} aria-label={p.faceTags ? 'Hide face tags' : 'Show face tags'}
              onClick={() => p.onFaceTags(!p.faceTags)}><IconFaceTags /></button>
            <button type="button" className={`lb-regiontoggle${regionMode ? ' on' : ''}`} aria-pressed={regionMode}
              title={regionMode ? 'Cancel select region' : 'Tag a pet or object the detector missed'}
              aria-label={regionMode ? 'Cancel select region' : 'Select a pet or object to tag'}
              onClick={() => setRegionMode(!regionMode)}><IconAddRegion /></button>
          </>
        ) : null}
        {p.onForget ? (
          <button type="button" className="lb-forget" title="Remove from Tessiva (the file stays where it is)" aria-label="Remove from Tessiva" onClick={() => p.onForget?.(card)}><IconTrash /></button>
        ) : null}
        <button type="button" className="lb-detach" title="Open in its own window" aria-label="Detach" onClick={p.onDetach}><IconDetach /></button>
        <button type="button" className="lb-close" aria-label="Close" onClick={onClose}>×</button>
      </div>
      <LightboxStage card={card} zoom={zoom} canNav={canNav} onStep={move} fileAddress={p.fileAddress} mediaRef={mediaRef}
        regionMode={regionMode} onStageEl={setStageEl} onImgEl={setImgEl} onVideoEl={setVideoEl}
        overlays={card.kind === 'image' ? (
          <>
            <FaceTagLayer itemId={card.id} faces={faces} onFacesChange={setFaces} imgEl={imgEl} stageEl={stageEl}
              shown={p.faceTags && !zoomed} regionMode={regionMode} onRegionModeChange={setRegionMode} onToast={p.onToast ?? noToast} />
            <FaceScanLayer itemId={card.id} imgEl={imgEl} stageEl={stageEl} />
          </>
        ) : card.kind === 'video' ? (
          <VideoScanView itemId={card.id} running={editing.running} videoEl={videoEl} stageEl={stageEl} />
        ) : null} />
      <LightboxCaption {...p} editing={editing} mediaRef={mediaRef} onReveal={reveal} live={live} stageLabel={stageLabel} />
      <LightboxTabs opened={p.opened} shownId={card.id} fileAddress={p.fileAddress} onSwitch={onSwitch} onCloseTab={p.onCloseTab} onClear={p.onClear} />
    </div>
  );
}

type CaptionProps = ShownProps & {
  /** What the vision model is writing about the item right now. */
  live: string;
  /** The engine's step while the item's understanding waits. */
  stageLabel: string;
  editing: CaptionEditing;
  mediaRef: { current: HTMLMediaElement | null };
  onReveal: () => void;
};

/** The file name and date, the item's actions, and its texts and location. */
function LightboxCaption(p: CaptionProps) {
  const { card, editing: ed } = p;
  const terms = useMemo(() => searchTerms(p.query ?? ''), [p.query]);
  const mark = (text: string): ReactNode => markHits(text, terms);
  const hasGps = card.gps_lat !== null && card.gps_lon !== null;
  let hitNote: string | null = null;
  if (terms.length > 0 && !hasHit(card.description ?? '', terms) && !hasHit(card.transcript ?? '', terms)) {
    hitNote = hasGps && hasHit(`${card.gps_lat},${card.gps_lon}`, terms) ? 'matched on location' : 'matched by meaning, not exact words';
  }
  const noTexts = !card.description && !card.transcript;
  const failed = card.error !== null && card.error !== '';
  const segments = parseSegments(card.transcript_segments);
  const date = cellDate(card);
  const { running, context } = ed;

  return (
    <div className="lb-caption">
      <div className="lb-head">
        <div className="lb-name" title={card.filename}>{card.filename}</div>
        {date ? <div className="lb-date">{date}</div> : null}
      </div>
      {failed ? <ErrorDetails className="lb-failed" role="status" lead="Could not be read." error={card.error ?? ''} /> : null}
      {ed.editor ? (
        <CaptionEditor draft={ed.editor} onChange={ed.setEditor} onCancel={() => ed.setEditor(null)} onSave={() => void ed.save()} />
      ) : (
        <>
          <div className="lb-caption-actions">
            <button type="button" className="lb-edit" disabled={running} onClick={ed.edit}><IconEdit /> Edit</button>
            <button type="button" className="lb-edit" title={card.path} onClick={p.onReveal}>Show in folder</button>
            {p.onShare ? <button type="button" className="lb-edit" title="Send just this one as a link" onClick={() => p.onShare?.(card)}><IconLink /> Share</button> : null}
            {p.onFindSimilar && card.description !== null ? (
              <button type="button" className="lb-edit" title="Find photos that look like this one" onClick={() => p.onFindSimilar?.(card)}><IconSimilar /> More like this</button>
            ) : null}
            {card.kind === 'image' && p.albumName && p.onSetAlbumCover ? (
              <button type="button" className="lb-edit" title={`Use this photo as the cover for ${p.albumName}`} onClick={() => p.onSetAlbumCover?.(card.id)}>Use as cover</button>
            ) : null}
            {p.onRelearn && noTexts ? (
              <button type="button" className="lb-edit lb-understand" disabled={running} onClick={() => void ed.relearn(null, false)}>
                {running ? <span className="spinner" aria-hidden="true" /> : <IconSparkle />}
                {running ? (failed ? ' Trying again...' : ' Understanding...') : (failed ? ' Try again' : ' Understand')}
              </button>
            ) : p.onRelearn && context === null ? (
              <button type="button" className="lb-edit" onClick={() => { ed.setContext(''); ed.setRunError(null); }}><IconSparkle /> Relearn</button>
            ) : null}
          </div>
          {p.onRelearn && !noTexts && context !== null ? (
            <div className="lb-relearn">
              <input className="lb-relearn-input" autoFocus disabled={running} value={context}
                placeholder="Add context (optional), e.g. that is a firetruck not a corvette"
                onChange={(e) => ed.setContext(e.target.value)} />
              <div className="lb-relearn-actions">
                <button type="button" className="lb-edit-cancel" disabled={running} onClick={() => { ed.setContext(null); ed.setRunError(null); }}>Cancel</button>
                <button type="button" className="lb-edit-save" disabled={running} onClick={() => void ed.relearn(blankToNull(context)?.trim() ?? null, true)}>
                  {running ? <><span className="spinner" aria-hidden="true" /> Relearning...</> : 'Relearn'}
                </button>
              </div>
            </div>
          ) : null}
          {ed.runError ? <ErrorDetails className="lb-edit-err" error={ed.runError} /> : null}
          {card.description !== null || p.live !== '' || running ? (
            <section>
              <div className="lb-section-label">Description</div>
              {p.live !== '' ? (
                <div className="lb-section-body lb-desc writing">{p.live}</div>
              ) : running ? (
                <div className="lb-section-body lb-desc"><span className="lb-desc-waiting">{p.stageLabel || 'Waking the AI vision model...'}</span></div>
              ) : (
                <div className="lb-section-body lb-desc">{mark(card.description ?? '')}</div>
              )}
            </section>
          ) : null}
          {card.transcript ? (
            <section>
              <div className="lb-section-label">{card.kind === 'image' ? 'Text in image' : 'Audio Transcript'}</div>
              {card.kind !== 'image' && segments ? (
                <TranscriptReadAlong segmentsJson={card.transcript_segments} mediaRef={p.mediaRef} />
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
  );
}
