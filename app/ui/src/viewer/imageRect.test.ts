import { describe, expect, it } from 'vitest';
import {
  ADD_BADGE, boxOnScreen, fitInside, fittedImageRect, NAME_CHIP, placeChip, placePopup, regionToPicture, type ImageRect,
} from './imageRect';

describe('the displayed picture inside its element', () => {
  const stage = { left: 100, top: 50 };
  it.each([
    // name, natural size, element box, expected rectangle relative to the stage
    ['a wide picture in a square box has bars above and below', 400, 200, { left: 110, top: 60, width: 300, height: 300 },
      { left: 10, top: 85, width: 300, height: 150 }],
    ['a tall picture in a square box has bars left and right', 200, 400, { left: 110, top: 60, width: 300, height: 300 },
      { left: 85, top: 10, width: 150, height: 300 }],
    ['a picture of the box\'s own shape fills it', 300, 150, { left: 100, top: 50, width: 600, height: 300 },
      { left: 0, top: 0, width: 600, height: 300 }],
  ])('%s', (_name, natW, natH, el, want) => {
    expect(fitInside(natW, natH, el, stage)).toEqual({ ...want, natW, natH });
  });

  it.each([
    ['an unloaded picture', 0, 200, 300, 300],
    ['a picture without height', 200, 0, 300, 300],
    ['an element without width', 200, 200, 0, 300],
    ['an element without height', 200, 200, 300, 0],
  ])('has no rectangle for %s', (_name, natW, natH, w, h) => {
    expect(fitInside(natW, natH, { left: 0, top: 0, width: w, height: h }, stage)).toBeNull();
  });
});

describe('boxes, popups and drawn regions', () => {
  // A 1000 x 500 picture shown at half size, 20 px in and 40 px down.
  const r: ImageRect = { left: 20, top: 40, width: 500, height: 250, natW: 1000, natH: 500 };

  it('maps a stored box through the displayed rectangle', () => {
    expect(boxOnScreen(r, { x: 100, y: 200, w: 300, h: 100 })).toEqual({ left: 70, top: 140, width: 150, height: 50 });
  });

  it.each([
    ['opens under the box', { left: 50, top: 40, width: 60, height: 60 }, { width: 600, height: 500 }, { left: 50, top: 106 }],
    ['moves left to stay 8 px inside at the right edge', { left: 560, top: 40, width: 30, height: 30 }, { width: 600, height: 500 }, { left: 372, top: 76 }],
    ['keeps 8 px from the left edge', { left: 2, top: 40, width: 30, height: 30 }, { width: 600, height: 500 }, { left: 8, top: 76 }],
    ['goes above a box near the bottom', { left: 50, top: 400, width: 40, height: 60 }, { width: 600, height: 500 }, { left: 50, top: 172 }],
    ['is held inside a stage too small for it', { left: 50, top: 100, width: 40, height: 40 }, { width: 150, height: 150 }, { left: 8, top: 8 }],
    ['takes an unknown stage as large enough', { left: 900, top: 700, width: 40, height: 40 }, null, { left: 900, top: 746 }],
  ])('a popup %s', (_name, box, stage, want) => {
    expect(placePopup(box, stage)).toEqual(want);
  });

  // A 400 x 300 photo; a named chip is 20 px high and at most 168 px wide.
  const photo = { width: 400, height: 300 };
  it.each([
    ['hangs 4 px under a box in the middle', { left: 50, top: 40, width: 60, height: 60 }, NAME_CHIP,
      { left: 50, right: null, top: 104, maxWidth: 168, where: 'below' }],
    ['fits exactly under a box that ends 24 px above the bottom edge', { left: 50, top: 216, width: 60, height: 60 }, NAME_CHIP,
      { left: 50, right: null, top: 280, maxWidth: 168, where: 'below' }],
    ['goes above a box at the bottom edge', { left: 50, top: 220, width: 60, height: 80 }, NAME_CHIP,
      { left: 50, right: null, top: 196, maxWidth: 168, where: 'above' }],
    ['goes above a box that runs past the bottom edge', { left: 50, top: 250, width: 60, height: 90 }, NAME_CHIP,
      { left: 50, right: null, top: 226, maxWidth: 168, where: 'above' }],
    ['stays under a box at the top edge', { left: 50, top: 0, width: 60, height: 60 }, NAME_CHIP,
      { left: 50, right: null, top: 64, maxWidth: 168, where: 'below' }],
    ['goes inside, along the lower edge, for a box as tall as the photo', { left: 100, top: 0, width: 120, height: 300 }, NAME_CHIP,
      { left: 104, right: null, top: 276, maxWidth: 168, where: 'inside' }],
    ['goes inside a box that fills the photo', { left: 0, top: 0, width: 400, height: 300 }, NAME_CHIP,
      { left: 4, right: null, top: 276, maxWidth: 168, where: 'inside' }],
    ['goes inside a box reaching past both edges, along the photo\'s lower edge', { left: -20, top: -30, width: 300, height: 400 }, NAME_CHIP,
      { left: 4, right: null, top: 276, maxWidth: 168, where: 'inside' }],
    ['ends at the box\'s right edge when the widest chip would run past the photo', { left: 300, top: 40, width: 60, height: 60 }, NAME_CHIP,
      { left: null, right: 40, top: 104, maxWidth: 168, where: 'below' }],
    ['ends at the photo\'s right edge for a box past it', { left: 350, top: 40, width: 80, height: 60 }, NAME_CHIP,
      { left: null, right: 0, top: 104, maxWidth: 168, where: 'below' }],
    ['starts at the photo\'s left edge for a box past it', { left: -30, top: 40, width: 60, height: 60 }, NAME_CHIP,
      { left: 0, right: null, top: 104, maxWidth: 168, where: 'below' }],
    ['goes above a box in the lower right corner, right-aligned', { left: 340, top: 250, width: 60, height: 50 }, NAME_CHIP,
      { left: null, right: 0, top: 226, maxWidth: 168, where: 'above' }],
    ['puts the add badge above a box at the bottom edge', { left: 50, top: 240, width: 60, height: 60 }, ADD_BADGE,
      { left: 50, right: null, top: 218, maxWidth: 18, where: 'above' }],
    ['puts the add badge inside a box that fills the photo', { left: 0, top: 0, width: 400, height: 300 }, ADD_BADGE,
      { left: 4, right: null, top: 278, maxWidth: 18, where: 'inside' }],
  ])('a name chip %s', (_name, b, chip, want) => {
    expect(placeChip(b, photo, chip)).toEqual(want);
  });

  it.each([
    ['starts at the photo\'s left edge with the photo\'s width', { left: 10, top: 10, width: 40, height: 40 }, { left: 0, right: null, top: 54, maxWidth: 120, where: 'below' }],
    ['ends at the right edge of a box at the photo\'s right edge', { left: 80, top: 10, width: 40, height: 40 }, { left: null, right: 0, top: 54, maxWidth: 120, where: 'below' }],
  ])('on a photo narrower than the widest chip, a chip %s', (_name, b, want) => {
    expect(placeChip(b, { width: 120, height: 90 }, NAME_CHIP)).toEqual(want);
  });

  it.each([
    ['converts a drag to picture pixels', { left: 70, top: 140, width: 150, height: 50 }, { x: 100, y: 200, w: 300, h: 100 }],
    ['cuts a drag past the picture\'s edges there', { left: 0, top: 0, width: 900, height: 900 }, { x: 0, y: 0, w: 1000, h: 500 }],
    ['rounds to whole pixels', { left: 20.3, top: 40.3, width: 10.2, height: 10.2 }, { x: 1, y: 1, w: 20, h: 20 }],
    ['gives at least one pixel for a drag outside the picture', { left: 600, top: 10, width: 50, height: 20 }, { x: 1000, y: 0, w: 1, h: 1 }],
  ])('a drawn region %s', (_name, m, want) => {
    expect(regionToPicture(r, m)).toEqual(want);
  });
});

describe('measuring a photo on a stage that is being scaled', () => {
  function elements(scale: number) {
    const stage = document.createElement('div');
    const img = document.createElement('img');
    const r = (left: number, top: number, width: number, height: number) =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
    // The stage is 600 x 400 px laid out at (50, 20), the photo's element
    // 400 x 400 at (100, 0) inside it; a transform scales both about the
    // stage's centre (350, 220).
    const at = (x: number, y: number) => [350 + (x - 350) * scale, 220 + (y - 220) * scale] as const;
    const [sl, st] = at(50, 20);
    const [il, it] = at(150, 20);
    stage.getBoundingClientRect = () => r(sl, st, 600 * scale, 400 * scale);
    img.getBoundingClientRect = () => r(il, it, 400 * scale, 400 * scale);
    Object.defineProperty(stage, 'offsetWidth', { value: 600 });
    Object.defineProperty(stage, 'offsetHeight', { value: 400 });
    Object.defineProperty(img, 'naturalWidth', { value: 1000 });
    Object.defineProperty(img, 'naturalHeight', { value: 500 });
    return { stage, img };
  }

  it.each([1, 0.97, 1.05])('gives the same rectangle in the stage\'s own pixels at scale %s', (scale) => {
    const { stage, img } = elements(scale);
    const got = fittedImageRect(img, stage)!;
    const want = { left: 100, top: 100, width: 400, height: 200, natW: 1000, natH: 500 };
    for (const k of Object.keys(want) as (keyof typeof want)[]) expect(got[k]).toBeCloseTo(want[k], 6);
  });
});
