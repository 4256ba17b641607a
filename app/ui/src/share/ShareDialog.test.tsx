// The share dialog over a scripted back end. The zone is fixed west of
// Greenwich before any date is made, so an expiry at midnight UTC reads as
// the evening before.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'America/New_York';

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { ShareResult } from '../ipc/types';
import { ShareDialog } from './ShareDialog';
import { overLimitTitle } from './OverLimitPanel';
import { sharePremiumUrl } from './service';
import { rateLine, uploadPercent } from './UploadProgress';

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

const MB = 1048576;
const GB = 1073741824;
const PATHS = ['/p/a.jpg', '/p/b.jpg', '/p/c.jpg'];

function result(over: Partial<ShareResult> = {}): ShareResult {
  return {
    url: 'https://easysend.example/s/Ab12', short_code: 'Ab12', expires_at: null, manage_url: null, record_error: null, ...over,
  };
}

/** A share_bundle whose answer the test gives later. */
function pending(p: FakePlatform) {
  const answers: Array<{ ok: (v: unknown) => void; fail: (e: unknown) => void }> = [];
  p.on('share_bundle', () => new Promise((ok, fail) => answers.push({ ok, fail })));
  return {
    answer: async (v: unknown) => { await act(async () => { answers.shift()?.ok(v); }); await settle(); },
    refuse: async (e: string) => { await act(async () => { answers.shift()?.fail(e); }); await settle(); },
  };
}

function mount(
  script: (p: FakePlatform) => void = () => undefined,
  props: Partial<{ paths: string[]; bytes: number; suggestedName: string; albumId: string | null }> = {},
) {
  const { platform, client } = fakeClient();
  platform.on('cancel_share', () => null);
  script(platform);
  const onClose = vi.fn();
  const opened: string[] = [];
  platform.openUrl = (url?: string) => { opened.push(String(url)); return Promise.resolve(); };
  const view = render(
    <BackendContext.Provider value={client}>
      <ShareDialog paths={props.paths ?? PATHS} bytes={props.bytes ?? 5 * MB} suggestedName={props.suggestedName ?? ''}
        albumId={props.albumId ?? null} onClose={onClose} />
    </BackendContext.Provider>,
  );
  return { platform, onClose, opened, view };
}

const createLink = () => fireEvent.click(screen.getByRole('button', { name: 'Create link' }));
const nameBox = () => screen.getByLabelText('Name this share (optional)') as HTMLInputElement;
const protectBox = () => screen.getByRole('checkbox', { name: 'Password-protect this link' });

let writes: string[] = [];
beforeEach(() => {
  writes = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (t: string) => { writes.push(t); return Promise.resolve(); } },
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  Reflect.deleteProperty(navigator, 'share');
});

describe('ShareDialog form', () => {
  it('names the service the host was configured with, not a fixed one', () => {
    const meta = document.createElement('meta');
    meta.name = 'tessiva-share-url';
    meta.content = 'https://share.example.org:8443';
    document.head.appendChild(meta);
    try {
      mount(undefined, { paths: ['/p/a.jpg'], bytes: 0 });
      expect(document.querySelector('.share-intro')?.textContent).toContain('off this computer to share.example.org:8443, which hosts the link.');
      expect(document.querySelector('.share-intro')?.textContent).not.toContain('easysend.example');
      expect(sharePremiumUrl()).toBe('https://share.example.org:8443/premium?plan=premium_annual&r=tessiva');
    } finally {
      meta.remove();
    }
  });

  it.each([
    { files: PATHS, bytes: 5 * MB, text: '3 files will be uploaded off this computer to easysend.example, which hosts the link. Anyone who has the link can view them unless you set a password. The upload is deleted after about a week. That is 5 MB to send.' },
    { files: ['/p/a.jpg'], bytes: 0, text: '1 file will be uploaded off this computer to easysend.example, which hosts the link. Anyone who has the link can view them unless you set a password. The upload is deleted after about a week.' },
  ])('introduces $files.length file(s) of $bytes bytes', ({ files, bytes, text }) => {
    mount(undefined, { paths: files, bytes });
    expect(screen.getByRole('dialog', { name: 'Share link' })).toBeTruthy();
    expect(document.querySelector('.share-intro')?.textContent).toBe(text);
  });

  it.each([
    { name: 'no password box, suggested name', suggested: 'Iceland', typed: null, tick: false, pw: 'secret', want: { password: null, note: 'Iceland' } },
    { name: 'box ticked with an empty password', suggested: '', typed: null, tick: true, pw: '', want: { password: null, note: null } },
    { name: 'password sent untrimmed, name trimmed', suggested: '', typed: '  Lisbon  ', tick: true, pw: ' pa ss ', want: { password: ' pa ss ', note: 'Lisbon' } },
    { name: 'a name of only spaces', suggested: 'Iceland', typed: '   ', tick: false, pw: '', want: { password: null, note: null } },
  ])('sends $name', async ({ suggested, typed, tick, pw, want }) => {
    const { platform } = mount((p) => p.on('share_bundle', () => result()), { suggestedName: suggested, albumId: 'alb_0123456789abcdef' });
    expect(nameBox().value).toBe(suggested);
    if (typed !== null) fireEvent.change(nameBox(), { target: { value: typed } });
    if (tick) {
      fireEvent.click(protectBox());
      expect(document.activeElement).toBe(screen.getByPlaceholderText('Password'));
    }
    if (pw !== '' && tick) fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: pw } });
    createLink();
    await settle();
    expect(platform.callsOf('share_bundle')).toEqual([{ paths: PATHS, ...want, albumId: 'alb_0123456789abcdef' }]);
  });

  it('shows a refusal verbatim and lets the user try again', async () => {
    const { platform } = mount((p) => p.sequence('share_bundle', [
      'The share service is rate limiting uploads. Try again in about 30 seconds.',
      result(),
    ]));
    createLink();
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('The share service is rate limiting uploads. Try again in about 30 seconds.');
    createLink();
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Share link' })).toBeTruthy();
    expect(platform.callsOf('share_bundle')).toHaveLength(2);
  });

  it('closes by × and the backdrop only, and closing never stops the upload', async () => {
    const { onClose, platform } = mount((p) => { pending(p); });
    createLink();
    await settle();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.dlg-scrim')!);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(platform.callsOf('cancel_share')).toEqual([]);
  });
});

describe('ShareDialog upload', () => {
  it.each([
    { sent: 0, total: 0, pct: 0 },
    { sent: 512, total: 1024, pct: 50 },
    { sent: 2048, total: 1024, pct: 100 },
  ])('percent of $sent / $total is $pct', ({ sent, total, pct }) => {
    expect(uploadPercent(sent, total)).toBe(pct);
  });

  it.each([
    { rate: null, sent: 0, total: GB, line: 'Starting...' },
    { rate: 3 * MB, sent: 30 * MB, total: GB, line: '3 MB/s · about 5 minutes left' },
    { rate: 3 * MB, sent: GB - MB, total: GB, line: '3 MB/s · under a minute left' },
    { rate: 3 * MB, sent: GB, total: GB, line: '3 MB/s' },
  ])('rate line $line', ({ rate, sent, total, line }) => {
    expect(rateLine(sent, total, rate)).toBe(line);
  });

  it('follows share:progress from any upload, measures the rate, and lets go on close', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    const { platform, view } = mount((p) => { pending(p); }, { bytes: GB, paths: ['/p/a.jpg'] });
    createLink();
    await settle();
    const lines = () => document.querySelector('.upl-lines')!;
    expect(lines().getAttribute('aria-live')).toBe('polite');
    expect(lines().textContent).toContain('Uploading 1 file');
    expect(lines().textContent).toContain('0 bytes of 1.0 GB');
    expect(lines().textContent).toContain('Starting...');
    act(() => platform.fire('share:progress', { sent: 0, total: GB }));
    vi.setSystemTime(1_000_000 + 10_000);
    act(() => platform.fire('share:progress', { sent: 30 * MB, total: GB }));
    expect(lines().textContent).toContain('30 MB of 1.0 GB');
    expect(lines().textContent).toContain('3 MB/s · about 5 minutes left');
    expect(document.querySelector('.upl-pct b')?.textContent).toBe('2');
    const arc = document.querySelector('.upl-arc')!;
    const c = 2 * Math.PI * 46;
    expect(Number(arc.getAttribute('stroke-dasharray'))).toBeCloseTo(c);
    expect(Number(arc.getAttribute('stroke-dashoffset'))).toBeCloseTo(c * (1 - (30 / 1024)));
    expect(platform.listenerCount('share:progress')).toBe(1);
    view.unmount();
    expect(platform.listenerCount('share:progress')).toBe(0);
  });

  it('stops without an error line and brings back Create link with the name kept', async () => {
    let s!: ReturnType<typeof pending>;
    const { platform } = mount((p) => { s = pending(p); });
    fireEvent.change(nameBox(), { target: { value: 'Porto' } });
    createLink();
    await settle();
    // The fields stay editable while the upload runs.
    expect(nameBox().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Stop uploading' }));
    expect(screen.getByRole('button', { name: 'Stopping...' })).toHaveProperty('disabled', true);
    expect(platform.callsOf('cancel_share')).toEqual([{}]);
    await s.refuse('share cancelled');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Create link' })).toBeTruthy();
    expect(nameBox().value).toBe('Porto');
  });

  it('ignores a stop that fails: the upload runs on', async () => {
    let s!: ReturnType<typeof pending>;
    mount((p) => { s = pending(p); p.on('cancel_share', () => { throw 'no state'; }); });
    createLink();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Stop uploading' }));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    await s.answer(result());
    expect(screen.getByRole('textbox', { name: 'Share link' })).toBeTruthy();
  });
});

describe('ShareDialog over the limit', () => {
  it.each([
    { over: { files: 51, maxFiles: 50, bytes: 5 * MB, maxBytes: GB }, title: 'That is more files than a free share holds',
      text: 'You selected 51 files; a free share holds 50. Send fewer at a time, or lift the limit.' },
    { over: { files: 3, maxFiles: 50, bytes: 2 * GB, maxBytes: GB }, title: 'That is larger than a free share holds',
      text: 'That comes to 2.0 GB; a free share holds 1.0 GB. Send fewer at a time, or lift the limit.' },
    { over: { files: 1200, maxFiles: 500, bytes: 12 * GB, maxBytes: 10 * GB }, title: 'This share is over the free limit',
      text: 'You selected 1,200 files; a free share holds 500. That comes to 12 GB; a free share holds 10 GB. Send fewer at a time, or lift the limit.' },
  ])('$title', async ({ over, title, text }) => {
    expect(overLimitTitle(over)).toBe(title);
    mount((p) => p.on('share_bundle', () => {
      throw `share over limit|${over.files}|${over.maxFiles}|${over.bytes}|${over.maxBytes}`;
    }));
    createLink();
    await settle();
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    expect(document.querySelector('.upg-head p')?.textContent).toBe(text);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Create link' })).toBeNull();
  });

  it('saving a key retries the same share at once; Back returns to the form', async () => {
    const over = 'share over limit|51|50|1000|1073741824';
    const { platform, opened } = mount((p) => {
      p.sequence('share_bundle', [over, over, result()]);
      p.on('set_easysend_key', () => null);
    });
    fireEvent.change(nameBox(), { target: { value: ' Party ' } });
    fireEvent.click(protectBox());
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'pw' } });
    createLink();
    await settle();

    fireEvent.click(screen.getByRole('button', { name: 'Get Premium' }));
    expect(opened).toEqual([sharePremiumUrl()]);
    expect(sharePremiumUrl()).toBe('https://easysend.example/premium?plan=premium_annual&r=tessiva');

    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(nameBox().value).toBe(' Party ');
    createLink();
    await settle();

    const key = screen.getByLabelText('Already have a key?') as HTMLInputElement;
    expect(key.type).toBe('password');
    expect(screen.getByRole('button', { name: 'Save key' })).toHaveProperty('disabled', true);
    fireEvent.change(key, { target: { value: '  esk_live_9f2c  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await settle();
    expect(platform.callsOf('set_easysend_key')).toEqual([{ key: 'esk_live_9f2c' }]);
    const sent = platform.callsOf('share_bundle');
    expect(sent).toHaveLength(3);
    expect(sent[2]).toEqual(sent[0]);
    expect(sent[0]).toEqual({ paths: PATHS, password: 'pw', note: 'Party', albumId: null });
    expect(screen.getByRole('textbox', { name: 'Share link' })).toBeTruthy();
  });

  it('keeps the panel with the error under the key row when the key cannot be saved', async () => {
    const { platform } = mount((p) => {
      p.on('share_bundle', () => { throw 'share over limit|51|50|1000|1073741824'; });
      p.on('set_easysend_key', () => { throw 'sqlite: database is locked'; });
    });
    createLink();
    await settle();
    fireEvent.change(screen.getByLabelText('Already have a key?'), { target: { value: 'esk_1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await settle();
    expect(document.querySelector('.upg-err')?.textContent).toBe('sqlite: database is locked');
    expect(screen.getByRole('button', { name: 'Save key' })).toHaveProperty('disabled', false);
    expect(platform.callsOf('share_bundle')).toHaveLength(1);
  });
});

describe('ShareDialog result', () => {
  it.each([
    { url: 'https://easysend.example/s/Ab12', shown: 'https://easysend.example/s/Ab12?' },
    { url: 'https://easysend.example/s/Ab12?k=1', shown: 'https://easysend.example/s/Ab12?k=1' },
  ])('shows and copies $url as $shown', async ({ url, shown }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    mount((p) => p.on('share_bundle', () => result({ url })));
    createLink();
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    const field = screen.getByRole('textbox', { name: 'Share link' }) as HTMLInputElement;
    expect(field.value).toBe(shown);
    expect(field.readOnly).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    // Copying again starts the 1.6 s over.
    fireEvent.click(screen.getByRole('button', { name: 'Copied' }));
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(writes).toEqual([shown, shown]);
    await act(async () => { await vi.advanceTimersByTimeAsync(1599); });
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(screen.getByRole('button', { name: 'Copy' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Email' }).getAttribute('href'))
      .toBe(`mailto:?subject=Shared%20from%20Tessiva&body=${encodeURIComponent(shown)}`);
    expect(screen.getByRole('link', { name: 'Message' }).getAttribute('href')).toBe(`sms:?&body=${encodeURIComponent(shown)}`);
    expect(screen.queryByRole('button', { name: 'Share' })).toBeNull();
  });

  it('offers the share sheet instead of mail and message when the view has one, and ignores a cancel', async () => {
    const shared: unknown[] = [];
    Object.defineProperty(navigator, 'share', {
      configurable: true,
      value: (data: unknown) => { shared.push(data); return Promise.reject(new Error('AbortError')); },
    });
    mount((p) => p.on('share_bundle', () => result()));
    createLink();
    await settle();
    expect(screen.queryByRole('link', { name: 'Email' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Share' }));
    await settle();
    expect(shared).toEqual([{ title: 'Shared from Tessiva', url: 'https://easysend.example/s/Ab12?' }]);
  });

  it('shows manage, the local expiry and a link that could not be remembered', async () => {
    const { opened } = mount((p) => p.on('share_bundle', () => result({
      manage_url: 'https://easysend.example/m/Ab12', expires_at: '2026-06-25T00:00:00+00:00', record_error: 'sqlite: disk is full',
    })));
    createLink();
    await settle();
    const manage = screen.getByRole('button', { name: 'Manage or delete' });
    expect(manage.getAttribute('title')).toBe('Opens easysend.example - the only place a hosted upload can be removed');
    fireEvent.click(manage);
    expect(opened).toEqual(['https://easysend.example/m/Ab12']);
    expect(document.querySelector('.share-expiry')?.textContent).toMatch(/^Link expires Jun 24, 2026, 8:00\sPM\.$/);
    expect(screen.getByRole('alert').textContent).toContain('sqlite: disk is full');
  });

  it('has no manage button, expiry line or warning when the service gave none', async () => {
    mount((p) => p.on('share_bundle', () => result()));
    createLink();
    await settle();
    expect(screen.queryByRole('button', { name: 'Manage or delete' })).toBeNull();
    expect(document.querySelector('.share-expiry')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
