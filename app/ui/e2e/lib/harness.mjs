// Helpers for the end-to-end journeys: a fresh back end (`tessiva --serve
// --test-hooks`) in its own data folder, pages in headless Chromium, direct
// command calls, the loopback test hooks, generated media and small waits.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '..', '..');
export const repoDir = path.resolve(uiDir, '..', '..');
export const artifactsDir = path.join(uiDir, 'e2e', 'artifacts');

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** Thrown by a journey whose back-end command has not landed yet. */
export class Skip extends Error {}

const READY_LINE = /^listening (http:\/\/127\.0\.0\.1:\d+\/) ([0-9a-f]{32})$/;
const START_TIMEOUT_MS = 60000;

/** A fresh temporary folder, removed by the caller. */
export function tempDir(prefix = 'tessiva-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Every model file the engine wants, for either size of graphics card. */
export const MODEL_FILES = ['embed-v1.bin', 'face-detect-v1.onnx', 'face-embed-v1.onnx', 'subject-embed-v1.onnx',
  'object-detect-v1.onnx', 'vision-hi-v1.bin', 'vision-hi-proj-v1.bin', 'vision-lo-v1.bin', 'vision-lo-proj-v1.bin'];

/**
 * A host whose local AI engine is the llama-server stand-in on PATH. `models`
 * are placed as small files where none is yet (real ones put there first stay);
 * with `card` the graphics card tool's stand-in reports a card. Map tiles stay
 * on this machine unless `env` names a tile server.
 */
export async function startEngineHost(dataHome, { env = {}, models = MODEL_FILES, card = true } = {}) {
  const modelsDir = path.join(dataHome, 'com.quarrow.trovenix', 'Trovenix', 'models');
  fs.mkdirSync(modelsDir, { recursive: true });
  for (const n of models) if (!fs.existsSync(path.join(modelsDir, n))) fs.writeFileSync(path.join(modelsDir, n), 'x');
  const standins = path.dirname(standinPath('llama-server'));
  // The graphics card tool's stand-in is a script kept beside the sources.
  const nvidia = path.join(repoDir, 'tests', 'standins', 'nvidia-smi');
  return startHost(dataHome, {
    models: false,
    env: {
      PATH: [standins, ...(card ? [nvidia] : []), process.env.PATH ?? '/usr/bin:/bin'].join(':'),
      ...(card ? { LLAMA_STANDIN_DEVICE: 'Example GPU' } : {}),
      LLAMA_STANDIN_EMBED_DIM: '64',
      TESSIVA_TILE_URL: 'http://127.0.0.1:9/{z}/{x}/{y}.png',
      ...env,
    },
  });
}

/**
 * Starts the loopback host with XDG_DATA_HOME = `dataHome` and waits for its
 * ready line. Unless `models` is false, small placeholder model files are put
 * in place first, as after the one-time setup, so the setup dialog stays away.
 * The returned handle calls commands and test hooks directly.
 */
export async function startHost(dataHome, { env = {}, models = true } = {}) {
  const binary = process.env.TESSIVA_BINARY ?? path.join(repoDir, 'build', 'tessiva');
  fs.mkdirSync(dataHome, { recursive: true });
  if (models) {
    const dir = path.join(dataHome, 'com.quarrow.trovenix', 'Trovenix', 'models');
    fs.mkdirSync(dir, { recursive: true });
    for (const n of MODEL_FILES) if (!fs.existsSync(path.join(dir, n))) fs.writeFileSync(path.join(dir, n), 'x');
  }
  // Model downloads go nowhere unless a journey names a server: pages that
  // index a folder start an enrichment run, and nothing may leave the machine.
  const offline = { TESSIVA_MODELS_URL: 'http://127.0.0.1:9/', TESSIVA_SPEECH_MODEL_URL: 'http://127.0.0.1:9/ggml-base.bin' };
  const child = spawn(binary, ['--serve', '--test-hooks'], {
    env: { ...offline, ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-8000);
  });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the host did not start in ${START_TIMEOUT_MS} ms: ${stderr}`)), START_TIMEOUT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the host exited (${code}) before it was ready: ${stderr}`));
    });
  });
  const m = READY_LINE.exec(line);
  if (!m) {
    child.kill('SIGTERM');
    throw new Error(`unexpected ready line from the host: ${line}`);
  }
  const [, base, token] = m;
  const dataRoot = path.join(dataHome, 'com.quarrow.trovenix', 'Trovenix');

  // A fresh connection for every request: the host drops a connection idle
  // for a few seconds, and a pooled one reused at that moment would fail.
  function request(method, route, body) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = { 'Content-Type': 'application/json', 'X-Tessiva-Token': token };
    if (data !== undefined) headers['Content-Length'] = Buffer.byteLength(data);
    return new Promise((resolve, reject) => {
      const req = http.request(new URL(route, base), { method, headers, agent: false }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { text += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, text, json: () => JSON.parse(text) }));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(data);
    });
  }

  return {
    base,
    token,
    /** The page's address; opening it sets the host's cookie. */
    url: (query = '') => `${base}?token=${token}${query ? `&${query}` : ''}`,
    dataHome,
    dataRoot,
    logPath: path.join(dataRoot, 'logs', 'tessiva.log'),
    stderr: () => stderr,
    request,
    /** Runs a command; resolves to its reply, rejects with an Error whose message is the error text. */
    async invoke(command, args = {}) {
      const r = await request('POST', `ipc/invoke/${command}`, args);
      if (r.status !== 200) throw new Error(`HTTP ${r.status}: ${r.text.slice(0, 200)}`);
      const body = r.json();
      if ('error' in body) throw new Error(body.error);
      return body.ok;
    },
    /** Broadcasts an event to every page, as the back end would. */
    emit: (event, payload) => request('POST', `ipc/emit/${encodeURIComponent(event)}`, payload),
    /** Queues the folder picker's next answer (a path, or null for a cancel). */
    pickFolder: (p) => request('POST', 'test/pick-folder', p),
    /** Delivers a file drop to the pages. */
    drop: (paths) => request('POST', 'test/drop', paths),
    /** What the opener and reveal were asked to open. */
    opened: async () => (await request('GET', 'test/opened')).json(),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.on('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

/** Runs a command and turns "not landed yet" answers into a Skip. */
export async function need(host, command, args = {}) {
  try {
    return await host.invoke(command, args);
  } catch (e) {
    const text = String(e.message ?? e);
    if (text.startsWith('not available yet') || (text.startsWith('Command ') && text.endsWith(' not found'))) {
      throw new Skip(`${command}: ${text}`);
    }
    throw e;
  }
}

/** A browser with a fresh profile in `profileDir`. */
export async function launchBrowser(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
    viewport: { width: 1280, height: 860 },
    ...options,
  });
}

/**
 * Opens the page of `host` in a new tab of `context`. With `e2e=1` in the
 * query the page exposes its command client as window.__tessivaClient.
 */
export async function openPage(context, host, query = 'e2e=1') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(host.url(query));
  return { page, errors };
}

/** Saves a screenshot under e2e/artifacts. */
export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), animations: 'disabled' });
}

// ---- generated media

/** A JPEG (or any format by extension) of one colour, made with ImageMagick. */
export function makeImage(file, { width = 64, height = 48, color = '#d9822b' } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${color}`, file]);
  return file;
}

/** A short H.264 video with a test pattern and a tone, made with ffmpeg. */
export function makeVideo(file, { seconds = 1, width = 160, height = 120 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${width}x${height}:rate=10:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file,
  ]);
  return file;
}

/** A short tone as an audio file, made with ffmpeg. */
export function makeAudio(file, { seconds = 1 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, file]);
  return file;
}

// ---- checks and waits

export function expect(cond, what) {
  if (!cond) throw new Error(`expected ${what}`);
}

export function expectEqual(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`expected ${what}: wanted ${w}, got ${g}`);
}

/** Polls `fn` until it gives a truthy value or the deadline passes. */
export async function waitFor(fn, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Checks that `fn` stays truthy for `ms`: for what must not happen (a key
 * that must not answer, a run that must not start). Fails as soon as it breaks.
 */
export async function holdsFor(fn, what, ms) {
  const end = Date.now() + ms;
  do {
    if (!(await fn())) throw new Error(`expected ${what} to hold`);
    await new Promise((r) => setTimeout(r, 50));
  } while (Date.now() < end);
}

/**
 * Waits until every finite animation and transition in `page` has finished
 * and two frames were drawn after: the page stands still (for a screenshot
 * or a measurement). Endless ones, like a spinner, are not waited for.
 */
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 30000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

/** The path of a built stand-in program; a journey that needs a missing one is skipped. */
export function standinPath(name) {
  const bin = path.join(process.env.TESSIVA_STANDIN_DIR ?? path.join(repoDir, 'build', 'standins'), name);
  if (!fs.existsSync(bin)) throw new Skip(`the ${name} stand-in is not built (${bin})`);
  return bin;
}

/**
 * Starts the web stand-in (maker's site, model files, map tiles, share
 * service) with extra environment `env`, on `port` when given (else a free
 * one); with `record` set, it writes every request it gets to that file.
 * Resolves to its port and address, the requests recorded so far, and a stop
 * function.
 */
export async function startWebStandin({ env = {}, record, port: wanted = 0 } = {}) {
  const recordEnv = record ? { WEB_RECORD: record } : {};
  const child = spawn(standinPath('web'), ['--port', String(wanted)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...recordEnv, ...env },
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the web stand-in did not start')), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the web stand-in exited (${code})`)); });
  });
  const requests = () => (record && fs.existsSync(record)
    ? fs.readFileSync(record, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : []);
  /** Ends the stand-in; resolves once it has exited, so its port is free again. */
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  return { port, url: `http://127.0.0.1:${port}`, requests, stop };
}
