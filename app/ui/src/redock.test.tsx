// The main window's side of the viewer hand-over: detach, the redock message
// and the viewer's destroyed notice, which both arrive for one redock.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { BackendContext } from './ipc/backend';
import { card } from './shared/testCards';
import { fakeClient } from './ipc/testClient';
import type { Platform } from './ipc/platform/platform';
import { VIEWER_SESSION_KEY } from './state/session';

vi.setConfig({ testTimeout: 30000 });

const cards = ['a', 'b', 'c'].map((id, i) => card(id, { created_unix: 1_700_000_000 - i * 3600 }));

function mount() {
  const { platform, client } = fakeClient();
  platform
    .on('catalog_stats', () => ({ total: 3, pending: 0, done: 3, error: 0, geotagged: 0, images: 3, videos: 0, audios: 0 }))
    .on('list_media', () => cards)
    .on('list_albums', () => [])
    .on('outdated_count', () => 0)
    .on('secs_per_photo', () => null)
    .on('list_shares', () => [])
    .on('on_this_day', () => ({ cards: [], years: [] }))
    .on('backfill_embeddings', () => 0)
    .on('faces_for_item', () => []);
  let destroyed: (() => void) | null = null;
  vi.spyOn(platform as Platform, 'onceWindowDestroyed').mockImplementation((_h, fn) => { destroyed = fn; return Promise.resolve(() => undefined); });
  const created = vi.spyOn(platform, 'createWindow');
  render(<StrictMode><BackendContext.Provider value={client}><App /></BackendContext.Provider></StrictMode>);
  return { platform, created, destroyed: () => destroyed };
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const shown = () => document.querySelector('.lightbox.dock')?.getAttribute('aria-label') ?? null;
const open = (id: string) => fireEvent.click(document.querySelector(`.cell[data-id="${id}"]`)!);
const session = (opened: string[], activeId: string | null) =>
  localStorage.setItem(VIEWER_SESSION_KEY, JSON.stringify({ opened: cards.filter((c) => opened.includes(c.id)), activeId }));

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('detach and redock', () => {
  it('hands the tabs over, and the later of message and destroyed notice keeps what was opened since', async () => {
    const { platform, created, destroyed } = mount();
    await screen.findByText(cards[0]!.filename);
    open('a');
    open('b');
    fireEvent.click(screen.getByRole('button', { name: 'Detach' }));
    await settle();
    expect(created).toHaveBeenCalledTimes(1);
    expect(created.mock.calls[0]![0]).toBe('viewer');
    expect(JSON.parse(localStorage.getItem(VIEWER_SESSION_KEY)!)).toMatchObject({ activeId: 'b' });
    expect(shown()).toBeNull();

    // The viewer closed tab b, showed a and pressed Redock.
    session(['a'], 'a');
    act(() => platform.fire('viewer:redock', null));
    expect(shown()).toBe(cards[0]!.filename);
    open('c');
    expect(shown()).toBe(cards[2]!.filename);
    act(() => destroyed()!());
    expect(shown()).toBe(cards[2]!.filename);
    expect([...document.querySelectorAll('.lightbox.dock .lb-tab')].map((t) => t.getAttribute('title')))
      .toEqual([cards[0]!.filename, cards[2]!.filename]);
  });

  it('takes back a session the viewer wrote even when this page was reloaded after detaching', async () => {
    const { platform } = mount();
    await screen.findByText(cards[0]!.filename);
    session(['b', 'c'], 'nope');
    act(() => platform.fire('viewer:redock', null));
    expect(shown()).toBe(cards[2]!.filename);
  });

  it('leaves the tabs alone when the session is missing or unreadable', async () => {
    const { platform } = mount();
    await screen.findByText(cards[0]!.filename);
    open('a');
    act(() => platform.fire('viewer:redock', null));
    expect(shown()).toBe(cards[0]!.filename);
    localStorage.setItem(VIEWER_SESSION_KEY, '{oops');
    act(() => platform.fire('viewer:redock', null));
    expect(shown()).toBe(cards[0]!.filename);
  });
});
