// Runs every journey file under e2e/journeys. A journey file either exports
// async functions, each one journey run with a fresh back end and browser
// profile, or exports run() and manages its own journeys (returning its
// number of failures, or {passed, failed}). Prints one line per journey and
// a closing "N passed, N failed"; exits non-zero on any failure.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser, openPage, Skip, startHost, tempDir } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const journeysDir = path.join(here, 'journeys');
const only = process.argv.slice(2);

async function runOne(name, fn) {
  const tmp = tempDir();
  let host = null;
  const browsers = [];
  try {
    host = await startHost(path.join(tmp, 'data'));
    const h = host;
    let n = 0;
    const ctx = {
      host: h,
      tmp,
      /** A browser with a fresh profile. */
      browser: async () => {
        const b = await launchBrowser(path.join(tmp, `profile-${n++}`));
        browsers.push(b);
        return b;
      },
      /** The page in a fresh browser; `query` is added to its address. */
      open: async (query = 'e2e=1') => {
        const b = await ctx.browser();
        return { browser: b, ...(await openPage(b, h, query)) };
      },
    };
    await fn(ctx);
    console.log(`ok   ${name}`);
    return 'passed';
  } catch (e) {
    if (e instanceof Skip) {
      console.log(`skip ${name} - ${e.message}`);
      return 'skipped';
    }
    const cause = e?.cause ? `\ncaused by: ${String(e.cause?.stack ?? e.cause)}` : '';
    console.log(`FAIL ${name}\n     ${`${String(e?.stack ?? e)}${cause}`.split('\n').join('\n     ')}`);
    if (host) console.log(`     host stderr: ${host.stderr().trim().split('\n').slice(-5).join(' | ')}`);
    return 'failed';
  } finally {
    for (const b of browsers) await b.close().catch(() => undefined);
    if (host) await host.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function main() {
  const tally = { passed: 0, failed: 0, skipped: 0 };
  const files = fs.readdirSync(journeysDir).filter((f) => f.endsWith('.mjs')).sort();
  for (const file of files) {
    const mod = await import(pathToFileURL(path.join(journeysDir, file)).href);
    const base = file.replace(/\.mjs$/, '');
    if (typeof mod.run === 'function') {
      if (only.length && !only.includes(base)) continue;
      console.log(`== ${file}`);
      try {
        const r = await mod.run();
        if (typeof r === 'number') tally[r > 0 ? 'failed' : 'passed'] += r > 0 ? r : 1;
        else {
          tally.passed += r?.passed ?? 0;
          tally.failed += r?.failed ?? 0;
        }
      } catch (e) {
        console.log(`FAIL ${file}\n     ${e?.stack ?? e}`);
        tally.failed++;
      }
      continue;
    }
    const journeys = Object.entries(mod).filter(([, v]) => typeof v === 'function');
    if (journeys.length === 0) continue;
    console.log(`== ${file}`);
    for (const [name, fn] of journeys) {
      const full = `${base}.${name}`;
      if (only.length && !only.includes(base) && !only.includes(full)) continue;
      tally[await runOne(full, fn)]++;
    }
  }
  if (tally.skipped) console.log(`${tally.skipped} skipped`);
  console.log(`${tally.passed} passed, ${tally.failed} failed`);
  return tally.failed;
}

main().then(
  (failed) => process.exit(failed > 0 ? 1 : 0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
