import { describe, expect, it, vi } from 'vitest';
import { LoopbackPlatform, type LoopbackDeps } from './loopback';
import { NativePlatform } from './native';

interface Request {
  url: string;
  headers: Record<string, string>;
  body: string;
}

function loopback(respond: (req: Request) => Response | Promise<Response>, href = 'http://127.0.0.1:4100/?token=abc123') {
  const requests: Request[] = [];
  const deps: LoopbackDeps = {
    fetch: async (input, init) => {
      const req = {
        url: String(input),
        headers: (init?.headers ?? {}) as Record<string, string>,
        body: String(init?.body ?? ''),
      };
      requests.push(req);
      return respond(req);
    },
    eventSource: () => {
      throw new Error('no stream in this test');
    },
    location: { href },
    open: () => null,
    close: () => undefined,
  };
  return { platform: new LoopbackPlatform(href.includes('viewer=1') ? 'viewer' : 'main', deps), requests };
}

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

describe('loopback transport', () => {
  const cases: { name: string; reply: () => Response | Promise<Response>; want: { ok?: unknown; error?: string } }[] = [
    { name: 'ok value', reply: () => json({ ok: { total: 0 } }), want: { ok: { total: 0 } } },
    { name: 'ok null', reply: () => json({ ok: null }), want: { ok: null } },
    { name: 'error text passes bare', reply: () => json({ error: 'Command nope not found' }), want: { error: 'Command nope not found' } },
    { name: 'refused token', reply: () => new Response('', { status: 401 }), want: { error: 'the host refused the request (HTTP 401)' } },
    { name: 'unreadable body', reply: () => new Response('<html>', { status: 200 }), want: { error: 'the host sent an unreadable reply' } },
    { name: 'unreachable host', reply: () => Promise.reject(new TypeError('Failed to fetch')), want: { error: 'could not reach the host: Failed to fetch' } },
  ];
  it.each(cases)('$name', async ({ reply, want }) => {
    const { platform } = loopback(reply);
    const got = await platform.invoke('catalog_stats', {}).then(
      (ok) => ({ ok }),
      (error: unknown) => ({ error }),
    );
    expect(got).toEqual(want);
  });

  it('posts the arguments with the token and the window label', async () => {
    const { platform, requests } = loopback(() => json({ ok: null }), 'http://127.0.0.1:4100/index.html?viewer=1&token=t0k');
    await platform.invoke('list_media', { offset: 0, limit: 500, filter: null, oldestFirst: false });
    await platform.emit('viewer:ready', undefined);
    await platform.reveal(['/a b/c.jpg']);
    expect(requests.map((r) => r.url)).toEqual(['/ipc/invoke/list_media', '/ipc/emit/viewer%3Aready', '/ipc/host/reveal']);
    expect(requests[0]?.headers['X-Tessiva-Token']).toBe('t0k');
    expect(requests[0]?.headers['X-Tessiva-Window']).toBe('viewer');
    expect(requests.map((r) => r.body)).toEqual([
      '{"offset":0,"limit":500,"filter":null,"oldestFirst":false}',
      'null',
      '{"paths":["/a b/c.jpg"]}',
    ]);
  });

  it('forms local file addresses on /asset with the path encoded', () => {
    const { platform } = loopback(() => json({ ok: null }));
    expect(platform.fileAddress('/home/u/Pics/a&b #1.jpg')).toBe('/asset?path=%2Fhome%2Fu%2FPics%2Fa%26b%20%231.jpg');
  });
});

describe('native transport', () => {
  function native(reply: (msg: unknown) => Promise<unknown>) {
    const sent: unknown[] = [];
    const target: Record<string, unknown> = {};
    const platform = new NativePlatform(
      {
        postMessage: (m) => {
          sent.push(m);
          return reply(m);
        },
      },
      'main',
      target,
    );
    return { platform, sent, target };
  }

  const cases: { name: string; reply: () => Promise<unknown>; want: { ok?: unknown; error?: string } }[] = [
    { name: 'ok list', reply: async () => ({ ok: [1, 2] }), want: { ok: [1, 2] } },
    { name: 'reply as JSON text', reply: async () => '{"ok":{"b":1,"a":null}}', want: { ok: { b: 1, a: null } } },
    { name: 'error text passes bare', reply: async () => ({ error: 'that item is not in the library' }), want: { error: 'that item is not in the library' } },
    { name: 'handler failure as Error has no prefix', reply: () => Promise.reject(new Error('not allowed')), want: { error: 'not allowed' } },
    { name: 'unreadable reply', reply: async () => 42, want: { error: 'the host sent an unreadable reply' } },
  ];
  it.each(cases)('$name', async ({ reply, want }) => {
    const { platform } = native(reply);
    const got = await platform.invoke('forget_item', { id: 'x' }).then(
      (ok) => ({ ok }),
      (error: unknown) => ({ error }),
    );
    expect(got).toEqual(want);
  });

  it('sends commands and host operations as tagged messages', async () => {
    const { platform, sent } = native(async () => ({ ok: null }));
    await platform.invoke('catalog_stats', {});
    await platform.openUrl('https://example.org/');
    expect(sent).toEqual([
      { kind: 'command', name: 'catalog_stats', args: '{}' },
      { kind: 'host', name: 'open_url', args: '{"url":"https://example.org/"}' },
    ]);
  });

  it('delivers host events to every handler of that name until released', async () => {
    const { platform, target } = native(async () => ({ ok: null }));
    const seen: unknown[] = [];
    const off = await platform.listen('enrich:done', (m) => seen.push(['a', m.payload]));
    await platform.listen('enrich:done', (m) => seen.push(['b', m.payload]));
    const deliver = target.__tessivaEvent as (e: string, p: unknown) => void;
    deliver('enrich:done', { total: 2 });
    deliver('index:progress', { found: 1 });
    off();
    deliver('enrich:done', { total: 3 });
    expect(seen).toEqual([
      ['a', { total: 2 }],
      ['b', { total: 2 }],
      ['b', { total: 3 }],
    ]);
  });

  it('keeps an event for the other handlers when one throws, and rethrows it apart', async () => {
    const { platform, target } = native(async () => ({ ok: null }));
    const rethrown: unknown[] = [];
    const queued = vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((fn) => {
      try {
        fn();
      } catch (e) {
        rethrown.push(e);
      }
    });
    const seen: unknown[] = [];
    await platform.listen('index:progress', () => {
      throw 'handler broke';
    });
    await platform.listen('index:progress', (m) => seen.push(m.payload));
    (target.__tessivaEvent as (e: string, p: unknown) => void)('index:progress', { found: 7 });
    queued.mockRestore();
    expect(seen).toEqual([{ found: 7 }]);
    expect(rethrown).toEqual(['handler broke']);
  });

  it('runs a destroyed-window handler once, only for its label', async () => {
    const { platform, target } = native(async () => ({ ok: null }));
    let calls = 0;
    await platform.onceWindowDestroyed({ label: 'viewer' }, () => calls++);
    const deliver = target.__tessivaEvent as (e: string, p: unknown) => void;
    deliver('window:destroyed', { label: 'other' });
    deliver('window:destroyed', { label: 'viewer' });
    deliver('window:destroyed', { label: 'viewer' });
    expect(calls).toBe(1);
  });
});
