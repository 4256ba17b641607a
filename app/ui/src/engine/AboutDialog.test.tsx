import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AboutDialog } from './AboutDialog';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';

afterEach(cleanup);

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

/** Stands for the sharing panels the App hands in; counts its mounts. */
let sharingMounts = 0;
function SharingProbe() {
  useEffect(() => { sharingMounts += 1; }, []);
  return <p>sharing panels</p>;
}

function mount(script: (p: FakePlatform) => void = () => undefined) {
  const { platform, client } = fakeClient();
  platform.on('update_check_enabled', () => true);
  script(platform);
  const onClose = vi.fn();
  const onShowShortcuts = vi.fn();
  const view = render(
    <BackendContext.Provider value={client}>
      <AboutDialog onClose={onClose} onShowShortcuts={onShowShortcuts} sharing={<SharingProbe />} />
    </BackendContext.Provider>,
  );
  return { platform, onClose, onShowShortcuts, view };
}

const selectedTab = () => screen.getAllByRole('tab').filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.textContent);
const openTab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
const messageBox = () => document.querySelector('textarea') as HTMLTextAreaElement;
const emailBox = () => screen.getByPlaceholderText('you@mail.example') as HTMLInputElement;
const launchBox = () => screen.getByRole('checkbox', { name: 'Look for a new version when Tessiva starts' }) as HTMLInputElement;

describe('AboutDialog frame', () => {
  it('shows the five tabs, opens on About every time, and starts with an empty form', async () => {
    const first = mount();
    expect(screen.getByRole('dialog', { name: 'About Tessiva' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Tessiva 1.1.0' })).toBeTruthy();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['About', 'Library', 'Speed', 'Request a feature', 'Report a problem']);
    expect(selectedTab()).toEqual(['About']);
    openTab('Request a feature');
    fireEvent.change(messageBox(), { target: { value: 'albums by year' } });
    fireEvent.change(emailBox(), { target: { value: 'me@mail.example' } });
    await settle();
    first.view.unmount();

    mount();
    expect(selectedTab()).toEqual(['About']);
    openTab('Request a feature');
    expect([messageBox().value, emailBox().value]).toEqual(['', '']);
  });

  it('closes by its button and the backdrop, not by Escape; hands over to the shortcuts', () => {
    const { onClose, onShowShortcuts } = mount();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.dlg-scrim')!);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole('button', { name: 'Keyboard shortcuts' }));
    expect(onShowShortcuts).toHaveBeenCalledTimes(1);
  });

  it('mounts each hosted panel only with its tab, the sharing panels handed in among them', async () => {
    sharingMounts = 0;
    const { platform } = mount((p) => {
      p.on('system_performance', () => { throw 'no counters'; });
      p.on('gpu_users', () => []);
      p.on('engine_processes', () => []);
    });
    await settle();
    expect(platform.calls.map((c) => c.command)).toEqual(['update_check_enabled']);
    openTab('Library');
    await settle();
    expect(screen.getByRole('button', { name: 'Check for missing files' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for duplicates' })).toBeTruthy();
    expect(screen.getByText('sharing panels')).toBeTruthy();
    openTab('Speed');
    await settle();
    expect(screen.queryByText('sharing panels')).toBeNull();
    expect(screen.getByText("Could not read this machine's performance.")).toBeTruthy();
    expect(screen.getByText('AI engines running')).toBeTruthy();
    openTab('Library');
    await settle();
    expect(sharingMounts).toBe(2);
  });
});

describe('update check', () => {
  it.each([
    { name: 'a newer version', reply: (): unknown => '1.2.0', note: 'Version 1.2.0 is available.' },
    { name: 'nothing newer', reply: (): unknown => null, note: 'You are on the latest version.' },
    { name: 'a server that cannot be reached', reply: (): unknown => { throw 'could not reach the update server: Connection refused'; }, note: 'Could not reach the update server.' },
  ])('$name', async ({ reply, note }) => {
    let answer: () => void = () => undefined;
    mount((p) => p.on('check_for_update', () => new Promise((res, rej) => {
      answer = () => { try { res(reply()); } catch (e) { rej(e); } };
    })));
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.getByRole('button', { name: 'Checking...' })).toHaveProperty('disabled', true);
    // The check runs on while another tab is shown; its note waits on About.
    openTab('Speed');
    await act(async () => { answer(); });
    await settle();
    openTab('About');
    expect(screen.getByRole('status').textContent).toBe(note);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', false);
  });

  it('clears the last note when a new check starts', async () => {
    let n = 0;
    mount((p) => p.on('check_for_update', () => (n++ === 0 ? '2.0.0' : new Promise(() => undefined))));
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Version 2.0.0 is available.');
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    { name: 'off in the catalog', enabled: (): unknown => false, box: false },
    { name: 'unreadable: stays ticked', enabled: (): unknown => { throw 'sqlite: disk I/O error'; }, box: true },
  ])('sets the launch check from the back end: $name', async ({ enabled, box }) => {
    mount((p) => p.on('update_check_enabled', enabled));
    await settle();
    expect(launchBox().checked).toBe(box);
  });

  it('flips the launch check back when it cannot be stored, and keeps it when it can', async () => {
    let fail = true;
    const { platform } = mount((p) => p.on('set_update_check_enabled', () => {
      if (fail) throw 'sqlite: attempt to write a readonly database';
      return null;
    }));
    await settle();
    fireEvent.click(launchBox());
    expect(launchBox().checked).toBe(false);
    await settle();
    expect(launchBox().checked).toBe(true);
    fail = false;
    fireEvent.click(launchBox());
    await settle();
    expect(launchBox().checked).toBe(false);
    expect(platform.callsOf('set_update_check_enabled')).toEqual([{ on: false }, { on: false }]);
    expect(document.querySelector('.toast')).toBeNull();
  });
});

describe('feedback form', () => {
  it('keeps the text across the two tabs and sends it as the tab shown, with a blank e-mail as empty', async () => {
    const { platform } = mount((p) => p.on('send_feedback', () => null));
    openTab('Request a feature');
    expect(document.activeElement).toBe(messageBox());
    expect(screen.getByText('Your idea')).toBeTruthy();
    fireEvent.change(messageBox(), { target: { value: '  the app froze on import \n' } });
    fireEvent.change(emailBox(), { target: { value: '   ' } });
    openTab('Report a problem');
    expect(document.activeElement).toBe(messageBox());
    expect(screen.getByText('What happened')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await settle();
    expect(platform.callsOf('send_feedback')).toEqual([{ kind: 'bug', email: '', message: 'the app froze on import' }]);
    expect(screen.getByRole('status').textContent).toBe('Sent - thank you.');
    expect(messageBox().value).toBe('');
    expect(screen.getByRole('button', { name: 'Send' })).toHaveProperty('disabled', true);

    // A second report from the same person: the e-mail stays after sending.
    fireEvent.change(emailBox(), { target: { value: 'ana@mail.example' } });
    fireEvent.change(messageBox(), { target: { value: 'again' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await settle();
    expect(platform.callsOf('send_feedback')[1]).toEqual({ kind: 'bug', email: 'ana@mail.example', message: 'again' });
    expect([messageBox().value, emailBox().value]).toEqual(['', 'ana@mail.example']);
  });

  it('cannot send a message of only spaces', () => {
    const { platform } = mount((p) => p.on('send_feedback', () => null));
    openTab('Request a feature');
    fireEvent.change(messageBox(), { target: { value: ' \n ' } });
    expect(screen.getByRole('button', { name: 'Send' })).toHaveProperty('disabled', true);
    fireEvent.submit(messageBox().closest('form')!);
    expect(platform.callsOf('send_feedback')).toEqual([]);
  });

  it('shows the back end text of a failed send and keeps the message', async () => {
    let answer: () => void = () => undefined;
    const { platform } = mount((p) => p.on('send_feedback', () => new Promise((_, rej) => {
      answer = () => rej('could not reach the server: Connection refused');
    })));
    openTab('Request a feature');
    fireEvent.change(emailBox(), { target: { value: ' ana@mail.example ' } });
    fireEvent.change(messageBox(), { target: { value: 'dark map tiles' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    expect(screen.getByRole('button', { name: 'Sending...' })).toHaveProperty('disabled', true);
    await act(async () => { answer(); });
    await settle();
    expect(platform.callsOf('send_feedback')).toEqual([{ kind: 'feature', email: 'ana@mail.example', message: 'dark map tiles' }]);
    expect(screen.getByRole('status').textContent).toBe('could not reach the server: Connection refused');
    expect(messageBox().value).toBe('dark map tiles');
    expect(screen.getByRole('button', { name: 'Send' })).toHaveProperty('disabled', false);
  });
});
