import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { StartFreshDialog } from './StartFreshDialog';
import { fakeClient } from '../ipc/testClient';

afterEach(cleanup);

function mount(setup: (p: ReturnType<typeof fakeClient>['platform']) => void = () => undefined) {
  const { platform, client } = fakeClient();
  platform.on('reset_counts', () => ({ items: 3, described: 1, people: 1, faces: 1 }));
  setup(platform);
  const onClose = vi.fn();
  const onReset = vi.fn();
  const onToast = vi.fn();
  render(
    <BackendContext.Provider value={client}>
      <StartFreshDialog onClose={onClose} onReset={onReset} onToast={onToast} />
    </BackendContext.Provider>,
  );
  return { platform, onClose, onReset, onToast };
}

describe('StartFreshDialog', () => {
  it('words one face and one person in the singular', async () => {
    mount();
    await screen.findByText('Right now: 1 face and 1 named person.');
  });

  it('returns from the people confirmation without invoking anything', async () => {
    const { platform } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Forget people and faces' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Forget people and faces' })).toBeTruthy();
    expect(platform.callsOf('reset_people')).toStrictEqual([]);
  });

  it('forgets people, reports it and hands over with false', async () => {
    const { onReset, onClose, onToast } = mount((p) => p.on('reset_people', () => null));
    fireEvent.click(screen.getByRole('button', { name: 'Forget people and faces' }));
    fireEvent.click(screen.getByRole('button', { name: 'Yes, forget every face and person' }));
    await vi.waitFor(() => expect(onReset).toHaveBeenCalledWith(false));
    expect(onToast).toHaveBeenCalledWith('Every face and person forgotten. Scan for faces to start over.');
    expect(onClose).toHaveBeenCalled();
  });

  it('cannot be closed while a reset runs, and disables every control', async () => {
    let finish: (v: null) => void = () => undefined;
    const { onClose } = mount((p) => p.on('reset_library', () => new Promise<null>((r) => { finish = r; })));
    fireEvent.change(screen.getByPlaceholderText('ERASE'), { target: { value: 'erase' } });
    fireEvent.click(screen.getByRole('button', { name: 'Erase the whole library' }));
    expect(screen.getByRole('button', { name: 'Erasing...' })).toBeTruthy();
    fireEvent.click(document.querySelector('.dlg-scrim') as HTMLElement);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).not.toHaveBeenCalled();
    for (const el of Array.from(document.querySelectorAll('button, input'))) {
      expect((el as HTMLButtonElement).disabled, el.textContent ?? '').toBe(true);
    }
    await act(async () => { finish(null); });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on a scrim click but not on a click inside the box', () => {
    const { onClose } = mount();
    fireEvent.click(screen.getByRole('dialog', { name: 'Start fresh' }));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.dlg-scrim') as HTMLElement);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
