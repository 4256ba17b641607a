// Measures the gallery over a large library of camera-size photos in headless
// Chromium against the real back end, and prints each figure beside its
// target: how long until the first tiles (and their first picture) are
// painted, how long the main thread works between the first page of cards and
// the first thumbnail request, and the long main-thread tasks while the grid
// is scrolled to its very end (every page of the library loaded and every
// card taken on). Asserts nothing.
//
//   node e2e/measure-gallery.mjs [count] [runs]     (default 10000 1; needs build/tessiva)
//
// The photos are 4000×3000 JPEGs, all different, made once into the folder
// named by TESSIVA_MEASURE_PHOTOS (default: tessiva-gallery-photos in the
// temporary folder) and kept there; a later run makes only the ones missing.
// The folder is indexed through the program and every thumbnail is asked of
// it before the page opens, so the grid shows thumbnails the program made, as
// a returning user's would. With TESSIVA_MEASURE_DATA the program's data
// (catalog and thumbnails) is kept in that folder between runs too, so two
// builds can be measured one after the other over the same library.
// With TESSIVA_MEASURE_TRACE=<file> the first run's page is traced into that
// file (open it in Chromium's performance panel); a trace of the whole scroll
// through ten thousand photos is large, so trace with a smaller count.
// With TESSIVA_MEASURE_PAGE=<dist folder> the page's script and stylesheet
// come from that local build (`npx vite build --minify false --outDir <dir>`
// gives a trace with readable names).
// The figures depend on the machine's load: the load average is printed
// beside them.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, tempDir } from './lib/harness.mjs';
import { ensureCameraPhotos } from './lib/cameraPhotos.mjs';
import { startDatedHost } from './lib/photos.mjs';

const count = Number(process.argv[2] ?? 10000);
const runs = Number(process.argv[3] ?? 1);
if (!Number.isInteger(count) || count < 1 || !Number.isInteger(runs) || runs < 1) {
  console.error('usage: node e2e/measure-gallery.mjs [count] [runs]');
  process.exit(2);
}

/** First tiles painted within this of navigation start, ms. */
const FIRST_TILES_TARGET = 1000;
/** No main-thread task longer than this while scrolling, ms. */
const LONGEST_TASK_TARGET = 100;
/** A local build of the page to measure instead of the program's (TESSIVA_MEASURE_PAGE). */
let pageDir = null;
/** Thumbnails asked of the program at once while warming its cache. */
const THUMBNAIL_REQUESTS = 8;

// Installed before the page's own script: long tasks, and the moments the
// first tile and the first tile picture were painted (two frames after they
// appeared, so the paint has happened).
const PROBE = () => {
  const m = { longTasks: [], firstTile: null, firstPicture: null };
  window.__measure = m;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) m.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const painted = (key) => requestAnimationFrame(() => requestAnimationFrame(() => { if (m[key] === null) m[key] = performance.now(); }));
  const seen = new MutationObserver(() => {
    if (document.querySelector('.cell')) {
      seen.disconnect();
      painted('firstTile');
    }
  });
  seen.observe(document, { childList: true, subtree: true });
  document.addEventListener('load', (e) => {
    const t = e.target;
    if (m.firstPicture === null && t instanceof HTMLImageElement && t.closest('.cell')) painted('firstPicture');
  }, true);
};

function ms(v) {
  return `${Math.round(v)} ms`;
}

function load() {
  return os.loadavg().map((l) => l.toFixed(2)).join(' ');
}

function verdict(value, target) {
  return value <= target ? 'met' : `missed by ${ms(value - target)}`;
}

/** Main-thread time by kind from Chromium's counters (seconds, cumulative). */
async function counters(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const by = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { task: by.TaskDuration ?? 0, script: by.ScriptDuration ?? 0, style: by.RecalcStyleDuration ?? 0, layout: by.LayoutDuration ?? 0 };
}

/** Asks the program for every photo's thumbnail, a few at a time. */
async function warmThumbnails(host, files) {
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < files.length) {
      const file = files[next++];
      try {
        await host.invoke('thumbnail', { path: file });
      } catch {
        failed++;
      }
    }
  };
  await Promise.all(Array.from({ length: THUMBNAIL_REQUESTS }, worker));
  return failed;
}

/** Starts a Chromium trace of the main thread's work (TESSIVA_MEASURE_TRACE). */
async function startTrace(cdp) {
  await cdp.send('Tracing.start', {
    transferMode: 'ReturnAsStream',
    traceConfig: {
      includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'loading',
        'disabled-by-default-v8.cpu_profiler'],
    },
  });
}

async function endTrace(cdp, file) {
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await done;
  const out = fs.createWriteStream(file);
  for (;;) {
    const { data, eof, base64Encoded } = await cdp.send('IO.read', { handle: stream });
    out.write(base64Encoded ? Buffer.from(data, 'base64') : data);
    if (eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  await new Promise((resolve) => out.end(resolve));
}

/**
 * Serves the page's script and stylesheet from a local build (`vite build
 * --outDir <dir>`) instead of the program's own: a front-end change measured
 * without building the program again.
 */
async function servePage(page, dir) {
  const assets = path.join(dir, 'assets');
  const local = (ext) => {
    const f = fs.readdirSync(assets).find((n) => n.startsWith('index-') && n.endsWith(ext));
    if (!f) throw new Error(`no index-*${ext} in ${assets}`);
    return path.join(assets, f);
  };
  const js = local('.js');
  const css = local('.css');
  await page.route(/\/assets\/index-[^/]*\.js$/, (route) => route.fulfill({ path: js, contentType: 'text/javascript' }));
  await page.route(/\/assets\/index-[^/]*\.css$/, (route) => route.fulfill({ path: css, contentType: 'text/css' }));
}

async function measureOnce(host, profile, run, total, traceFile) {
  const browser = await launchBrowser(profile);
  try {
    await browser.addInitScript(PROBE);
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const cdp = await browser.newCDPSession(page);
    await cdp.send('Performance.enable');
    if (traceFile) await startTrace(cdp);
    if (pageDir) await servePage(page, pageDir);
    await page.goto(host.url());
    await page.waitForFunction(() => window.__measure?.firstTile !== null, null, { timeout: 60000 });
    await page.waitForFunction(() => window.__measure?.firstPicture !== null, null, { timeout: 60000 });
    const first = await page.evaluate(() => {
      const m = window.__measure;
      const res = performance.getEntriesByType('resource');
      const reply = res.find((r) => r.name.includes('/ipc/invoke/list_media'));
      const asked = res.find((r) => r.name.includes('/ipc/invoke/thumbnail'));
      const from = reply?.responseEnd ?? null;
      const to = asked?.startTime ?? null;
      const busy = from !== null && to !== null
        ? m.longTasks.filter((t) => t.start + t.duration > from && t.start < to)
          .reduce((s, t) => s + Math.min(t.start + t.duration, to) - Math.max(t.start, from), 0)
        : null;
      return { tile: m.firstTile, picture: m.firstPicture, from, to, busy };
    });
    console.log(`run ${run}, load average ${load()}`);
    console.log(`  first tiles painted:   ${ms(first.tile)} after navigation start   (target <= ${ms(FIRST_TILES_TARGET)}: ${verdict(first.tile, FIRST_TILES_TARGET)})`);
    console.log(`  first picture painted: ${ms(first.picture)} after navigation start`);
    if (first.from !== null && first.to !== null) {
      console.log(`  list_media reply to first thumbnail request: ${ms(first.to - first.from)}, ${ms(first.busy)} of it in tasks over 50 ms`);
    }

    // Scroll a screen at a time, as fast as frames come, until every card of
    // the library is rendered and the grid stands at its end.
    await page.waitForTimeout(1000);
    const before = await counters(cdp);
    const started = await page.evaluate(() => performance.now());
    const scrolled = Date.now();
    const steps = await page.evaluate(async (total) => {
      const endText = `${total.toLocaleString()} items - that is all of them`;
      const box = document.querySelector('main.scroll');
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      let n = 0;
      const deadline = performance.now() + 10 * 60 * 1000;
      for (;;) {
        const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
        const done = (document.querySelector('.gal-all')?.textContent ?? '') === endText;
        if (atEnd && done) return n;
        if (performance.now() > deadline) throw new Error('the grid did not reach its end in 10 minutes');
        box.scrollTop += box.clientHeight;
        n++;
        await frame();
      }
    }, total);
    const scrollMs = Date.now() - scrolled;
    const after = await counters(cdp);
    const tasks = await page.evaluate((from) => window.__measure.longTasks.filter((t) => t.start >= from), started);
    const tiles = await page.locator('.cell').count();
    const longest = tasks.reduce((mx, t) => Math.max(mx, t.duration), 0);
    const over100 = tasks.filter((t) => t.duration > LONGEST_TASK_TARGET).length;
    const d = (k) => ms((after[k] - before[k]) * 1000);
    console.log(`  scrolled to the end:   ${steps} screens in ${ms(scrollMs)}, ${tiles.toLocaleString('en-US')} tiles in the page at the end, load average ${load()}`);
    console.log(`  longest task while scrolling: ${tasks.length ? ms(longest) : 'none over 50 ms'}   (target <= ${ms(LONGEST_TASK_TARGET)}: ${verdict(longest, LONGEST_TASK_TARGET)})`);
    console.log(`  tasks over 50 ms: ${tasks.length} (${ms(tasks.reduce((s, t) => s + t.duration, 0))} in all), over 100 ms: ${over100}`);
    console.log(`  main thread while scrolling: ${d('task')} in tasks, script ${d('script')}, style ${d('style')}, layout ${d('layout')}`);
    if (errors.length) console.log(`  page errors: ${errors.join(' | ')}`);
    if (traceFile) {
      await endTrace(cdp, traceFile);
      console.log(`  trace written to ${traceFile}`);
    }
  } finally {
    await browser.close().catch(() => undefined);
  }
}

async function main() {
  const folder = process.env.TESSIVA_MEASURE_PHOTOS ?? path.join(os.tmpdir(), 'tessiva-gallery-photos');
  const kept = process.env.TESSIVA_MEASURE_DATA;
  pageDir = process.env.TESSIVA_MEASURE_PAGE ?? null;
  const tmp = tempDir('tessiva-measure-');
  let host = null;
  try {
    console.log(`${os.cpus().length} cores, load average ${load()}`);
    const made = Date.now();
    const n = await ensureCameraPhotos(folder, count, { log: (s) => console.log(s) });
    if (n > 0) console.log(`made ${n.toLocaleString('en-US')} photos in ${ms(Date.now() - made)}`);
    host = await startDatedHost(kept ?? path.join(tmp, 'data'), tmp);
    const indexed = Date.now();
    const r = await host.invoke('index_folder', { path: folder });
    console.log(`indexed ${r.total.toLocaleString('en-US')} items in ${ms(Date.now() - indexed)}`);
    const warmed = Date.now();
    const files = fs.readdirSync(folder).filter((f) => f.endsWith('.jpg')).map((f) => path.join(folder, f));
    const failed = await warmThumbnails(host, files);
    console.log(`thumbnails of ${files.length.toLocaleString('en-US')} photos ready in ${ms(Date.now() - warmed)}${failed ? ` (${failed} failed)` : ''}`);
    for (let run = 1; run <= runs; run++) {
      const trace = process.env.TESSIVA_MEASURE_TRACE;
      await measureOnce(host, path.join(tmp, `profile-${run}`), run, r.total, trace && run === 1 ? trace : null);
    }
  } finally {
    if (host) await host.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e?.stack ?? e);
  process.exit(1);
});
