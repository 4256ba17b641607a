import { describe, expect, it } from 'vitest';
import { errorDetails, installErrorHooks, PageErrorReporter, REPORT_INTERVAL_MS, REPORT_KEYS_MAX } from './errorHooks';

function reporterWithClock() {
  const sent: [string, string | null][] = [];
  let now = 1_000_000;
  const r = new PageErrorReporter((m, s) => sent.push([m, s]), () => now);
  return { r, sent, advance: (ms: number) => (now += ms) };
}

describe('errorDetails', () => {
  const withStack = new Error('bad thing');
  const cases: { name: string; input: unknown; message: string; stack: 'none' | 'kept' }[] = [
    { name: 'error object', input: withStack, message: 'bad thing', stack: 'kept' },
    { name: 'error with an empty message uses its text form', input: new TypeError(''), message: 'TypeError', stack: 'kept' },
    { name: 'plain text', input: 'went wrong', message: 'went wrong', stack: 'none' },
    { name: 'object as JSON', input: { code: 7 }, message: '{"code":7}', stack: 'none' },
    { name: 'missing reason', input: undefined, message: 'undefined', stack: 'none' },
    { name: 'null', input: null, message: 'null', stack: 'none' },
  ];
  it.each(cases)('$name', ({ input, message, stack }) => {
    const d = errorDetails(input);
    expect(d.message).toBe(message);
    if (stack === 'none') expect(d.stack).toBeNull();
    else expect(d.stack).toBe((input as Error).stack);
  });
});

describe('PageErrorReporter throttle', () => {
  it('sends the same key once per interval, again after it', () => {
    const { r, sent, advance } = reporterWithClock();
    for (let i = 0; i < 10; i++) r.report('uncaught error', 'x is undefined', null);
    advance(REPORT_INTERVAL_MS - 1);
    r.report('uncaught error', 'x is undefined', null);
    advance(1);
    r.report('uncaught error', 'x is undefined', 'at f');
    expect(sent).toEqual([
      ['uncaught error: x is undefined', null],
      ['uncaught error: x is undefined', 'at f'],
    ]);
  });

  it('keys differ by kind', () => {
    const { r, sent } = reporterWithClock();
    r.report('uncaught error', 'boom', null);
    r.report('unhandled rejection', 'boom', null);
    expect(sent.map(([m]) => m)).toEqual(['uncaught error: boom', 'unhandled rejection: boom']);
  });

  it('drops new keys once the table is full but keeps sending known ones', () => {
    const { r, sent, advance } = reporterWithClock();
    for (let i = 0; i < REPORT_KEYS_MAX; i++) r.report('uncaught error', `m${i}`, null);
    expect(r.report('uncaught error', 'one too many', null)).toBe(false);
    advance(REPORT_INTERVAL_MS);
    expect(r.report('uncaught error', 'one too many', null)).toBe(false);
    expect(r.report('uncaught error', 'm0', null)).toBe(true);
    expect(sent.at(-1)).toEqual(['uncaught error: m0', null]);
    expect(sent.some(([m]) => m.includes('one too many'))).toBe(false);
  });
});

describe('installErrorHooks', () => {
  it('reports rejections and error events that carry an error, ignores the rest', () => {
    const { r, sent } = reporterWithClock();
    const target = new EventTarget();
    installErrorHooks(target as unknown as Window, r);
    const rejection = new Event('unhandledrejection') as Event & { reason?: unknown };
    rejection.reason = { why: 'nope' };
    target.dispatchEvent(rejection);
    const plain = new Event('unhandledrejection') as Event & { reason?: unknown };
    plain.reason = 'text reason';
    target.dispatchEvent(plain);
    target.dispatchEvent(new ErrorEvent('error', { message: 'Script error.' }));
    target.dispatchEvent(new ErrorEvent('error', { message: 'boom', error: new Error('boom') }));
    expect(sent.map(([m]) => m)).toEqual(['unhandled rejection: {"why":"nope"}', 'unhandled rejection: text reason', 'uncaught error: boom']);
    expect(sent[0]?.[1]).toBeNull();
  });
});
