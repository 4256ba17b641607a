import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import type { ShareRow } from '../ipc/types';
import { shareAgeText, shareExpiryText, SharedLinksPanel, shareMeta } from './SharedLinksPanel';
import { fakeClient } from '../ipc/testClient';

afterEach(cleanup);

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const H = 3600;
const nowSecs = NOW / 1000;

function row(code: string, over: Partial<ShareRow> = {}): ShareRow {
  return {
    short_code: code, url: `https://send.example/${code}`, created_unix: nowSecs, file_count: 0, bytes: 0,
    expires_at: null, note: null, manage_url: null, album_id: null, ...over,
  };
}

describe('share wording', () => {
  it.each([
    [nowSecs - 23 * H, 'today'],
    [nowSecs - 24 * H, 'yesterday'],
    [nowSecs - 29 * 24 * H, '29 days ago'],
    [nowSecs - 45 * 24 * H, new Date((nowSecs - 45 * 24 * H) * 1000).toLocaleDateString(undefined, { dateStyle: 'short' })],
  ])('age of %d', (created, want) => {
    expect(shareAgeText(created, NOW)).toBe(want);
  });

  it.each([
    { at: null, text: 'expiry not recorded', gone: false },
    { at: 'soon-ish', text: 'expiry unknown', gone: false },
    { at: new Date(NOW - 5 * H * 1000).toISOString(), text: 'expires today', gone: false },
    { at: new Date(NOW - 25 * H * 1000).toISOString(), text: 'expired', gone: true },
    { at: new Date(NOW + 5 * H * 1000).toISOString(), text: 'expires tomorrow', gone: false },
    { at: '2026-06-25T00:00:00+00:00', text: 'expires in 10 days', gone: false },
  ])('expiry $at', ({ at, text, gone }) => {
    expect(shareExpiryText(at, NOW)).toStrictEqual({ text, gone });
  });

  it('leaves count and size out of a link added by hand', () => {
    expect(shareMeta(row('a'), NOW)).toBe('today · expiry not recorded');
    expect(shareMeta(row('b', { file_count: 3, bytes: 5 * 1048576, expires_at: '2026-06-25T00:00:00+00:00' }), NOW))
      .toBe('3 files · 5 MB · today · expires in 10 days');
  });
});

function mount(rows: ShareRow[] | string) {
  const { platform, client } = fakeClient();
  let list = typeof rows === 'string' ? [] : [...rows];
  platform.on('list_shares', () => {
    if (typeof rows === 'string') throw rows;
    return list;
  });
  platform.on('forget_share', (a) => { list = list.filter((r) => r.short_code !== a.shortCode); return null; });
  render(<BackendContext.Provider value={client}><SharedLinksPanel /></BackendContext.Provider>);
  return { platform, add: (r: ShareRow) => { list = [r, ...list]; } };
}

describe('SharedLinksPanel', () => {
  it('shows the empty hint when the list cannot be read', async () => {
    mount('not available yet: list_shares');
    await screen.findByText('Nothing shared from this library yet. Links you create are kept here so closing the window does not lose them.');
  });

  it('titles a row by its code without a note, opens the link with its "?", and forgets it', async () => {
    const { platform } = mount([row('Xy12', { manage_url: 'https://send.example/u/Xy12' }), row('Ab34', { note: 'Lisbon' })]);
    await screen.findByText('Lisbon');
    expect(screen.getByRole('button', { name: 'Copy the link for Xy12' })).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Manage or delete' })).toHaveLength(1);
    fireEvent.click(screen.getAllByRole('button', { name: 'Forget' })[0]!);
    await act(async () => { await Promise.resolve(); });
    expect(platform.callsOf('forget_share')).toStrictEqual([{ shortCode: 'Xy12' }]);
    await screen.findByText('Lisbon');
    expect(screen.queryByText('Xy12')).toBeNull();
  });

  it('keeps the add form open with the refusal, and closes it emptied after a remembered link', async () => {
    const m = mount([]);
    fireEvent.click(await screen.findByRole('button', { name: 'Remember a link you already made' }));
    const refusal = 'That does not look like a link. Paste the whole address, starting with https://';
    m.platform.on('remember_share', (a) => {
      if (!String(a.url).startsWith('http')) throw refusal;
      m.add(row('Zz99'));
      return null;
    });
    fireEvent.change(screen.getByLabelText('The share link'), { target: { value: '  send.example/Zz99 ' } });
    fireEvent.change(screen.getByLabelText('What is in it'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remember it' }));
    await screen.findByText(refusal);
    expect(m.platform.callsOf('remember_share')).toStrictEqual([{ url: 'send.example/Zz99', manageUrl: null, note: null, albumId: null }]);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remember a link you already made' }));
    expect((screen.getByLabelText('The share link') as HTMLInputElement).value).toBe('  send.example/Zz99 ');
    expect(screen.getByText(refusal)).toBeTruthy();
    fireEvent.change(screen.getByLabelText('The share link'), { target: { value: 'https://send.example/Zz99' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remember it' }));
    await screen.findByText('Zz99');
    expect(screen.queryByLabelText('The share link')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Remember a link you already made' }));
    expect((screen.getByLabelText('The share link') as HTMLInputElement).value).toBe('');
  });
});
