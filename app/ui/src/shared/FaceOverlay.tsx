// The faces the local AI has just found, drawn over a picture: a box round
// each face and a triangle mesh fitted to its size and turned to the slope of
// its eyes. It is decoration only: it never takes the pointer and is hidden
// from screen readers. Callers lay a unit-square drawing (FaceDrawing) over
// exactly the rectangle the picture occupies and pass that rectangle's aspect.

import { memo, type CSSProperties } from 'react';

/** A face as the overlay reads it: fractions of the picture's width and height. */
export interface OverlayFace {
  x: number;
  y: number;
  w: number;
  h: number;
  /** Landmarks in the same fractions; the first two are the left and the right eye. */
  lm?: readonly (readonly number[])[];
  known?: boolean;
}

/** The mesh template in the face's own frame: u across, v downwards. */
export const MESH_POINTS: readonly (readonly [number, number])[] = [
  [0, -1.15], [-0.78, -0.92], [0.78, -0.92], [-1.02, -0.28], [1.02, -0.28], [-0.5, -0.42], [0.5, -0.42],
  [0, -0.5], [-0.5, 0], [0.5, 0], [0, 0.12], [-0.98, 0.36], [0.98, 0.36], [-0.46, 0.42], [0.46, 0.42],
  [0, 0.62], [-0.28, 0.68], [0.28, 0.68], [-0.85, 0.92], [0.85, 0.92], [-0.32, 1.05], [0.32, 1.05],
  [0, 1.02], [-0.62, 1.42], [0.62, 1.42], [0, 1.28], [0, 1.85],
];

export const FULL_MESH: readonly (readonly [number, number, number])[] = [
  [0, 1, 7], [0, 7, 2], [1, 5, 7], [2, 7, 6], [1, 3, 5], [2, 6, 4], [5, 8, 7], [6, 7, 9], [7, 8, 10], [7, 10, 9],
  [3, 13, 5], [4, 6, 14], [5, 13, 8], [6, 9, 14], [3, 11, 13], [4, 14, 12], [8, 13, 10], [9, 10, 14], [10, 13, 15],
  [10, 15, 14], [13, 16, 15], [14, 15, 17], [13, 11, 16], [14, 17, 12], [11, 18, 16], [12, 17, 19], [16, 20, 15],
  [17, 15, 21], [16, 18, 20], [17, 21, 19], [15, 20, 22], [15, 22, 21], [18, 23, 20], [19, 21, 24], [20, 23, 25],
  [21, 25, 24], [20, 25, 22], [21, 22, 25], [23, 26, 25], [24, 25, 26],
];

export const LIGHT_MESH: readonly (readonly [number, number, number])[] = [
  [0, 1, 2], [1, 3, 5], [2, 4, 6], [5, 7, 6], [3, 11, 8], [4, 12, 9], [8, 10, 9], [11, 18, 13], [12, 19, 14],
  [13, 15, 14], [18, 23, 20], [19, 24, 21], [20, 22, 21], [23, 26, 25], [24, 25, 26],
];

/** The points drawn as dots on the full mesh. */
export const KEY_POINTS: readonly number[] = [8, 9, 15, 20, 21];

/** More faces than this switch every face to the light mesh. */
export const DENSE_AFTER = 4;
const FACE_STAGGER_MS = 90;
const TRIANGLE_STAGGER_MS = 55;
const TOP = -1.15;
const BOTTOM = 1.85;
const HALF_WIDTH = 1.02;
const MIN_EYE_GAP = 0.000001;
const CORNER = 0.012;
const DOT_RADIUS = 0.004;

/**
 * The template's points fitted to one face, in the unit square of the
 * picture, or null when the face has fewer than two landmarks or its eyes
 * (nearly) coincide. The eye line is measured in units of the picture's
 * width, so the mesh turns by the angle seen on screen and keeps its
 * proportions however the picture is stretched.
 */
export function fitMesh(face: OverlayFace, aspect: number): [number, number][] | null {
  const lm = face.lm;
  if (!lm || lm.length < 2 || !(aspect > 0)) return null;
  const [lx = 0, ly = 0] = lm[0]!;
  const [rx = 0, ry = 0] = lm[1]!;
  const dx = rx - lx;
  const dy = (ry - ly) / aspect;
  const d = Math.hypot(dx, dy);
  if (!(d >= MIN_EYE_GAP)) return null;
  const cos = dx / d;
  const sin = dy / d;
  const across = face.w / (2 * HALF_WIDTH);
  const down = face.h / aspect / (BOTTOM - TOP);
  const cx = face.x + face.w / 2;
  const cy = (face.y + face.h / 2) / aspect;
  const vm = (TOP + BOTTOM) / 2;
  return MESH_POINTS.map(([u, v]) => {
    const p = u * across;
    const q = (v - vm) * down;
    return [cx + p * cos - q * sin, (cy + p * sin + q * cos) * aspect];
  });
}

function pointsText(pts: readonly [number, number][], tri: readonly [number, number, number]): string {
  return tri.map((i) => `${pts[i]![0]},${pts[i]![1]}`).join(' ');
}

interface FaceOverlayProps {
  faces: readonly OverlayFace[];
  /** The drawn picture's width divided by its height. */
  aspect: number;
}

/** The groups of the faces, for a drawing whose coordinates are the unit square. */
export const FaceOverlay = memo(function FaceOverlay({ faces, aspect }: FaceOverlayProps) {
  const dense = faces.length > DENSE_AFTER;
  const a = aspect > 0 ? aspect : 1;
  return (
    <>
      {faces.map((f, i) => {
        const pts = fitMesh(f, a);
        const cls = ['fb-ov-face', f.known ? 'known' : '', dense ? 'dense' : ''].filter(Boolean).join(' ');
        const style: CSSProperties | undefined = dense ? undefined : { animationDelay: `${i * FACE_STAGGER_MS}ms` };
        return (
          <g key={i} className={cls} style={style}>
            <rect className="fb-ov-box" x={f.x} y={f.y} width={f.w} height={f.h} rx={CORNER} ry={CORNER * a}
              vectorEffect="non-scaling-stroke" />
            {pts ? (dense ? LIGHT_MESH : FULL_MESH).map((t, k) => (
              <polygon key={k} className="fb-ov-tri" points={pointsText(pts, t)} vectorEffect="non-scaling-stroke"
                style={dense ? undefined : { animationDelay: `${(k % 8) * TRIANGLE_STAGGER_MS}ms` }} />
            )) : null}
            {pts && !dense ? KEY_POINTS.map((k) => (
              <ellipse key={`d${k}`} className="fb-ov-dot" cx={pts[k]![0]} cy={pts[k]![1]} rx={DOT_RADIUS} ry={DOT_RADIUS * a}
                vectorEffect="non-scaling-stroke" />
            )) : null}
          </g>
        );
      })}
    </>
  );
});

interface FaceDrawingProps extends FaceOverlayProps {
  /** Classes besides `eu-faces`. */
  className?: string;
  style?: CSSProperties;
}

/** The unit-square drawing that holds the overlay, stretched over its box. */
export function FaceDrawing({ faces, aspect, className, style }: FaceDrawingProps) {
  return (
    <svg className={className ? `eu-faces ${className}` : 'eu-faces'} style={style} viewBox="0 0 1 1"
      preserveAspectRatio="none" aria-hidden="true" focusable="false">
      <FaceOverlay faces={faces} aspect={aspect} />
    </svg>
  );
}
