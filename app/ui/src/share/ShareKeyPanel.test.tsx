import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import { ShareKeyPanel } from './ShareKeyPanel';

afterEach(cleanup);

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

const FREE = 'Without a key, a share holds up to 50 files and 1 GB. A key raises that to 500 files and 10 GB.';
const PREMIUM = 'Your shares hold up to 500 files and 10 GB, and stay up until you delete them.';

function mount(script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  script(platform);
  render(<BackendContext.Provider value={client}><ShareKeyPanel /></BackendContext.Provider>);
  return platform;
}
const field = () => screen.getByLabelText('EasySend Premium key') as HTMLInputElement;
const save = () => screen.getByRole('button', { name: 'Save' });

describe('ShareKeyPanel', () => {
  it.each([
    { name: 'no key stored', mask: (): unknown => '', hint: FREE, placeholder: 'esk_...', remove: false },
    { name: 'a key stored', mask: (): unknown => '••••9f2c', hint: PREMIUM, placeholder: '••••9f2c', remove: true },
    { name: 'a key that cannot be read', mask: (): unknown => { throw 'sqlite: disk I/O error'; }, hint: FREE, placeholder: 'esk_...', remove: false },
  ])('$name: the mask is a hint, never the field', async ({ mask, hint, placeholder, remove }) => {
    mount((p) => p.on('easysend_key', mask));
    await settle();
    expect(screen.getByText(hint)).toBeTruthy();
    expect(field().type).toBe('password');
    expect(field().value).toBe('');
    expect(field().placeholder).toBe(placeholder);
    expect(save()).toHaveProperty('disabled', true);
    expect(screen.queryByRole('button', { name: 'Remove' }) !== null).toBe(remove);
  });

  it('saves a typed key, shows its new mask and empties the field; Remove clears it', async () => {
    let mask = '';
    const p = mount((pl) => {
      pl.on('easysend_key', () => mask);
      pl.on('set_easysend_key', (a) => { mask = String(a.key).trim() === '' ? '' : '••••_123'; return null; });
    });
    await settle();
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(save()).toHaveProperty('disabled', true);
    fireEvent.change(field(), { target: { value: '  esk_live_123  ' } });
    fireEvent.click(save());
    await settle();
    expect(screen.getByText('Saved. Shares now hold up to 500 files and 10 GB.')).toBeTruthy();
    expect(screen.getByText(PREMIUM)).toBeTruthy();
    expect(field().value).toBe('');
    expect(field().placeholder).toBe('••••_123');
    expect(save()).toHaveProperty('disabled', true);

    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(p.callsOf('set_easysend_key')).toEqual([{ key: '  esk_live_123  ' }, { key: '' }]);
    expect(screen.getByText('Key removed.')).toBeTruthy();
    expect(screen.getByText(FREE)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    expect(field().placeholder).toBe('esk_...');
  });

  it('shows a failed save as its message and keeps the stored key and the typed text', async () => {
    mount((pl) => {
      pl.on('easysend_key', () => '••••_old');
      pl.on('set_easysend_key', () => { throw 'sqlite: database is locked'; });
    });
    await settle();
    fireEvent.change(field(), { target: { value: 'esk_new' } });
    fireEvent.click(save());
    await settle();
    expect(screen.getByText('sqlite: database is locked')).toBeTruthy();
    expect(screen.getByText(PREMIUM)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Remove' })).toBeTruthy();
    expect(field().value).toBe('esk_new');
  });
});
