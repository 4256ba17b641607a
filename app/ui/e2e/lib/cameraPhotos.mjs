// A large folder of distinct camera-size photos (4000×3000 JPEGs) for the
// gallery measurement. Each photo is drawn small here (a two-colour gradient,
// a few shapes and its own number in big digits, all chosen from the photo's
// number) and enlarged into the JPEG by a small libjpeg program, so every
// file decodes like a camera's and none is a copy of another. The folder is kept between runs:
// only the photos that are missing are made, a few at a time, and each is
// written under a temporary name and renamed so an interrupted run never
// leaves half a file behind.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CAMERA_WIDTH = 4000;
export const CAMERA_HEIGHT = 3000;
const SCALE = 10; // drawn at 400×300, enlarged ten times
const W = CAMERA_WIDTH / SCALE;
const H = CAMERA_HEIGHT / SCALE;

// Every photo's date is fixed, so two runs see the same months: the newest
// photo is dated 1 December 2026 and each next one `stepSecs` earlier.
const NEWEST = Date.UTC(2026, 11, 1) / 1000;

export function cameraPhotoName(i) {
  return `IMG_${String(i).padStart(5, '0')}.jpg`;
}

/** A small deterministic generator of numbers in [0, 1). */
function random(seed) {
  let s = (seed * 2654435761 + 12345) >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// Seven-segment digits: which of a b c d e f g are lit.
const SEGMENTS = ['abcdef', 'bc', 'abdeg', 'abcdg', 'bcfg', 'acdfg', 'acdefg', 'abc', 'abcdefg', 'abcdfg'];

/** Photo `i` drawn at 400×300 as a binary PPM. */
export function drawPhoto(i) {
  const rnd = random(i + 1);
  const colour = () => [Math.floor(rnd() * 256), Math.floor(rnd() * 256), Math.floor(rnd() * 256)];
  const from = colour();
  const to = colour();
  const angle = rnd() * Math.PI * 2;
  const dx = Math.cos(angle);
  const dy = Math.sin(angle);
  const px = new Uint8Array(W * H * 3);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const t = Math.min(1, Math.max(0, 0.5 + ((x - W / 2) * dx + (y - H / 2) * dy) / W));
      const o = (y * W + x) * 3;
      for (let c = 0; c < 3; c++) px[o + c] = from[c] + (to[c] - from[c]) * t;
    }
  }
  const put = (x, y, c) => {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    const o = (y * W + x) * 3;
    px[o] = c[0];
    px[o + 1] = c[1];
    px[o + 2] = c[2];
  };
  const rect = (x0, y0, w, h, c) => {
    for (let y = Math.floor(y0); y < y0 + h; y++) for (let x = Math.floor(x0); x < x0 + w; x++) put(x, y, c);
  };
  // A few discs and blocks, shaded from one side.
  const shapes = 2 + Math.floor(rnd() * 4);
  for (let s = 0; s < shapes; s++) {
    const c = colour();
    const cx = rnd() * W;
    const cy = rnd() * H;
    const r = 20 + rnd() * 70;
    const disc = rnd() < 0.5;
    for (let y = Math.floor(cy - r); y < cy + r; y++) {
      for (let x = Math.floor(cx - r); x < cx + r; x++) {
        const d = Math.hypot(x - cx, y - cy) / r;
        if (disc && d > 1) continue;
        const shade = 0.75 + 0.25 * ((x - cx + r) / (2 * r));
        put(x, y, c.map((v) => Math.min(255, v * shade)));
      }
    }
  }
  // The photo's number in big digits, white with a dark edge.
  const digits = String(i);
  const dw = 34;
  const dh = 64;
  const th = 8;
  const gap = 12;
  const left = (W - digits.length * (dw + gap) + gap) / 2;
  const top = (H - dh) / 2;
  for (const [grow, c] of [[2, [20, 20, 20]], [0, [250, 250, 250]]]) {
    for (let k = 0; k < digits.length; k++) {
      const x = left + k * (dw + gap);
      const on = SEGMENTS[Number(digits[k])];
      const seg = {
        a: [x, top, dw, th], d: [x, top + dh - th, dw, th], g: [x, top + (dh - th) / 2, dw, th],
        f: [x, top, th, dh / 2], e: [x, top + dh / 2, th, dh / 2],
        b: [x + dw - th, top, th, dh / 2], c: [x + dw - th, top + dh / 2, th, dh / 2],
      };
      for (const s of on) {
        const [sx, sy, sw, sh] = seg[s];
        rect(sx - grow, sy - grow, sw + 2 * grow, sh + 2 * grow, c);
      }
    }
  }
  const header = Buffer.from(`P6\n${W} ${H}\n255\n`, 'ascii');
  return Buffer.concat([header, Buffer.from(px.buffer)]);
}

// Writing a JPEG of twelve million pixels takes libjpeg a few tens of
// milliseconds, but starting an image tool for each photo takes several times
// that. This small program stays running instead: it reads an output path
// line and a binary PPM, writes the PPM enlarged SCALE times as a JPEG there,
// and answers one line per photo.
const ZOOM_JPEG = `#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <jpeglib.h>
int main(int argc, char **argv) {
  int scale = argc > 1 ? atoi(argv[1]) : 1, quality = argc > 2 ? atoi(argv[2]) : 85;
  char out[4096];
  unsigned char *small = NULL, *row = NULL;
  while (fgets(out, sizeof out, stdin)) {
    out[strcspn(out, "\\n")] = 0;
    int w, h, max;
    if (scanf("P6 %d %d %d", &w, &h, &max) != 3 || getchar() == EOF) return 2;
    small = realloc(small, (size_t)w * h * 3);
    row = realloc(row, (size_t)w * scale * 3);
    if (fread(small, 3, (size_t)w * h, stdin) != (size_t)w * h) return 2;
    FILE *f = fopen(out, "wb");
    if (!f) { perror(out); return 1; }
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w * scale;
    c.image_height = h * scale;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w * scale; x++) memcpy(row + x * 3, small + ((size_t)y * w + x / scale) * 3, 3);
      for (int k = 0; k < scale; k++) { JSAMPROW r = row; jpeg_write_scanlines(&c, &r, 1); }
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (fclose(f) != 0) { perror(out); return 1; }
    printf("%s\\n", out);
    fflush(stdout);
  }
  return 0;
}
`;

/** Compiles the JPEG writer into `dir` and returns its path. */
function buildZoomJpeg(dir) {
  const src = path.join(dir, 'zoom_jpeg.c');
  const bin = path.join(dir, 'zoom_jpeg');
  fs.writeFileSync(src, ZOOM_JPEG);
  execFileSync('cc', ['-O2', '-o', bin, src, '-ljpeg'], { stdio: 'pipe' });
  return bin;
}

/** One running JPEG writer: `write(file, ppm)` resolves once the file is closed. */
function startWriter(bin) {
  const child = spawn(bin, [String(SCALE), '85'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let waiting = null;
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      buffered = buffered.slice(nl + 1);
      const w = waiting;
      waiting = null;
      w?.resolve();
    }
  });
  child.on('exit', (code) => waiting?.reject(new Error(`the JPEG writer stopped (exit ${code})`)));
  return {
    write(file, ppm) {
      return new Promise((resolve, reject) => {
        waiting = { resolve, reject };
        child.stdin.write(`${file}\n`);
        child.stdin.write(ppm);
      });
    },
    close() {
      child.stdin.end();
    },
  };
}

async function makeOne(writer, dir, i, stepSecs) {
  const file = path.join(dir, cameraPhotoName(i));
  const part = `${file}.part.jpg`;
  await writer.write(part, drawPhoto(i));
  const t = NEWEST - i * stepSecs;
  fs.utimesSync(part, t, t);
  fs.renameSync(part, file);
}

/**
 * Makes sure `dir` holds photos 0 … count-1, making only the missing ones with
 * `workers` at a time. Returns how many were made.
 */
export async function ensureCameraPhotos(dir, count, { stepSecs = 6 * 3600, workers, log = () => undefined } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const missing = [];
  for (let i = 0; i < count; i++) {
    const f = path.join(dir, cameraPhotoName(i));
    let ok = false;
    try {
      ok = fs.statSync(f).size > 0;
    } catch {
      ok = false;
    }
    if (!ok) missing.push(i);
  }
  if (missing.length === 0) return 0;
  // What an interrupted run left behind.
  for (const f of fs.readdirSync(dir)) if (f.endsWith('.part.jpg')) fs.rmSync(path.join(dir, f), { force: true });
  const n = Math.max(1, workers ?? Math.min(4, Math.floor(os.cpus().length / 2)));
  log(`making ${missing.length.toLocaleString('en-US')} photos of ${CAMERA_WIDTH}×${CAMERA_HEIGHT} in ${dir} with ${n} workers`);
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'tessiva-photos-'));
  try {
    const bin = buildZoomJpeg(tools);
    let next = 0;
    let done = 0;
    const started = Date.now();
    const worker = async () => {
      const writer = startWriter(bin);
      try {
        while (next < missing.length) {
          const i = missing[next++];
          await makeOne(writer, dir, i, stepSecs);
          done++;
          if (done % 500 === 0) log(`  ${done.toLocaleString('en-US')} made, ${Math.round((Date.now() - started) / 1000)} s`);
        }
      } finally {
        writer.close();
      }
    };
    await Promise.all(Array.from({ length: n }, worker));
  } finally {
    fs.rmSync(tools, { recursive: true, force: true });
  }
  return missing.length;
}
