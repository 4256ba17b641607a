// Geometry between a picture's own pixels and the screen: where a letterboxed
// picture lies inside its element relative to the stage, a stored box on
// screen, where a popup goes so it stays inside the stage, and a drawn
// rectangle back in picture pixels. useImageRect follows the rectangle as the
// elements resize or the picture loads.

import { useCallback, useEffect, useLayoutEffect, useState } from 'react';

/** The picture as displayed, relative to the stage's top-left corner (CSS px), with its own size. */
export interface ImageRect {
  left: number;
  top: number;
  width: number;
  height: number;
  natW: number;
  natH: number;
}

export interface Box { left: number; top: number; width: number; height: number }

interface Bounds { left: number; top: number; width: number; height: number }

/**
 * Where a picture of natW x natH lies when it fills the element E as large as
 * it fits without distortion, relative to the stage S; null while the picture
 * or the element has no size.
 */
export function fitInside(natW: number, natH: number, e: Bounds, s: { left: number; top: number }): ImageRect | null {
  if (!(natW > 0) || !(natH > 0) || !(e.width > 0) || !(e.height > 0)) return null;
  const d = e.width / e.height;
  const m = natW / natH;
  if (m > d) {
    const width = e.width;
    const height = width / m;
    return { left: e.left - s.left, top: e.top - s.top + (e.height - height) / 2, width, height, natW, natH };
  }
  const height = e.height;
  const width = height * m;
  return { left: e.left - s.left + (e.width - width) / 2, top: e.top - s.top, width, height, natW, natH };
}

/** Below this a stage's measured scale is rounding, not a transform. */
const SCALE_NOISE = 0.002;

/**
 * The element's box relative to the stage in the stage's own (untransformed)
 * pixels. Bounding rectangles include the stage's transform (its entry
 * animation scales it), while the layers inside it are laid out before that
 * transform; measuring through it would scale the boxes twice.
 */
function boxInStage(el: Element, stage: HTMLElement): { e: Bounds; s: { left: number; top: number } } {
  const s = stage.getBoundingClientRect();
  const e = el.getBoundingClientRect();
  let kx = stage.offsetWidth > 0 ? s.width / stage.offsetWidth : 1;
  let ky = stage.offsetHeight > 0 ? s.height / stage.offsetHeight : 1;
  if (!(Math.abs(kx - 1) > SCALE_NOISE)) kx = 1;
  if (!(Math.abs(ky - 1) > SCALE_NOISE)) ky = 1;
  return {
    e: { left: (e.left - s.left) / kx, top: (e.top - s.top) / ky, width: e.width / kx, height: e.height / ky },
    s: { left: 0, top: 0 },
  };
}

/** The displayed rectangle of a loaded photo element inside the stage, or null. */
export function fittedImageRect(img: HTMLImageElement, stage: HTMLElement): ImageRect | null {
  const { e, s } = boxInStage(img, stage);
  return fitInside(img.naturalWidth, img.naturalHeight, e, s);
}

/** The displayed rectangle of a video element inside the stage, or null. */
export function fittedVideoRect(video: HTMLVideoElement, stage: HTMLElement): ImageRect | null {
  const { e, s } = boxInStage(video, stage);
  return fitInside(video.videoWidth, video.videoHeight, e, s);
}

export function sameRect(a: ImageRect | null, b: ImageRect | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height && a.natW === b.natW && a.natH === b.natH;
}

/**
 * Follows an element's displayed rectangle: at once, when either element
 * resizes, the window resizes or `reloadOn` fires on the media element. The
 * rectangle is replaced only when one of its numbers changed, so a resize that
 * does not move the picture re-renders nothing.
 */
export function useFittedRect<T extends HTMLElement>(
  el: T | null,
  stage: HTMLElement | null,
  measure: (el: T, stage: HTMLElement) => ImageRect | null,
  reloadOn: readonly string[],
): ImageRect | null {
  const [rect, setRect] = useState<ImageRect | null>(null);
  const update = useCallback(() => {
    const next = el && stage ? measure(el, stage) : null;
    setRect((old) => (sameRect(old, next) ? old : next));
  }, [el, stage, measure]);

  useLayoutEffect(() => { update(); }, [update]);
  useEffect(() => {
    if (!el || !stage) return undefined;
    window.addEventListener('resize', update);
    // The stage's entry animation changes no size; measure again at its end.
    stage.addEventListener('animationend', update);
    for (const name of reloadOn) el.addEventListener(name, update);
    let ro: ResizeObserver | null = null;
    if (typeof ResizeObserver !== 'undefined') {
      ro = new ResizeObserver(() => update());
      ro.observe(el);
      ro.observe(stage);
    }
    return () => {
      window.removeEventListener('resize', update);
      stage.removeEventListener('animationend', update);
      for (const name of reloadOn) el.removeEventListener(name, update);
      ro?.disconnect();
    };
    // reloadOn is a constant list per caller
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [el, stage, update]);
  return rect;
}

const IMAGE_EVENTS = ['load'] as const;

/** The displayed rectangle of the photo inside the stage; null while either is missing or unloaded. */
export function useImageRect(img: HTMLImageElement | null, stage: HTMLElement | null): ImageRect | null {
  return useFittedRect(img, stage, fittedImageRect, IMAGE_EVENTS);
}

/** A stored box (picture pixels) on screen. */
export function boxOnScreen(r: ImageRect, f: { x: number; y: number; w: number; h: number }): Box {
  const sx = r.width / r.natW;
  const sy = r.height / r.natH;
  return { left: r.left + f.x * sx, top: r.top + f.y * sy, width: f.w * sx, height: f.h * sy };
}

export const POPUP_SIZE = 220;
export const POPUP_MARGIN = 8;
/** The popup hangs this far below the box it belongs to. */
export const POPUP_GAP = 6;

/**
 * Where a popup opened from `box` goes inside a stage of W x H (null when the
 * stage is unknown): under the box, moved left to stay inside, or above the
 * box when it would run past the bottom.
 */
export function placePopup(box: Box, stage: { width: number; height: number } | null): { left: number; top: number } {
  const anchorLeft = box.left;
  const anchorTop = box.top + box.height + POPUP_GAP;
  const w = stage ? stage.width : anchorLeft + POPUP_SIZE + 2 * POPUP_MARGIN;
  const h = stage ? stage.height : anchorTop + POPUP_SIZE + 2 * POPUP_MARGIN;
  const left = Math.min(Math.max(anchorLeft, POPUP_MARGIN), Math.max(POPUP_MARGIN, w - POPUP_SIZE - POPUP_MARGIN));
  let top = anchorTop;
  if (top + POPUP_SIZE > h - POPUP_MARGIN) top = box.top - POPUP_SIZE - POPUP_MARGIN;
  top = Math.min(Math.max(top, POPUP_MARGIN), Math.max(POPUP_MARGIN, h - POPUP_SIZE - POPUP_MARGIN));
  return { left, top };
}

/** A name chip hangs this far below its box (or above it, or inside it). */
export const CHIP_GAP = 4;
/** The named chip's height and widest size (faces.css draws it exactly so). */
export const NAME_CHIP = { height: 20, maxWidth: 168 } as const;
/** The round "+" badge of an unnamed box. */
export const ADD_BADGE = { height: 18, maxWidth: 18 } as const;

/**
 * Where a box's chip goes on the photo (the box relative to the photo's
 * rectangle `area`). Left and right are insets from the photo's edges: a chip
 * starts at the box's left edge unless its widest form would run past the
 * photo's right edge; then it ends at the box's right edge instead, or, when
 * that leaves too little room as well, starts as far left as it must.
 */
export interface ChipPlace {
  left: number | null;
  right: number | null;
  top: number;
  /** The chip's width limit, so that a long name ends in an ellipsis inside the photo. */
  maxWidth: number;
  where: 'below' | 'above' | 'inside';
}

/**
 * Places a chip of `chip` size for a box so that it stays whole inside the
 * photo's rectangle: under the box's lower edge, else above its upper edge,
 * else (a box as tall as the photo) inside the box along its lower edge.
 */
export function placeChip(b: Box, area: { width: number; height: number }, chip: { height: number; maxWidth: number }): ChipPlace {
  const h = chip.height;
  const below = b.top + b.height + CHIP_GAP;
  const above = b.top - CHIP_GAP - h;
  let where: ChipPlace['where'];
  let top: number;
  if (below + h <= area.height) { where = 'below'; top = below; }
  else if (above >= 0) { where = 'above'; top = above; }
  else { where = 'inside'; top = Math.min(b.top + b.height, area.height) - CHIP_GAP - h; }
  top = Math.max(0, Math.min(top, area.height - h));

  // The room a chip may need: its widest form, or the whole photo's width on
  // a photo narrower than that.
  const need = Math.max(0, Math.min(chip.maxWidth, area.width));
  const inset = where === 'inside' ? CHIP_GAP : 0;
  const start = Math.max(0, b.left) + inset;
  if (start + need <= area.width) return { left: start, right: null, top, maxWidth: need, where };
  const right = Math.max(0, area.width - (b.left + b.width)) + inset;
  if (area.width - right >= need) return { left: null, right, top, maxWidth: need, where };
  // Neither edge of the box leaves the room: the chip starts where it can
  // still have it.
  return { left: Math.max(0, Math.min(start, area.width - need)), right: null, top, maxWidth: need, where };
}

/** A drawn rectangle must be at least this wide and high to be stored. */
export const MIN_REGION_PX = 6;

/**
 * A rectangle drawn on the stage in picture pixels: each edge is taken as a
 * fraction of the displayed picture (limited to 0..1), so a drag past the
 * picture's edge is cut there.
 */
export function regionToPicture(r: ImageRect, m: Box): { x: number; y: number; w: number; h: number } {
  const fx = (px: number) => Math.min(1, Math.max(0, (px - r.left) / r.width)) * r.natW;
  const fy = (py: number) => Math.min(1, Math.max(0, (py - r.top) / r.height)) * r.natH;
  const x0 = fx(m.left);
  const x1 = fx(m.left + m.width);
  const y0 = fy(m.top);
  const y1 = fy(m.top + m.height);
  return {
    x: Math.round(Math.min(x0, x1)),
    y: Math.round(Math.min(y0, y1)),
    w: Math.round(Math.max(1, Math.abs(x1 - x0))),
    h: Math.round(Math.max(1, Math.abs(y1 - y0))),
  };
}
