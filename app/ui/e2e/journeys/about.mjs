// Journeys through the About dialog against the real back end and the web
// stand-in's maker site: the update check when the site has a newer version,
// the same one, and when it is gone; feedback sent byte for byte and refused
// offline with the back end's words; the launch check switch across a
// restart; and the library tab's shared links and masked service key.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  expect, expectEqual, need, openPage, screenshot, startHost, startWebStandin, waitFor, holdsFor, settled,
} from '../lib/harness.mjs';

/** A folder of two small photos, so the page opens on the library. */
function makeFolder(dir) {
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('convert', ['-size', '160x120', 'gradient:#c9a227-#1a1813', path.join(dir, 'a.jpg')]);
  execFileSync('convert', ['-size', '160x120', 'gradient:#3f8f5b-#1a1813', path.join(dir, 'b.jpg')]);
  return dir;
}

/** Opens the main page on `host` and the About dialog in it. */
async function openAbout(ctx, host) {
  const browser = await ctx.browser();
  const { page, errors } = await openPage(browser, host, '');
  await page.locator('.cell').first().waitFor({ timeout: 30000 });
  await page.locator('.foot-about').click();
  const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
  await dialog.waitFor();
  return { browser, page, errors, dialog };
}

const launchBox = (dialog) => dialog.getByRole('checkbox', { name: 'Look for a new version when Tessiva starts' });
const versionAsks = (site) => site.requests().filter((r) => r.path === '/pages/version/tessiva.txt').length;

// ---- the journeys ----------------------------------------------------------

export async function updateCheckNewerSameAndUnreachableThenOfflineFeedback(ctx) {
  const record = path.join(ctx.tmp, 'maker.jsonl');
  let site = await startWebStandin({ env: { MAKER_VERSION_TEXT: '1.2.0\n' }, record });
  const port = site.port;
  let host = null;
  try {
    host = await startHost(path.join(ctx.tmp, 'about-data'), { env: { TESSIVA_MAKER_URL: site.url } });
    await need(host, 'index_folder', { path: makeFolder(path.join(ctx.tmp, 'photos')) });
    const { page, errors, dialog } = await openAbout(ctx, host);
    const check = dialog.getByRole('button', { name: 'Check for updates' });
    const note = dialog.getByRole('status');

    await check.click();
    await note.filter({ hasText: 'Version 1.2.0 is available.' }).waitFor();
    await screenshot(page, 'about-update-newer');

    // The same version on the same address.
    await site.stop();
    site = await startWebStandin({ env: { MAKER_VERSION_TEXT: '1.1.0\n' }, record, port });
    await check.click();
    await note.filter({ hasText: 'You are on the latest version.' }).waitFor();

    // Nobody at the address any more.
    await site.stop();
    await check.click();
    await note.filter({ hasText: 'Could not reach the update server.' }).waitFor({ timeout: 60000 });
    expectEqual(await check.isEnabled(), true, 'the check button usable again');

    await dialog.getByRole('tab', { name: 'Report a problem' }).click();
    await dialog.getByRole('textbox', { name: 'What happened' }).fill('The map stays grey.');
    await dialog.getByRole('button', { name: 'Send' }).click();
    const sent = dialog.locator('.about-sent');
    await sent.waitFor({ timeout: 35000 });
    const text = await sent.textContent();
    expect(text?.startsWith('could not reach the server: '), `the back end's text, got "${text}"`);
    expectEqual(await dialog.getByRole('textbox', { name: 'What happened' }).inputValue(), 'The map stays grey.', 'the message kept');
    await screenshot(page, 'about-feedback-offline');
    expectEqual(errors, [], 'no page errors');
  } finally {
    if (host) await host.stop();
    await site.stop();
  }
}

export async function feedbackIsSentExactly(ctx) {
  const site = await startWebStandin({ record: path.join(ctx.tmp, 'maker.jsonl') });
  let host = null;
  try {
    host = await startHost(path.join(ctx.tmp, 'about-data'), { env: { TESSIVA_MAKER_URL: site.url } });
    await need(host, 'index_folder', { path: makeFolder(path.join(ctx.tmp, 'photos')) });
    const { page, dialog } = await openAbout(ctx, host);
    await dialog.getByRole('tab', { name: 'Request a feature' }).click();
    await dialog.getByRole('textbox', { name: 'Your email (optional - only so we can reply)' }).fill('  ana@mail.example ');
    await dialog.getByRole('textbox', { name: 'Your idea' }).fill('  Albums sorted by "year" – ü  \n');
    await screenshot(page, 'about-feedback-form');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Sent - thank you.' }).waitFor();
    const posts = site.requests().filter((r) => r.path === '/api/feature-request.php');
    expectEqual(posts.length, 1, 'one feedback request');
    expectEqual(posts[0].method, 'POST', 'posted');
    expectEqual(posts[0].headers['Content-Type'], 'application/json', 'sent as JSON');
    expectEqual(posts[0].body,
      '{"email":"ana@mail.example","product":"tessiva","request":"[feature] Albums sorted by \\"year\\" – ü","version":"1.1.0"}',
      'the feedback body');
    expectEqual(await dialog.getByRole('textbox', { name: 'Your email (optional - only so we can reply)' }).inputValue(),
      'ana@mail.example', 'the e-mail kept');
  } finally {
    if (host) await host.stop();
    await site.stop();
  }
}

export async function theLaunchCheckSwitchSurvivesARestart(ctx) {
  const site = await startWebStandin({ env: { MAKER_VERSION_TEXT: '1.1.0\n' }, record: path.join(ctx.tmp, 'maker.jsonl') });
  const data = path.join(ctx.tmp, 'about-data');
  const env = { TESSIVA_MAKER_URL: site.url };
  let host = null;
  try {
    host = await startHost(data, { env });
    await need(host, 'index_folder', { path: makeFolder(path.join(ctx.tmp, 'photos')) });
    {
      const { browser, dialog } = await openAbout(ctx, host);
      await waitFor(() => versionAsks(site) === 1, 'the launch check of the first start');
      expectEqual(await launchBox(dialog).isChecked(), true, 'the launch check on at first');
      await launchBox(dialog).uncheck();
      await waitFor(async () => (await host.invoke('update_check_enabled')) === false, 'the switch stored');
      await browser.close();
    }
    await host.stop();

    host = await startHost(data, { env });
    const { dialog } = await openAbout(ctx, host);
    // The box is set from the back end once it answers.
    await waitFor(async () => !(await launchBox(dialog).isChecked()), 'the box unticked after the restart');
    await holdsFor(() => versionAsks(site) === 1, 'no launch check after the restart', 1000);
    expectEqual(versionAsks(site), 1, 'no launch check after the restart');
    const log = fs.readFileSync(host.logPath, 'utf8');
    expect(log.includes('updates: launch check disabled by the operator'), 'the switch logged');
  } finally {
    if (host) await host.stop();
    await site.stop();
  }
}

export async function theLibraryTabListsLinksAndMasksTheKey(ctx) {
  const { host } = ctx;
  await need(host, 'index_folder', { path: makeFolder(path.join(ctx.tmp, 'photos')) });
  await need(host, 'remember_share', {
    url: 'https://easysend.example/s/Q7fz2', manageUrl: 'https://easysend.example/m/Q7fz2', note: 'Porto with Rui and Ines', albumId: null,
  });
  await need(host, 'set_easysend_key', { key: 'esk_live_0b5e77c2a9' });
  const { page, dialog, errors } = await openAbout(ctx, host);
  await dialog.getByRole('tab', { name: 'Library' }).click();
  await dialog.locator('.sl-row').filter({ hasText: 'Porto with Rui and Ines' }).waitFor();
  const key = dialog.getByLabel('EasySend Premium key');
  await waitFor(async () => (await key.getAttribute('placeholder')) === '••••c2a9', 'the mask as the key field\'s hint');
  expectEqual(await key.inputValue(), '', 'the key field empty');
  const html = await page.content();
  expect(!html.includes('esk_live_0b5e77c2a9'), 'the key nowhere in the page');
  await dialog.getByText('Your shares hold up to 500 files and 10 GB, and stay up until you delete them.').waitFor();
  await settled(page);
  await screenshot(page, 'about-library-shares');

  await dialog.getByRole('button', { name: 'Remove' }).click();
  await dialog.getByText('Key removed.').waitFor();
  expectEqual(await host.invoke('easysend_key'), '', 'no key stored');
  expectEqual(errors, [], 'no page errors');
}
