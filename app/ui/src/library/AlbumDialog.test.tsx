import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { AlbumDialog } from './AlbumDialog';
import { fakeClient, type FakePlatform } from '../ipc/testClient';

afterEach(cleanup);

const album = (id: string, name: string, item_count: number) =>
  ({ id, name, created_unix: 1, item_count, cover_item_id: null, cover_path: null });

function mount(count: number, script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  script(platform);
  const onDone = vi.fn();
  const onClose = vi.fn();
  const ids = Array.from({ length: count }, (_, i) => `id${i}`);
  render(
    <BackendContext.Provider value={client}>
      <AlbumDialog count={count} itemIds={ids} onDone={onDone} onClose={onClose} />
    </BackendContext.Provider>,
  );
  return { platform, onDone, onClose, ids };
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe('AlbumDialog', () => {
  const wording = [
    { name: 'one item, no albums', count: 1, albums: [], heading: 'Add 1 item to an album', text: 'You have no albums yet. Name one above and these item goes straight into it.' },
    { name: 'several items, no albums', count: 1234, albums: [], heading: 'Add 1,234 items to an album', text: 'You have no albums yet. Name one above and these items go straight into it.' },
    { name: 'a failed album list reads as none', count: 2, albums: 'sqlite: locked', heading: 'Add 2 items to an album', text: 'You have no albums yet. Name one above and these items go straight into it.' },
  ];
  it.each(wording)('$name', async ({ count, albums, heading, text }) => {
    mount(count, (p) => p.on('list_albums', () => { if (typeof albums === 'string') throw albums; return albums; }));
    expect(screen.getByRole('heading').textContent).toBe(heading);
    expect(screen.getByText('Looking...')).toBeTruthy();
    await settle();
    expect(document.querySelector('.dlg-sub')?.textContent).toBe(text);
  });

  it('creates the album with the trimmed name and adds every selected id to it', async () => {
    const made = album('alb_0000000000000001', 'Trip', 0);
    const { platform, onDone, ids } = mount(3, (p) => p
      .on('list_albums', () => [])
      .on('create_album', () => made)
      .on('add_to_album', () => 3));
    await settle();
    const submit = screen.getByRole('button', { name: 'Create and add' }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText('New album name'), { target: { value: '   ' } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('New album name'), { target: { value: '  Trip ' } });
    fireEvent.submit(submit.closest('form')!);
    await settle();
    expect(platform.callsOf('create_album')).toEqual([{ name: 'Trip' }]);
    expect(platform.callsOf('add_to_album')).toEqual([{ albumId: made.id, itemIds: ids }]);
    expect(onDone).toHaveBeenCalledWith(made, 3);
  });

  it('adds to an existing album from its row, newest first as listed', async () => {
    const rows = [album('alb_b', 'Newer', 1234), album('alb_a', 'Older', 0)];
    const { platform, onDone } = mount(2, (p) => p.on('list_albums', () => rows).on('add_to_album', () => 1));
    await settle();
    expect([...document.querySelectorAll('.ap-row')].map((r) => r.textContent)).toEqual(['Newer1,234', 'Older0']);
    expect(screen.getByText('Or add to one you have')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Older/ }));
    await settle();
    expect(platform.callsOf('add_to_album')).toEqual([{ albumId: 'alb_a', itemIds: ['id0', 'id1'] }]);
    expect(onDone).toHaveBeenCalledWith(rows[1], 1);
  });

  it('shows a failed addition verbatim and stays open and usable', async () => {
    const { onDone } = mount(1, (p) => p
      .on('list_albums', () => [])
      .on('create_album', () => album('alb_x', 'X', 0))
      .on('add_to_album', () => { throw 'sqlite: database is locked'; }));
    await settle();
    fireEvent.change(screen.getByLabelText('New album name'), { target: { value: 'X' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create and add' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('sqlite: database is locked');
    expect(onDone).not.toHaveBeenCalled();
    expect((screen.getByLabelText('New album name') as HTMLInputElement).disabled).toBe(false);
  });

  it('ignores Escape and the backdrop while adding, but the close button still closes', async () => {
    let finish: (n: number) => void = () => undefined;
    const { onClose } = mount(1, (p) => p
      .on('list_albums', () => [album('alb_a', 'A', 0)])
      .on('add_to_album', () => new Promise<number>((r) => { finish = r; })));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /^A/ }));
    await settle();
    expect(screen.getByRole('button', { name: 'Working...' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(document.querySelector('.dlg-scrim')!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    finish(1);
    await settle();
  });

  it('closes on Escape and on the backdrop when idle', async () => {
    const { onClose } = mount(1, (p) => p.on('list_albums', () => []));
    await settle();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(document.querySelector('.dlg-scrim')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
