// Measures the gallery with a large library in headless Chromium against the
// real back end: how long until the first tiles are painted, and the longest
// main-thread task while the grid is scrolled to its very end (every page of
// the library loaded and every card taken on). Prints the figures; asserts
// nothing.
//
//   node e2e/measure-gallery.mjs [count]     (default 10000; needs build/tessiva)

import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, tempDir } from './lib/harness.mjs';
import { makePhotos, startDatedHost } from './lib/photos.mjs';

const count = Number(process.argv[2] ?? 10000);
if (!Number.isInteger(count) || count < 1) {
  console.error('usage: node e2e/measure-gallery.mjs [count]');
  process.exit(2);
}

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

async function main() {
  const tmp = tempDir('tessiva-measure-');
  let host = null;
  let browser = null;
  try {
    const folder = path.join(tmp, 'photos');
    const made = Date.now();
    // Six hours apart: about seven years of months for ten thousand photos.
    makePhotos(folder, count, { stepSecs: 6 * 3600, size: '96x72' });
    console.log(`generated ${count.toLocaleString('en-US')} photos in ${ms(Date.now() - made)}`);
    host = await startDatedHost(path.join(tmp, 'data'), tmp);
    const indexed = Date.now();
    const r = await host.invoke('index_folder', { path: folder });
    console.log(`indexed ${r.total.toLocaleString('en-US')} items in ${ms(Date.now() - indexed)}`);

    browser = await launchBrowser(path.join(tmp, 'profile'));
    await browser.addInitScript(PROBE);
    const { page, errors } = await openPage(browser, host, '');
    await page.waitForFunction(() => window.__measure?.firstTile !== null, null, { timeout: 60000 });
    await page.waitForFunction(() => window.__measure?.firstPicture !== null, null, { timeout: 60000 });
    const first = await page.evaluate(() => ({ tile: window.__measure.firstTile, picture: window.__measure.firstPicture }));
    console.log(`first tiles painted:    ${ms(first.tile)} after navigation start`);
    console.log(`first picture painted:  ${ms(first.picture)} after navigation start`);

    // Scroll a screen at a time, as fast as frames come, until every card of
    // the library is rendered and the grid stands at its end.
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
    }, count);
    const scrollMs = Date.now() - scrolled;
    const tasks = await page.evaluate((from) => window.__measure.longTasks.filter((t) => t.start >= from), started);
    const tiles = await page.locator('.cell').count();
    const longest = tasks.reduce((mx, t) => Math.max(mx, t.duration), 0);
    console.log(`scrolled to the end:    ${steps} screens in ${ms(scrollMs)}, ${tiles.toLocaleString('en-US')} tiles in the page at the end`);
    console.log(`longest main-thread task while scrolling: ${tasks.length ? ms(longest) : 'none over 50 ms'} (${tasks.length} tasks over 50 ms, ${ms(tasks.reduce((s, t) => s + t.duration, 0))} in all)`);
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
