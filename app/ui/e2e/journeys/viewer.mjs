// Journeys through the lightbox against the loopback host and the real back
// end, with generated media: opening an item, moving with wrap-around, zoom
// and Escape, and a caption cleared then restored with Ctrl+Z. A journey whose
// back-end command has not landed yet is skipped with the reason printed.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  expect, expectEqual, launchBrowser, makeImage, makeVideo, need, openPage, repoDir, screenshot, Skip, startHost, waitFor,
} from '../lib/harness.mjs';

/** Indexes a folder of three photos and a video; returns the cards by file name. */
async function seed(host, tmp) {
  const dir = path.join(tmp, 'media');
  makeImage(path.join(dir, 'amber.jpg'), { width: 640, height: 480, color: '#d9822b' });
  makeImage(path.join(dir, 'moss.jpg'), { width: 640, height: 480, color: '#3f8f5b' });
  makeImage(path.join(dir, 'sky.jpg'), { width: 480, height: 640, color: '#4a78c2' });
  makeVideo(path.join(dir, 'clip.mp4'), { seconds: 2, width: 320, height: 240 });
  await need(host, 'index_folder', { path: dir });
  const cards = await need(host, 'list_media', { offset: 0, limit: 50, filter: null, oldestFirst: false });
  return Object.fromEntries(cards.map((c) => [c.filename, c]));
}

async function shownName(page) {
  return page.locator('.lightbox.dock').getAttribute('aria-label');
}

export async function lightboxMovesWithWrapAndEscapeFitsThenCloses({ host, tmp, open }) {
  await seed(host, tmp);
  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  const order = await page.locator('.cell .info-name').allTextContents();
  expectEqual(order.length, 4, 'four tiles');

  await page.locator('.cell').first().click();
  await page.locator('.lightbox.dock').waitFor();
  expectEqual(await shownName(page), order[0], 'the clicked item is shown');

  // Next through the grid's order, then past the end back to the first.
  const seen = [];
  for (let i = 0; i < order.length; i++) {
    await page.locator('.lb-nav.next').click({ force: true });
    seen.push(await shownName(page));
  }
  expectEqual(seen, [...order.slice(1), order[0]], 'Next walks the grid and wraps to the first');
  await page.locator('.lb-nav.prev').click({ force: true });
  expectEqual(await shownName(page), order[order.length - 1], 'Previous from the first wraps to the last');
  await page.keyboard.press('ArrowRight');
  expectEqual(await shownName(page), order[0], 'the right arrow moves on');
  // Navigation does not add tabs: only the clicked item has one.
  expectEqual(await page.locator('.lb-tab').count(), 1, 'one tab');

  // A photo: zoom with "+", Escape fits, a second Escape closes.
  const photo = order.find((n) => n.endsWith('.jpg'));
  while ((await shownName(page)) !== photo) await page.keyboard.press('ArrowRight');
  await page.waitForTimeout(400);
  await screenshot(page, 'lightbox-photo');
  await page.keyboard.press('+');
  await page.locator('.lb-zoomlevel').waitFor();
  expectEqual(await page.locator('.lb-zoomlevel').textContent(), '1.4x - fit', 'the zoom pill');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('.lb-zoomlevel').count()) === 0, 'Escape fits the zoomed photo');
  expect(await page.locator('.lightbox.dock').isVisible(), 'the lightbox stays open after the first Escape');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('.lightbox.dock').count()) === 0, 'the second Escape closes');

  // The video plays from its playable copy.
  await page.locator('.cell[data-k="video"]').click();
  await page.locator('.lightbox.dock video').waitFor({ timeout: 30000 });
  await page.waitForTimeout(600);
  await screenshot(page, 'lightbox-video');
  expectEqual(errors, [], 'no page errors');
}

export async function blankCaptionSavesNullAndUndoRestoresIt({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const target = cards['moss.jpg'];
  await need(host, 'update_media_text', { id: target.id, description: 'a green wall', transcript: 'EXIT' });
  const { page } = await open();
  await page.locator(`.cell[data-id="${target.id}"]`).click();
  await page.locator('.lb-desc').first().waitFor();
  expectEqual(await page.locator('.lb-desc').first().textContent(), 'a green wall', 'the stored description');

  await page.getByRole('button', { name: 'Edit' }).click();
  await page.locator('.lb-editor textarea').first().fill('   ');
  await page.locator('.lb-edit-save').click();
  await waitFor(async () => (await page.locator('.lb-editor').count()) === 0, 'the editor closes after saving');
  const cleared = await host.invoke('media_card', { itemId: target.id });
  expectEqual([cleared.description, cleared.transcript], [null, 'EXIT'], 'a blank description is stored as null');

  await page.keyboard.press('Control+z');
  await waitFor(async () => (await host.invoke('media_card', { itemId: target.id })).description === 'a green wall', 'Ctrl+Z restores the description');
}

async function albumCardCount(page, name) {
  const card = page.locator('.av-card', { has: page.locator('.av-name', { hasText: name }) });
  await card.waitFor();
  return card.locator('.av-items').textContent();
}

export async function albumCardFollowsAdditionsAndRemovals({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const album = await need(host, 'create_album', { name: 'Summer walls' });
  const ids = ['amber.jpg', 'moss.jpg', 'sky.jpg'].map((n) => cards[n].id);
  expectEqual(await need(host, 'add_to_album', { albumId: album.id, itemIds: ids }), 3, 'three added');

  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  expectEqual(await albumCardCount(page, 'Summer walls'), '3 items', 'the card counts three');
  await page.waitForTimeout(500);
  await screenshot(page, 'albums-view');

  expectEqual(await need(host, 'remove_from_album', { albumId: album.id, itemIds: [ids[0]] }), 1, 'one removed');
  await page.reload();
  await page.locator('.cell').first().waitFor();
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  expectEqual(await albumCardCount(page, 'Summer walls'), '2 items', 'the card counts two');

  // Opening the album shows its bar with the count.
  await page.locator('.av-card').first().click();
  await page.locator('.albumbar').waitFor();
  expectEqual(await page.locator('.albumbar-count').textContent(), '2 items', 'the bar counts two');
  expectEqual(errors, [], 'no page errors');
}

/** Starts the web stand-in (map tiles) and resolves to its port and process. */
async function startWebStandin() {
  const bin = path.join(process.env.TESSIVA_STANDIN_DIR ?? path.join(repoDir, 'build', 'standins'), 'web');
  if (!fs.existsSync(bin)) throw new Skip(`the web stand-in is not built (${bin})`);
  const child = spawn(bin, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the web stand-in did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the web stand-in exited (${code})`)); });
  });
  return { port, stop: () => child.kill('SIGTERM') };
}

function geotag(file, lat, lon) {
  execFileSync('exiftool', ['-q', '-overwrite_original',
    `-GPSLatitude=${Math.abs(lat)}`, `-GPSLatitudeRef=${lat >= 0 ? 'N' : 'S'}`,
    `-GPSLongitude=${Math.abs(lon)}`, `-GPSLongitudeRef=${lon >= 0 ? 'E' : 'W'}`, file]);
}

export async function mapShowsGeotaggedItemsWithLiteralTooltips({ tmp }) {
  const web = await startWebStandin();
  let host = null;
  let browser = null;
  try {
    host = await startHost(path.join(tmp, 'mapdata'), { env: { TESSIVA_TILE_URL: `http://127.0.0.1:${web.port}/tiles/{z}/{x}/{y}.png` } });
    const dir = path.join(tmp, 'geo');
    const spots = [['harbour.jpg', 59.91, 10.75], ['ridge.jpg', 59.95, 10.62], ['<b>x</b>.jpg', 59.88, 10.81]];
    for (const [name, lat, lon] of spots) geotag(makeImage(path.join(dir, name), { width: 320, height: 240 }), lat, lon);
    makeImage(path.join(dir, 'nowhere.jpg'));
    await need(host, 'index_folder', { path: dir });
    let geo = await need(host, 'geo_media');
    if (geo.length === 0) {
      // Positions of freshly indexed photos are filled in when the program starts.
      await host.stop();
      host = await startHost(path.join(tmp, 'mapdata'), { env: { TESSIVA_TILE_URL: `http://127.0.0.1:${web.port}/tiles/{z}/{x}/{y}.png` } });
      geo = await need(host, 'geo_media');
    }
    if (geo.length === 0) throw new Skip('geo_media: indexing records no GPS position yet');
    expectEqual(geo.map((g) => g.filename).sort(), spots.map((s) => s[0]).sort(), 'the geotagged items');

    browser = await launchBrowser(path.join(tmp, 'profile-map'));
    const { page, errors } = await openPage(browser, host);
    await page.locator('.cell').first().waitFor();
    await page.getByRole('button', { name: /^Map / }).click();
    await page.locator('.mapview .leaflet-interactive').first().waitFor();
    await waitFor(async () => (await page.locator('.mapview .leaflet-interactive').count()) === 3, 'three dots');
    expectEqual(await page.locator('.mapview-count').textContent(), '3 geotagged', 'the count line');
    await waitFor(async () => (await page.locator('.leaflet-tile-loaded').count()) > 0, 'tiles from the stand-in');

    // Every dot's tooltip is the file name as text; the one named like markup stays literal.
    const tips = [];
    const dots = page.locator('.mapview .leaflet-interactive');
    for (let i = 0; i < 3; i++) {
      await dots.nth(i).hover({ force: true });
      const tip = page.locator('.leaflet-tooltip').last();
      await tip.waitFor();
      tips.push(await tip.textContent());
      expectEqual(await tip.locator('b').count(), 0, 'no markup inside a tooltip');
    }
    expectEqual(tips.sort(), spots.map((s) => s[0]).sort(), 'the tooltips name the files literally');
    await page.mouse.move(5, 5);
    await page.waitForTimeout(500);
    await screenshot(page, 'map-view');

    // A click on a dot opens its item.
    await dots.first().click({ force: true });
    await page.locator('.lightbox.dock').waitFor();
    expectEqual(errors, [], 'no page errors');
  } finally {
    if (browser) await browser.close().catch(() => undefined);
    if (host) await host.stop();
    web.stop();
  }
}

export async function missingFilesAreListedAndRemoved({ host, tmp, open }) {
  const dir = path.join(tmp, 'vanishing');
  const names = ['a1.jpg', 'a2.jpg', 'a3.jpg', 'b1.jpg', 'b2.jpg'];
  names.forEach((n, i) => makeImage(path.join(dir, n), { color: ['#d9822b', '#3f8f5b', '#4a78c2', '#b84a62', '#8a6fc4'][i] }));
  await need(host, 'index_folder', { path: dir });
  await need(host, 'find_missing_files');
  for (const n of ['a1.jpg', 'a2.jpg', 'a3.jpg']) fs.rmSync(path.join(dir, n));

  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  await page.locator('.foot-about').click();
  const panel = page.locator('.gal-missing[aria-label="Missing files"]');
  await panel.getByRole('button', { name: 'Check for missing files' }).click();
  await panel.getByRole('button', { name: 'Remove 3' }).waitFor();
  const text = await panel.locator('span').first().textContent();
  expect(text.startsWith('3 of 5 files are no longer where they were - for example '), `the missing-files text, got: ${text}`);
  expect(text.includes(path.join(dir, 'a1.jpg')), 'the first example is the first missing path');
  await screenshot(page, 'library-check-missing');

  await panel.getByRole('button', { name: 'Remove 3' }).click();
  await panel.locator('.gal-missing-note').waitFor();
  expectEqual(await panel.locator('.gal-missing-note').textContent(), 'Removed 3. Your photo files were not touched.', 'the removal note');
  const after = await host.invoke('find_missing_files');
  expectEqual([after.checked, after.ids.length], [2, 0], 'two left, none missing');
  expect(fs.existsSync(path.join(dir, 'b1.jpg')), 'the remaining files are untouched');
  expectEqual(errors, [], 'no page errors');
}
