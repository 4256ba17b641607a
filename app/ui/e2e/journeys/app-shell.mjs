// Journeys through the main window's shell against the loopback host and the
// real back end: first-run screen, a seeded library, search timing, paging,
// the dialog focus trap, the theme, "?" in the search box, undo with nothing
// to undo, and start fresh. A journey whose back-end command has not landed
// yet is skipped with the reason printed; nothing is faked.
//
// Run alone with `node e2e/journeys/app-shell.mjs` (TESSIVA_BINARY may name
// the built program; default build/tessiva of the repository).

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '..', '..');
const repo = path.resolve(uiDir, '..', '..');
const artifacts = path.join(uiDir, 'e2e', 'artifacts');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

class Skip extends Error {}

/** Starts `tessiva --serve --test-hooks` in its own data folder. */
async function startHost(dataHome) {
  const binary = process.env.TESSIVA_BINARY ?? path.join(repo, 'build', 'tessiva');
  const child = spawn(binary, ['--serve', '--test-hooks'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`host did not start in 20 s: ${err}`)), 20000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl));
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`host exited (${code}): ${err}`)); });
  });
  const m = /^listening (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]{32})$/.exec(line.trim());
  if (!m) throw new Error(`unexpected first line from the host: ${line}`);
  const [, base, token] = m;
  const post = async (route, body) => {
    const res = await fetch(new URL(route, base), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tessiva-Token': token },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    try {
      return JSON.parse(text);
    } catch {
      throw new Error(`${route}: HTTP ${res.status} ${text.slice(0, 200)}`);
    }
  };
  return {
    base,
    token,
    url: `${base}?token=${token}`,
    /** Runs a command; resolves to the reply, rejects with the error text. */
    async invoke(command, args = {}) {
      const r = await post(`ipc/invoke/${command}`, args);
      if ('error' in r) throw new Error(r.error);
      return r.ok;
    },
    pickFolder: (p) => post('test/pick-folder', p),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.on('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

/** Skips the journey when the command has not landed in the back end yet. */
async function need(host, command, args = {}) {
  try {
    return await host.invoke(command, args);
  } catch (e) {
    const text = String(e.message ?? e);
    if (text.startsWith('not available yet') || text.startsWith('Command ') && text.endsWith('not found')) {
      throw new Skip(`${command}: ${text}`);
    }
    throw e;
  }
}

async function openPage(host, profile, colorScheme = 'light') {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
    colorScheme,
    viewport: { width: 1280, height: 820 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const calls = recordCommands(page);
  await page.goto(host.url);
  return { context, page, errors, calls };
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

function expect(cond, what) {
  if (!cond) throw new Error(`expected ${what}`);
}

async function waitFor(fn, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Records the command requests a page sends, with their bodies and times. */
function recordCommands(page) {
  const seen = [];
  page.on('request', (req) => {
    const m = /\/ipc\/invoke\/([a-z_]+)$/.exec(new URL(req.url()).pathname);
    if (m) seen.push({ command: m[1], args: JSON.parse(req.postData() ?? '{}'), at: Date.now() });
  });
  return (command) => seen.filter((s) => s.command === command);
}

async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name), animations: 'disabled' });
}

// ---- the journeys ----------------------------------------------------------

const journeys = [];
const journey = (name, fn) => journeys.push({ name, fn });

journey('an empty catalog shows the first-run screen', async ({ host, open }) => {
  const { page } = await open();
  await page.getByRole('heading', { name: 'Pick a folder to index' }).waitFor();
  expect(await page.getByRole('button', { name: 'Index a folder' }).isVisible(), 'the index button');
  expect(await page.locator('.top').count() === 0, 'no header on the first-run screen');
  await shot(page, 'first-run-light.png');
  await need(host, 'catalog_stats');
});

journey('a seeded catalog shows the library, in light and dark', async ({ host, open, tmp }) => {
  const folder = path.join(tmp, 'seeded');
  makeFolder(folder, 24);
  await need(host, 'index_folder', { path: folder });
  for (const scheme of ['light', 'dark']) {
    const { page, context } = await open(scheme);
    await page.locator('.cell').first().waitFor();
    const cells = await page.locator('.cell').count();
    expect(cells === 24, `24 tiles, got ${cells}`);
    await page.waitForTimeout(400);
    await shot(page, `library-${scheme}.png`);
    await context.close();
  }
});

journey('picking a folder from the first-run screen indexes it', async ({ host, open, tmp }) => {
  const folder = path.join(tmp, 'picked');
  makeFolder(folder, 8);
  await need(host, 'catalog_stats');
  const { page } = await open();
  await page.getByRole('button', { name: 'Index a folder' }).waitFor();
  await host.pickFolder(folder);
  await page.getByRole('button', { name: 'Index a folder' }).click();
  await waitFor(async () => (await page.locator('.cell').count()) === 8 || (await page.locator('.err').count()) > 0, 'the library or an error');
  const err = await page.locator('.err').count() ? await page.locator('.err').innerText() : '';
  if (err.startsWith('not available yet')) throw new Skip(`index_folder: ${err}`);
  expect(err === '', `no indexing error, got "${err}"`);
});

journey('search waits 250 ms after the last key and needs 3 characters', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'search'), 6);
  await need(host, 'index_folder', { path: path.join(tmp, 'search') });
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
  await page.waitForTimeout(700);
  expect(calls('search_media').length === 0, 'no search for two characters');
  expect(await page.getByText('Keep typing - search kicks in at 3 characters.').isVisible(), 'the keep-typing hint');
  await box.pressSequentially('ach', { delay: 60 });
  await page.waitForTimeout(900);
  const sent = calls('search_media');
  expect(sent.length === 1, `one search_media, got ${sent.length}`);
  expect(JSON.stringify(sent[0].args) === JSON.stringify({ query: 'beach', limit: 500, albumId: null, month: null }),
    `the search arguments, got ${JSON.stringify(sent[0].args)}`);
  const { lastKeyAt, searchAt } = await page.evaluate(() => ({ lastKeyAt: window.__lastKeyAt, searchAt: window.__searchAt }));
  expect(searchAt.length === 1 && searchAt[0] - lastKeyAt >= 249,
    `the search 250 ms after the last key, got ${searchAt.map((t) => Math.round(t - lastKeyAt))} ms`);
});

journey('paging 1,001 items loads offsets 0, 500 and 1000 without duplicates', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'many'), 1001);
  await need(host, 'index_folder', { path: path.join(tmp, 'many') });
  const { page, calls } = await open();
  await page.locator('.cell').first().waitFor();
  const end = page.getByText('1,001 items - that is all of them');
  await waitFor(async () => {
    await page.locator('main.scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    return end.isVisible();
  }, 'the end line', 30000);
  const offsets = calls('list_media').map((c) => c.args.offset);
  expect(JSON.stringify(offsets) === JSON.stringify([0, 500, 1000]), `pages at 0, 500 and 1000, got ${JSON.stringify(offsets)}`);
  const ids = await page.locator('.cell').evaluateAll((els) => els.map((e) => e.getAttribute('data-id')));
  expect(ids.length === 1001 && new Set(ids).size === 1001, `1,001 distinct tiles, got ${ids.length}`);
});

journey('dialogs keep Tab and Shift+Tab inside', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'focus'), 3);
  await need(host, 'index_folder', { path: path.join(tmp, 'focus') });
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

journey('a dark system with data-theme light shows the light palette', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'theme'), 2);
  await need(host, 'index_folder', { path: path.join(tmp, 'theme') });
  const { page } = await open('dark');
  await page.locator('.app').first().waitFor();
  const bg = () => page.locator('.app').evaluate((el) => getComputedStyle(el).backgroundColor);
  expect((await bg()) === 'rgb(19, 18, 16)', `dark background first, got ${await bg()}`);
  await page.getByRole('button', { name: 'Switch theme' }).click();
  expect((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light', 'data-theme light');
  expect((await bg()) === 'rgb(245, 244, 240)', `light background, got ${await bg()}`);
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  expect((await bg()) === 'rgb(19, 18, 16)', 'dark again without the attribute');
});

journey('"?" in the search box types a character; elsewhere it opens the list', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'keys'), 2);
  await need(host, 'index_folder', { path: path.join(tmp, 'keys') });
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

journey('Ctrl+Z with nothing to undo says so', async ({ host, open, tmp }) => {
  makeFolder(path.join(tmp, 'undo'), 2);
  await need(host, 'index_folder', { path: path.join(tmp, 'undo') });
  const { page } = await open();
  await page.locator('.cell').first().waitFor();
  await page.locator('.foot').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+z');
  await page.getByRole('status').filter({ hasText: 'Nothing to undo' }).waitFor();
});

journey('start fresh needs the typed word and leaves the files alone', async ({ host, open, tmp }) => {
  const folder = path.join(tmp, 'fresh');
  makeFolder(folder, 5);
  await need(host, 'index_folder', { path: folder });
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

// ---- runner ----------------------------------------------------------------

export async function run() {
  let failed = 0;
  for (const j of journeys) {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessiva-shell-'));
    const dataHome = path.join(tmp, 'data');
    fs.mkdirSync(dataHome);
    let host = null;
    const contexts = [];
    try {
      host = await startHost(dataHome);
      const h = host;
      let n = 0;
      const open = async (scheme = 'light') => {
        const o = await openPage(h, path.join(tmp, `profile-${n++}`), scheme);
        contexts.push(o.context);
        return o;
      };
      await j.fn({ host, open, tmp });
      console.log(`ok   ${j.name}`);
    } catch (e) {
      if (e instanceof Skip) {
        console.log(`skip ${j.name} - ${e.message}`);
      } else {
        failed++;
        console.log(`FAIL ${j.name}\n     ${e.stack ?? e}`);
      }
    } finally {
      for (const c of contexts) await c.close().catch(() => undefined);
      if (host) await host.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
  return failed;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  run().then((failed) => process.exit(failed > 0 ? 1 : 0), (e) => { console.error(e); process.exit(1); });
}
