// Journeys through the library views against the real back end: indexing a
// picked folder of generated photos, the grid's steps, month groups and
// thumbnails, select mode with Shift ranges and select-everything, removal
// with its questions and undo, export of two files with the same name, a drop
// of non-media files, a file name that looks like markup, and photos dated
// by their capture time under month headings and the date filter.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, expectEqual, need, openPage, screenshot, Skip, startEngineHost, waitFor, settled } from '../lib/harness.mjs';
import { makePhotos, startDatedHost } from '../lib/photos.mjs';

/** Runs `fn` with a context whose host sees no file creation times. */
async function withDatedHost(ctx, fn) {
  const host = await startDatedHost(path.join(ctx.tmp, 'dated-data'), ctx.tmp);
  try {
    return await fn({
      ...ctx,
      host,
      open: async (query = 'e2e=1') => {
        const b = await ctx.browser();
        return { browser: b, ...(await openPage(b, host, query)) };
      },
    });
  } finally {
    await host.stop();
  }
}

async function indexByPicker(ctx, folder) {
  const { host } = ctx;
  await need(host, 'catalog_stats');
  await need(host, 'list_media', { offset: 0, limit: 1, filter: null, oldestFirst: false });
  const { page, errors } = await ctx.open('');
  await page.getByRole('button', { name: 'Index a folder' }).waitFor();
  await host.pickFolder(folder);
  await page.getByRole('button', { name: 'Index a folder' }).click();
  return { page, errors };
}

export async function pickedFolderFillsTheGridInSteps(outer) {
  await withDatedHost(outer, (ctx) => gridInSteps(ctx));
}

async function gridInSteps(ctx) {
  const folder = path.join(ctx.tmp, 'photos');
  makePhotos(folder, 600);
  const { page, errors } = await indexByPicker(ctx, folder);
  // The indexing screen shows while the walk runs.
  await page.locator('.empty .spin').waitFor({ timeout: 60000 });
  await page.locator('.cell').first().waitFor({ timeout: 60000 });
  const err = (await page.locator('.err').count()) ? await page.locator('.err').innerText() : '';
  if (err.startsWith('not available yet')) throw new Skip(`index_folder: ${err}`);
  // The 240 newest photos, two days apart, cover about sixteen months, each
  // under its own heading, newest month first, with its own count.
  const heads = await page.locator('.sechead').evaluateAll((els) => els.map((h) => ({
    label: h.firstChild?.textContent ?? '',
    n: Number((h.querySelector('.sechead-n')?.textContent ?? '').replace(/\D/g, '')),
  })));
  expect(heads.length >= 10, `several month headings, got ${JSON.stringify(heads)}`);
  expectEqual(new Set(heads.map((h) => h.label)).size, heads.length, 'one heading per month');
  expectEqual(heads.reduce((n, h) => n + h.n, 0), 240, 'tiles counted under the headings');
  const firstMonth = await page.evaluate(() => new Date().toLocaleDateString(undefined, { month: 'long', year: 'numeric' }));
  expectEqual(heads[0].label, firstMonth, 'the newest month first');
  // The first step: 240 cards (counted under the headings above; only the
  // rows near the view are in the page) and the count still waiting.
  const inPage = await page.locator('.cell').count();
  expect(inPage > 0 && inPage <= 240, `tiles of the first step in the page, got ${inPage}`);
  expectEqual((await page.locator('.gal-more').innerText()).trim(), '260 more', 'the waiting count (500 loaded)');
  // Real thumbnails arrive for the tiles on screen.
  await waitFor(async () => page.locator('.cell img').first().evaluate((img) => img.complete && img.naturalWidth > 0), 'a loaded thumbnail', 60000);
  const src = await page.locator('.cell img').first().getAttribute('src');
  expect(src !== null && src.includes('thumb'), `a thumbnail address, got ${src}`);
  await settled(page);
  await screenshot(page, 'library-gallery');
  expectEqual(errors, [], 'page errors');
}

export async function selectionRangesSelectAllAndRemovalWithUndo(outer) {
  await withDatedHost(outer, (ctx) => selectionAndRemoval(ctx));
}

async function selectionAndRemoval(ctx) {
  const folder = path.join(ctx.tmp, 'photos');
  makePhotos(folder, 600);
  const { page } = await indexByPicker(ctx, folder);
  await page.locator('.cell').first().waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: 'Select', exact: true }).click();
  const bar = page.getByRole('toolbar', { name: 'Selection actions' });
  await bar.waitFor();
  const cells = page.locator('.cell');
  await cells.nth(2).click();
  await cells.nth(6).click({ modifiers: ['Shift'] });
  expectEqual(await page.locator('.cell[aria-pressed="true"]').count(), 5, 'a range of five');
  // A second range over selected tiles only adds.
  await cells.nth(0).click({ modifiers: ['Shift'] });
  expectEqual(await page.locator('.cell[aria-pressed="true"]').count(), 7, 'ranges only add');
  await screenshot(page, 'library-selection-bar');
  // Everything in the library: 600 selected, 100 of them not loaded.
  await bar.getByRole('button', { name: 'Select your whole library' }).click();
  await bar.getByText('600 selected').waitFor();
  await bar.getByText(' - 100 not shown here').waitFor();
  // Remove asks inline, then the window question names the 100.
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); void d.accept(); });
  await bar.getByRole('button', { name: 'Remove 600 items from Tessiva' }).click();
  await bar.getByText('Remove 600? 100 are not on this screen. Your photo files are not touched.').waitFor();
  await bar.getByRole('button', { name: 'Remove them' }).click();
  await page.getByText('Removed 600 from Tessiva. The files are untouched.').waitFor({ timeout: 60000 });
  expect(asked.startsWith('Remove 600 items from Tessiva?\n\n100 of them are not on this screen.'), `the confirmation, got ${JSON.stringify(asked)}`);
  expectEqual((await ctx.host.invoke('catalog_stats')).total, 0, 'library total after removal');
  // Undo, then index the folder again: every item is back.
  await page.getByRole('button', { name: /Undo/ }).click();
  await page.getByText(/600 can be indexed again/).waitFor({ timeout: 60000 });
  await ctx.host.invoke('index_folder', { path: folder });
  expectEqual((await ctx.host.invoke('catalog_stats')).total, 600, 'library total after undo and re-index');
}

export async function exportKeepsBothFilesOfTheSameName(ctx) {
  const a = path.join(ctx.tmp, 'one', 'a.jpg');
  const b = path.join(ctx.tmp, 'two', 'a.jpg');
  fs.mkdirSync(path.dirname(a), { recursive: true });
  fs.mkdirSync(path.dirname(b), { recursive: true });
  execFileSync('convert', ['-size', '80x60', 'xc:#4a78c2', a]);
  execFileSync('convert', ['-size', '80x60', 'xc:#b84a62', b]);
  await need(ctx.host, 'index_paths', { paths: [path.dirname(a), path.dirname(b)] });
  const out = path.join(ctx.tmp, 'out');
  fs.mkdirSync(out);
  const { page } = await ctx.open('');
  await page.locator('.cell').nth(1).waitFor();
  await page.keyboard.press('Control+a');
  const bar = page.getByRole('toolbar', { name: 'Selection actions' });
  await bar.getByText('2 selected').waitFor();
  await ctx.host.pickFolder(out);
  await bar.getByRole('button', { name: 'Export' }).click();
  const toast = page.locator('.toast').filter({ hasText: /Exported|not available|Could not/ });
  await toast.waitFor({ timeout: 60000 });
  const text = await toast.innerText();
  if (text.includes('not available yet')) throw new Skip(`export_bundle: ${text}`);
  expect(text.includes('Exported 2 files'), `the export message, got ${text}`);
  expectEqual(fs.readdirSync(out).sort(), ['a (2).jpg', 'a.jpg'], 'exported names');
  const got = fs.readdirSync(out).map((n) => fs.readFileSync(path.join(out, n)).toString('base64')).sort();
  const want = [a, b].map((f) => fs.readFileSync(f).toString('base64')).sort();
  expectEqual(got, want, 'byte-identical copies');
}

export async function droppingOnlyTextFilesStartsNothing(ctx) {
  const seedDir = path.join(ctx.tmp, 'seed');
  makePhotos(seedDir, 8);
  await need(ctx.host, 'index_folder', { path: seedDir });
  const notes = path.join(ctx.tmp, 'notes');
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, 'a.txt'), 'hello');
  fs.writeFileSync(path.join(notes, 'b.txt'), 'world');
  const { page } = await ctx.open('');
  await page.locator('.cell').first().waitFor();
  // The overlay while something is dragged over the window.
  await ctx.host.emit('window:drag-drop', { kind: 'over', paths: [] });
  await page.getByText('Drop to add to your library').waitFor();
  await screenshot(page, 'library-drop-zone');
  await ctx.host.emit('window:drag-drop', { kind: 'leave', paths: [] });
  await page.getByText('Drop to add to your library').waitFor({ state: 'detached' });
  const before = (await ctx.host.invoke('catalog_stats')).total;
  await ctx.host.drop([path.join(notes, 'a.txt'), path.join(notes, 'b.txt')]);
  await page.getByText('Nothing there that Tessiva can read - photos, videos and audio only.').waitFor({ timeout: 60000 });
  expectEqual((await ctx.host.invoke('catalog_stats')).total, before, 'library total');
  expectEqual(await page.locator('.eu-mini, .enrich').count(), 0, 'no run started');
}

export async function markupInAFileNameIsText(ctx) {
  const dir = path.join(ctx.tmp, 'odd');
  const name = '<img src=x onerror=alert(1)>.jpg';
  fs.mkdirSync(dir);
  execFileSync('convert', ['-size', '64x48', 'xc:#3f8f5b', path.join(dir, name)]);
  await need(ctx.host, 'index_folder', { path: dir });
  const { page, errors } = await ctx.open('');
  let alerted = false;
  page.on('dialog', (d) => { alerted = true; void d.dismiss(); });
  await page.locator('.cell').first().waitFor();
  await page.locator('.cell').first().hover();
  expectEqual(await page.locator('.info-name').first().innerText(), name, 'the name as text');
  expectEqual(await page.locator('img[src="x"]').count(), 0, 'no injected image');
  // Any image the name might have slipped in has loaded or failed by now.
  await waitFor(() => page.evaluate(() => Array.from(document.images).every((i) => i.complete)), 'every image loaded or failed');
  expect(!alerted, 'no script ran');
  expectEqual(errors, [], 'page errors');
}

/** Photos whose EXIF capture times (local) are the given "YYYY:MM:DD hh:mm:ss" texts. */
function makeCapturedPhotos(dir, taken) {
  fs.mkdirSync(dir, { recursive: true });
  const args = [];
  taken.forEach((t, i) => {
    const file = path.join(dir, `capture_${String(i).padStart(2, '0')}.jpg`);
    execFileSync('convert', ['-size', '160x120', `gradient:${['#d9822b', '#3f8f5b', '#4a78c2', '#b84a62'][i % 4]}-#1a1813`, '-quality', '75', file]);
    args.push(`-DateTimeOriginal=${t}`, file, '-execute');
  });
  const argsFile = path.join(dir, '..', 'capture-args.txt');
  fs.writeFileSync(argsFile, `${args.join('\n')}\n`);
  execFileSync('exiftool', ['-@', argsFile, '-common_args', '-q', '-q', '-overwrite_original']);
}

const VIEW_SIZES = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }];

export async function captureDatesHeadTheMonthsAndFilterByDate(ctx) {
  // Files copied today, taken years ago: the capture time decides the month.
  const folder = path.join(ctx.tmp, 'captured');
  makeCapturedPhotos(folder, [
    '2008:10:03 09:00:00', '2008:10:14 12:30:00', '2008:10:27 18:45:00', '2008:09:06 08:15:00',
    '2008:09:21 16:00:00', '2012:05:19 11:11:00', '2012:05:02 10:00:00', '2012:07:30 19:20:00',
  ]);
  // The capture time is read from the photo when it is understood.
  const host = await startEngineHost(path.join(ctx.tmp, 'captured-data'));
  try {
    await need(host, 'index_folder', { path: folder });
    await need(host, 'start_enrichment');
    await waitFor(async () => (await need(host, 'catalog_stats')).pending === 0, 'the photos understood', 60000);
    const browser = await ctx.browser();
    const { page, errors } = await openPage(browser, host, '');
    await capturedMonthsAndFilter(page);
    expectEqual(errors, [], 'page errors');
  } finally {
    await host.stop();
  }
}

async function capturedMonthsAndFilter(page) {
  await page.locator('.cell').first().waitFor();
  const heads = async () => page.locator('.sechead').evaluateAll((els) => els.map((h) => h.firstChild?.textContent ?? ''));
  expectEqual(await heads(), ['July 2012', 'May 2012', 'October 2008', 'September 2008'], 'a heading per month of capture, newest first');
  for (const size of VIEW_SIZES) {
    await page.setViewportSize(size);
    // A tile's date line shows while the pointer is over it.
    await page.locator('.cell').nth(2).hover();
    await settled(page);
    await screenshot(page, `capture-dates-grid-${size.width}x${size.height}`);
  }

  // The date filter: October 2008 from the picker.
  await page.setViewportSize(VIEW_SIZES[0]);
  await page.getByRole('button', { name: 'Any date' }).click();
  const picker = page.getByRole('dialog', { name: 'Jump to a date' });
  await picker.getByRole('button', { name: '2008', exact: true }).click();
  await picker.locator('.dp-months button').filter({ hasText: 'October' }).click();
  await page.getByRole('button', { name: 'October 2008', exact: true }).waitFor();
  await waitFor(async () => (await page.locator('.cell').count()) === 3, 'the three photos of October 2008');
  for (const size of VIEW_SIZES) {
    await page.setViewportSize(size);
    await settled(page);
    await screenshot(page, `date-filter-${size.width}x${size.height}`);
  }

  // The lightbox gives the capture date under the file name.
  await page.locator('.cell').first().click();
  const head = page.locator('.lightbox.dock .lb-head');
  await head.waitFor();
  const date = await head.locator('.lb-date').textContent();
  expect(/2008/.test(date ?? ''), `the capture date under the name, got ${date}`);
  for (const size of VIEW_SIZES) {
    await page.setViewportSize(size);
    await settled(page);
    // Beside the docked photo the filter bar wraps: every control, the long
    // date button's neighbours too, stays left of the lightbox.
    const dockLeft = (await page.locator('.lightbox.dock').boundingBox()).x;
    const past = await page.locator('.sub button').evaluateAll((els, edge) => els
      .filter((b) => b.getBoundingClientRect().right > edge + 0.5).map((b) => b.textContent), dockLeft);
    expectEqual(past, [], `filter bar controls reaching under the lightbox at ${size.width}x${size.height}`);
    await screenshot(page, `capture-dates-lightbox-${size.width}x${size.height}`);
  }
}
