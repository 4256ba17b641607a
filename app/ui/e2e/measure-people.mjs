// Measures the people page over a large catalog in headless Chromium against
// the real back end: how long from choosing People until the subject cards
// are painted, and the longest main-thread task while the page is scrolled
// to its very end. The catalog is written straight into SQLite: `subjects`
// people with `faces` faces in all (most named, some waiting in the review
// queue, some hidden), on drawn photos, two faces a photo. Prints the figures;
// asserts nothing.
//
//   node e2e/measure-people.mjs [subjects] [faces] [dims] [waiting]
//   (default 500 20000 512 and a tenth of the faces waiting, at most 2,000; needs build/tessiva)

import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, startHost, tempDir } from './lib/harness.mjs';
import { fillCatalog, hexId, makeFacePhoto } from './lib/people.mjs';

const subjectCount = Number(process.argv[2] ?? 500);
const faceCount = Number(process.argv[3] ?? 20000);
const dims = Number(process.argv[4] ?? 512);
if (![subjectCount, faceCount, dims].every((n) => Number.isInteger(n) && n > 0)) {
  console.error('usage: node e2e/measure-people.mjs [subjects] [faces] [dims] [waiting]');
  process.exit(2);
}

// Two faces a photo on average, as in a family library: the first crop
// asked of a photo cuts every face of it.
const PHOTOS = Math.ceil(faceCount / 2);
const QUEUED = process.argv[5] !== undefined ? Number(process.argv[5]) : Math.min(2000, Math.floor(faceCount / 10));
const HIDDEN = Math.min(300, Math.floor(faceCount / 50));

const PROBE = () => {
  const m = { longTasks: [], asked: null, cards: null, picture: null };
  window.__measure = m;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) m.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const painted = (key) => requestAnimationFrame(() => requestAnimationFrame(() => { if (m[key] === null) m[key] = performance.now(); }));
  const seen = new MutationObserver(() => {
    if (m.asked !== null && m.cards === null && document.querySelector('.pv-person')) painted('cards');
  });
  seen.observe(document, { childList: true, subtree: true });
  document.addEventListener('load', (e) => {
    const t = e.target;
    if (m.asked !== null && m.picture === null && t instanceof HTMLImageElement && t.closest('.pv-person')) painted('picture');
  }, true);
};

/** A deterministic unit vector for subject `s` (or a stray face when s < 0), slightly varied by `k`. */
function vector(s, k) {
  const v = new Array(dims).fill(0);
  let seed = Math.abs(s + 7) * 2654435761 % 4294967296;
  const rnd = () => {
    seed = (seed * 1664525 + 1013904223) % 4294967296;
    return seed / 4294967296 - 0.5;
  };
  for (let i = 0; i < dims; i++) v[i] = rnd();
  for (let i = 0; i < 8; i++) v[(k * 13 + i) % dims] += 0.08 * rnd();
  const norm = Math.hypot(...v);
  return v.map((x) => x / norm);
}

const ms = (v) => `${Math.round(v)} ms`;

async function main() {
  const tmp = tempDir('tessiva-measure-people-');
  let host = null;
  let browser = null;
  try {
    host = await startHost(path.join(tmp, 'data'));
    const made = Date.now();
    const dir = path.join(tmp, 'photos');
    const seeds = 12;
    for (let i = 0; i < seeds; i++) makeFacePhoto(path.join(dir, `seed_${i}.jpg`), i);
    const items = [];
    for (let i = 0; i < PHOTOS; i++) {
      const file = path.join(dir, `p${String(i).padStart(4, '0')}.jpg`);
      if (i >= seeds) fs.copyFileSync(path.join(dir, `p${String(i % seeds).padStart(4, '0')}.jpg`), file);
      else fs.renameSync(path.join(dir, `seed_${i}.jpg`), file);
      items.push({ path: file, captured: 1_500_000_000 + i * 86400 });
    }
    const subjects = [];
    for (let s = 0; s < subjectCount; s++) {
      subjects.push({ id: hexId('5', s + 1), name: `Person ${String(s + 1).padStart(3, '0')}`, cover: hexId('f', s + 1) });
    }
    const faces = [];
    const named = faceCount - QUEUED - HIDDEN;
    for (let i = 0; i < faceCount; i++) {
      const s = i % subjectCount;
      const kind = i < named ? 'named' : i < named + QUEUED ? 'queued' : 'hidden';
      faces.push({
        id: hexId('f', i + 1),
        path: items[i % PHOTOS].path,
        subject: kind === 'named' ? subjects[s].id : null,
        vec: vector(kind === 'named' || kind === 'queued' ? s : -1 - i, i),
        ignored: kind === 'hidden',
        auto: kind === 'named' && i >= subjectCount * 4,
      });
    }
    await fillCatalog(host, dir, { items, subjects, faces }, path.join(tmp, 'fill.sql'));
    console.log(`catalog filled: ${subjectCount} subjects, ${faceCount.toLocaleString('en-US')} faces (${QUEUED} waiting, ${HIDDEN} hidden), ${dims} dims, in ${ms(Date.now() - made)}`);

    // What the page waits for before it shows anything: the four lists.
    const LISTS = [['list_subjects', {}], ['cluster_unassigned_faces', {}], ['face_review_queue', { limit: 60 }], ['ignored_faces', {}]];
    const timings = [];
    for (const [command, args] of LISTS) {
      const t = Date.now();
      await host.invoke(command, args);
      timings.push(`${command} ${ms(Date.now() - t)}`);
    }
    console.log(`back end, each list alone: ${timings.join(', ')}`);
    const together = Date.now();
    await Promise.all(LISTS.map(([command, args]) => host.invoke(command, args)));
    console.log(`back end, the four at once as the page asks: ${ms(Date.now() - together)}`);

    browser = await launchBrowser(path.join(tmp, 'profile'));
    await browser.addInitScript(PROBE);
    const { page, errors } = await openPage(browser, host, '');
    const people = page.getByRole('button', { name: 'People', exact: true });
    await people.waitFor({ timeout: 30000 });
    await page.waitForTimeout(500);
    await page.evaluate(() => { window.__measure.asked = performance.now(); });
    await people.click();
    await page.waitForFunction(() => window.__measure?.cards !== null, null, { timeout: 60000 });
    await page.waitForFunction(() => window.__measure?.picture !== null, null, { timeout: 60000 });
    const open = await page.evaluate(() => ({
      cards: window.__measure.cards - window.__measure.asked,
      picture: window.__measure.picture - window.__measure.asked,
      tasks: window.__measure.longTasks.filter((t) => t.start >= window.__measure.asked),
    }));
    console.log(`subject cards painted:  ${ms(open.cards)} after choosing People`);
    console.log(`first face painted:     ${ms(open.picture)} after choosing People`);
    console.log(`longest task while opening: ${open.tasks.length ? ms(Math.max(...open.tasks.map((t) => t.duration))) : 'none over 50 ms'}`);

    const started = await page.evaluate(() => performance.now());
    const t0 = Date.now();
    const steps = await page.evaluate(async () => {
      const box = document.querySelector('.peopleview-body');
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      let n = 0;
      const deadline = performance.now() + 5 * 60 * 1000;
      while (box.scrollTop + box.clientHeight < box.scrollHeight - 2) {
        if (performance.now() > deadline) throw new Error('the page did not reach its end in 5 minutes');
        box.scrollTop += box.clientHeight;
        n++;
        await frame();
      }
      return n;
    });
    await page.waitForTimeout(1500);
    const tasks = await page.evaluate((from) => window.__measure.longTasks.filter((t) => t.start >= from), started);
    const longest = tasks.reduce((mx, t) => Math.max(mx, t.duration), 0);
    const cards = await page.locator('.pv-person').count();
    const pictures = await page.locator('.pv-person .pv-thumb-img').count();
    console.log(`scrolled to the end:    ${steps} screens in ${ms(Date.now() - t0)}; ${cards} cards, ${pictures} with their picture`);
    console.log(`longest main-thread task while scrolling: ${tasks.length ? ms(longest) : 'none over 50 ms'} (${tasks.length} tasks over 50 ms)`);
    if (errors.length) console.log(`page errors: ${errors.join(' | ')}`);
  } finally {
    if (browser) await browser.close().catch(() => undefined);
    if (host) await host.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e?.stack ?? e);
  process.exit(1);
});
