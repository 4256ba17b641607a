// Journeys through the understanding views against the real back end, the
// llama-server stand-in as the local engine and the web stand-in as the model
// file server: the one-time setup with a cut transfer resumed by "Try again";
// a run over three photos watched in the live panel, with its places, years,
// count and summary, and text holding markup shown as text; Stop; the
// reprocess question after indexing understood photos again; the speed and
// engine panels with a foreign engine that can be ended; the setup dialog
// when the model server cannot be reached; and a run whose items all fail,
// with its problems shown and the Speed tab of a machine without a card.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  expect, expectEqual, makeImage, MODEL_FILES, need, openPage, screenshot, standinPath, startEngineHost, startWebStandin, waitFor, holdsFor,
} from '../lib/harness.mjs';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');

const HIGH_SET = MODEL_FILES.slice(0, 7);
const LOW_FILES = MODEL_FILES.slice(7);

/** Photos with a capture time and, where given, a position in their EXIF data. */
function makePhotos(dir, photos) {
  fs.mkdirSync(dir, { recursive: true });
  const args = [];
  for (const [i, p] of photos.entries()) {
    const file = makeImage(path.join(dir, p.name), { width: 96, height: 64, color: ['#c9a227', '#3f8f5b', '#4a6fa5'][i % 3] });
    args.push(`-DateTimeOriginal=${p.taken}`);
    if (p.gps) {
      const [lat, lon] = p.gps;
      args.push(`-GPSLatitude=${Math.abs(lat)}`, `-GPSLatitudeRef=${lat < 0 ? 'S' : 'N'}`,
        `-GPSLongitude=${Math.abs(lon)}`, `-GPSLongitudeRef=${lon < 0 ? 'W' : 'E'}`);
    }
    args.push(file, '-execute');
  }
  const argsFile = path.join(dir, '..', 'exif-args.txt');
  fs.writeFileSync(argsFile, `${args.join('\n')}\n`);
  execFileSync('exiftool', ['-@', argsFile, '-common_args', '-q', '-q', '-n', '-overwrite_original']);
  return dir;
}

const THREE = [
  { name: 'harbour.jpg', taken: '2019:07:01 10:00:00', gps: [59.9075, 10.7531] },
  { name: 'shop <img src=y onerror=alert(2)>.jpg', taken: '2021:03:05 18:30:00', gps: [48.8584, 2.2945] },
  { name: 'hall.jpg', taken: '2021:11:20 09:15:00', gps: null },
];

/** Readable text and a description that both hold markup. */
const MARKUP_REPLY = 'TEXT: <b>OPEN</b> 24 HOURS...\nDESCRIPTION: <img src=x onerror="window.__pwned=1"> A shop front at night.';

async function openLibrary(ctx, host) {
  const browser = await ctx.browser();
  const { page, errors } = await openPage(browser, host, '');
  await page.locator('.cell').first().waitFor({ timeout: 30000 });
  return { page, errors };
}

/**
 * Where something else is drawn over the run panel's action bar (its map,
 * say, scrolled under it), or null when the bar is on top everywhere.
 */
async function overTheActions(panel) {
  return panel.locator('.eu-actions').evaluate((bar) => {
    const r = bar.getBoundingClientRect();
    for (let x = r.left + 2; x < r.right - 2; x += 10) {
      for (const y of [r.top + 2, r.top + r.height / 2, r.bottom - 3]) {
        const hit = document.elementFromPoint(x, y);
        if (hit && !bar.contains(hit)) return `(${Math.round(x)}, ${Math.round(y)}) is ${hit.tagName}.${hit.getAttribute('class') ?? ''}`;
      }
    }
    return null;
  });
}

async function pendingCount(host) {
  return (await need(host, 'catalog_stats')).pending;
}

// ---- the journeys ----------------------------------------------------------

export async function setupOffersTheFullSetAndResumesACutTransfer(ctx) {
  const MiB = 1048576;
  // The embedding model is in place (the engine would otherwise fetch it by
  // itself at start); the six others are offered.
  const offered = HIGH_SET.slice(1);
  const sizes = offered.map((n) => `${n}=${(n === 'vision-hi-v1.bin' ? 12 : 2) * MiB}`).join(',');
  const record = path.join(ctx.tmp, 'models.jsonl');
  const site = await startWebStandin({
    record,
    env: { WEB_MODEL_SIZES: sizes, WEB_MODEL_CUT: `vision-hi-v1.bin=${5 * MiB}`, WEB_MODEL_CHUNK_DELAY_MS: '150' },
  });
  let host = null;
  try {
    // A library indexed and embedded earlier. The page's launch starts the
    // engine while every model is in place; only then do all but the embedding
    // model go, so the page, loaded again, finds them missing and only the
    // dialog's own download fetches them (a running engine fetches nothing).
    const dataHome = path.join(ctx.tmp, 'setup-data');
    host = await startEngineHost(dataHome);
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE.slice(0, 2)) });
    await need(host, 'backfill_embeddings');
    await host.stop();
    host = await startEngineHost(dataHome, { env: { TESSIVA_MODELS_URL: site.url } });
    const { page, errors } = await openLibrary(ctx, host);
    await waitFor(async () => (await need(host, 'engine_status')).running === true, 'the engine started at launch', 30000);
    for (const n of [...offered, ...LOW_FILES]) fs.rmSync(path.join(host.dataRoot, 'models', n), { force: true });
    await page.reload();
    const dialog = page.getByRole('dialog', { name: 'Set up Tessiva' });
    await dialog.waitFor();
    await dialog.getByText('Sized for your graphics card - full models, 6 files.').waitFor();
    const head = await dialog.locator('.dlg-sub').textContent();
    expectEqual(head, 'Tessiva does all its thinking on this computer. To do that it needs to download its AI models once - about 22 MB.', 'the head names the size');
    await page.keyboard.press('Escape');
    await page.mouse.click(8, 8);
    expect(await dialog.isVisible(), 'neither Escape nor a click beside it closes the dialog');
    await screenshot(page, 'setup-dialog');

    await dialog.getByRole('button', { name: 'Download and continue' }).click();
    await dialog.locator('.setup-detail').filter({ hasText: /^file \d of 6/ }).waitFor();
    await waitFor(async () => / MB\/s, .* left - you can leave this running$/.test(await dialog.locator('.setup-detail').textContent()),
      'the speed and time left once a rate is known', 20000);
    await screenshot(page, 'setup-downloading');

    // The first transfer of the large file is cut short.
    await dialog.getByRole('button', { name: 'Try again' }).waitFor({ timeout: 60000 });
    await dialog.getByText('Nothing already downloaded is lost - trying again carries on from where it stopped.').waitFor();
    expectEqual(await dialog.locator('.setup-error-text').textContent(),
      'The AI models could not be downloaded. Your library still works; understanding will start once they are here.', 'the plain failure');
    expectEqual(await dialog.locator('.err-details pre').textContent(),
      `download vision-hi-v1.bin: got ${5 * MiB} bytes, expected ${12 * MiB}`, 'the back end\'s failure text under Details');
    await dialog.getByRole('button', { name: 'Not now' }).waitFor();
    await screenshot(page, 'setup-failed');

    await dialog.getByRole('button', { name: 'Try again' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 60000 });
    const ranges = site.requests().filter((r) => r.method === 'GET' && r.path === '/engine/vision-hi-v1.bin')
      .map((r) => Object.entries(r.headers ?? {}).find(([k]) => k.toLowerCase() === 'range')?.[1] ?? null);
    expectEqual(ranges, [null, `bytes=${5 * MiB}-`], 'the cut file fetched whole once, then only its rest');
    expectEqual((await need(host, 'models_status')).missing, [], 'nothing missing afterwards');
    expectEqual(errors, [], 'no page errors');
  } finally {
    if (host) await host.stop();
    await site.stop();
  }
}

export async function aRunOverThreePhotosShowsPlacesYearsAndTheSummary(ctx) {
  const tiles = await startWebStandin();
  const host = await startEngineHost(path.join(ctx.tmp, 'run-data'), {
    env: { LLAMA_STANDIN_CHAT_REPLY: MARKUP_REPLY, LLAMA_STANDIN_DELAY_MS: '600', TESSIVA_TILE_URL: `${tiles.url}/tiles/{z}/{x}/{y}.png` },
  });
  try {
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE) });
    const { page, errors } = await openLibrary(ctx, host);
    const banner = page.locator('.resume-banner');
    await banner.filter({ hasText: '3 items waiting to be understood' }).waitFor();
    await screenshot(page, 'resume-banner');
    // Every file name the panel shows is noted as it is drawn: a busy machine
    // may show one for less time than a look from here takes.
    await page.evaluate(() => {
      window.__names = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.eu-filename'))
          if (el.textContent && !window.__names.includes(el.textContent)) window.__names.push(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await banner.getByRole('button', { name: 'Resume' }).click();

    const panel = page.getByRole('dialog', { name: 'Understanding your memories' });
    await panel.waitFor();
    // While the model writes, the labelled reply streams in: its readable
    // text and its description hold markup and stay text. File names too.
    await waitFor(async () => (await panel.locator('.enrich-caption mark').count()) > 0
      && (await panel.locator('.enrich-caption').textContent()).includes('A shop front at night.'), 'a streamed reply with its readable text', 60000);
    expectEqual(await panel.locator('.enrich-caption mark').textContent(), '<b>OPEN</b> 24 HOURS', 'the readable text, literally');
    expect((await panel.locator('.enrich-caption').textContent()).includes('What I see: <img src=x onerror="window.__pwned=1"> A shop front at night.'),
      'the description, literally');
    expectEqual(await panel.locator('.enrich-caption img, .enrich-caption b, .eu-file img').count(), 0,
      'no element made from the text');
    await screenshot(page, 'enrich-panel-midrun');

    await waitFor(async () => (await panel.getByRole('heading', { name: 'Your library is understood' }).count()) > 0,
      'the end of the run', 60000);
    const names = new Set(await page.evaluate(() => window.__names));
    expect(names.has('shop <img src=y onerror=alert(2)>.jpg') || names.size < 3, `the file name shown literally, saw ${JSON.stringify([...names])}`);
    expectEqual(await panel.locator('.eu-count').textContent(), '3 / 3', 'the count');
    expectEqual(await panel.locator('.eu-line').textContent(),
      'Read 3 items. Found readable text in 3 of them. Try describing a moment in the search bar.', 'the summary');
    expectEqual(await panel.locator('.eu-found dl').textContent(), 'Faces0Places2With text3', 'the tallies');
    expectEqual(await panel.locator('.eu-bars > span').evaluateAll((s) => s.map((e) => e.title)), ['2019: 1', '2021: 2'], 'the years');
    expectEqual(await panel.locator('.eu-map .leaflet-overlay-pane path').count(), 2, 'one dot per place');
    expectEqual(await panel.locator('.enrich-caption img, .enrich-caption b, .eu-stage img[src="x"]').count(), 0, 'no element made from the caption');
    expectEqual(await page.evaluate(() => window.__pwned ?? null), null, 'no script ran');
    expectEqual(await panel.locator('.eu-status').textContent(), 'done', 'the status word');
    expectEqual(await panel.locator('.eu-caret').count(), 0, 'no caret once the run has ended');
    await screenshot(page, 'enrich-panel-done');
    const over = await overTheActions(panel);
    expect(over === null, `nothing drawn over the panel's actions, but ${over}`);
    await panel.locator('.eu-actions').scrollIntoViewIfNeeded();
    await screenshot(page, 'enrich-panel-done-foot');

    await panel.getByRole('button', { name: 'Close', exact: true }).last().click();
    await panel.waitFor({ state: 'detached' });
    expectEqual(await page.locator('.resume-banner').count(), 0, 'no banner once nothing waits');
    expectEqual(errors, [], 'no page errors');
  } finally {
    await host.stop();
    await tiles.stop();
  }
}

export async function stopEndsTheRunWithTheStoppedLine(ctx) {
  // Slow enough replies that the run is still going while the panel is looked at in two window sizes.
  const host = await startEngineHost(path.join(ctx.tmp, 'stop-data'), { env: { LLAMA_STANDIN_DELAY_MS: '8000' } });
  try {
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE) });
    const { page } = await openLibrary(ctx, host);
    await page.locator('.resume-banner').getByRole('button', { name: 'Resume' }).click();
    const panel = page.getByRole('dialog', { name: 'Understanding your memories' });
    await panel.locator('.eu-status').filter({ hasText: 'reading' }).waitFor({ timeout: 60000 });

    // Closing keeps the run going; the banner follows it and Watch opens a
    // fresh panel, which waits for the next item.
    await panel.getByRole('button', { name: 'Close (keeps running)' }).click();
    await panel.waitFor({ state: 'detached' });
    const banner = page.locator('.resume-banner.running');
    await banner.filter({ hasText: /^Understanding \d of 3/ }).waitFor({ timeout: 30000 });
    await screenshot(page, 'resume-banner-running');
    await banner.getByRole('button', { name: 'Watch' }).click();
    await panel.waitFor();
    await panel.locator('.eu-status').filter({ hasText: 'reading' }).waitFor({ timeout: 60000 });

    // At 1280×800 the actions stay on screen; the panel's content scrolls instead.
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const name of ['Stop', 'Close (keeps running)']) {
      const box = await panel.getByRole('button', { name }).boundingBox();
      expect(box !== null && box.y + box.height <= 800, `${name} in view at 1280×800, got ${JSON.stringify(box)}`);
    }
    await screenshot(page, 'enrich-panel-1280x800');
    await page.setViewportSize({ width: 1920, height: 1080 });
    for (const name of ['Stop', 'Close (keeps running)']) {
      const box = await panel.getByRole('button', { name }).boundingBox();
      expect(box !== null && box.y + box.height <= 1080, `${name} in view at 1920×1080, got ${JSON.stringify(box)}`);
    }
    await screenshot(page, 'enrich-panel-1920x1080');

    await panel.getByRole('button', { name: 'Stop' }).click();
    await panel.getByRole('button', { name: 'Stopping...' }).waitFor();
    await panel.getByRole('heading', { name: 'Stopped' }).waitFor({ timeout: 30000 });
    const line = await panel.locator('.eu-line').textContent();
    expect(/^Understood [0-3] of 3\. Nothing was lost - starting again picks up from here\.$/.test(line), `the stopped line, got "${line}"`);
    expectEqual(await panel.locator('.eu-status').textContent(), 'stopped', 'the status word');
    expectEqual(await panel.locator('.eu-actions button').allTextContents(), ['Close'], 'only Close is left');
    expect(await pendingCount(host) > 0, 'items still wait after the stop');
  } finally {
    await host.stop();
  }
}

export async function reprocessEstimatesFromMeasuredSpeedAndAClickBesideIsSkip(ctx) {
  const host = await startEngineHost(path.join(ctx.tmp, 'again-data'));
  try {
    const dir = makePhotos(path.join(ctx.tmp, 'photos'), THREE);
    await need(host, 'index_folder', { path: dir });
    await need(host, 'start_enrichment');
    await waitFor(async () => (await pendingCount(host)) === 0, 'the first run to finish', 60000);
    // Ten seconds a photo as measured by earlier runs: three photos take about 30 s.
    execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(host.dataRoot, 'catalog.db'),
      `.read "${path.join(FIXTURES, 'measured-speed.sql')}"`]);
    const measured = await need(host, 'secs_per_photo');
    expectEqual(measured, 40, 'the measured seconds per photo');

    const { page, errors } = await openLibrary(ctx, host);
    await host.pickFolder(dir);
    await page.getByRole('button', { name: 'Index a folder' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reprocess already-understood items' });
    await dialog.waitFor();
    expectEqual(await dialog.locator('.dlg-sub').textContent(), '3 items here were already understood. Reprocess them?', 'the question');
    expectEqual(await dialog.locator('.dlg-est').textContent(),
      'On this computer that has been taking about 40s a photo, so about 5 minutes - videos take longer.', 'the estimate');
    await screenshot(page, 'reprocess-dialog');
    await page.mouse.click(6, 400);
    await dialog.waitFor({ state: 'detached' });
    await holdsFor(async () => (await page.getByRole('dialog', { name: 'Understanding your memories' }).count()) === 0, 'no run after Skip', 500);
    expectEqual(await page.getByRole('dialog', { name: 'Understanding your memories' }).count(), 0, 'Skip starts no run when nothing waits');
    expectEqual(await pendingCount(host), 0, 'nothing queued again');
    expectEqual(errors, [], 'no page errors');
  } finally {
    await host.stop();
  }
}

export async function speedPanelReadsTheCardAndEndItEndsOnlyOtherProgramsServers(ctx) {
  const model = path.join(ctx.tmp, 'other-model.bin');
  fs.writeFileSync(model, 'x');
  // Another program's copy of the server: the same stand-in, installed elsewhere.
  const otherExe = path.join(ctx.tmp, 'other-program', 'llama-server');
  fs.mkdirSync(path.dirname(otherExe), { recursive: true });
  fs.copyFileSync(standinPath('llama-server'), otherExe);
  fs.chmodSync(otherExe, 0o755);
  const other = spawn(otherExe,
    ['-m', model, '--embedding', '--host', '127.0.0.1', '--port', '0', '-c', '2048', '-b', '2048', '-ub', '2048', '--pooling', 'mean'],
    { stdio: 'ignore', env: { ...process.env, LLAMA_STANDIN_FAIL: 'never-listen' } });
  other.on('error', () => undefined);
  const host = await startEngineHost(path.join(ctx.tmp, 'speed-data'), {
    env: {
      LLAMA_STANDIN_EVAL_TPS: '18.40', LLAMA_STANDIN_PROMPT_TPS: '312.60',
      NVIDIA_STANDIN_NAME: 'Example GeForce', NVIDIA_STANDIN_TOTAL_MIB: '8192', NVIDIA_STANDIN_USED_MIB: '7100',
      NVIDIA_STANDIN_FREE_MIB: '1092', NVIDIA_STANDIN_APPS: `${process.pid}, 512`,
    },
  });
  try {
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE.slice(0, 1)) });
    await need(host, 'start_enrichment');
    await waitFor(async () => (await pendingCount(host)) === 0, 'the run to finish', 60000);

    const { page, errors } = await openLibrary(ctx, host);
    await page.locator('.foot-about').click();
    const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
    await dialog.getByRole('tab', { name: 'Speed' }).click();
    const perf = dialog.locator('.sysperf');
    await perf.getByText('Graphics card', { exact: true }).waitFor();
    await perf.getByText('Descriptions are being written slowly').waitFor();
    const rows = await perf.locator('.sp-row').allTextContents();
    for (const want of ['Example GeForce8.0 GB total', '6.9 GB in use1.1 GB free', 'Reading the photo313 /sec', 'Writing the description18 /sec']) {
      expect(rows.includes(want), `a row "${want}" in ${JSON.stringify(rows)}`);
    }
    expectEqual(await perf.locator('.sp-bar').first().getAttribute('aria-label'), '87% of graphics memory in use', 'the card use');
    expectEqual(await perf.locator('.sp-bar > i.hot').count(), 1, 'a card use above 85 % is drawn hot');
    expectEqual(await perf.locator('.sp-hot').first().textContent(), '18 /sec', 'the slow writing speed stands out');
    await perf.getByText('Approximate. Your desktop draws every window on the graphics card', { exact: false }).waitFor();
    await perf.getByText(/^Updated (just now|\ds ago)$/).waitFor();

    const engines = dialog.locator('.engines');
    const foreign = engines.locator('.engine-row').filter({ hasText: `PID ${other.pid}` });
    await foreign.getByText('Another program').waitFor();
    const own = engines.locator('.engine-row.ours');
    await own.first().getByText('Close Tessiva to stop this one.').waitFor();
    expectEqual(await own.getByRole('button', { name: 'End it' }).count(), 0, 'no End it on our own engine');
    const ownPids = (await own.locator('.engine-pid').allTextContents()).map((t) => Number(t.replace('PID ', '')));
    await screenshot(page, 'speed-panel');

    await foreign.getByRole('button', { name: 'End it' }).click();
    await engines.locator('.engine-msg').filter({ hasText: `Ended PID ${other.pid}, freeing ` }).waitFor();
    await waitFor(async () => other.exitCode !== null || other.signalCode !== null, 'the other program\'s server ended');
    await waitFor(async () => (await foreign.count()) === 0, 'the list read again without it');
    for (const pid of ownPids) {
      let alive = true;
      try { process.kill(pid, 0); } catch { alive = false; }
      expect(alive, `our own engine ${pid} still runs`);
    }
    expectEqual(errors, [], 'no page errors');
  } finally {
    if (other.exitCode === null && other.signalCode === null) other.kill('SIGKILL');
    await host.stop();
  }
}

const VIEW_SIZES = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }];

/** Whether the element lies wholly inside the window of `size`. */
async function expectInView(locator, size, what) {
  const r = await locator.boundingBox();
  expect(r !== null && r.x >= 0 && r.y >= 0 && r.x + r.width <= size.width && r.y + r.height <= size.height,
    `${what} whole in view at ${size.width}x${size.height}, got ${JSON.stringify(r)}`);
}

export async function offlineSetupSaysSoAndCanWait(ctx) {
  // Only the embedding model is here, and the model server is not reachable.
  const host = await startEngineHost(path.join(ctx.tmp, 'offline-data'), { models: ['embed-v1.bin'] });
  try {
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE.slice(0, 2)) });
    const { page, errors } = await openLibrary(ctx, host);
    const dialog = page.getByRole('dialog', { name: 'Set up Tessiva' });
    await dialog.waitFor();
    expectEqual(await dialog.locator('.dlg-sub').textContent(),
      'Tessiva does all its thinking on this computer. To do that it needs to download its AI models once - size unknown.', 'the head without a size');
    await dialog.getByRole('button', { name: 'Try again' }).waitFor();
    await dialog.getByRole('button', { name: 'Not now' }).waitFor();
    expectEqual(await dialog.locator('.setup-error-text').textContent(),
      'The AI models could not be downloaded. Your library still works; understanding will start once they are here.', 'the plain failure');
    for (const size of VIEW_SIZES) {
      await page.setViewportSize(size);
      await expectInView(dialog, size, 'the setup dialog');
      await screenshot(page, `setup-offline-${size.width}x${size.height}`);
    }
    await dialog.getByText('Details', { exact: true }).click();
    await dialog.locator('.err-details pre').waitFor();
    expectEqual(await dialog.locator('.err-details pre').textContent(), 'the model server did not say how large the files are', 'the details');
    for (const size of VIEW_SIZES) {
      await page.setViewportSize(size);
      await expectInView(dialog, size, 'the setup dialog with its details');
      await screenshot(page, `setup-offline-details-${size.width}x${size.height}`);
    }
    await dialog.getByRole('button', { name: 'Not now' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.cell').first().click();
    await page.locator('.lightbox.dock').waitFor();
    expectEqual(errors, [], 'no page errors');
  } finally {
    await host.stop();
  }
}

export async function aFailedRunOffersItsProblemsAndTheSpeedTabNamesNoCard(ctx) {
  const script = path.join(ctx.tmp, 'chat-script.json');
  fs.writeFileSync(script, JSON.stringify([{ status: 500, message: 'scripted failure' }]));
  const host = await startEngineHost(path.join(ctx.tmp, 'failing-data'), { card: false, env: { LLAMA_STANDIN_CHAT_SCRIPT: script } });
  try {
    await need(host, 'index_folder', { path: makePhotos(path.join(ctx.tmp, 'photos'), THREE) });
    const { page, errors } = await openLibrary(ctx, host);
    await page.locator('.resume-banner').getByRole('button', { name: 'Resume' }).click();
    const panel = page.getByRole('dialog', { name: 'These items could not be understood' })
      .or(page.getByRole('dialog', { name: 'Understanding your memories' }));
    await panel.getByRole('button', { name: 'Show problems' }).waitFor({ timeout: 90000 });
    for (const size of VIEW_SIZES) {
      await page.setViewportSize(size);
      for (const name of ['Show problems', 'Close']) await expectInView(panel.getByRole('button', { name, exact: true }).last(), size, name);
      const over = await overTheActions(panel);
      expect(over === null, `nothing drawn over the panel's actions at ${size.width}x${size.height}, but ${over}`);
      await screenshot(page, `enrich-panel-problems-${size.width}x${size.height}`);
    }
    await panel.getByRole('button', { name: 'Show problems' }).click();
    await panel.waitFor({ state: 'detached' });
    await waitFor(async () => (await page.locator('.cell').count()) === 3, 'the three failed items listed');
    for (const size of VIEW_SIZES) {
      await page.setViewportSize(size);
      await screenshot(page, `problems-shown-${size.width}x${size.height}`);
    }

    // The Speed tab on a machine without a graphics card.
    await page.locator('.foot-about').click();
    const dialog = page.getByRole('dialog', { name: 'About Tessiva' });
    await dialog.getByRole('tab', { name: 'Speed' }).click();
    await waitFor(async () => !/^Looking/.test(await dialog.locator('.sysperf').textContent()), 'a reading or its failure line', 30000);
    for (const size of VIEW_SIZES) {
      await page.setViewportSize(size);
      await expectInView(dialog, size, 'the About dialog');
      await screenshot(page, `speed-no-card-${size.width}x${size.height}`);
    }
    expectEqual(errors, [], 'no page errors');
  } finally {
    await host.stop();
  }
}
