// Journeys through the item views against the loopback host and the real back
// end, with generated media: the lightbox (moving with wrap-around, zoom and
// Escape, a caption cleared then restored with Ctrl+Z), the detached viewer
// window, albums, the map, the missing-files check and a video whose file
// is gone. A journey whose
// back-end command has not landed yet is skipped with the reason printed.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  expect, expectEqual, launchBrowser, makeAudio, makeImage, makeVideo, need, openPage, screenshot,
  startEngineHost, startWebStandin, waitFor, holdsFor, settled,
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
  await settled(page);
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
  await settled(page);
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

export async function albumMadeFromTheGridCountsAdditionsAndRemovals({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const ids = ['amber.jpg', 'moss.jpg', 'sky.jpg'].map((n) => cards[n].id);
  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();

  // No albums yet: the empty page leads back to the grid.
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  await page.getByRole('heading', { name: 'No albums yet' }).waitFor();
  await screenshot(page, 'albums-empty');
  await page.getByRole('button', { name: 'Back to the grid' }).click();
  await page.locator('.cell').first().waitFor();

  // Select three photos and put them into a new album.
  await page.getByRole('button', { name: 'Select', exact: true }).click();
  for (const id of ids) await page.locator(`.cell[data-id="${id}"]`).click();
  await page.getByRole('button', { name: 'Add to album' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add to album' });
  await dialog.getByRole('heading', { name: 'Add 3 items to an album' }).waitFor();
  await dialog.getByLabel('New album name').fill('Summer walls');
  await screenshot(page, 'album-dialog');
  await dialog.getByRole('button', { name: 'Create and add' }).click();
  await waitFor(async () => (await dialog.count()) === 0, 'the dialog closes');
  await waitFor(async () => (await page.locator('.toast').textContent().catch(() => null))?.startsWith('Added 3 to Summer walls'), 'the added toast');

  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  expectEqual(await albumCardCount(page, 'Summer walls'), '3 items', 'the card counts three');
  const back = await page.locator('.av-back').boundingBox();
  expect(back.width < 200, `the back button keeps its own width, got ${back.width}px`);
  await settled(page);
  await screenshot(page, 'albums-view');

  // Open it and take one photo out again.
  await page.locator('.av-card', { has: page.locator('.av-name', { hasText: 'Summer walls' }) }).click();
  await page.locator('.albumbar').waitFor();
  expectEqual(await page.locator('.albumbar-count').textContent(), '3 items', 'the bar counts three');
  await waitFor(async () => (await page.locator('.cell').count()) === 3, 'the album shows its three photos');
  // The selection outlives the addition; start the removal from a fresh one.
  if ((await page.locator('.app.selecting').count()) === 0) await page.getByRole('button', { name: 'Select', exact: true }).click();
  const selbar = page.getByRole('toolbar', { name: 'Selection actions' });
  if ((await selbar.getByRole('button', { name: 'Clear', exact: true }).count()) > 0) await selbar.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.locator(`.cell[data-id="${ids[0]}"]`).click();
  await page.getByRole('button', { name: 'Remove from Summer walls' }).click();
  await waitFor(async () => (await page.locator('.toast').textContent().catch(() => null))?.startsWith('Removed 1 from Summer walls. The photos are still in your library.'), 'the removed toast');
  await waitFor(async () => (await page.locator('.albumbar-count').textContent()) === '2 items', 'the bar counts two');
  await waitFor(async () => (await page.locator('.cell').count()) === 2, 'the album shows two photos');
  await page.evaluate(() => window.scrollTo(0, 0));
  await settled(page);
  await screenshot(page, 'album-bar');

  // The removed photo is still in the library.
  await page.getByRole('button', { name: 'All photos' }).click();
  await waitFor(async () => (await page.locator('.cell').count()) === 4, 'the whole library shows again');
  expect(await page.locator(`.cell[data-id="${ids[0]}"]`).count() === 1, 'the removed photo stays in the library');
  expectEqual((await host.invoke('list_media', { offset: 0, limit: 50, filter: null, oldestFirst: false })).length, 4, 'four items in the catalog');
  await page.getByRole('button', { name: 'Albums', exact: true }).click();
  expectEqual(await albumCardCount(page, 'Summer walls'), '2 items', 'the card counts two');
  expectEqual(errors, [], 'no page errors');
}

/**
 * Writes each photo's position into its EXIF GPS tags as a camera does
 * (degrees, minutes and seconds as rationals, with N/S and E/W references),
 * in one exiftool run. `positions` maps file paths to [lat, lon].
 */
function writeGpsTags(argsFile, positions) {
  const lines = [];
  for (const [file, [lat, lon]] of positions) {
    lines.push(`-GPSLatitude=${Math.abs(lat)}`, `-GPSLatitudeRef=${lat < 0 ? 'S' : 'N'}`,
      `-GPSLongitude=${Math.abs(lon)}`, `-GPSLongitudeRef=${lon < 0 ? 'W' : 'E'}`, file, '-execute');
  }
  fs.writeFileSync(argsFile, `${lines.join('\n')}\n`);
  execFileSync('exiftool', ['-@', argsFile, '-common_args', '-q', '-q', '-n', '-overwrite_original']);
}

/** Every card of the library, paging as the page does. */
async function allCards(host) {
  const cards = [];
  for (;;) {
    const page = await need(host, 'list_media', { offset: cards.length, limit: 500, filter: null, oldestFirst: false });
    cards.push(...page);
    if (page.length < 500) return cards;
  }
}

// A name that would turn bold if anything rendered it as markup. A slash
// cannot appear in a file name, so the closing tag is left unclosed.
const MARKUP_NAME = '<b>x<b>.jpg';
const GEO_COUNT = 2500;

export async function mapDrawsAtMost2000DotsWithLiteralTooltips({ tmp }) {
  const web = await startWebStandin();
  let host = null;
  let browser = null;
  try {
    const tileBase = `http://127.0.0.1:${web.port}/tiles/`;
    host = await startEngineHost(path.join(tmp, 'mapdata'), { card: false, env: { TESSIVA_TILE_URL: `${tileBase}{z}/{x}/{y}.png` } });

    // 2,500 photos on a 50 x 50 grid around one city, ~450 m apart, older
    // than the one named like markup, which sits between grid points. Their
    // positions are in their EXIF data, as a camera writes them.
    const dir = path.join(tmp, 'geo');
    const base = makeImage(path.join(tmp, 'base.jpg'), { width: 64, height: 48 });
    const now = Math.floor(Date.now() / 1000);
    const want = new Map();
    const files = new Map();
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < GEO_COUNT - 1; i++) {
      const name = `spot-${String(i).padStart(4, '0')}.jpg`;
      const file = path.join(dir, name);
      fs.copyFileSync(base, file);
      want.set(name, [59.8 + 0.004 * Math.floor(i / 50), 10.5 + 0.008 * (i % 50)]);
      files.set(file, want.get(name));
    }
    const marked = path.join(dir, MARKUP_NAME);
    fs.copyFileSync(base, marked);
    want.set(MARKUP_NAME, [59.902, 10.604]);
    files.set(marked, want.get(MARKUP_NAME));
    writeGpsTags(path.join(tmp, 'gps-args.txt'), files);
    for (let i = 0; i < GEO_COUNT - 1; i++) {
      const t = now - 86400 - i * 60;
      fs.utimesSync(path.join(dir, `spot-${String(i).padStart(4, '0')}.jpg`), t, t);
    }
    fs.utimesSync(marked, now, now);

    await need(host, 'index_folder', { path: dir });
    const cards = await allCards(host);
    expectEqual(cards.length, GEO_COUNT, 'every photo indexed');
    expectEqual(cards[0].filename, MARKUP_NAME, 'the newest photo is the one named like markup');
    expectEqual((await need(host, 'geo_media')).length, 0, 'indexing alone records no position');
    // Understanding the photos reads their positions.
    expectEqual(await need(host, 'start_enrichment'), null, 'the run starts');
    await waitFor(async () => (await need(host, 'geo_media')).length === GEO_COUNT, 'every position read by the run', 300000);
    for (const c of await allCards(host)) {
      const [lat, lon] = want.get(c.filename);
      expect(Math.abs(c.gps_lat - lat) < 1e-6 && Math.abs(c.gps_lon - lon) < 1e-6, `${c.filename} at its EXIF position`);
    }
    const geo = await need(host, 'geo_media');
    expectEqual(geo.length, GEO_COUNT, 'geo_media lists every geotagged photo');

    browser = await launchBrowser(path.join(tmp, 'profile-map'));
    const { page, errors } = await openPage(browser, host);
    const tileRequests = [];
    page.on('request', (r) => { if (r.url().includes('/tiles/')) tileRequests.push(r.url()); });
    await page.locator('.cell').first().waitFor();
    await page.getByRole('button', { name: 'Map 2,500' }).click();
    const count = page.locator('.mapview-count');
    await waitFor(async () => (await count.textContent()) === '2,000 of 2,500 shown - zoom in for the rest', 'the capped count line');
    expectEqual(await page.locator('.mapview .leaflet-interactive').count(), 2000, 'at most 2,000 dots');
    await waitFor(async () => (await page.locator('.mapview .leaflet-tile-loaded').count()) > 0, 'tiles from the stand-in');
    expect(tileRequests.length > 0 && tileRequests.every((u) => u.startsWith(tileBase)), 'every tile comes from the configured server');
    await settled(page);
    await screenshot(page, 'map-view');

    // From the lightbox of the newest photo to its place on the map: few
    // dots are in view there, and the one named like markup reads literally.
    await page.getByRole('button', { name: 'Close map' }).click();
    await page.locator('.cell').first().click();
    await page.locator('.lightbox.dock').waitFor();
    await page.getByRole('button', { name: 'View on map' }).click();
    await waitFor(async () => (await count.textContent())?.endsWith(' shown - zoom in for the rest')
      && (await page.locator('.mapview .leaflet-interactive').count()) < 40, 'the map centred on the photo');
    const dots = page.locator('.mapview .leaflet-interactive');
    let found = null;
    for (let i = 0; i < (await dots.count()) && found === null; i++) {
      await dots.nth(i).hover({ force: true });
      const tip = page.locator('.leaflet-tooltip').last();
      await tip.waitFor();
      if ((await tip.textContent()) === MARKUP_NAME) found = tip;
    }
    expect(found !== null, `a dot whose tooltip reads ${MARKUP_NAME}`);
    expectEqual(await found.locator('b').count(), 0, 'no markup inside the tooltip');
    await settled(page);
    await screenshot(page, 'map-focus');

    // Its dot opens the photo again.
    await page.mouse.move(5, 5);
    const box = await page.locator('.mapview-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await waitFor(async () => (await page.locator('.lightbox.dock').getAttribute('aria-label').catch(() => null)) === MARKUP_NAME, 'the dot opens its photo');
    expectEqual(errors, [], 'no page errors');
  } finally {
    if (browser) await browser.close().catch(() => undefined);
    if (host) await host.stop();
    web.stop();
  }
}

export async function detachedViewerTakesTheTabsAndRedockBringsThemBack({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  await need(host, 'update_media_text', { id: cards['sky.jpg'].id, description: 'A clear blue wall under a clear blue sky.', transcript: null });
  const { browser, page, errors } = await open();
  const names = ['amber.jpg', 'moss.jpg', 'sky.jpg'];
  for (const n of names) {
    await page.locator(`.cell[data-id="${cards[n].id}"]`).click();
    await waitFor(async () => (await shownName(page)) === n, `${n} shown`);
  }
  expectEqual(await page.locator('.lightbox.dock .lb-tab').evaluateAll((els) => els.map((e) => e.title)), names, 'three tabs in the main window');

  const popup = browser.waitForEvent('page');
  await page.locator('.lb-detach').click();
  const viewer = await popup;
  const viewerErrors = [];
  viewer.on('pageerror', (e) => viewerErrors.push(e.message));
  expect(viewer.url().includes('viewer=1'), `the viewer page address, got ${viewer.url()}`);
  await viewer.locator('.viewer-app').waitFor();
  const viewerTabs = () => viewer.locator('.lb-tab').evaluateAll((els) => els.map((e) => e.title));
  await waitFor(async () => JSON.stringify(await viewerTabs()) === JSON.stringify(names), 'the same three tabs in the viewer');
  await waitFor(async () => (await viewer.locator('.viewer-app .lightbox').getAttribute('aria-label')) === 'sky.jpg', 'the viewer shows the last tab');
  await waitFor(async () => (await page.locator('.lightbox.dock').count()) === 0, 'the main lightbox closes');
  expectEqual(await viewer.locator('.viewer-app .lb-desc').textContent(), 'A clear blue wall under a clear blue sky.', 'the description in the viewer');
  await settled(viewer);
  await screenshot(viewer, 'viewer-window');

  // While detached, opening an item in the main window sends it to the viewer.
  await page.locator(`.cell[data-id="${cards['clip.mp4'].id}"]`).click();
  await waitFor(async () => (await viewerTabs()).length === 4, 'the opened video becomes a fourth viewer tab');
  await viewer.locator('.viewer-app video, .viewer-app .lb-video-pending').first().waitFor();
  expectEqual(await viewer.locator('.viewer-app .lightbox').getAttribute('aria-label'), 'clip.mp4', 'the viewer shows the new item');
  expectEqual(await page.locator('.lightbox.dock').count(), 0, 'the main lightbox stays closed');
  await viewer.locator('.viewer-app video').waitFor({ timeout: 30000 });
  await settled(viewer);
  await screenshot(viewer, 'viewer-video');

  // Show moss, then Redock: the window closes and the tabs come home.
  await viewer.locator('.lb-tab[title="moss.jpg"]').click();
  await waitFor(async () => (await viewer.locator('.viewer-app .lightbox').getAttribute('aria-label')) === 'moss.jpg', 'moss shown in the viewer');
  const closed = viewer.waitForEvent('close');
  await viewer.getByRole('button', { name: 'Redock' }).click();
  await closed;
  await page.locator('.lightbox.dock').waitFor();
  expectEqual(await page.locator('.lightbox.dock .lb-tab').evaluateAll((els) => els.map((e) => e.title)),
    [...names, 'clip.mp4'], 'the viewer tabs back in the main window');
  expectEqual(await shownName(page), 'moss.jpg', 'the viewer card shown last is shown');

  // Docked again: a click opens in the main lightbox and no window appears.
  let extra = 0;
  browser.on('page', () => { extra++; });
  await page.locator(`.cell[data-id="${cards['amber.jpg'].id}"]`).click();
  await waitFor(async () => (await shownName(page)) === 'amber.jpg', 'amber shown in the main lightbox');
  // The closed window is also noticed by polling; that late notice must not
  // bring back the viewer's last card over the one just opened.
  await holdsFor(async () => (await shownName(page)) === 'amber.jpg', 'amber shown while the window-closed notice comes', 1200);
  expectEqual(await shownName(page), 'amber.jpg', 'amber still shown after the window-closed notice');
  expectEqual(extra, 0, 'no window opened after redocking');
  expectEqual([errors, viewerErrors], [[], []], 'no page errors');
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
  await page.getByRole('tab', { name: 'Library' }).click();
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

export async function aDeletedVideoSaysItsFileIsMissing({ host, tmp, open }) {
  const cards = await seed(host, tmp);
  const clip = cards['clip.mp4'];
  fs.rmSync(clip.path);
  const { page, errors } = await open();
  await page.locator(`.cell[data-id="${clip.id}"]`).click();
  const box = page.locator('.lightbox.dock');
  const missing = box.locator('.lb-video-missing');
  await missing.waitFor({ timeout: 30000 });
  expectEqual(await missing.locator('.lb-video-note').textContent(), 'This video is missing - its file was moved or deleted.', 'the missing note');
  await missing.getByRole('button', { name: 'Check for missing files' }).waitFor();
  for (const size of [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }]) {
    await page.setViewportSize(size);
    await settled(page);
    const r = await missing.evaluate((el) => {
      const m = el.getBoundingClientRect();
      const s = el.closest('.lb-stagewrap').getBoundingClientRect();
      return { inside: m.top >= s.top - 0.5 && m.bottom <= s.bottom + 0.5 && m.left >= s.left - 0.5 && m.right <= s.right + 0.5 };
    });
    expect(r.inside, `the missing note and its check inside the stage at ${size.width}x${size.height}`);
    await screenshot(page, `lightbox-video-missing-${size.width}x${size.height}`);
  }
  await missing.getByRole('button', { name: 'Check for missing files' }).click();
  await missing.getByRole('button', { name: 'Remove 1' }).waitFor({ timeout: 30000 });
  await settled(page);
  await screenshot(page, 'lightbox-video-missing-checked-1920x1080');
  await page.setViewportSize({ width: 1280, height: 800 });
  await settled(page);
  await screenshot(page, 'lightbox-video-missing-checked-1280x800');
  expectEqual(errors, [], 'no page errors');
}

export async function duplicatesKeepTheFirstCopyByPath({ host, tmp, open }) {
  const root = path.join(tmp, 'copies');
  const first = makeImage(path.join(root, 'A', 'dup.jpg'), { color: '#4a78c2' });
  for (const d of ['B', 'C']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
    fs.copyFileSync(first, path.join(root, d, 'dup.jpg'));
  }
  makeImage(path.join(root, 'A', 'solo.jpg'), { color: '#3f8f5b' });
  await need(host, 'index_folder', { path: root });
  await need(host, 'find_duplicates');

  const { page, errors } = await open();
  await page.locator('.cell').first().waitFor();
  await page.locator('.foot-about').click();
  await page.getByRole('tab', { name: 'Library' }).click();
  const panel = page.locator('.gal-missing[aria-label="Duplicates"]');
  await panel.getByRole('button', { name: 'Check for duplicates' }).click();
  await panel.getByRole('button', { name: 'Remove 2 extra' }).waitFor();
  expectEqual(await panel.locator('span').first().textContent(),
    '2 extra copies across 1 set - for example dup.jpg appears 3 times. Removing keeps the first copy of each by path and clears the rest from Tessiva. The files stay on disk.',
    'the duplicates paragraph');
  await screenshot(page, 'library-check-duplicates');

  await panel.getByRole('button', { name: 'Remove 2 extra' }).click();
  await panel.locator('.gal-missing-note').waitFor();
  expectEqual(await panel.locator('.gal-missing-note').textContent(), 'Removed 2 extra copies. Your photo files were not touched.', 'the removal note');
  await panel.getByRole('button', { name: 'Check for duplicates' }).waitFor();
  const left = await host.invoke('list_media', { offset: 0, limit: 50, filter: null, oldestFirst: false });
  expectEqual(left.map((c) => c.path).sort(), [path.join(root, 'A', 'dup.jpg'), path.join(root, 'A', 'solo.jpg')], 'the copy under A stays');
  for (const d of ['A', 'B', 'C']) expect(fs.existsSync(path.join(root, d, 'dup.jpg')), `${d}/dup.jpg is still on disk`);
  expectEqual(errors, [], 'no page errors');
}

export async function audioItemPlaysWithItsTranscriptInTheLightboxAndTheViewer({ host, tmp, open }) {
  const dir = path.join(tmp, 'sounds');
  makeAudio(path.join(dir, 'harbour walk.m4a'), { seconds: 2 });
  await need(host, 'index_folder', { path: dir });
  const [item] = await need(host, 'list_media', { offset: 0, limit: 5, filter: null, oldestFirst: false });
  await need(host, 'update_media_text', { id: item.id, description: null, transcript: 'Gulls over the harbour, then the ferry horn.' });

  const { browser, page, errors } = await open();
  await page.locator('.cell').first().click();
  const box = page.locator('.lightbox.dock');
  await box.locator('audio.lb-audio').waitFor();
  expectEqual(await box.locator('.lb-section-label').allTextContents(), ['Audio Transcript'], 'the transcript section of an audio item');
  expectEqual(await box.locator('.lb-transcript').textContent(), 'Gulls over the harbour, then the ferry horn.', 'the plain transcript');
  await settled(page);
  await screenshot(page, 'lightbox-audio');

  const popup = browser.waitForEvent('page');
  await page.locator('.lb-detach').click();
  const viewer = await popup;
  await viewer.locator('.viewer-app audio.lb-audio').waitFor();
  expectEqual(await viewer.locator('.viewer-app .lb-transcript').textContent(), 'Gulls over the harbour, then the ferry horn.', 'the transcript in the viewer');
  await settled(viewer);
  await screenshot(viewer, 'viewer-audio');
  expectEqual(errors, [], 'no page errors');
}
