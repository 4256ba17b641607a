// The page and the loopback host work together: commands answer through the
// page's own client with their exact texts, events reach every page, local
// files load through the asset route within its scope, and a failing render
// shows the crash screen and reaches the log.

import fs from 'node:fs';
import path from 'node:path';
import { expect, expectEqual, makeImage, need, screenshot, waitFor } from '../lib/harness.mjs';

/** Waits until the page's client is exposed (the page has started). */
async function clientReady(page) {
  await page.waitForFunction(() => typeof window.__tessivaClient === 'object', null, { timeout: 60000 });
}

export async function unknownCommandRejectsWithItsBareText({ open }) {
  const { page } = await open();
  await clientReady(page);
  const got = await page.evaluate(() =>
    window.__tessivaClient.invoke('no_such_command', {}).then(
      () => ({ resolved: true }),
      (e) => ({ type: typeof e, text: String(e) }),
    ),
  );
  expectEqual(got, { type: 'string', text: 'Command no_such_command not found' }, 'the bare error text');
}

export async function catalogStatsOnAnEmptyLibraryAreZeros({ host, open }) {
  await need(host, 'catalog_stats');
  const { page } = await open();
  await clientReady(page);
  const stats = await page.evaluate(() => window.__tessivaClient.catalogStats());
  expectEqual(
    Object.entries(stats),
    [['total', 0], ['pending', 0], ['done', 0], ['error', 0], ['geotagged', 0], ['images', 0], ['videos', 0], ['audios', 0]],
    'zeros in the reply order',
  );
}

export async function oneEventReachesTwoPages({ host, open }) {
  const a = await open();
  const b = await open();
  for (const { page } of [a, b]) {
    await clientReady(page);
    await page.evaluate(async () => {
      window.__got = [];
      await window.__tessivaClient.subscribe('viewer:clear', (m) => window.__got.push(['viewer:clear', m.payload]));
      await window.__tessivaClient.subscribe('index:progress', (m) => window.__got.push(['index:progress', m.payload]));
    });
  }
  // one from a page, one from the back end's side
  await a.page.evaluate(() => window.__tessivaClient.broadcast('viewer:clear', null));
  const r = await host.emit('index:progress', { found: 250 });
  expect(r.status === 200, `the emit route to answer 200, got ${r.status} ${r.text}`);
  for (const [name, { page }] of [['first', a], ['second', b]]) {
    const got = await waitFor(
      async () => {
        const g = await page.evaluate(() => window.__got);
        return g.length >= 2 ? g : null;
      },
      `both events in the ${name} page`,
    );
    expectEqual(got, [['viewer:clear', null], ['index:progress', { found: 250 }]], `the events in the ${name} page`);
  }
}

export async function localFilesLoadOnlyWithinTheirScope({ host, open }) {
  const { page } = await open();
  await clientReady(page);
  const thumb = makeImage(path.join(host.dataRoot, 'thumbs', 'e2e-thumb.jpg'), { width: 30, height: 20 });
  const outside = makeImage(path.join(host.dataHome, 'elsewhere', 'secret.jpg'));
  const load = (p) =>
    page.evaluate((file) => {
      const img = new Image();
      img.src = window.__tessivaClient.fileAddress(file);
      return new Promise((r) => {
        img.onload = () => r([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => r('error');
      });
    }, p);
  expectEqual(await load(thumb), [30, 20], 'the thumbnail to load');
  expectEqual(await load(outside), 'error', 'a file outside the library to be refused');
  const ranged = await page.evaluate(async (file) => {
    const res = await fetch(window.__tessivaClient.fileAddress(file), { headers: { Range: 'bytes=0-1' } });
    return [res.status, res.headers.get('content-range'), (await res.arrayBuffer()).byteLength];
  }, thumb);
  expectEqual(ranged, [206, `bytes 0-1/${fs.statSync(thumb).size}`, 2], 'a ranged read of the thumbnail');
}

export async function renderFailureShowsTheCrashScreenAndIsLogged({ host, open }) {
  const { page } = await open('e2e=1&test-render-error=1');
  await page.getByRole('heading', { name: 'Something broke' }).waitFor({ timeout: 60000 });
  expect((await page.locator('.crash-msg').innerText()) === 'forced render error', 'the error message on the crash screen');
  await screenshot(page, 'smoke-crash-screen');
  const line = await waitFor(
    () => {
      const log = fs.existsSync(host.logPath) ? fs.readFileSync(host.logPath, 'utf8') : '';
      return log.split('\n').find((l) => l.includes('ui: RENDER ERROR - forced render error'));
    },
    'the render error in the application log',
    5000,
  ).catch(async (e) => {
    // Tells a missing command (Skip) from a missing line (the failure).
    await need(host, 'log_ui_error', { message: 'probe', stack: null });
    throw e;
  });
  expect(/^\[\d+\] ui: RENDER ERROR - forced render error$/.test(line), `a log line "[secs] ui: RENDER ERROR - …", got "${line}"`);
}
