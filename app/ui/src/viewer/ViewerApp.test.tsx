import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { MediaCard } from '../ipc/types';
import { VIEWER_SESSION_KEY } from '../state/session';
import { ViewerApp } from './ViewerApp';

const card = (id: string, over: Partial<MediaCard> = {}): MediaCard => ({
  id, path: `/p/${id}.jpg`, filename: `${id}.jpg`, kind: 'image', bytes: 1, created_unix: null, modified_unix: null,
  description: null, transcript: null, transcript_segments: null, gps_lat: null, gps_lon: null, error: null, captured_unix: null, ...over,
});

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function mount(session: unknown = undefined) {
  if (session !== undefined) localStorage.setItem(VIEWER_SESSION_KEY, typeof session === 'string' ? session : JSON.stringify(session));
  const { platform, client } = fakeClient();
  const heard: string[] = [];
  for (const e of ['viewer:ready', 'viewer:redock']) void platform.listen(e, () => heard.push(e));
  const close = vi.spyOn(platform, 'closeThisWindow');
  render(
    <StrictMode>
      <BackendContext.Provider value={client}><ViewerApp /></BackendContext.Provider>
    </StrictMode>,
  );
  return { platform, heard, close };
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const shown = () => document.querySelector('.lightbox')?.getAttribute('aria-label') ?? null;
const tabs = () => [...document.querySelectorAll('.lb-tab')].map((t) => t.getAttribute('title'));
const stored = () => JSON.parse(localStorage.getItem(VIEWER_SESSION_KEY) ?? 'null') as { opened: MediaCard[]; activeId: string | null };
const fire = (p: FakePlatform, event: string, payload: unknown) => act(() => { p.fire(event, payload); });

describe('ViewerApp', () => {
  it('restores the session, announces itself once and shows the stored card', async () => {
    const { heard } = mount({ opened: [card('a'), card('b'), card('c')], activeId: 'b' });
    await settle();
    expect(tabs()).toEqual(['a.jpg', 'b.jpg', 'c.jpg']);
    expect(shown()).toBe('b.jpg');
    expect(heard).toEqual(['viewer:ready']);
    expect(stored().activeId).toBe('b');
  });

  it.each([
    ['missing', undefined],
    ['unreadable', '{oops'],
    ['an empty list', { opened: [], activeId: null }],
  ])('starts empty with a %s session and still announces itself', async (_name, session) => {
    const { heard } = mount(session);
    await settle();
    expect(screen.getByRole('heading', { name: 'Viewer' })).toBeTruthy();
    expect(screen.getByText('Click a photo in the gallery window to send it here.')).toBeTruthy();
    expect(heard).toEqual(['viewer:ready']);
  });

  it('adds sent cards once, shows each, and mirrors itself into the session', async () => {
    const { platform } = mount();
    await settle();
    await fire(platform, 'viewer:add', card('a'));
    await fire(platform, 'viewer:add', card('b'));
    await fire(platform, 'viewer:add', card('a'));
    expect(tabs()).toEqual(['a.jpg', 'b.jpg']);
    expect(shown()).toBe('a.jpg');
    expect(stored()).toEqual({ opened: [card('a'), card('b')], activeId: 'a' });
  });

  it('takes a caption from the running understanding only for a held card with a caption', async () => {
    const { platform } = mount({ opened: [card('a', { error: 'boom', gps_lat: 1, gps_lon: 2 })], activeId: 'a' });
    await settle();
    await fire(platform, 'enrich:progress', { id: 'zz', caption: 'other item' });
    await fire(platform, 'enrich:progress', { id: 'a', caption: '' });
    expect(document.querySelector('.lb-desc')).toBeNull();
    await fire(platform, 'enrich:progress', { id: 'a', caption: 'a red door', gps: null });
    expect(document.querySelector('.lb-desc')?.textContent).toBe('a red door');
    expect(document.querySelector('.lb-coords')?.textContent).toBe('1.000000, 2.000000');
    await fire(platform, 'enrich:progress', { id: 'a', caption: 'a red door', gps: [59.9, 10.75] });
    expect(document.querySelector('.lb-coords')?.textContent).toBe('59.900000, 10.750000');
    expect(stored().opened[0]!.error).toBeNull();
  });

  it('wraps with the arrows, closes the shown tab with Escape, and ends empty', async () => {
    mount({ opened: [card('a'), card('b'), card('c')], activeId: 'c' });
    await settle();
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(shown()).toBe('a.jpg');
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(shown()).toBe('c.jpg');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(tabs()).toEqual(['a.jpg', 'b.jpg']);
    expect(shown()).toBe('b.jpg');
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('heading', { name: 'Viewer' })).toBeTruthy();
    expect(stored()).toEqual({ opened: [], activeId: null });
  });

  it('closes a tab from its mark without selecting it, and Clear empties the viewer', async () => {
    const { platform } = mount({ opened: [card('a'), card('b'), card('c')], activeId: 'a' });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Close b.jpg' }));
    expect(tabs()).toEqual(['a.jpg', 'c.jpg']);
    expect(shown()).toBe('a.jpg');
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(tabs()).toEqual([]);
    await fire(platform, 'viewer:add', card('d'));
    await fire(platform, 'viewer:clear', null);
    expect(screen.getByRole('heading', { name: 'Viewer' })).toBeTruthy();
  });

  it('redock writes the session, tells the main window and closes its own window', async () => {
    const { heard, close } = mount({ opened: [card('a'), card('b')], activeId: 'b' });
    await settle();
    fireEvent.click(document.querySelector('.lb-tab')!);
    fireEvent.click(screen.getByRole('button', { name: /Redock/ }));
    await settle();
    expect(stored()).toEqual({ opened: [card('a'), card('b')], activeId: 'a' });
    expect(heard).toEqual(['viewer:ready', 'viewer:redock']);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('zooms a photo with the wheel between 1 and 8 and fits again at exactly 1', async () => {
    mount({ opened: [card('a')], activeId: 'a' });
    await settle();
    const img = document.querySelector('.lb-stage img') as HTMLImageElement;
    const wheel = (deltaY: number) => act(() => { img.dispatchEvent(new WheelEvent('wheel', { deltaY, clientX: 0, clientY: 0, cancelable: true })); });
    for (let i = 0; i < 20; i++) await wheel(-1);
    expect(document.querySelector('.lb-zoomlevel')?.textContent).toBe('8.0x - fit');
    for (let i = 0; i < 20; i++) await wheel(1);
    expect(document.querySelector('.lb-zoomlevel')).toBeNull();
    expect(img.style.transform).toBe('');
  });
});
