import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import { downloadDetail, SetupDialog } from './SetupDialog';

afterEach(cleanup);
const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

async function mount(script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  script(platform);
  const onReady = vi.fn();
  const { container } = render(<BackendContext.Provider value={client}><SetupDialog onReady={onReady} /></BackendContext.Provider>);
  await settle();
  return { platform, onReady, container };
}

describe('SetupDialog', () => {
  it.each([
    ['nothing is missing', (p: FakePlatform) => p.on('models_status', () => ({ tier: 'high', missing: [], total_bytes: 0 }))],
    ['the status cannot be read', (p: FakePlatform) => p.on('models_status', () => { throw 'io: no'; })],
  ])('reports ready without drawing when %s', async (_n, script) => {
    const { onReady, container } = await mount(script);
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(container.innerHTML).toBe('');
  });

  it('offers the compact set with its file count and size', async () => {
    await mount((p) => p.on('models_status', () => ({ tier: 'low', missing: ['vision.gguf'], total_bytes: 0 })));
    expect(screen.getByRole('dialog', { name: 'Set up Tessiva' })).toBeTruthy();
    expect(screen.getByText('Sized for your graphics card - compact models, 1 files.')).toBeTruthy();
    expect(document.querySelector('.setup-head .dlg-sub')?.textContent).toMatch(/download its AI models once - about 0 bytes\.$/);
  });

  it('shows progress, then the failure with Try again, and keeps the last progress on the next attempt', async () => {
    const { platform, onReady } = await mount((p) => {
      p.on('models_status', () => ({ tier: 'high', missing: ['a', 'b', 'c'], total_bytes: 4 * 1048576 }));
    });
    expect(screen.getByText('Sized for your graphics card - full models, 3 files.')).toBeTruthy();
    let finish: () => void = () => undefined;
    platform.on('download_models', () => new Promise<null>((_res, rej) => { finish = () => rej('download failed: cut'); }));
    fireEvent.click(screen.getByText('Download and continue'));
    expect(screen.getByText('Starting...')).toBeTruthy();
    await act(async () => { platform.fire('models:progress', { file: 'a', index: 1, total_files: 3, bytes: 1048576, total_bytes: 4 * 1048576 }); });
    expect(document.querySelector('.setup-row')?.textContent).toBe('1 MB of 4 MB25%');
    expect(document.querySelector('.setup-detail')?.textContent).toBe('file 1 of 3 - you can leave this running');
    await act(async () => { finish(); });
    await settle();
    expect(screen.getByText('download failed: cut')).toBeTruthy();
    expect(screen.getByText('Nothing already downloaded is lost - trying again carries on from where it stopped.')).toBeTruthy();
    platform.on('download_models', () => null);
    fireEvent.click(screen.getByText('Try again'));
    expect(document.querySelector('.setup-row')?.textContent).toBe('1 MB of 4 MB25%');
    await settle();
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it('words the speed and time left once a rate is known', () => {
    const p = { file: 'b', index: 2, total_files: 3, bytes: 10 * 1048576, total_bytes: 10 * 1048576 + 600 * 2 * 1048576 };
    expect(downloadDetail(p, null)).toBe('file 2 of 3 - you can leave this running');
    expect(downloadDetail(p, 2 * 1048576)).toBe('file 2 of 3 - 2.0 MB/s, about 10 minutes left - you can leave this running');
  });
});
