// Journeys through the faces of one photo in the lightbox against the real
// back end: stored face boxes on a photo turned by its EXIF orientation and on
// letterboxed photos land on the picture within a pixel, at 1280 x 800,
// 1920 x 1080 and 980 x 700 and after the window is resized, with every name
// chip whole on the picture, the edge faces' chips too; the live face scan
// and description and a video's sightings; and the region tool with the tiny
// region models, where a 5 x 40 drag sends nothing and a drawn box named as
// an object is listed among the objects.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  expect, expectEqual, makeVideo, need, openPage, repoDir, screenshot, Skip, startEngineHost, waitFor, holdsFor, settled,
} from '../lib/harness.mjs';

// ---- fixtures

/** A photo with a diagonal gradient and a few shapes, so boxes read against something. */
function makePhoto(file, width, height, from, to) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('convert', [
    '-size', `${width}x${height}`, `gradient:${from}-${to}`,
    '-fill', 'rgba(255,255,255,0.35)', '-draw', `circle ${width * 0.3},${height * 0.35} ${width * 0.3 + Math.min(width, height) * 0.12},${height * 0.35}`,
    '-fill', 'rgba(0,0,0,0.25)', '-draw', `rectangle ${width * 0.55},${height * 0.55} ${width * 0.8},${height * 0.85}`,
    '-quality', '88', file,
  ]);
  return file;
}

/** The photos: one stored sideways with an orientation tag, one very wide and one very tall. */
function makePhotos(dir) {
  // Stored 600 x 300, shown 300 x 600 once the tag (turn 90 degrees clockwise) is applied.
  const turned = makePhoto(path.join(dir, 'turned.jpg'), 600, 300, '#5b7fb0', '#1d2633');
  execFileSync('exiftool', ['-q', '-q', '-n', '-Orientation=6', '-overwrite_original', turned]);
  makePhoto(path.join(dir, 'panorama.jpg'), 1800, 360, '#c58a3e', '#2a2118');
  makePhoto(path.join(dir, 'tower.jpg'), 320, 1280, '#4f8a63', '#15241a');
  return dir;
}

const hex = (n) => n.toString(16).padStart(16, '0');
const sqlText = (s) => (s === null ? 'NULL' : `'${String(s).replace(/'/g, "''")}'`);

/**
 * Stores face rows (boxes in the shown picture's pixels) and their subjects
 * straight into the catalog, as the face pass would have left them.
 */
function storeFaces(host, subjects, faces) {
  const db = path.join(host.dataRoot, 'catalog.db');
  const now = Math.floor(Date.now() / 1000);
  const lines = ['PRAGMA busy_timeout = 5000;', 'BEGIN;'];
  for (const s of subjects) {
    lines.push(`INSERT INTO subjects(id, kind, name, created_unix) VALUES (${sqlText(s.id)}, ${sqlText(s.kind)}, ${sqlText(s.name)}, ${now});`);
  }
  for (const f of faces) {
    lines.push('INSERT INTO faces(id, item_id, subject_id, x, y, w, h, det_score, embed_kind, dim, vec, auto_tagged, created_unix) VALUES ('
      + `${sqlText(f.id)}, ${sqlText(f.item)}, ${sqlText(f.subject ?? null)}, ${f.x}, ${f.y}, ${f.w}, ${f.h}, 0.9, ${sqlText(f.kind ?? 'face')}, `
      + `3, zeroblob(12), ${f.auto ? 1 : 0}, ${now});`);
  }
  lines.push('COMMIT;');
  execFileSync('sqlite3', [db], { input: lines.join('\n') });
}

async function seed(host, tmp) {
  const dir = makePhotos(path.join(tmp, 'photos'));
  await need(host, 'index_folder', { path: dir });
  const cards = await need(host, 'list_media', { offset: 0, limit: 50, filter: null, oldestFirst: false });
  return Object.fromEntries(cards.map((c) => [c.filename, c]));
}

/**
 * The faces of the three photos: named, auto-tagged and unnamed, at the edges
 * too (the panorama's pet and the tower's lowest region end just above the
 * photo's lower edge, a face on the tower touches its upper edge, and one on
 * the turned photo fills it), so their chips must move to stay on the photo.
 */
function seedFaces(host, cards) {
  const t = cards['turned.jpg'].id;
  const p = cards['panorama.jpg'].id;
  const w = cards['tower.jpg'].id;
  storeFaces(host, [
    { id: hex(0xa1), kind: 'human', name: 'Ingrid Solberg' },
    { id: hex(0xa2), kind: 'pet', name: 'Pepper' },
    { id: hex(0xa3), kind: 'human', name: 'Marit' },
  ], [
    { id: hex(8), item: t, subject: hex(0xa3), x: 0, y: 0, w: 300, h: 600, auto: true },
    { id: hex(9), item: w, subject: hex(0xa3), x: 160, y: 0, w: 150, h: 120 },
    // Below the stored picture's 300 px height: only right in the turned picture.
    { id: hex(1), item: t, subject: hex(0xa1), x: 60, y: 380, w: 110, h: 130 },
    { id: hex(2), item: t, x: 170, y: 40, w: 90, h: 100 },
    { id: hex(3), item: p, subject: hex(0xa1), x: 210, y: 70, w: 150, h: 170, auto: true },
    { id: hex(4), item: p, subject: hex(0xa2), x: 1580, y: 150, w: 200, h: 190, kind: 'region' },
    { id: hex(5), item: p, x: 900, y: 20, w: 120, h: 140 },
    { id: hex(6), item: w, x: 40, y: 1100, w: 240, h: 160, kind: 'region' },
    { id: hex(7), item: w, subject: hex(0xa1), x: 90, y: 180, w: 140, h: 160 },
  ]);
  return { t, p, w };
}

// ---- measuring

/**
 * Every drawn box of the shown photo against its stored box mapped through
 * the displayed picture, computed here from the photo element on its own
 * (contain fitting of the element's box). Answers the largest difference in
 * pixels and the picture's own size.
 */
async function measureBoxes(page, stored) {
  return page.evaluate((faces) => {
    const img = document.querySelector('.lb-stage > img');
    const e = img.getBoundingClientRect();
    const natW = img.naturalWidth;
    const natH = img.naturalHeight;
    const scale = Math.min(e.width / natW, e.height / natH);
    const pic = { left: e.left + (e.width - natW * scale) / 2, top: e.top + (e.height - natH * scale) / 2 };
    const boxes = [...document.querySelectorAll('.fb-box')];
    let worst = 0;
    let detail = '';
    const labels = [];
    for (const [i, f] of faces.entries()) {
      const r = boxes[i].getBoundingClientRect();
      labels.push(boxes[i].getAttribute('aria-label'));
      const want = [pic.left + f.x * scale, pic.top + f.y * scale, f.w * scale, f.h * scale];
      const got = [r.left, r.top, r.width, r.height];
      for (let k = 0; k < 4; k++) {
        const off = Math.abs(want[k] - got[k]);
        if (off > worst) {
          worst = off;
          detail = `box ${i}: drawn at ${got.map((v) => v.toFixed(1)).join(', ')}, stored box maps to ${want.map((v) => v.toFixed(1)).join(', ')}`;
        }
      }
    }
    return { worst, detail, natW, natH, count: boxes.length, labels };
  }, stored);
}

/**
 * The chips of the shown photo that are not wholly on the displayed picture
 * or whose name is cut, and where each chip was placed.
 */
async function chipsOffThePhoto(page) {
  return page.evaluate(() => {
    const img = document.querySelector('.lb-stage > img');
    const e = img.getBoundingClientRect();
    const scale = Math.min(e.width / img.naturalWidth, e.height / img.naturalHeight);
    const w = img.naturalWidth * scale;
    const h = img.naturalHeight * scale;
    const pic = { left: e.left + (e.width - w) / 2, top: e.top + (e.height - h) / 2 };
    const chips = [...document.querySelectorAll('.fb-chip, .fb-chip-add')];
    const off = [];
    for (const c of chips) {
      const r = c.getBoundingClientRect();
      const name = c.querySelector('.fb-chip-name');
      const inside = r.width > 0 && r.left >= pic.left - 0.5 && r.top >= pic.top - 0.5
        && r.right <= pic.left + w + 0.5 && r.bottom <= pic.top + h + 0.5;
      // A name longer than the chip's widest form (168 px, or the picture's
      // width on a narrower picture) ends in an ellipsis; a shorter one is whole.
      const cut = name !== null && name.scrollWidth > name.clientWidth + 1 && r.width < Math.min(168, w) - 1;
      if (!inside || cut) {
        off.push(`"${c.textContent}" at ${[r.left, r.top, r.right, r.bottom].map((v) => v.toFixed(1)).join(', ')}${cut ? ' (name cut)' : ''}`);
      }
    }
    return { off, places: chips.map((c) => c.dataset.place), picture: [pic.left, pic.top, w, h].map((v) => v.toFixed(1)).join(', ') };
  });
}

async function openItem(page, filename) {
  await page.locator('.cell', { hasText: filename }).first().click();
  await page.locator(`.lightbox.dock[aria-label="${filename}"]`).waitFor();
  await page.locator(`.lightbox.dock[aria-label="${filename}"] .lb-stage > img`).evaluate((img) => (img.complete && img.naturalWidth > 0
    ? null : new Promise((r) => img.addEventListener('load', r, { once: true }))));
}

async function settle(page) {
  // The stage's entry animation scales it for 0.3 s; measure once it is done.
  await settled(page);
}

// ---- the journeys ----------------------------------------------------------

export async function faceBoxesLandOnTurnedAndLetterboxedPhotos({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const ids = seedFaces(host, cards);
  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  const cases = [
    ['turned.jpg', ids.t, [300, 600]],
    ['panorama.jpg', ids.p, [1800, 360]],
    ['tower.jpg', ids.w, [320, 1280]],
  ];
  // Where each photo's edge faces put their chips: above the boxes that end
  // at the lower edge, inside the one that fills the turned photo.
  const edgePlaces = { 'turned.jpg': 'inside', 'panorama.jpg': 'above', 'tower.jpg': 'above' };
  const sizes = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }, { width: 980, height: 700 }];
  for (const size of sizes) {
    await page.setViewportSize(size);
    for (const [name, id, nat] of cases) {
      await openItem(page, name);
      const stored = await need(host, 'faces_for_item', { itemId: id });
      await waitFor(async () => (await page.locator('.fb-box').count()) === stored.length, `the boxes of ${name}`);
      await settle(page);
      const m = await measureBoxes(page, stored);
      expectEqual([m.natW, m.natH], nat, `${name} is shown turned by its orientation`);
      expect(m.worst <= 1, `the boxes of ${name} at ${size.width} px to land within 1 px, off by ${m.worst.toFixed(2)} px (${m.detail})`);
      expectEqual(m.labels, stored.map((f) => (f.subject_id ? `${f.subject_name} - tap to manage` : 'Unnamed face - tap to name')),
        `the accessible names on ${name}`);
      const chips = await chipsOffThePhoto(page);
      expectEqual(chips.off, [], `every chip of ${name} at ${size.width}x${size.height} whole on the picture (${chips.picture})`);
      expect(chips.places.includes(edgePlaces[name]), `a chip of ${name} placed ${edgePlaces[name]}, got ${chips.places}`);
      if (size.width !== 980) await screenshot(page, `lightbox-faces-${name.replace('.jpg', '')}-${size.width}x${size.height}`);
    }
  }
  // A resize with the lightbox open moves the boxes with the picture.
  await page.setViewportSize({ width: 1180, height: 780 });
  const stored = await need(host, 'faces_for_item', { itemId: ids.w });
  await waitFor(async () => (await measureBoxes(page, stored)).worst <= 1, 'the boxes laid out again after the resize');
  const m = await measureBoxes(page, stored);
  expect(m.worst <= 1, `the boxes to follow a resize, off by ${m.worst.toFixed(2)} px`);
  expectEqual(errors, [], 'no page errors');
}

export async function faceLayerAndLiveViewsInBothThemes({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const ids = seedFaces(host, cards);
  const clip = makeVideo(path.join(tmp, 'clips', 'walk.mp4'), { seconds: 3, width: 480, height: 270 });
  await need(host, 'index_folder', { path: path.dirname(clip) });
  const video = (await need(host, 'list_media', { offset: 0, limit: 50, filter: 'video', oldestFirst: false }))[0];
  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await openItem(page, 'panorama.jpg');
    await waitFor(async () => (await page.locator('.fb-box').count()) === 3, 'the panorama\'s boxes');
    await settle(page);
    await screenshot(page, `lightbox-faces-${scheme}`);

    // The name popup of the unnamed face, with the subjects to pick from.
    await page.getByRole('button', { name: 'Unnamed face - tap to name' }).click();
    await page.locator('.fb-pop .person-chip').first().waitFor();
    await settled(page);
    expectEqual(await page.locator('.fb-pop-title').textContent(), 'Who is this?', 'the name popup\'s heading');
    await screenshot(page, `lightbox-faces-name-${scheme}`);
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.fb-pop').count()) === 0, 'Escape closes the popup');
    expect(await page.locator('.lightbox.dock').isVisible(), 'the first Escape leaves the lightbox open');

    // The manage popup of a named face.
    await page.getByRole('button', { name: 'Pepper - tap to manage' }).click();
    await page.locator('.fb-pop-name').waitFor();
    await settled(page);
    await screenshot(page, `lightbox-faces-manage-${scheme}`);
    await page.locator('.fb-pop').getByRole('button', { name: 'Close' }).click();

    // The face pass and the model writing, as the back end reports them.
    await openItem(page, 'turned.jpg');
    await settle(page);
    await host.emit('enrich:faces', {
      id: ids.t,
      boxes: [
        { id: hex(1), x: 0.2, y: 0.633, w: 0.367, h: 0.217, lm: [[0.3, 0.7], [0.47, 0.7], [0.38, 0.74], [0.31, 0.79], [0.45, 0.79]], known: true, subject_id: hex(0xa1), name: 'Ingrid Solberg' },
        { id: hex(2), x: 0.567, y: 0.067, w: 0.3, h: 0.167, lm: [[0.63, 0.12], [0.79, 0.13], [0.71, 0.16], [0.65, 0.2], [0.77, 0.2]], known: false, subject_id: null, name: null },
      ],
    });
    await host.emit('enrich:stream', { id: ids.t, delta: 'DESCRIPTION: Two friends on a blue evening, one holding ' });
    await host.emit('enrich:stream', { id: ids.t, delta: 'a <b>lantern</b> up to the camera.' });
    await page.locator('svg.eu-faces.lb-scan').waitFor();
    await page.locator('.lb-desc.writing').waitFor();
    expectEqual(await page.locator('.lb-desc.writing').textContent(),
      'DESCRIPTION: Two friends on a blue evening, one holding a <b>lantern</b> up to the camera.', 'the live text, markup shown as text');
    expectEqual(await page.locator('svg.eu-faces.lb-scan g.fb-ov-face').count(), 2, 'two faces in the scan drawing');
    await settled(page);
    await screenshot(page, `lightbox-live-${scheme}`);

    // A video's sightings: chips that jump to their moments.
    await page.locator(`.cell[data-id="${video.id}"]`).click();
    await page.locator('.lightbox.dock video').waitFor({ timeout: 30000 });
    await host.emit('enrich:videofaces', {
      id: video.id,
      sightings: [
        { face_id: hex(0x31), ts_secs: 0.4, x: 0.3, y: 0.2, w: 0.2, h: 0.36, lm: [[0.36, 0.32], [0.44, 0.32], [0.4, 0.38], [0.37, 0.45], [0.43, 0.45]], name: 'Ingrid Solberg' },
        { face_id: hex(0x32), ts_secs: 2.2, x: 0.62, y: 0.25, w: 0.16, h: 0.3, lm: [[0.66, 0.35], [0.74, 0.35], [0.7, 0.4], [0.67, 0.46], [0.73, 0.46]], name: null },
      ],
    });
    await page.locator('.lb-vscan-count').waitFor();
    expectEqual(await page.locator('.lb-vscan-count').textContent(), '2 faces found', 'the sightings\' count');
    await page.getByTitle('Jump to this moment').click();
    await waitFor(async () => (await page.locator('.lb-vscan-chips button.on').textContent()) === '0:02', 'the chip of the moment is on');
    await settled(page);
    await screenshot(page, `lightbox-video-faces-${scheme}`);
    await page.keyboard.press('Escape');
    await page.locator('.lightbox.dock').waitFor({ state: 'detached' });
  }
  expectEqual(errors, [], 'no page errors');
}

// ---- the tiny models

/**
 * Generates the tiny models (tests/support/onnx_models.py) and puts them in
 * place of the placeholder model files of the data root under `dataRoot`:
 * the cells face detector, the echo embedders and the queries animal detector.
 */
function installTinyModels(dataRoot, tmp) {
  const out = path.join(tmp, 'tiny-models');
  if (!fs.existsSync(path.join(out, 'subject_embed_echo.onnx'))) {
    const py = process.env.TESSIVA_PYTHON ?? '/usr/bin/python3';
    try {
      execFileSync(py, [path.join(repoDir, 'tests', 'support', 'onnx_models.py'), out], { stdio: 'pipe' });
    } catch (e) {
      throw new Skip(`the tiny models could not be made: ${String(e.stderr ?? e.message ?? e).split('\n').filter(Boolean).at(-1)}`);
    }
  }
  const models = path.join(dataRoot, 'models');
  fs.mkdirSync(models, { recursive: true });
  for (const [from, to] of [['face_detect_cells', 'face-detect-v1'], ['face_embed_echo', 'face-embed-v1'],
    ['subject_embed_echo', 'subject-embed-v1'], ['object_detect_queries', 'object-detect-v1']]) {
    fs.copyFileSync(path.join(out, `${from}.onnx`), path.join(models, `${to}.onnx`));
  }
}

/**
 * A photo the cells face detector finds faces in: black, with one painted
 * cell of stride 32 per face, drawn `zoom` source pixels per detector pixel
 * (the detector sees the photo scaled to 640 px on its longer side). Each
 * face gives its cell, its box (centre offset and log size, in stride units)
 * and five landmarks (stride units from the cell's corner), all multiples of
 * 1/32. Written losslessly enough (quality 100, no chroma subsampling) that
 * the detector reads the painted levels back.
 */
function paintFaces(file, width, height, zoom, faces) {
  const draw = [];
  const red = (v) => Math.round(128 + 32 * v);
  const cell = 32 * zoom;
  const sub = 8 * zoom;
  for (const f of faces) {
    const x0 = f.col * cell;
    const y0 = f.row * cell;
    draw.push('-fill', 'rgb(128,192,255)', '-draw', `rectangle ${x0},${y0} ${x0 + cell - 1},${y0 + cell - 1}`);
    const values = [...f.box, ...f.kps.flat()];
    for (const [k, v] of values.entries()) {
      const sx = x0 + (k % 4) * sub;
      const sy = y0 + Math.floor(k / 4) * sub;
      draw.push('-fill', `rgb(${red(v)},192,255)`, '-draw', `rectangle ${sx},${sy} ${sx + sub - 1},${sy + sub - 1}`);
    }
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('convert', ['-size', `${width}x${height}`, 'xc:black', ...draw, '-quality', '100', '-sampling-factor', '1x1', file]);
  return file;
}

/** A host whose engine is the llama-server stand-in and whose face models are the tiny ones. */
async function startFaceEngineHost(tmp) {
  const dataHome = path.join(tmp, 'engine-data');
  installTinyModels(path.join(dataHome, 'com.quarrow.trovenix', 'Trovenix'), tmp);
  return startEngineHost(dataHome, {
    env: {
      // No graphics card: the animal pass is skipped, so the faces are the only boxes.
      LLAMA_STANDIN_DEVICE: 'none',
      LLAMA_STANDIN_CHAT_REPLY: 'TEXT: none\nDESCRIPTION: Two faces painted on a dark wall, one low and one high.',
    },
  });
}

/** The drawing's face boxes on screen against stored boxes mapped through the displayed picture. */
async function measureScan(page, stored) {
  return page.evaluate((faces) => {
    const img = document.querySelector('.lb-stage > img');
    const e = img.getBoundingClientRect();
    const scale = Math.min(e.width / img.naturalWidth, e.height / img.naturalHeight);
    const left = e.left + (e.width - img.naturalWidth * scale) / 2;
    const top = e.top + (e.height - img.naturalHeight * scale) / 2;
    const rects = [...document.querySelectorAll('svg.eu-faces.lb-scan rect.fb-ov-box')].map((r) => r.getBoundingClientRect());
    let worst = 0;
    for (const [i, f] of faces.entries()) {
      const r = rects[i];
      // The stroke is drawn on the rectangle's edge; its bounding box is the geometry.
      const want = [left + f.x * scale, top + f.y * scale, f.w * scale, f.h * scale];
      const got = [r.left, r.top, r.width, r.height];
      for (let k = 0; k < 4; k++) worst = Math.max(worst, Math.abs(want[k] - got[k]));
    }
    return { worst, count: rects.length };
  }, stored);
}

export async function detectedFacesOnATurnedPhotoLandOnTheFace({ tmp, browser: newBrowser }) {
  const host = await startFaceEngineHost(tmp);
  try {
    // Painted upright at 640 x 1280 (2 source pixels per detector pixel),
    // stored turned a quarter to the left with the tag that turns it back.
    const dir = path.join(tmp, 'painted');
    const upright = paintFaces(path.join(tmp, 'upright.jpg'), 640, 1280, 2, [
      { row: 14, col: 4, box: [0.5, 0.5, 1, 1.25], kps: [[0.25, 0.25], [0.75, 0.3125], [0.5, 0.5], [0.3125, 0.75], [0.6875, 0.75]] },
      { row: 3, col: 6, box: [0.5, 0.5, 0.75, 1], kps: [[0.25, 0.3125], [0.75, 0.3125], [0.5, 0.5], [0.3125, 0.75], [0.6875, 0.75]] },
    ]);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'painted.jpg');
    execFileSync('convert', [upright, '-rotate', '-90', '-quality', '100', '-sampling-factor', '1x1', file]);
    execFileSync('exiftool', ['-q', '-q', '-n', '-Orientation=6', '-overwrite_original', file]);
    await need(host, 'index_folder', { path: dir });
    const [item] = await need(host, 'list_media', { offset: 0, limit: 5, filter: null, oldestFirst: false });

    const browser = await newBrowser();
    {
      const { page, errors } = await openPage(browser, host, '');
      await page.locator('.cell').first().waitFor({ timeout: 30000 });
      await openItem(page, 'painted.jpg');
      await settle(page);
      await page.locator('.lb-understand').click();
      // The face pass reports its boxes live, as fractions of the turned picture.
      await page.locator('svg.eu-faces.lb-scan').waitFor({ timeout: 60000 });
      await waitFor(async () => (await page.locator('.lb-understand').count()) === 0, 'the understanding to finish', 60000);
      const stored = await need(host, 'faces_for_item', { itemId: item.id });
      expectEqual(stored.map((f) => f.embed_kind), ['face', 'face'], `two faces found and stored: ${JSON.stringify(stored.map((f) => [f.embed_kind, f.x, f.y, f.w, f.h, f.det_score]))}`);
      expect(stored.some((f) => f.y > 640), 'a face lies below the stored picture\'s height, in the turned picture only');
      await settle(page);
      const scan = await measureScan(page, stored);
      expectEqual(scan.count, 2, 'two faces in the live drawing');
      expect(scan.worst <= 1, `the live boxes to land on the stored boxes within 1 px, off by ${scan.worst.toFixed(2)} px`);

      // Shown again, the stored boxes are drawn as face tags on the same places.
      await page.keyboard.press('Escape');
      await openItem(page, 'painted.jpg');
      await waitFor(async () => (await page.locator('.fb-box').count()) === 2, 'the stored boxes');
      await settle(page);
      const m = await measureBoxes(page, stored);
      expectEqual([m.natW, m.natH], [640, 1280], 'the photo is shown turned');
      expect(m.worst <= 1, `the face tags to land within 1 px, off by ${m.worst.toFixed(2)} px (${m.detail})`);
      await screenshot(page, 'lightbox-faces-detected');
      expectEqual(errors, [], 'no page errors');
    }
  } finally {
    await host.stop();
  }
}

export async function runPanelDrawsTheFoundFacesWithTheirMesh({ tmp, browser: newBrowser }) {
  const host = await startFaceEngineHost(tmp);
  try {
    const dir = path.join(tmp, 'painted');
    for (const [i, col] of [[0, 3], [1, 5]]) {
      paintFaces(path.join(dir, `wall-${i}.jpg`), 1280, 960, 2, [
        { row: 4, col, box: [0.5, 0.5, 1, 1.25], kps: [[0.25, 0.25], [0.75, 0.3125], [0.5, 0.5], [0.3125, 0.75], [0.6875, 0.75]] },
        { row: 8, col: col + 3, box: [0.5, 0.5, 0.75, 1], kps: [[0.25, 0.3125], [0.75, 0.3125], [0.5, 0.5], [0.3125, 0.75], [0.6875, 0.75]] },
      ]);
    }
    await need(host, 'index_folder', { path: dir });
    const browser = await newBrowser();
    const { page, errors } = await openPage(browser, host, '');
    await page.locator('.cell').first().waitFor({ timeout: 30000 });
    await page.locator('.resume-banner').getByRole('button', { name: 'Resume' }).click();
    const panel = page.getByRole('dialog', { name: 'Understanding your memories' });
    await panel.waitFor();
    // Each photo's faces are drawn while it is read; the last photo's stay once the run is done.
    await panel.getByText('Your library is understood').waitFor({ timeout: 60000 });
    const faces = panel.locator('.eu-stage svg.eu-faces g.fb-ov-face');
    await waitFor(async () => (await faces.count()) === 2, 'two faces drawn on the stage');
    for (let i = 0; i < 2; i++) expectEqual(await faces.nth(i).locator('polygon').count(), 40, 'each face with the full mesh');
    await settled(page);
    await screenshot(page, 'enrich-stage-faces');
    expectEqual(errors, [], 'no page errors');
  } finally {
    await host.stop();
  }
}

// ---- the region tool, with the tiny region models

function installRegionModels(host, tmp) {
  installTinyModels(host.dataRoot, tmp);
}

/**
 * Draws on the panorama with the region tool: a thin drag first, then a box
 * round its dark rectangle, named as an object. Answers the page.
 */
async function drawRegionAndName({ host, tmp, open }) {
  installRegionModels(host, tmp);
  const cards = await seed(host, tmp);
  const item = cards['panorama.jpg'];
  // The command must have landed before the page can use it.
  try {
    await host.invoke('add_manual_region', { itemId: 'no such item', x: 0, y: 0, w: 1, h: 1, kind: 'object' });
  } catch (e) {
    const text = String(e.message ?? e);
    if (text.startsWith('not available yet')) throw new Skip(`add_manual_region: ${text}`);
  }
  const { page, errors } = await open();
  const sent = [];
  page.on('request', (r) => {
    const m = /\/ipc\/invoke\/(add_manual_region|create_subject_from_faces)$/.exec(new URL(r.url()).pathname);
    if (m) sent.push({ command: m[1], args: JSON.parse(r.postData() ?? '{}') });
  });
  await page.locator('.cell').first().waitFor();
  await openItem(page, 'panorama.jpg');
  await settle(page);

  await page.getByRole('button', { name: 'Select a pet or object to tag' }).click();
  await page.locator('.fb-overlay.select').waitFor();
  const pic = await page.locator('.lb-stage > img').boundingBox();
  const scale = pic.width / 1800;

  // A thin drag stores nothing.
  const x0 = pic.x + 100;
  const y0 = pic.y + 20;
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 + 5, y0 + 40, { steps: 4 });
  await page.mouse.up();
  await holdsFor(() => sent.length === 0, 'nothing sent for a thin drag', 500);
  expectEqual(sent, [], 'a 5 x 40 drag sends nothing');
  expect(await page.locator('.fb-overlay.select').count() === 1, 'the tool stays on after the thin drag');

  // A box round the dark rectangle of the panorama (990..1440 x 198..306).
  const from = { x: pic.x + 990 * scale, y: pic.y + 198 * scale };
  const to = { x: pic.x + 1440 * scale, y: pic.y + 306 * scale };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
  await page.locator('.fb-pop').waitFor();
  expectEqual(sent.length, 1, 'one region stored');
  const a = sent[0].args;
  expectEqual([a.itemId, a.kind], [item.id, 'object'], 'the region is stored for the photo as an object');
  for (const [k, want] of [['x', 990], ['y', 198], ['w', 450], ['h', 108]]) {
    expect(Math.abs(a[k] - want) <= 2 / scale + 1, `the region's ${k} near ${want} picture pixels, got ${a[k]}`);
  }
  expectEqual(await page.locator('.lb-regiontoggle').getAttribute('aria-pressed'), 'false', 'the tool is off after storing');
  expectEqual(await page.locator('.fb-pop-seg button.on').textContent(), 'Object', 'the popup offers an object');
  expectEqual(await page.locator('.fb-pop-title').textContent(), 'What is this?', 'the popup asks what it is');
  await waitFor(async () => (await page.locator('.fb-box').count()) === 1, 'the new box is drawn');

  await page.getByPlaceholder('Name').fill('Cast-iron kettle <script>');
  await page.keyboard.press('Enter');
  await page.getByText('Tagged Cast-iron kettle <script> in 1 photo').waitFor();
  await waitFor(async () => (await page.locator('.fb-box.named').count()) === 1, 'the box is named');
  expectEqual(await page.locator('.fb-chip-name').textContent(), 'Cast-iron kettle <script>', 'the chip shows the name as text');

  const subjects = await need(host, 'list_subjects');
  expectEqual(subjects.map((s) => [s.kind, s.name]), [['object', 'Cast-iron kettle <script>']], 'the subject is an object');
  return { page, errors };
}

export async function regionToolStoresNothingForAThinDragAndNamesADrawnBoxAsAnObject(ctx) {
  const { errors } = await drawRegionAndName(ctx);
  expectEqual(errors, [], 'no page errors');
}

export async function objectNamedFromADrawnBoxIsListedUnderObjects(ctx) {
  // The people view loads its groups and its queue with the subjects.
  await need(ctx.host, 'cluster_unassigned_faces');
  await need(ctx.host, 'face_review_queue', { limit: 60 });
  const { page, errors } = await drawRegionAndName(ctx);
  await page.keyboard.press('Escape');
  await page.locator('.lightbox.dock').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'People', exact: true }).click();
  const objects = page.getByRole('region', { name: 'Objects' });
  await objects.waitFor({ timeout: 60000 });
  await objects.getByText('Cast-iron kettle <script>', { exact: true }).first().waitFor();
  expectEqual(await page.getByRole('region', { name: 'People' }).count(), 0, 'no people section for an object');
  await screenshot(page, 'people-objects-after-region');
  expectEqual(errors, [], 'no page errors');
}
