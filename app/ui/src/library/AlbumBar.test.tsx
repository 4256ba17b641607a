import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { AlbumBar, type AlbumBarProps } from './AlbumBar';
import { AlbumCover } from './AlbumCover';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { AlbumRow } from '../ipc/types';

afterEach(() => { cleanup(); vi.useRealTimers(); });

const album = (over: Partial<AlbumRow> = {}): AlbumRow =>
  ({ id: 'alb_0000000000000001', name: 'Trip', created_unix: 1, item_count: 3, cover_item_id: null, cover_path: null, ...over });
const share = (code: string, files: number, manage: string | null = null) =>
  ({ short_code: code, url: `https://easysend.example/d/${code}`, created_unix: 1, file_count: files, bytes: 1, expires_unix: null, note: null, manage_url: manage, album_id: 'alb_0000000000000001' });

function mount(script: (p: FakePlatform) => void, props: Partial<AlbumBarProps> = {}) {
  const { platform, client } = fakeClient();
  script(platform);
  const cb = { onShare: vi.fn(), onRename: vi.fn(), onDelete: vi.fn(), onClose: vi.fn() };
  const ui = (a: AlbumRow) => (
    <BackendContext.Provider value={client}><AlbumBar album={a} {...cb} {...props} /></BackendContext.Provider>
  );
  const r = render(ui(props.album ?? album()));
  return { platform, cb, rerender: (a: AlbumRow) => r.rerender(ui(a)) };
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const label = () => document.querySelector('.albumbar-sent .ap-label')?.textContent ?? null;
const notes = () => [...document.querySelectorAll('.albumbar-note')].map((n) => n.textContent);

describe('AlbumBar', () => {
  it.each([
    { name: 'no links: no block', rows: [], label: null, notes: [] },
    { name: 'one link of one file', rows: [share('a', 1)], label: 'Already shared', notes: ['1 file'] },
    { name: 'two links', rows: [share('b', 1234), share('a', 2)], label: 'Shared 2 times', notes: ['1,234 files', '2 files'] },
  ])('shared links: $name', async ({ rows, label: want, notes: wantNotes }) => {
    const { platform } = mount((p) => p.on('album_shares', () => rows));
    await settle();
    expect(platform.callsOf('album_shares')).toEqual([{ albumId: 'alb_0000000000000001' }]);
    expect(label()).toBe(want);
    expect(notes()).toEqual(wantNotes);
  });

  it('asks again when the count changes and keeps the list when that fails', async () => {
    let fail = false;
    const { platform, rerender } = mount((p) => p.on('album_shares', () => { if (fail) throw 'sqlite: locked'; return [share('a', 1)]; }));
    await settle();
    fail = true;
    rerender(album({ item_count: 4 }));
    await settle();
    expect(platform.callsOf('album_shares')).toHaveLength(2);
    expect(label()).toBe('Already shared');
  });

  it('drops a reply that arrives after a newer request started', async () => {
    const answers: Array<(rows: unknown) => void> = [];
    const { rerender } = mount((p) => p.on('album_shares', () => new Promise((r) => answers.push(r))));
    rerender(album({ item_count: 4 }));
    await settle();
    await act(async () => { answers[1]!([share('new', 5)]); await Promise.resolve(); });
    await act(async () => { answers[0]!([share('old', 1), share('older', 1)]); await Promise.resolve(); });
    expect(notes()).toEqual(['5 files']);
  });

  it('notes "Copied" for 1,600 ms after a copy, then the file count again', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    mount((p) => p.on('album_shares', () => [share('a', 3)]));
    await settle();
    vi.useFakeTimers();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Copy the link shared from Trip' }));
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(notes()).toEqual(['Copied']);
    act(() => { vi.advanceTimersByTime(1599); });
    expect(notes()).toEqual(['Copied']);
    act(() => { vi.advanceTimersByTime(1); });
    expect(notes()).toEqual(['3 files']);
  });

  it.each([
    { name: 'a new name is trimmed and sent', typed: '  Summer  ', sent: ['Summer'] },
    { name: 'the same name sends nothing', typed: ' Trip ', sent: [] },
    { name: 'blanks send nothing', typed: '   ', sent: [] },
  ])('rename: $name', async ({ typed, sent }) => {
    const { cb } = mount((p) => p.on('album_shares', () => []));
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const field = screen.getByLabelText('Album name') as HTMLInputElement;
    expect(field.value).toBe('Trip');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(cb.onRename.mock.calls.map((c) => c[0])).toEqual(sent);
    expect(screen.queryByLabelText('Album name')).toBeNull();
    await settle();
  });

  it('Escape leaves rename mode without renaming; delete asks first', async () => {
    const { cb } = mount((p) => p.on('album_shares', () => []));
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    fireEvent.change(screen.getByLabelText('Album name'), { target: { value: 'Other' } });
    fireEvent.keyDown(screen.getByLabelText('Album name'), { key: 'Escape' });
    expect(cb.onRename).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Delete album' }));
    expect(screen.getByText('Delete the album? Your photos stay.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Keep it' }));
    expect(cb.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Delete album' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(cb.onDelete).toHaveBeenCalledTimes(1);
    await settle();
  });

  it('offers no share for an empty album', async () => {
    mount((p) => p.on('album_shares', () => []), { album: album({ item_count: 0 }) });
    expect((screen.getByRole('button', { name: 'Share this album' }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector('.albumbar-count')?.textContent).toBe('0 items');
    await settle();
  });
});

describe('AlbumCover', () => {
  function cover(path: string | null, script: (p: FakePlatform) => void) {
    const { platform, client } = fakeClient();
    script(platform);
    render(<BackendContext.Provider value={client}><AlbumCover path={path} /></BackendContext.Provider>);
    return platform;
  }
  const img = () => document.querySelector('.av-cover img')?.getAttribute('src') ?? null;

  it('shows the placeholder without a path and asks for nothing', async () => {
    const p = cover(null, () => undefined);
    await settle();
    expect(img()).toBeNull();
    expect(document.querySelector('.av-ph')).toBeTruthy();
    expect(p.calls).toEqual([]);
  });

  it('shows the cached thumbnail, or the file itself when none can be made', async () => {
    cover('/p/a.jpg', (p) => p.on('thumbnail', () => '/thumbs/k.jpg'));
    await settle();
    expect(img()).toBe('/asset?path=%2Fthumbs%2Fk.jpg');
    cleanup();
    cover('/p/a.jpg', (p) => p.on('thumbnail', () => { throw 'cannot decode'; }));
    await settle();
    expect(img()).toBe('/asset?path=%2Fp%2Fa.jpg');
    fireEvent.error(document.querySelector('.av-cover img')!);
    expect(img()).toBeNull();
    expect(document.querySelector('.av-ph')).toBeTruthy();
  });
});
