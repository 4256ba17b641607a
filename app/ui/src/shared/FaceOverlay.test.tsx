import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { FaceDrawing, fitMesh, FULL_MESH, KEY_POINTS, LIGHT_MESH, MESH_POINTS, type OverlayFace } from './FaceOverlay';

afterEach(cleanup);

const level: OverlayFace = { x: 0.4, y: 0.3, w: 0.2, h: 0.3, lm: [[0.45, 0.4], [0.55, 0.4], [0.5, 0.45], [0.46, 0.5], [0.54, 0.5]] };

/** The angle on screen (y down) from the template's top point to its chin, in degrees from straight down. */
function chinAngle(pts: [number, number][], aspect: number): number {
  const [tx, ty] = pts[0]!;
  const [bx, by] = pts[26]!;
  // screen units: x in widths, y in heights times 1/aspect (both in widths)
  return (Math.atan2(-(bx - tx), (by - ty) / aspect) * 180) / Math.PI;
}

describe('fitting the mesh', () => {
  it('keeps the template upright and centred in a level face', () => {
    const pts = fitMesh(level, 1)!;
    expect(pts).toHaveLength(MESH_POINTS.length);
    const xs = pts.map((p) => p[0]);
    const ys = pts.map((p) => p[1]);
    expect(Math.min(...xs)).toBeCloseTo(0.4, 9);
    expect(Math.max(...xs)).toBeCloseTo(0.6, 9);
    expect(Math.min(...ys)).toBeCloseTo(0.3, 9);
    expect(Math.max(...ys)).toBeCloseTo(0.6, 9);
  });

  it.each([
    ['no landmarks', undefined],
    ['one landmark', [[0.45, 0.4]]],
    ['both eyes at one point', [[0.45, 0.4], [0.45, 0.4]]],
  ])('draws no mesh for a face with %s', (_name, lm) => {
    expect(fitMesh({ ...level, lm }, 1)).toBeNull();
  });

  it('turns a tilted face clockwise by the eye line\'s angle on screen, not in raw fractions', () => {
    // On a picture twice as wide as high, the right eye 0.1 of the height
    // lower over 0.1 of the width is a slope of 0.05 / 0.1 on screen.
    const aspect = 2;
    const tilted = { ...level, lm: [[0.45, 0.4], [0.55, 0.5]] as [number, number][] };
    const pts = fitMesh(tilted, aspect)!;
    const screenSlope = Math.atan2(0.1 / aspect, 0.1) * 180 / Math.PI;
    // The chin line turns from straight down by the same angle, clockwise on screen.
    expect(chinAngle(pts, aspect)).toBeCloseTo(screenSlope, 6);
    expect(screenSlope).not.toBeCloseTo(45, 0);
  });

  it('derives the mesh height from the box height in width units on a wide picture', () => {
    // A box 0.2 wide and 0.4 high on a picture of aspect 2 is square on screen.
    const pts = fitMesh({ ...level, h: 0.4 }, 2)!;
    const ys = pts.map((p) => p[1]);
    const xs = pts.map((p) => p[0]);
    expect(Math.max(...ys) - Math.min(...ys)).toBeCloseTo(0.4, 9);
    expect(Math.max(...xs) - Math.min(...xs)).toBeCloseTo(0.2, 9);
  });
});

describe('the overlay drawing', () => {
  const faces = (n: number, over: Partial<OverlayFace> = {}) =>
    Array.from({ length: n }, (_, i) => ({ ...level, x: i * 0.1, ...over }));

  it('draws four faces with the full mesh, key points and staggered starts', () => {
    const { container } = render(<FaceDrawing faces={faces(4)} aspect={1.5} />);
    const svg = container.querySelector('svg.eu-faces')!;
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('viewBox')).toBe('0 0 1 1');
    const groups = [...svg.querySelectorAll('g.fb-ov-face')];
    expect(groups).toHaveLength(4);
    expect(groups.map((g) => (g as SVGElement).style.animationDelay)).toEqual(['0ms', '90ms', '180ms', '270ms']);
    expect(groups[0]!.querySelectorAll('polygon')).toHaveLength(FULL_MESH.length);
    expect(groups[0]!.querySelectorAll('ellipse.fb-ov-dot')).toHaveLength(KEY_POINTS.length);
    const tris = [...groups[0]!.querySelectorAll('polygon')].map((t) => (t as SVGElement).style.animationDelay);
    expect(tris.slice(7, 10)).toEqual(['385ms', '0ms', '55ms']);
  });

  it('switches every one of five faces to the light mesh without dots or stagger', () => {
    const { container } = render(<FaceDrawing faces={faces(5)} aspect={1} />);
    const groups = [...container.querySelectorAll('g.fb-ov-face')];
    expect(groups).toHaveLength(5);
    for (const g of groups) {
      expect(g.classList.contains('dense')).toBe(true);
      expect((g as SVGElement).style.animationDelay).toBe('');
      expect(g.querySelectorAll('polygon')).toHaveLength(LIGHT_MESH.length);
      expect(g.querySelectorAll('ellipse')).toHaveLength(0);
    }
  });

  it('shows a box alone for a face without eyes and marks known faces', () => {
    const { container } = render(<FaceDrawing faces={[{ ...level, lm: [] }, { ...level, known: true }]} aspect={1} />);
    const [bare, known] = [...container.querySelectorAll('g.fb-ov-face')];
    expect(bare!.querySelectorAll('rect.fb-ov-box')).toHaveLength(1);
    expect(bare!.querySelectorAll('polygon')).toHaveLength(0);
    expect(known!.classList.contains('known')).toBe(true);
    expect(bare!.classList.contains('known')).toBe(false);
  });
});
