// Generated photo folders for the library journeys and the gallery
// measurement, and a host whose files carry no creation time so that the
// generated modification times decide each photo's month.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Skip, startHost } from './harness.mjs';

/**
 * Many small photos fast: a few made by ImageMagick, the rest copies, each
 * modified `stepSecs` earlier than the one before (the seeds are dated now).
 */
export function makePhotos(dir, count, { stepSecs = 2 * 86400, size = '160x120' } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const colours = ['#d9822b', '#3f8f5b', '#4a78c2', '#b84a62', '#8a6fc4', '#c9a227'];
  const seeds = colours.map((c, i) => {
    const f = path.join(dir, `seed_${i}.jpg`);
    execFileSync('convert', ['-size', size, `gradient:${c}-#1a1813`, '-quality', '75', f]);
    return f;
  });
  const now = Math.floor(Date.now() / 1000);
  for (let i = seeds.length; i < count; i++) {
    const f = path.join(dir, `photo_${String(i).padStart(5, '0')}.jpg`);
    fs.copyFileSync(seeds[i % seeds.length], f);
    const t = now - i * stepSecs;
    fs.utimesSync(f, t, t);
  }
}

// A file's creation time on Linux is when this copy was made and cannot be
// set, so generated photos would all fall into this month. This small preload
// library hides creation times from the host, as a file system that keeps
// none would; the grid then dates each photo by its modification time.
const NO_BIRTH_TIME_SHIM = `#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>
int statx(int dirfd, const char *restrict path, int flags, unsigned int mask, struct statx *restrict buf) {
  static int (*real)(int, const char *, int, unsigned int, struct statx *);
  if (!real) real = (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
  int r = real(dirfd, path, flags, mask, buf);
  if (r == 0) {
    buf->stx_mask &= ~STATX_BTIME;
    memset(&buf->stx_btime, 0, sizeof buf->stx_btime);
  }
  return r;
}
`;

/** Compiles the preload library into `dir` and returns its path. */
export function buildNoBirthTimeShim(dir) {
  const src = path.join(dir, 'no_birth_time.c');
  const lib = path.join(dir, 'no_birth_time.so');
  fs.writeFileSync(src, NO_BIRTH_TIME_SHIM);
  try {
    execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', lib, src, '-ldl'], { stdio: 'pipe' });
  } catch (e) {
    throw new Skip(`no C compiler for the creation-time shim: ${String(e.message ?? e).split('\n')[0]}`);
  }
  return lib;
}

/** Starts a host over `dataHome` that sees no file creation times. */
export function startDatedHost(dataHome, shimDir) {
  return startHost(dataHome, { env: { LD_PRELOAD: buildNoBirthTimeShim(shimDir) } });
}
