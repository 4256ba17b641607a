import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import { downloadDetail, MODELS_UNREACHABLE, SETUP_DEFERRED_KEY, SetupDialog } from './SetupDialog';

afterEach(() => { cleanup(); sessionStorage.clear(); });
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

  it('offers the compact set with its file count, and says an unknown size is unknown', async () => {
    await mount((p) => p.on('models_status', () => ({ tier: 'low', missing: ['vision.gguf'], total_bytes: 0 })));
    expect(screen.getByRole('dialog', { name: 'Set up Tessiva' })).toBeTruthy();
    expect(screen.getByText('Sized for your graphics card - compact models, 1 files.')).toBeTruthy();
    expect(document.querySelector('.setup-head .dlg-sub')?.textContent).toMatch(/download its AI models once - size unknown\.$/);
    expect(document.body.textContent).not.toContain('0 bytes');
    // No size means no server to fetch from: the plain failure and the way out, at once.
    expect(screen.getByRole('alert').textContent).toContain(MODELS_UNREACHABLE);
    expect(screen.getByText('Try again')).toBeTruthy();
    expect(screen.getByText('Not now')).toBeTruthy();
  });

  it('puts a failed download off for the session with Not now, the cause folded under Details', async () => {
    const raw = 'download embed-v1.bin: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused';
    const first = await mount((p) => {
      p.on('models_status', () => ({ tier: 'low', missing: ['embed-v1.bin'], total_bytes: 4096 }));
      p.on('download_models', () => { throw raw; });
      p.on('log_ui_error', () => null);
    });
    expect(document.querySelector('.setup-head .dlg-sub')?.textContent).toMatch(/about 4 KB\.$/);
    fireEvent.click(screen.getByText('Download and continue'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain(MODELS_UNREACHABLE);
    expect(screen.getByText(raw).closest('details')?.querySelector('summary')?.textContent).toBe('Details');
    expect(first.platform.callsOf('log_ui_error').length).toBe(1);
    fireEvent.click(screen.getByText('Not now'));
    expect(first.onReady).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(SETUP_DEFERRED_KEY)).toBe('1');
    cleanup();
    // A reload in the same session does not bring it back, nor ask the server again.
    const again = await mount((p) => p.on('models_status', () => ({ tier: 'low', missing: ['embed-v1.bin'], total_bytes: 4096 })));
    expect(again.onReady).toHaveBeenCalledTimes(1);
    expect(again.container.innerHTML).toBe('');
    expect(again.platform.callsOf('models_status')).toEqual([]);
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
    expect(screen.getByText(MODELS_UNREACHABLE)).toBeTruthy();
    expect(screen.getByText('download failed: cut').tagName).toBe('PRE');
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
