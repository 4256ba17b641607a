// People fixtures for the journeys and the people measurement: drawn face
// photos, and items, subjects and faces written straight into a running
// host's catalog (as a long-used library would hold them), so a journey can
// start from a library with names, guesses and hidden faces in it.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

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

/**
 * Writes the given rows into the host's catalog in one transaction.
 * items: {id, path, captured}; subjects: {id, name, kind, cover}; faces: {id,
 * item, subject, vec, kind, ignored, auto, verified, box}.
 */
export function fillCatalog(host, { items = [], subjects = [], faces = [] }, sqlFile = null) {
  const now = Math.floor(Date.now() / 1000);
  const lines = ['.timeout 10000', 'BEGIN;'];
  for (const it of items) {
    const bytes = fs.existsSync(it.path) ? fs.statSync(it.path).size : 1000;
    lines.push(
      'INSERT INTO media(id, source, kind, path, filename, bytes, created_unix, modified_unix, captured_unix, description, '
      + 'status, updated_unix, pipeline_version, faces_scanned, gps_probed) VALUES('
      + `${text(it.id)}, 'folder', 'image', ${text(it.path)}, ${text(path.basename(it.path))}, ${bytes}, `
      + `${it.captured ?? now}, ${it.captured ?? now}, ${it.captured ?? 'NULL'}, ${text(it.description ?? 'A portrait')}, `
      + `'done', ${now}, 4, 1, 1);`,
    );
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
      + `VALUES(${text(f.id)}, ${text(f.item)}, ${text(f.subject ?? null)}, ${box.x}, ${box.y}, ${box.w}, ${box.h}, ${f.score ?? 0.9}, `
      + `${text(f.kind ?? 'face')}, ${vec.length}, ${blob(vec)}, ${f.auto ? 1 : 0}, ${now}, ${f.ignored ? 1 : 0}, ${f.verified === false ? 0 : 1});`,
    );
  }
  lines.push('COMMIT;');
  const file = sqlFile ?? path.join(host.dataHome, `fill-${process.pid}-${Date.now()}.sql`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  try {
    execFileSync('sqlite3', [path.join(host.dataRoot, 'catalog.db'), `.read ${file}`], { stdio: 'pipe' });
  } finally {
    fs.rmSync(file, { force: true });
  }
}
