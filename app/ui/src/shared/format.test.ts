import { describe, expect, it } from 'vitest';
import { countPhrase, formatBytes, formatMiB, itemTime, RateMeter, shareLink, timeLeft } from './format';
import { card } from './testCards';

describe('timeLeft', () => {
  const cases: Array<[string, number, string]> = [
    ['zero', 0, ''],
    ['negative', -5, ''],
    ['not a number', Number.NaN, ''],
    ['infinite', Number.POSITIVE_INFINITY, ''],
    ['just under 90 s', 89, 'under a minute'],
    ['90 s is never fewer than 5 minutes', 90, 'about 5 minutes'],
    ['450 s rounds half up to 10', 450, 'about 10 minutes'],
    ['3,580 s', 3580, 'about 60 minutes'],
    ['3,600 s', 3600, 'about an hour'],
    ['5,399 s', 5399, 'about an hour'],
    ['5,400 s is never 1 hour', 5400, 'about 2 hours'],
    ['34,200 s', 34200, 'about 10 hours'],
    ['36,000 s', 36000, 'many hours'],
  ];
  it.each(cases)('%s', (_name, secs, want) => {
    expect(timeLeft(secs)).toBe(want);
  });
});

describe('formatBytes', () => {
  const cases: Array<[string, number, string]> = [
    ['zero', 0, '0 bytes'],
    ['one byte has no singular', 1, '1 bytes'],
    ['just under a KB', 1023, '1023 bytes'],
    ['one KB', 1024, '1 KB'],
    ['1.5 KB rounds', 1536, '2 KB'],
    ['one MB', 1048576, '1 MB'],
    ['just under a GB', 1073741823, '1024 MB'],
    ['1.5 GB keeps a decimal', 1610612736, '1.5 GB'],
    ['9.5 GB keeps a decimal', 9.5 * 1073741824, '9.5 GB'],
    ['10 GB has none', 10 * 1073741824, '10 GB'],
    ['12.6 GB has none', 12.6 * 1073741824, '13 GB'],
    ['negative', -1, ''],
    ['not a number', Number.NaN, ''],
  ];
  it.each(cases)('%s', (_name, n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it('formatMiB words MiB counts the same way', () => {
    expect(formatMiB(6144)).toBe('6.0 GB');
    expect(formatMiB(512)).toBe('512 MB');
  });
});

describe('RateMeter', () => {
  function meter(): { m: RateMeter; at: (ms: number, count: number) => void } {
    let now = 0;
    const m = new RateMeter(() => now);
    return { m, at: (ms, count) => { now = ms; m.sample(count); } };
  }

  it('gives no rate for one sample, a short span or no growth', () => {
    const cases: Array<[string, Array<[number, number]>]> = [
      ['no samples', []],
      ['one sample', [[0, 5]]],
      ['2.9 seconds apart', [[0, 0], [2900, 30]]],
      ['count did not grow', [[0, 10], [10000, 10]]],
      ['count went down', [[0, 10], [10000, 4]]],
    ];
    for (const [name, samples] of cases) {
      const { m, at } = meter();
      for (const [ms, count] of samples) at(ms, count);
      expect(m.rate(), name).toBeNull();
    }
  });

  it('measures 3 per second from 0 and 30 ten seconds apart', () => {
    const { m, at } = meter();
    at(0, 0);
    at(10000, 30);
    expect(m.rate()).toBe(3);
  });

  it('keeps the newest sample older than the window as the span start', () => {
    const { m, at } = meter();
    at(0, 0);
    at(5000, 10);
    at(10000, 20);
    // 60 s later: samples at 0 and 5000 are both before the cutoff (40000);
    // the one at 10000 is the newest before it and starts the span.
    at(60000, 120);
    expect(m.rate()).toBe((120 - 20) / 50);
  });
});

describe('shareLink', () => {
  it.each([
    ['https://send.example/d/abc', 'https://send.example/d/abc?'],
    ['https://send.example/d/abc?x=1', 'https://send.example/d/abc?x=1'],
    ['https://send.example/d/abc?', 'https://send.example/d/abc?'],
  ])('%s', (link, want) => {
    expect(shareLink(link)).toBe(want);
  });
});

describe('itemTime and countPhrase', () => {
  it('takes the capture time, else modified, else created (0 always counts), else none', () => {
    const cases: Array<{ name: string; over: Parameters<typeof card>[1]; want: number | null }> = [
      { name: 'capture time over both file times', over: { captured_unix: 10, created_unix: 30, modified_unix: 50 }, want: 10 },
      { name: 'capture time 0', over: { captured_unix: 0, modified_unix: 50 }, want: 0 },
      { name: 'modified over created', over: { created_unix: 30, modified_unix: 50 }, want: 50 },
      { name: 'modified 0', over: { created_unix: 30, modified_unix: 0 }, want: 0 },
      { name: 'created alone', over: { created_unix: 0 }, want: 0 },
      { name: 'no time', over: {}, want: null },
    ];
    for (const c of cases) expect(itemTime(card('a', c.over)), c.name).toBe(c.want);
  });

  it('uses the singular only for exactly one', () => {
    expect(countPhrase(1, 'face')).toBe('1 face');
    expect(countPhrase(2, 'face')).toBe('2 faces');
    expect(countPhrase(0, 'named person', 'named people')).toBe('0 named people');
    expect(countPhrase(1, 'named person', 'named people')).toBe('1 named person');
  });
});
