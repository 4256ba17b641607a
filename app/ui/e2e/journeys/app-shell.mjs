// Journeys through the main window's shell against the loopback host and the
// real back end: first-run screen, a seeded library, search timing, paging,
// the dialog focus trap, the theme, "?" in the search box, undo with nothing
// to undo, and start fresh. A journey whose back-end command has not landed
// yet is skipped with the reason printed; nothing is faked.

import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  expect, launchBrowser, need, openPage, screenshot, Skip, standinPath, startHost, startWebStandin, tempDir, waitFor, settled,
} from '../lib/harness.mjs';

/** Opens the page in a fresh browser with the given system colour scheme,
 *  recording every command the page sends (from before the page loads). */
async function openShell({ host, tmp }, colorScheme = 'light') {
  const browser = await launchBrowser(path.join(tmp, `profile-${colorScheme}-${Math.random().toString(16).slice(2)}`), { colorScheme });
  opened.push(browser);
  const calls = recordCommands(browser);
  const { page, errors } = await openPage(browser, host, '');
  return { browser, page, errors, calls };
}
const opened = [];

/** Wraps a journey so the browsers it opened are closed however it ends. */
function journey(fn) {
  return async (ctx) => {
    try {
      await fn(ctx);
    } finally {
      for (const b of opened.splice(0)) await b.close().catch(() => undefined);
    }
  };
}

/** A folder of small generated photos: a few distinct ones and many copies. */
function makeFolder(dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const colours = ['#d9822b', '#3f8f5b', '#4a78c2', '#b84a62', '#8a6fc4', '#c9a227'];
  const seeds = colours.map((c, i) => {
    const f = path.join(dir, `seed_${i}.jpg`);
    execFileSync('convert', ['-size', '320x240', `gradient:${c}-#1a1813`, '-quality', '80', f]);
    return f;
  });
  for (let i = seeds.length; i < count; i++) {
    fs.copyFileSync(seeds[i % seeds.length], path.join(dir, `photo_${String(i).padStart(4, '0')}.jpg`));
  }
}

function digestTree(dir) {
  const h = createHash('sha256');
  for (const name of fs.readdirSync(dir).sort()) {
    const st = fs.statSync(path.join(dir, name));
    h.update(`${name}:${st.size}:${st.mtimeMs}\n`);
    h.update(fs.readFileSync(path.join(dir, name)));
  }
  return h.digest('hex');
}

/** Indexes a folder through the back end; skips when the commands the
 *  library screen needs to show it have not landed yet. */
async function seed(host, folder) {
  await need(host, 'index_folder', { path: folder });
  await need(host, 'list_media', { offset: 0, limit: 1, filter: null, oldestFirst: false });
}

/** Records the command requests a page sends, with their bodies and times. */
function recordCommands(target) {
  const seen = [];
  target.on('request', (req) => {
    const m = /\/ipc\/invoke\/([a-z_]+)$/.exec(new URL(req.url()).pathname);
    if (m) seen.push({ command: m[1], args: JSON.parse(req.postData() ?? '{}'), at: Date.now() });
  });
  return (command) => seen.filter((s) => s.command === command);
}

// ---- the journeys ----------------------------------------------------------

export const emptyCatalogShowsTheFirstRunScreen = journey(async (ctx) => {
  const { host } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  const { page } = await open();
  await page.getByRole('heading', { name: 'Pick a folder to index' }).waitFor();
  expect(await page.getByRole('button', { name: 'Index a folder' }).isVisible(), 'the index button');
  expect(await page.locator('.top').count() === 0, 'no header on the first-run screen');
  await screenshot(page, 'first-run-light');
  await need(host, 'catalog_stats');
});

export const seededCatalogShowsTheLibraryInLightAndDark = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  const folder = path.join(tmp, 'seeded');
  makeFolder(folder, 24);
  await seed(host, folder);
  for (const scheme of ['light', 'dark']) {
    const { page, browser } = await open(scheme);
    await page.locator('.cell').first().waitFor();
    const cells = await page.locator('.cell').count();
    expect(cells === 24, `24 tiles, got ${cells}`);
    await settled(page);
    await screenshot(page, `library-${scheme}`);
    await browser.close();
  }
});

export const pickingAFolderIndexesIt = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  const folder = path.join(tmp, 'picked');
  makeFolder(folder, 8);
  await need(host, 'catalog_stats');
  await need(host, 'list_media', { offset: 0, limit: 1, filter: null, oldestFirst: false });
  const { page } = await open();
  await page.getByRole('button', { name: 'Index a folder' }).waitFor();
  await host.pickFolder(folder);
  await page.getByRole('button', { name: 'Index a folder' }).click();
  await waitFor(async () => (await page.locator('.cell').count()) === 8 || (await page.locator('.err').count()) > 0, 'the library or an error');
  const err = await page.locator('.err').count() ? await page.locator('.err').innerText() : '';
  if (err.startsWith('not available yet')) throw new Skip(`index_folder: ${err}`);
  expect(err === '', `no indexing error, got "${err}"`);
});

export const withoutAPickerTheFolderPathIsTyped = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const folder = path.join(tmp, 'typed');
  makeFolder(folder, 6);
  await need(host, 'catalog_stats');
  const { page } = await openShell(ctx);
  // Nothing queued: the host has no picker, so the page asks for the path.
  await page.getByRole('button', { name: 'Index a folder' }).click();
  const dialog = page.getByRole('dialog', { name: 'Index a folder' });
  const field = dialog.getByRole('textbox', { name: 'Folder path' });
  await field.fill(path.join(tmp, 'no-such-folder'));
  await dialog.getByRole('button', { name: 'Index this folder' }).click();
  await dialog.getByRole('alert').waitFor();
  const refusal = await dialog.getByRole('alert').innerText();
  expect(refusal !== '', 'the command\'s refusal is shown in the dialog');
  await screenshot(page, 'folder-path-refused');
  await field.fill(folder);
  await dialog.getByRole('button', { name: 'Index this folder' }).click();
  await waitFor(async () => (await page.locator('.cell').count()) === 6, 'the typed folder indexed');
});

export const searchWaits250msAndNeedsThreeCharacters = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'search'), 6);
  await seed(host, path.join(tmp, 'search'));
  const { page, calls } = await open();
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.waitFor();
  // Times are taken inside the page: the last keystroke and each search request.
  await page.evaluate(() => {
    const w = window;
    w.__lastKeyAt = 0;
    w.__searchAt = [];
    document.addEventListener('input', () => { w.__lastKeyAt = performance.now(); }, true);
    const send = w.fetch.bind(w);
    w.fetch = (input, init) => {
      if (String(input).includes('/ipc/invoke/search_media')) w.__searchAt.push(performance.now());
      return send(input, init);
    };
  });
  await box.click();
  await box.pressSequentially('be', { delay: 40 });
  await page.getByText('Keep typing - search kicks in at 3 characters.').waitFor();
  expect(calls('search_media').length === 0, 'no search for two characters');
  // The rest arrives as one input, so no pause of a busy machine between two
  // keys can pass for the end of typing (the unit tests time the keys).
  await page.keyboard.insertText('ach');
  await waitFor(() => calls('search_media').length > 0, 'the search');
  await settled(page);
  const sent = calls('search_media');
  expect(sent.length === 1, `one search_media, got ${sent.length}`);
  expect(JSON.stringify(sent[0].args) === JSON.stringify({ query: 'beach', limit: 500, albumId: null, month: null }),
    `the search arguments, got ${JSON.stringify(sent[0].args)}`);
  const { lastKeyAt, searchAt } = await page.evaluate(() => ({ lastKeyAt: window.__lastKeyAt, searchAt: window.__searchAt }));
  expect(searchAt.length === 1 && searchAt[0] - lastKeyAt >= 249,
    `the search 250 ms after the last key, got ${searchAt.map((t) => Math.round(t - lastKeyAt))} ms`);
});

export const paging1001ItemsLoadsThreePagesWithoutDuplicates = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'many'), 1001);
  await seed(host, path.join(tmp, 'many'));
  const { page, calls } = await open();
  await page.locator('.cell').first().waitFor();
  const end = page.getByText('1,001 items - that is all of them');
  await waitFor(async () => {
    await page.locator('main.scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    return end.isVisible();
  }, 'the end line', 30000);
  const offsets = calls('list_media').map((c) => c.args.offset);
  expect(JSON.stringify(offsets) === JSON.stringify([0, 500, 1000]), `pages at 0, 500 and 1000, got ${JSON.stringify(offsets)}`);
  // Only the rows near the view are in the page: the months count every
  // card, and a pass from top to bottom meets each one once.
  const counted = await page.locator('.sechead-n').evaluateAll((els) => els.reduce((n, e) => n + Number(e.textContent.replace(/\D/g, '')), 0));
  const ids = await page.locator('main.scroll').evaluate(async (box) => {
    const seen = [];
    const frame = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(() => res())));
    // The rows of a scroll position are drawn in a later task: on a busy
    // machine well after the scroll. They are in the page when, in every month
    // on screen, the placed rows follow each other and reach past both edges
    // of the part of the month that shows.
    const missing = () => {
      const v = box.getBoundingClientRect();
      for (const grid of box.querySelectorAll('.vgrid')) {
        const g = grid.getBoundingClientRect();
        const from = Math.max(v.top, g.top) - g.top;
        const to = Math.min(v.bottom, g.bottom) - g.top;
        if (to <= from) continue;
        const cells = [...grid.querySelectorAll(':scope > .cell')];
        const size = cells.length ? parseFloat(cells[0].style.height) : 0;
        const tops = [...new Set(cells.map((c) => parseFloat(c.style.top)))].sort((a, b) => a - b);
        // Rows away from the view may stay too (the one holding the tab stop).
        const pitch = tops.length > 1 ? Math.min(...tops.slice(1).map((t, i) => t - tops[i])) : size;
        const rows = new Set(tops.map((t) => Math.round(t / pitch)));
        for (let k = Math.max(0, Math.floor((from - size) / pitch)); cells.length === 0 || k * pitch < to; k++) {
          if (cells.length === 0 || (k * pitch + size > from && !rows.has(k)))
            return `rows at ${JSON.stringify(tops)} (tiles of ${size} px) for ${Math.round(from)}-${Math.round(to)} px of a month`;
        }
      }
      return null;
    };
    box.scrollTop = 0;
    for (;;) {
      const deadline = Date.now() + 5000;
      do await frame(); while (missing() && Date.now() < deadline);
      if (missing()) throw new Error(`the rows at ${box.scrollTop} px were never drawn: ${missing()}`);
      for (const el of box.querySelectorAll('.cell')) {
        const r = el.getBoundingClientRect();
        const v = box.getBoundingClientRect();
        if (r.bottom > v.top && r.top < v.bottom) seen.push(el.getAttribute('data-id'));
      }
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) return seen;
      box.scrollTop += box.clientHeight / 2;
    }
  });
  const distinct = new Set(ids).size;
  expect(counted === 1001 && distinct === 1001, `1,001 distinct tiles, got ${counted} counted and ${distinct} seen`);
});

export const dialogsKeepTabInside = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'focus'), 3);
  await seed(host, path.join(tmp, 'focus'));
  const { page } = await open();
  await page.getByRole('button', { name: 'Start fresh' }).click();
  const dialog = page.getByRole('dialog', { name: 'Start fresh' });
  await dialog.waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');
  const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
  expect((await focused()) === 'Close', `focus on the close button first, got "${await focused()}"`);
  await page.keyboard.press('Shift+Tab');
  expect(await inDialog(), 'Shift+Tab from the first control stays in the dialog');
  const last = await focused();
  await page.keyboard.press('Tab');
  expect((await focused()) === 'Close', `Tab from the last control ("${last}") wraps to the first`);
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    expect(await inDialog(), 'Tab never leaves the dialog');
  }
  await page.getByRole('button', { name: 'Close' }).click();
  expect((await focused()) === 'Start fresh', 'focus back on the button that opened it');
});

export const darkSystemWithLightThemeIsLight = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'theme'), 2);
  await seed(host, path.join(tmp, 'theme'));
  const { page } = await open('dark');
  await page.locator('.app').first().waitFor();
  const bg = () => page.locator('.app').evaluate((el) => getComputedStyle(el).backgroundColor);
  // The page's stylesheets may still be arriving at the first paint: wait for the
  // dark background rather than reading it once.
  await page
    .waitForFunction(() => getComputedStyle(document.querySelector('.app')).backgroundColor === 'rgb(19, 18, 16)', null, {
      timeout: 60000,
    })
    .catch(() => {});
  expect((await bg()) === 'rgb(19, 18, 16)', `dark background first, got ${await bg()}`);
  await page.getByRole('button', { name: 'Switch theme' }).click();
  expect((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light', 'data-theme light');
  expect((await bg()) === 'rgb(245, 244, 240)', `light background, got ${await bg()}`);
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  expect((await bg()) === 'rgb(19, 18, 16)', 'dark again without the attribute');
});

export const questionMarkTypesInTheSearchBox = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'keys'), 2);
  await seed(host, path.join(tmp, 'keys'));
  const { page } = await open();
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.click();
  await page.keyboard.type('?');
  expect((await box.inputValue()) === '?', 'a question mark in the box');
  expect(!(await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).isVisible()), 'no shortcut list');
  await page.locator('.foot').click({ position: { x: 5, y: 5 } });
  await page.keyboard.type('?');
  await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor({ state: 'detached' });
});

export const undoWithNothingToUndoSaysSo = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  makeFolder(path.join(tmp, 'undo'), 2);
  await seed(host, path.join(tmp, 'undo'));
  const { page } = await open();
  await page.locator('.cell').first().waitFor();
  await page.locator('.foot').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+z');
  await page.getByRole('status').filter({ hasText: 'Nothing to undo' }).waitFor();
});

export const startFreshNeedsTheWordAndKeepsTheFiles = journey(async (ctx) => {
  const { host, tmp } = ctx;
  const open = (scheme) => openShell(ctx, scheme);
  const folder = path.join(tmp, 'fresh');
  makeFolder(folder, 5);
  await seed(host, folder);
  await need(host, 'reset_counts');
  const before = digestTree(folder);
  const { page } = await open();
  await page.getByRole('button', { name: 'Start fresh' }).click();
  const erase = page.getByRole('button', { name: 'Erase the whole library' });
  const field = page.getByPlaceholder('ERASE');
  for (const [word, enabled] of [['', false], ['ERASES', false], [' erase ', true]]) {
    await field.fill(word);
    expect((await erase.isEnabled()) === enabled, `erase ${enabled ? 'enabled' : 'disabled'} for "${word}"`);
  }
  await erase.click();
  await waitFor(async () => (await page.getByRole('heading', { name: 'Pick a folder to index' }).count()) > 0
    || (await page.locator('.dlg-err').count()) > 0, 'the first-run screen or an error');
  const err = await page.locator('.dlg-err').count() ? await page.locator('.dlg-err').innerText() : '';
  if (err.startsWith('not available yet')) throw new Skip(`reset_library: ${err}`);
  expect(err === '', `no reset error, got "${err}"`);
  const stats = await host.invoke('catalog_stats');
  expect(stats.total === 0, `an empty catalog, got ${stats.total}`);
  expect(digestTree(folder) === before, 'the media files unchanged');
});

export const aboutDialogChecksForUpdatesAndSendsFeedback = journey(async (ctx) => {
  const { tmp } = ctx;
  const site = await startWebStandin({ env: { MAKER_VERSION_TEXT: '1.2.0\n' }, record: path.join(tmp, 'maker-requests.jsonl') });
  // A language-model server of another program (this runner), for the engines list.
  const model = path.join(tmp, 'other-model.bin');
  fs.writeFileSync(model, 'x');
  const other = spawn(standinPath('llama-server'),
    ['-m', model, '--embedding', '--host', '127.0.0.1', '--port', '0', '-c', '2048', '-b', '2048', '-ub', '2048', '--pooling', 'mean'],
    { stdio: 'ignore', env: { ...process.env, LLAMA_STANDIN_FAIL: 'never-listen' } });
  other.on('error', () => undefined);
  let host = null;
  try {
    host = await startHost(path.join(tmp, 'about-data'), { env: { TESSIVA_MAKER_URL: site.url } });
    makeFolder(path.join(tmp, 'about'), 4);
    await seed(host, path.join(tmp, 'about'));

    for (const scheme of ['light', 'dark']) {
      const { page, errors, browser } = await openShell({ host, tmp }, scheme);
      await page.locator('.cell').first().waitFor();
      await page.locator('.foot-about').click();
      const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
      await dialog.waitFor();
      const tabs = await dialog.getByRole('tab').allTextContents();
      expect(JSON.stringify(tabs) === JSON.stringify(['About', 'Library', 'Speed', 'Request a feature', 'Report a problem']), `the five tabs, got ${tabs}`);
      expect((await dialog.getByRole('tab', { selected: true }).textContent()) === 'About', 'opens on About');
      await dialog.getByRole('heading', { name: 'Tessiva 1.1.0' }).waitFor();

      await dialog.getByRole('button', { name: 'Check for updates' }).click();
      await dialog.getByRole('status').filter({ hasText: 'Version 1.2.0 is available.' }).waitFor();
      await page.keyboard.press('Escape');
      expect(await dialog.isVisible(), 'Escape leaves the dialog open');
      await screenshot(page, `about-tab-${scheme}`);

      await dialog.getByRole('tab', { name: 'Library' }).click();
      await dialog.getByRole('button', { name: 'Check for missing files' }).waitFor();
      await dialog.getByText('Links you have shared').waitFor();
      await dialog.getByText('EasySend Premium key').waitFor();
      await settled(page);
      await screenshot(page, `about-library-${scheme}`);

      await dialog.getByRole('tab', { name: 'Speed' }).click();
      await dialog.getByText('AI engines running').waitFor();
      await waitFor(async () => (await dialog.locator('.sysperf').textContent()) !== 'Looking...', 'a performance reading or its failure line');
      const foreign = dialog.locator('.engine-row').filter({ hasText: `PID ${other.pid}` });
      await foreign.getByText('Another program').waitFor();
      // Other runs on this machine may hold servers of their own: count at least ours.
      await dialog.getByText(/^\d+ engines? here belong to another program that is still running/).waitFor();
      await screenshot(page, `about-speed-${scheme}`);

      // The update note stays while the dialog is open.
      await dialog.getByRole('tab', { name: 'About' }).click();
      expect((await dialog.getByRole('status').textContent()) === 'Version 1.2.0 is available.', 'the update note survives the tab changes');
      expect(errors.length === 0, `no page errors, got ${errors}`);
      await browser.close();
    }
    expect(site.requests().filter((r) => r.path === '/pages/version/tessiva.txt').length >= 2, 'the checks asked the maker site');

    {
      const { page, calls } = await openShell({ host, tmp });
      await page.locator('.cell').first().waitFor();
      await page.locator('.foot-about').click();
      const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
      await dialog.getByRole('tab', { name: 'Speed' }).click();
      await dialog.locator('.engine-row').filter({ hasText: `PID ${other.pid}` }).getByRole('button', { name: 'End it' }).click();
      await dialog.locator('.engine-msg').filter({ hasText: `Ended PID ${other.pid}, freeing ` }).waitFor();
      await waitFor(async () => other.exitCode !== null || other.signalCode !== null, 'the other program\'s server ended');
      // The panel reads the list again once the end is done; on a busy machine
      // that read can come before the process has gone, and then Refresh
      // reads it once more, as a user would.
      const endAt = calls('kill_engine_process')[0].at;
      await waitFor(async () => calls('engine_processes').some((c) => c.at >= endAt), 'the list read again after the end');
      const row = dialog.locator('.engine-row').filter({ hasText: `PID ${other.pid}` });
      const refresh = dialog.locator('.engine-actions').getByRole('button', { name: 'Refresh' });
      await waitFor(async () => {
        if ((await row.count()) === 0) return true;
        if ((await refresh.count()) > 0 && (await refresh.isEnabled())) await refresh.click();
        return false;
      }, 'the list read again without it', 60000);
    }

    const { page } = await openShell({ host, tmp });
    await page.locator('.cell').first().waitFor();
    await page.locator('.foot-about').click();
    const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
    await dialog.getByRole('button', { name: 'Visit the website' }).click();
    await waitFor(async () => JSON.stringify(await host.opened()).includes('/pages/tessiva.html'), 'the product page opened');

    // Written as a feature request, sent from the problem tab: a bug report.
    await dialog.getByRole('tab', { name: 'Request a feature' }).click();
    const text = dialog.getByRole('textbox', { name: 'Your idea' });
    expect(await text.evaluate((el) => el === document.activeElement), 'the text area takes the focus');
    await text.fill('  The map froze after a drop.  ');
    await dialog.getByRole('tab', { name: 'Report a problem' }).click();
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Sent - thank you.' }).waitFor();
    const sent = site.requests().filter((r) => r.path === '/api/feature-request.php').map((r) => JSON.parse(r.body));
    expect(sent.length === 1 && sent[0].request === '[bug] The map froze after a drop.' && sent[0].email === '',
      `one bug report with the trimmed text, got ${JSON.stringify(sent)}`);
    expect((await dialog.getByRole('textbox', { name: 'What happened' }).inputValue()) === '', 'the message is emptied');
    await screenshot(page, 'about-feedback-light');
  } finally {
    if (host) await host.stop();
    site.stop();
    if (other.exitCode === null && other.signalCode === null) other.kill('SIGKILL');
  }
});

// Run alone with `node e2e/journeys/app-shell.mjs [journey names]`: each
// journey gets its own back end in a fresh data folder.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  // After this module has finished loading, so that it can list its own exports.
  setTimeout(() => void runAlone(), 0);
}

async function runAlone() {
  const self = await import(import.meta.url);
  const only = process.argv.slice(2);
  let failed = 0;
  for (const [name, fn] of Object.entries(self)) {
    if (typeof fn !== 'function' || (only.length && !only.includes(name))) continue;
    const tmp = tempDir();
    let host = null;
    try {
      host = await startHost(path.join(tmp, 'data'));
      await fn({ host, tmp });
      console.log(`ok   ${name}`);
    } catch (e) {
      if (e instanceof Skip) console.log(`skip ${name} - ${e.message}`);
      else {
        failed++;
        console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').join('\n     ')}`);
      }
    } finally {
      if (host) await host.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
  process.exit(failed > 0 ? 1 : 0);
}
