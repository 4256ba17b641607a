// People fixtures for the journeys and the people measurement: drawn face
// photos, and items, subjects and faces written straight into a running
// host's catalog (as a long-used library would hold them), so a journey can
// start from a library with names, guesses and hidden faces in it.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Skip } from './harness.mjs';

/** Where the drawn face sits in every photo made by makeFacePhoto. */
export const FACE_BOX = { x: 130, y: 60, w: 140, h: 160 };

const SKINS = ['#f1c7a5', '#d9a47e', '#a8734f', '#6e4a33', '#f6d7bd', '#c48a63'];
const HAIRS = ['#2a1d14', '#6b3f1f', '#b98a4b', '#1c1c1c', '#8f8f8f', '#c2562c'];
const BACKS = ['#4a78c2', '#3f8f5b', '#b84a62', '#8a6fc4', '#c9a227', '#2f8a8a', '#d9822b', '#5b6770'];

/** A 400 x 300 JPEG with one simple drawn face in FACE_BOX; `look` picks its colours. */
export function makeFacePhoto(file, look = 0) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const skin = SKINS[look % SKINS.length];
  const hair = HAIRS[Math.floor(look / 2) % HAIRS.length];
  const back = BACKS[(look * 3 + 1) % BACKS.length];
  const cx = FACE_BOX.x + FACE_BOX.w / 2;
  const cy = FACE_BOX.y + FACE_BOX.h / 2 + 8;
  const eyeY = cy - 10;
  const smile = look % 3 === 0 ? `path 'M ${cx - 26},${cy + 30} Q ${cx},${cy + 52} ${cx + 26},${cy + 30}'`
    : `line ${cx - 20},${cy + 38} ${cx + 20},${cy + 38}`;
  execFileSync('convert', [
    '-size', '400x300', `gradient:${back}-#1a1813`,
    '-fill', hair, '-draw', `ellipse ${cx},${cy - 30} 66,62 180,360`,
    '-fill', skin, '-draw', `ellipse ${cx},${cy} 56,70 0,360`,
    '-fill', '#ffffff', '-draw', `circle ${cx - 21},${eyeY} ${cx - 11},${eyeY}`, '-draw', `circle ${cx + 21},${eyeY} ${cx + 31},${eyeY}`,
    '-fill', '#2a1d14', '-draw', `circle ${cx - 21},${eyeY} ${cx - 16},${eyeY}`, '-draw', `circle ${cx + 21},${eyeY} ${cx + 26},${eyeY}`,
    '-fill', 'none', '-stroke', '#7a3b2e', '-strokewidth', '4', '-draw', smile,
    '-quality', '85', file,
  ]);
}

/** A face or subject id: 16 lower-case hex digits from a prefix digit and a number. */
export function hexId(prefix, n) {
  return `${prefix}${n.toString(16).padStart(15, '0')}`;
}

/** A unit vector of `dim` values: cos along axis 0 and the rest along `axis`. */
export function vectorAt(cos, axis, dim = 8) {
  const v = new Array(dim).fill(0);
  v[0] = cos;
  if (axis > 0) v[axis % dim === 0 ? 1 : axis % dim] += Math.sqrt(Math.max(0, 1 - cos * cos));
  return v;
}

function blob(vec) {
  return `X'${Buffer.from(new Float32Array(vec).buffer).toString('hex')}'`;
}

function text(s) {
  return s === null || s === undefined ? 'NULL' : `'${String(s).replaceAll("'", "''")}'`;
}

/** Runs SQL (with dot commands) on the host's catalog; answers the output. */
function runSql(host, lines, sqlFile) {
  const file = sqlFile ?? path.join(host.dataHome, `fill-${process.pid}-${Date.now()}.sql`);
  fs.writeFileSync(file, `${['.timeout 10000', ...lines].join('\n')}\n`);
  try {
    return execFileSync('sqlite3', [path.join(host.dataRoot, 'catalog.db'), `.read ${file}`], { stdio: 'pipe', maxBuffer: 1 << 26 }).toString();
  } finally {
    fs.rmSync(file, { force: true });
  }
}

/**
 * Indexes `folder` through the host (so every item has its real id), marks
 * its items understood, then writes subjects and faces in one transaction.
 * items: {path, captured, description}; subjects: {id, name, kind, cover};
 * faces: {id, path (of its item), subject, vec, kind, ignored, auto, verified, box}.
 * Answers a map from item path to item id.
 */
export async function fillCatalog(host, folder, { items = [], subjects = [], faces = [] }, sqlFile = null) {
  await host.invoke('index_folder', { path: folder });
  const ids = new Map();
  for (const line of runSql(host, ['.mode list', '.separator |', 'SELECT id, path FROM media;']).split('\n')) {
    const at = line.indexOf('|');
    if (at > 0) ids.set(line.slice(at + 1), line.slice(0, at));
  }
  const idOf = (p) => {
    const id = ids.get(p);
    if (!id) throw new Error(`not indexed: ${p}`);
    return id;
  };
  const now = Math.floor(Date.now() / 1000);
  const lines = ['BEGIN;', `UPDATE media SET status = 'done', pipeline_version = 4, faces_scanned = 1, gps_probed = 1, updated_unix = ${now}, `
    + "description = COALESCE(description, 'A portrait');"];
  for (const it of items) {
    if (it.captured !== undefined || it.description !== undefined) {
      lines.push(`UPDATE media SET captured_unix = ${it.captured ?? 'captured_unix'}, description = ${text(it.description ?? 'A portrait')} `
        + `WHERE id = ${text(idOf(it.path))};`);
    }
  }
  for (const s of subjects) {
    lines.push(`INSERT INTO subjects(id, kind, name, created_unix, cover_face_id) VALUES(${text(s.id)}, ${text(s.kind ?? 'human')}, `
      + `${text(s.name)}, ${now}, ${text(s.cover ?? null)});`);
  }
  for (const f of faces) {
    const box = f.box ?? FACE_BOX;
    const vec = f.vec ?? vectorAt(1, 0);
    lines.push(
      'INSERT INTO faces(id, item_id, subject_id, x, y, w, h, det_score, embed_kind, dim, vec, auto_tagged, created_unix, ignored, verified) '
      + `VALUES(${text(f.id)}, ${text(idOf(f.path))}, ${text(f.subject ?? null)}, ${box.x}, ${box.y}, ${box.w}, ${box.h}, ${f.score ?? 0.9}, `
      + `${text(f.kind ?? 'face')}, ${vec.length}, ${blob(vec)}, ${f.auto ? 1 : 0}, ${now}, ${f.ignored ? 1 : 0}, ${f.verified === false ? 0 : 1});`,
    );
  }
  lines.push('COMMIT;');
  runSql(host, lines, sqlFile);
  return ids;
}

/**
 * Puts the small generated face models (tests/support/onnx_models.py, made
 * once into build/e2e-models) in the host's model folder, so the back end's
 * face engine loads. Throws a Skip when no Python with onnx is at hand.
 */
export function installTinyFaceModels(host) {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const repoDir = path.resolve(here, '..', '..', '..', '..');
  const out = path.join(repoDir, 'build', 'e2e-models');
  if (!fs.existsSync(path.join(out, 'face_embed_echo.onnx'))) {
    const python = process.env.TESSIVA_PYTHON ?? '/usr/bin/python3';
    try {
      fs.mkdirSync(out, { recursive: true });
      execFileSync(python, [path.join(repoDir, 'tests', 'support', 'onnx_models.py'), out], { stdio: 'pipe' });
    } catch (e) {
      throw new Skip(`no Python with onnx for the small face models: ${String(e.message ?? e).split('\n')[0]}`);
    }
  }
  const models = path.join(host.dataRoot, 'models');
  fs.copyFileSync(path.join(out, 'face_detect_cells.onnx'), path.join(models, 'face-detect-v1.onnx'));
  fs.copyFileSync(path.join(out, 'face_embed_echo.onnx'), path.join(models, 'face-embed-v1.onnx'));
}

/**
 * Writes the aligned frame the progression keeps for each face in the
 * thumbnail cache ("prog3-<face id>-512.jpg"), as an earlier call would have
 * left it, so the back end reuses it instead of finding the face again.
 */
export function placeProgressionFrames(host, faceIds, tmp) {
  const thumbs = path.join(host.dataRoot, 'thumbs');
  fs.mkdirSync(thumbs, { recursive: true });
  faceIds.forEach((id, i) => {
    const src = path.join(tmp, `frame-${id}.jpg`);
    makeFacePhoto(src, i);
    execFileSync('convert', [src, '-gravity', 'center', '-crop', '300x300+0+0', '+repage', '-resize', '512x512', path.join(thumbs, `prog3-${id}-512.jpg`)]);
  });
}
