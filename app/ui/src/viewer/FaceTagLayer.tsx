// The layer over a photo in the lightbox: a box for every stored face and
// region with its name chip, the popups that name or manage them, and the
// region tool that draws a box round a pet or object the detectors missed.
// Boxes are stored in the picture's own pixels and mapped through the
// displayed rectangle (useImageRect), so letterboxing and zoom-free resizes
// keep them on the picture.

import { Fragment, useCallback, useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type SyntheticEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { FaceRecord, SubjectRecord } from '../ipc/types';
import { useUnmounted } from '../shared/useUnmounted';
import { ManagePopup, NamePopup, type TagPopup } from '../shared/FacePopups';
import { ADD_BADGE, boxOnScreen, MIN_REGION_PX, NAME_CHIP, placeChip, placePopup, regionToPicture, useImageRect, type Box, type ChipPlace } from './imageRect';

export interface FaceTagLayerProps {
  itemId: string;
  faces: readonly FaceRecord[];
  onFacesChange: (faces: FaceRecord[]) => void;
  imgEl: HTMLImageElement | null;
  stageEl: HTMLElement | null;
  /** Draw the boxes (the face-tag switch is on and the photo is not zoomed). */
  shown: boolean;
  regionMode: boolean;
  onRegionModeChange: (on: boolean) => void;
  onToast: (text: string) => void;
}

interface Drawing { x0: number; y0: number; x1: number; y1: number }

function marqueeOf(d: Drawing): Box {
  return { left: Math.min(d.x0, d.x1), top: Math.min(d.y0, d.y1), width: Math.abs(d.x1 - d.x0), height: Math.abs(d.y1 - d.y0) };
}

/** The accessible name of a face's box. */
export function boxLabel(f: FaceRecord): string {
  return f.subject_id !== null ? `${f.subject_name ?? ''} - tap to manage` : 'Unnamed face - tap to name';
}

const stop = (e: SyntheticEvent) => e.stopPropagation();

/** A placed chip as inline style: from the left or the right edge of the photo. */
function chipStyle(c: ChipPlace, withWidth: boolean): CSSProperties {
  return {
    top: c.top,
    ...(c.left !== null ? { left: c.left } : { right: c.right ?? 0 }),
    ...(withWidth ? { maxWidth: c.maxWidth } : {}),
  };
}

export function FaceTagLayer(p: FaceTagLayerProps) {
  const { itemId, faces, onFacesChange, imgEl, stageEl, shown, regionMode, onRegionModeChange, onToast } = p;
  const backend = useBackend();
  const gone = useUnmounted();
  const rect = useImageRect(imgEl, stageEl);
  const [subjects, setSubjects] = useState<SubjectRecord[]>([]);
  const [pop, setPop] = useState<TagPopup | null>(null);
  const [drawing, setDrawing] = useState<Drawing | null>(null);
  const drawRef = useRef<Drawing | null>(null);

  const loadSubjects = useCallback(() => {
    backend.listSubjects().then((list) => { if (!gone.current) setSubjects(list); }, () => undefined);
  }, [backend, gone]);
  const reloadFaces = useCallback(() => {
    backend.facesForItem(itemId).then((list) => { if (!gone.current) onFacesChange(list); }, () => undefined);
  }, [backend, itemId, onFacesChange, gone]);

  useEffect(() => { loadSubjects(); }, [itemId, loadSubjects]);

  // Hiding the boxes closes the popup; switching the tool off ends a drawing.
  useEffect(() => { if (!shown) setPop(null); }, [shown]);
  useEffect(() => {
    if (!regionMode) { drawRef.current = null; setDrawing(null); }
  }, [regionMode]);

  const stageSize = () => (stageEl ? { width: stageEl.clientWidth, height: stageEl.clientHeight } : null);

  const openFor = (f: FaceRecord) => {
    if (!rect) return;
    const anchor = placePopup(boxOnScreen(rect, f), stageSize());
    if (f.subject_id !== null) {
      setPop({ kind: 'manage', faceId: f.id, subjectId: f.subject_id, subjectName: f.subject_name ?? '', anchor });
    } else {
      setPop({ kind: 'name', faceIds: [f.id], anchor, defaultKind: f.embed_kind === 'region' ? 'pet' : 'human' });
    }
  };

  const storeRegion = (m: Box) => {
    if (!rect) return;
    const box = regionToPicture(rect, m);
    const anchor = placePopup(m, stageSize());
    backend.addManualRegion(itemId, box.x, box.y, box.w, box.h, 'object').then(
      (faceId) => {
        if (gone.current) return;
        onRegionModeChange(false);
        setPop({ kind: 'name', faceIds: [faceId], anchor, defaultKind: 'object' });
        reloadFaces();
      },
      (e: unknown) => { if (!gone.current) onToast(errorText(e)); },
    );
  };
  const storeRef = useRef(storeRegion);
  storeRef.current = storeRegion;

  // While drawing, the whole window follows the mouse; the release ends it.
  const isDrawing = drawing !== null;
  useEffect(() => {
    if (!isDrawing || !stageEl) return undefined;
    const clampTo = (e: globalThis.MouseEvent) => {
      const s = stageEl.getBoundingClientRect();
      return { x: Math.min(Math.max(e.clientX - s.left, 0), s.width), y: Math.min(Math.max(e.clientY - s.top, 0), s.height) };
    };
    const onMove = (e: globalThis.MouseEvent) => {
      const d = drawRef.current;
      if (!d) return;
      const { x, y } = clampTo(e);
      const next = { ...d, x1: x, y1: y };
      drawRef.current = next;
      setDrawing(next);
    };
    const onUp = () => {
      const d = drawRef.current;
      drawRef.current = null;
      setDrawing(null);
      if (!d) return;
      const m = marqueeOf(d);
      if (m.width >= MIN_REGION_PX && m.height >= MIN_REGION_PX) storeRef.current(m);
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [isDrawing, stageEl]);

  // Escape ends a drawing, else closes the popup, and goes no further: the
  // lightbox neither fits nor closes on it.
  const hasPop = pop !== null;
  useEffect(() => {
    if (!isDrawing && !hasPop) return undefined;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (drawRef.current) { drawRef.current = null; setDrawing(null); } else setPop(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [isDrawing, hasPop]);

  const onLayerDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || !regionMode || !rect || !stageEl || e.button !== 0) return;
    e.preventDefault();
    const s = stageEl.getBoundingClientRect();
    const x = e.clientX - s.left;
    const y = e.clientY - s.top;
    const d = { x0: x, y0: y, x1: x, y1: y };
    drawRef.current = d;
    setPop(null);
    setDrawing(d);
  };

  const onBoxKey = (e: KeyboardEvent<HTMLDivElement>, f: FaceRecord) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      e.stopPropagation();
      openFor(f);
    }
  };
  const openClick = (e: MouseEvent, f: FaceRecord) => {
    e.stopPropagation();
    openFor(f);
  };

  const done = (message: string) => {
    setPop(null);
    onToast(message);
    reloadFaces();
    loadSubjects();
  };

  const marquee = drawing ? marqueeOf(drawing) : null;
  return (
    <div className={`fb-overlay${regionMode ? ' select' : ''}`} onMouseDown={onLayerDown}>
      {/* The boxes and their chips stay on the photo: a box the stored data
          puts past its edge, or a photo panned half out of view, never draws
          over the gallery or the buttons beside the stage. */}
      {shown && rect ? <div className="fb-clip" style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}>
      {faces.map((f) => {
        const s = boxOnScreen(rect, f);
        const b = { left: s.left - rect.left, top: s.top - rect.top, width: s.width, height: s.height };
        const named = f.subject_id !== null;
        const auto = named && f.auto_tagged;
        // The chip stays whole on the photo: under the box, above it at the
        // photo's lower edge, inside it when the box is as tall as the photo.
        const chip = placeChip(b, rect, named ? NAME_CHIP : ADD_BADGE);
        return (
          <Fragment key={f.id}>
            <div
              role="button"
              tabIndex={0}
              className={`fb-box ${named ? 'named' : 'unnamed'}${auto ? ' auto' : ''}`}
              style={{ left: b.left, top: b.top, width: b.width, height: b.height }}
              aria-label={boxLabel(f)}
              onClick={(e) => openClick(e, f)}
              onKeyDown={(e) => onBoxKey(e, f)}
              onMouseDown={stop}
              onPointerDown={stop}
              onDoubleClick={stop}
            />
            {named ? (
              <div className={`fb-chip${auto ? ' auto' : ''}`} data-place={chip.where} style={chipStyle(chip, true)} aria-hidden="true"
                onClick={(e) => openClick(e, f)} onMouseDown={stop} onPointerDown={stop} onDoubleClick={stop}>
                <span className="fb-chip-name">{f.subject_name ?? ''}</span>
                {auto ? <span className="fb-chip-auto">auto</span> : null}
              </div>
            ) : (
              <div className="fb-chip-add" data-place={chip.where} style={chipStyle(chip, false)} aria-hidden="true"
                onClick={(e) => openClick(e, f)} onMouseDown={stop} onPointerDown={stop} onDoubleClick={stop}>+</div>
            )}
          </Fragment>
        );
      })}
      </div> : null}
      {marquee ? <div className="fb-marquee" style={{ left: marquee.left, top: marquee.top, width: marquee.width, height: marquee.height }} /> : null}
      {pop?.kind === 'name' ? <NamePopup key={pop.faceIds.join(' ')} pop={pop} subjects={subjects} onCancel={() => setPop(null)} onDone={done} /> : null}
      {pop?.kind === 'manage' ? <ManagePopup key={pop.faceId} pop={pop} onCancel={() => setPop(null)} onDone={done} /> : null}
    </div>
  );
}
