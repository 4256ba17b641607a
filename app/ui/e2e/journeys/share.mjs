// Journeys through sharing against the real back end and the web stand-in's
// share service: a share with a password that ends up in the links list and
// the footer, a share over the free limit lifted by saving a key, a stop in
// the middle of a slow upload, and a service that is rate limiting.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  expect, expectEqual, need, openPage, screenshot, startHost, startWebStandin, waitFor, settled,
} from '../lib/harness.mjs';

/** Small distinct photos named photo_000.jpg on. */
function makeSmallPhotos(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const seed = path.join(dir, 'photo_000.jpg');
  execFileSync('convert', ['-size', '160x120', 'gradient:#4a78c2-#1a1813', '-quality', '80', seed]);
  for (let i = 1; i < count; i++) fs.copyFileSync(seed, path.join(dir, `photo_${String(i).padStart(3, '0')}.jpg`));
}

/** Photos of a few MB each, so a slowed service takes a while over them. */
function makeLargePhotos(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) {
    execFileSync('convert', ['-size', '1400x1000', 'xc:', '+noise', 'Random', '-quality', '95', path.join(dir, `large_${i}.jpg`)]);
  }
}

/**
 * Runs `fn` with a share service (the web stand-in with `env`), a back end
 * that sends its shares there, a library indexed from `folder` (and whatever
 * `prepare` adds to it), and the main page open on it.
 */
async function withShareService(ctx, { env = {}, folder, prepare = async () => undefined }, fn) {
  const record = path.join(ctx.tmp, `share-requests-${Math.random().toString(16).slice(2)}.jsonl`);
  const site = await startWebStandin({ env, record });
  let host = null;
  try {
    host = await startHost(path.join(ctx.tmp, 'share-data'), { env: { TESSIVA_SHARE_URL: site.url } });
    await need(host, 'index_folder', { path: folder });
    await need(host, 'list_shares');
    await prepare(host);
    const browser = await ctx.browser();
    const { page, errors } = await openPage(browser, host, '');
    await page.locator('.cell').first().waitFor({ timeout: 30000 });
    await fn({ host, site, page, errors });
  } finally {
    if (host) await host.stop();
    await site.stop();
  }
}

/** Selects every tile shown and opens the share dialog from the selection bar. */
async function shareEverything(page, count) {
  await waitFor(async () => (await page.locator('.cell').count()) === count, `${count} tiles`);
  await page.locator('.foot').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+a');
  const bar = page.getByRole('toolbar', { name: 'Selection actions' });
  await bar.getByText(`${count} selected`).waitFor();
  await bar.getByRole('button', { name: 'Share link' }).click();
  const dialog = page.getByRole('dialog', { name: 'Share link' });
  await dialog.waitFor();
  return dialog;
}

/** The bodies of the service requests to `route`, parsed. */
const bodiesTo = (site, route) => site.requests().filter((r) => r.path === route).map((r) => JSON.parse(r.body));

// ---- the journeys ----------------------------------------------------------

export async function aPasswordShareIsLinkedListedAndCounted(ctx) {
  const folder = path.join(ctx.tmp, 'trip');
  makeSmallPhotos(folder, 4);
  await withShareService(ctx, { folder }, async ({ host, site, page, errors }) => {
    const dialog = await shareEverything(page, 4);
    await dialog.getByText('4 files will be uploaded off this computer').waitFor();
    await dialog.getByLabel('Name this share (optional)').fill('  Lisbon 2024 ');
    await dialog.getByRole('checkbox', { name: 'Password-protect this link' }).check();
    const password = dialog.getByPlaceholder('Password');
    expect(await password.evaluate((el) => el === document.activeElement), 'the password field takes the focus');
    await password.fill(' open sesame ');
    await screenshot(page, 'share-form');
    for (const size of [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(size);
      const r = await dialog.boundingBox();
      expect(r !== null && r.y >= 0 && r.y + r.height <= size.height, `the share dialog whole in view at ${size.width}x${size.height}: ${JSON.stringify(r)}`);
      await settled(page);
      await screenshot(page, `share-form-${size.width}x${size.height}`);
    }

    await dialog.getByRole('button', { name: 'Create link' }).click();
    const link = dialog.getByRole('textbox', { name: 'Share link' });
    await link.waitFor({ timeout: 60000 });
    const presign = bodiesTo(site, '/api/upload-presign');
    expectEqual(presign.length, 1, 'one presign request');
    expectEqual(presign[0].access_password, ' open sesame ', 'the password as typed');
    expectEqual(presign[0].description, 'Lisbon 2024', 'the trimmed name as the description');
    expect(!('api_key' in presign[0]), 'no service key without one stored');
    expectEqual(await link.inputValue(), `${site.url}/s/stok1?`, 'the link with its "?"');
    await dialog.getByText(/^Link expires .+\.$/).waitFor();
    await dialog.getByRole('button', { name: 'Manage or delete' }).waitFor();
    await settled(page);
    await screenshot(page, 'share-result');
    await page.setViewportSize({ width: 1280, height: 800 });
    await settled(page);
    await screenshot(page, 'share-result-1280x800');

    // The back end remembered it; closing the dialog counts it in the footer.
    const rows = await host.invoke('list_shares');
    expect(rows.length === 1 && rows[0].note === 'Lisbon 2024' && rows[0].file_count === 4, `one record, got ${JSON.stringify(rows)}`);
    await dialog.getByRole('button', { name: 'Close' }).click();
    const footerCount = page.locator('.foot').getByRole('button', { name: '1 shared' });
    await footerCount.waitFor();
    await footerCount.click();
    const list = page.getByRole('dialog', { name: 'Shared links' });
    const row = list.locator('.sl-row').filter({ hasText: 'Lisbon 2024' });
    await row.waitFor();
    const meta = await row.locator('.sl-meta').textContent();
    expect(/^4 files · \d+ KB · today · expires in 7 days$/.test(meta ?? ''), `the row's meta line, got "${meta}"`);
    expectEqual(await row.locator('.sl-urltext').textContent(), `${site.url}/s/stok1?`, 'the listed link');
    expectEqual(errors, [], 'no page errors');
  });
}

export async function overTheLimitThenASavedKeyRetriesAtOnce(ctx) {
  const folder = path.join(ctx.tmp, 'many');
  makeSmallPhotos(folder, 51);
  await withShareService(ctx, { folder }, async ({ host, site, page }) => {
    const dialog = await shareEverything(page, 51);
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByRole('heading', { name: 'That is more files than a free share holds' }).waitFor();
    await dialog.getByText('You selected 51 files; a free share holds 50. Send fewer at a time, or lift the limit.').waitFor();
    expectEqual(bodiesTo(site, '/api/upload-presign').length, 0, 'nothing asked of the service over the limit');
    await screenshot(page, 'share-over-limit');
    await page.emulateMedia({ colorScheme: 'dark' });
    await settled(page);
    await screenshot(page, 'share-over-limit-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await dialog.getByRole('button', { name: 'Get Premium' }).click();
    await waitFor(async () => JSON.stringify(await host.opened()).includes('/premium?plan=premium_annual&r='), 'the premium page opened');

    await dialog.getByLabel('Already have a key?').fill('  esk_live_5ac9e2d14b  ');
    await dialog.getByRole('button', { name: 'Save key' }).click();
    const link = dialog.getByRole('textbox', { name: 'Share link' });
    await link.waitFor({ timeout: 30000 });
    const presign = bodiesTo(site, '/api/upload-presign');
    expectEqual(presign.length, 1, 'one presign, after the key');
    expectEqual(presign[0].api_key, 'esk_live_5ac9e2d14b', 'the saved key, trimmed');
    expectEqual(presign[0].files.length, 51, 'all 51 files');
    expectEqual(await host.invoke('easysend_key'), '••••d14b', 'the page sees only the mask');
  });
}

export async function stoppingASlowUploadLeavesNoErrorAndNoRecord(ctx) {
  const folder = path.join(ctx.tmp, 'large');
  makeLargePhotos(folder, 6);
  await withShareService(ctx, { folder, env: { WEB_SHARE_READ_DELAY_MS: '100' } }, async ({ host, site, page }) => {
    const dialog = await shareEverything(page, 6);
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByText('Uploading 6 files').waitFor();
    // Once a rate can be measured the lines show it with the time left.
    await dialog.locator('.upl-rate').filter({ hasText: /\/s/ }).waitFor({ timeout: 30000 });
    const pct = Number(await dialog.locator('.upl-pct b').textContent());
    expect(pct > 0 && pct < 100, `part of the upload done, got ${pct}%`);
    await screenshot(page, 'share-progress');

    await dialog.getByRole('button', { name: 'Stop uploading' }).click();
    await dialog.getByRole('button', { name: 'Create link' }).waitFor({ timeout: 60000 });
    expectEqual(await dialog.locator('.dlg-err').count(), 0, 'no error line after a stop');
    expectEqual(await host.invoke('list_shares'), [], 'no record of a stopped share');
    expectEqual(site.requests().filter((r) => r.path === '/api/upload-finalize').length, 0, 'never finalized');
  });
}

export async function aRateLimitedServiceSaysWhenToTryAgain(ctx) {
  const folder = path.join(ctx.tmp, 'busy');
  makeSmallPhotos(folder, 2);
  const env = { WEB_SHARE_PRESIGN_STATUS: '429', WEB_SHARE_PRESIGN_RETRY_AFTER: '30' };
  await withShareService(ctx, { folder, env }, async ({ host, page }) => {
    const dialog = await shareEverything(page, 2);
    await dialog.getByRole('button', { name: 'Create link' }).click();
    const line = dialog.locator('.dlg-err');
    await line.waitFor({ timeout: 60000 });
    expectEqual(await line.textContent(), 'The share service is rate limiting uploads. Try again in about 30 seconds.', 'the wait text');
    await dialog.getByRole('button', { name: 'Create link' }).waitFor();
    expectEqual(await host.invoke('list_shares'), [], 'no record');
  });
}

export async function anAlbumAndOnePhotoAreSharedFromTheirOwnPlaces(ctx) {
  const folder = path.join(ctx.tmp, 'walls');
  makeSmallPhotos(folder, 3);
  let cards = [];
  let album = null;
  const prepare = async (host) => {
    cards = await host.invoke('list_media', { offset: 0, limit: 10, filter: null, oldestFirst: false });
    album = await need(host, 'create_album', { name: 'Summer walls' });
    await host.invoke('add_to_album', { albumId: album.id, itemIds: cards.slice(0, 2).map((c) => c.id) });
  };
  await withShareService(ctx, { folder, prepare }, async ({ host, site, page, errors }) => {

    // "Share this album": the album's files, its name, its id.
    await page.getByRole('button', { name: 'Albums', exact: true }).click();
    await page.locator('.av-card', { has: page.locator('.av-name', { hasText: 'Summer walls' }) }).click();
    await page.locator('.albumbar').getByRole('button', { name: 'Share this album' }).click();
    let dialog = page.getByRole('dialog', { name: 'Share link' });
    await dialog.getByText('2 files will be uploaded off this computer').waitFor();
    expectEqual(await dialog.getByLabel('Name this share (optional)').inputValue(), 'Summer walls', 'the album name offered');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByRole('textbox', { name: 'Share link' }).waitFor({ timeout: 60000 });
    await dialog.getByRole('button', { name: 'Close' }).click();

    // One photo from the lightbox: its file name offered, no album.
    await page.locator('.albumbar').getByRole('button', { name: 'All photos' }).click();
    const third = cards[2];
    await page.locator(`.cell[data-id="${third.id}"]`).click();
    await page.getByRole('button', { name: 'Share', exact: true }).click();
    dialog = page.getByRole('dialog', { name: 'Share link' });
    await dialog.getByText('1 file will be uploaded off this computer').waitFor();
    expectEqual(await dialog.getByLabel('Name this share (optional)').inputValue(), third.filename, 'the file name offered');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByRole('textbox', { name: 'Share link' }).waitFor({ timeout: 60000 });

    const presign = bodiesTo(site, '/api/upload-presign');
    expectEqual(presign.map((p) => [p.description, p.files.length]), [['Summer walls', 2], [third.filename, 1]], 'the two shares asked for');
    // Both made within a second or two: compared by name rather than by age.
    const rows = (await host.invoke('list_shares')).map((r) => [r.note, r.album_id, r.file_count]).sort();
    expectEqual(rows, [['Summer walls', album.id, 2], [third.filename, null, 1]].sort(), 'the two records');
    expectEqual(errors, [], 'no page errors');
  });
}
