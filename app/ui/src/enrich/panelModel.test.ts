import { describe, expect, it } from 'vitest';
import {
  addPlace, addPortraits, captureYear, clockText, cycleFrames, runPercent, summaryLine, timeLeftLine, videoTime,
  type Place, type ScanFrame,
} from './panelModel';

describe('places', () => {
  it('keeps one place per spot that turns done with the caption and stays so', () => {
    let p: Place[] = [];
    p = addPlace(p, 1, 2, false);
    p = addPlace(p, 1, 2, true);
    p = addPlace(p, 1, 2, false);
    expect(p).toEqual([{ lat: 1, lon: 2, done: true }]);
    p = addPlace(p, 3, 4, false);
    expect(p).toEqual([{ lat: 1, lon: 2, done: true }, { lat: 3, lon: 4, done: false }]);
  });

  it('drops the oldest beyond 400', () => {
    let p: Place[] = [];
    for (let i = 0; i < 405; i++) p = addPlace(p, i, 0, true);
    expect(p).toHaveLength(400);
    expect(p[0]?.lat).toBe(5);
  });
});

describe('years, portraits, frames', () => {
  const now = new Date(2026, 5, 1);
  it.each([
    [new Date(1899, 11, 31, 12).getTime() / 1000, null],
    [new Date(1900, 0, 1, 12).getTime() / 1000, 1900],
    [new Date(2027, 11, 31, 12).getTime() / 1000, 2027],
    [new Date(2028, 0, 1, 12).getTime() / 1000, null],
  ])('capture time %d counts as %s', (unix, want) => {
    expect(captureYear(unix, now)).toBe(want);
  });

  it('keeps the newest 40 portraits', () => {
    const add = Array.from({ length: 45 }, (_, i) => ({ faceId: `f${i}`, name: null }));
    const out = addPortraits([], add);
    expect(out).toHaveLength(40);
    expect(out[0]?.faceId).toBe('f5');
  });

  it('cycles only frames with faces, or all when none has one', () => {
    const f = (n: number, faces: number): ScanFrame =>
      ({ id: 'v', frame: n, total: 3, thumb: null, faces: Array.from({ length: faces }, () => ({ x: 0, y: 0, w: 1, h: 1, lm: [] })) });
    expect(cycleFrames([f(0, 0), f(1, 2), f(2, 0)]).map((x) => x.frame)).toEqual([1]);
    expect(cycleFrames([f(0, 0), f(1, 0)]).map((x) => x.frame)).toEqual([0, 1]);
  });
});

describe('wordings', () => {
  const t0 = 1_000_000;
  it.each([
    ['nothing to do', 0, t0, t0, 0, 0, 'Read 0 items. Try describing a moment in the search bar.'],
    ['short run, no duration', 12, t0, t0 + 60_000, 0, 0, 'Read 12 items. Try describing a moment in the search bar.'],
    ['one item, one face', 1, null, t0, 1, 0, 'Read 1 item. Found 1 face. Try describing a moment in the search bar.'],
    ['text only', 3, null, t0, 0, 2, 'Read 3 items. Found readable text in 2 of them. Try describing a moment in the search bar.'],
    ['long run', 1204, t0, t0 + 35 * 60_000, 311, 87,
      `Read ${(1204).toLocaleString()} items in 35 minutes. Found 311 faces, and readable text in 87 of them. Try describing a moment in the search bar.`],
    ['an hour', 5, t0, t0 + 70 * 60_000, 0, 0, 'Read 5 items in an hour. Try describing a moment in the search bar.'],
  ])('summary: %s', (_n, done, start, now, faces, text, want) => {
    expect(summaryLine(done, start, now, faces, text)).toBe(want);
  });

  it.each([
    ['all failed, no praise', 6, 0, 0, 6, 'None of the 6 items could be understood.'],
    ['one of one failed', 1, 0, 0, 1, 'None of the 1 item could be understood.'],
    ['some failed', 6, 2, 1, 4, 'Understood 2 of 6 items. 4 could not be understood. Found 2 faces, and readable text in 1 of them. Try describing a moment in the search bar.'],
  ])('summary with failures: %s', (_n, done, faces, text, failed, want) => {
    expect(summaryLine(done, null, 0, faces, text, failed)).toBe(want);
  });

  it('words the time left only with a rate and items to go', () => {
    expect(timeLeftLine(null, 10, 2)).toBe('');
    expect(timeLeftLine(0.01, 10, 10)).toBe('');
    expect(timeLeftLine(0.01, 10, 4)).toBe('about 10 minutes left');
  });

  it.each([[0, '0s'], [59, '59s'], [60, '1m 0s'], [65, '1m 5s']])('clock %i', (s, want) => {
    expect(clockText(s)).toBe(want);
  });

  it.each([[0, '0:00'], [75.9, '1:15'], [3600, '1:00:00'], [3725, '1:02:05']])('video time %d', (s, want) => {
    expect(videoTime(s)).toBe(want);
  });

  it('bar percentage', () => {
    expect(runPercent(0, 0)).toBe(0);
    expect(runPercent(1, 3)).toBe(33);
    expect(runPercent(5, 3)).toBe(100);
  });
});
