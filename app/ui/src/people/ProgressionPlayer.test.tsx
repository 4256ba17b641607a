import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { ProgressionFrame } from '../ipc/types';
import { frameDate, ProgressionPlayer } from './ProgressionPlayer';
import { subject } from './testPeople';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const DAY = 86400;
const frames = (n: number): ProgressionFrame[] =>
  Array.from({ length: n }, (_, i) => ({ face_id: `f${i}`, item_id: `i${i}`, unix: 1_600_000_000 + i * 40 * DAY, path: `/cache/p${i}.jpg` }));

async function mount(reply: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  reply(platform);
  const onClose = vi.fn();
  render(<BackendContext.Provider value={client}><ProgressionPlayer subject={subject('s1', 'Ann')} onClose={onClose} /></BackendContext.Provider>);
  await act(async () => { await Promise.resolve(); });
  return { platform, onClose };
}

const current = () => document.querySelector('.prog-count')?.textContent;
const button = () => document.querySelector('.prog-play')?.textContent;

describe('the progression player', () => {
  it('with one frame says there is not enough, shows it and offers Replay', async () => {
    await mount((p) => p.on('subject_progression', () => frames(1)));
    expect(screen.getByText('Not enough photos spread over time yet')).toBeTruthy();
    expect(screen.getByAltText(`Ann, ${frameDate(1_600_000_000)}`)).toBeTruthy();
    expect(button()).toBe('Replay');
  });

  it('with no dated photos explains why and shows no controls', async () => {
    await mount((p) => p.on('subject_progression', () => []));
    expect(screen.getByText(
      'No dated photos of Ann yet. Photos need a capture date - and at least two different months - for a progression.')).toBeTruthy();
    expect(screen.queryByLabelText('Scrub through time')).toBeNull();
    expect(document.querySelector('.prog-play')).toBeNull();
  });

  it('shows the progress while lining up, then an error on the stage with the head unchanged', async () => {
    let fail: (e: string) => void = () => undefined;
    const { platform } = await mount((p) => p.on('subject_progression', () => new Promise((_, rej) => { fail = rej; })));
    expect(screen.getByText('Reading capture dates...')).toBeTruthy();
    act(() => platform.fire('progression:progress', { done: 3, total: 12 }));
    expect(screen.getByText('Lining up 3 / 12')).toBeTruthy();
    await act(async () => { fail('face engine unavailable after init'); });
    expect(screen.getByText('face engine unavailable after init')).toBeTruthy();
    expect(screen.getByText('Lining up faces...')).toBeTruthy();
  });

  it.each([[4, 225], [1, 900], [0.5, 1800]])('at speed %s a frame lasts %d ms, and so does the fade', async (speed, ms) => {
    vi.useFakeTimers();
    await mount((p) => p.on('subject_progression', () => frames(5)));
    expect(screen.getByText(`5 months, ${frameDate(frames(5)[0]?.unix ?? 0)} to ${frameDate(frames(5)[4]?.unix ?? 0)}`)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: `${speed}x` }));
    expect(screen.getByRole('button', { name: `${speed}x` }).getAttribute('aria-pressed')).toBe('true');
    act(() => { vi.advanceTimersByTime(ms - 1); });
    expect(current()).toBe('1 / 5');
    act(() => { vi.advanceTimersByTime(1); });
    expect(current()).toBe('2 / 5');
    expect((document.querySelector('.prog-frame') as HTMLElement).style.transition).toBe(`opacity ${ms}ms linear`);
  });

  it('plays to the end, stops with Replay, and Replay starts again from the first', async () => {
    vi.useFakeTimers();
    await mount((p) => p.on('subject_progression', () => frames(3)));
    expect(button()).toBe('Pause');
    act(() => { vi.advanceTimersByTime(900); });
    act(() => { vi.advanceTimersByTime(900); });
    expect(current()).toBe('3 / 3');
    expect(button()).toBe('Replay');
    fireEvent.click(screen.getByRole('button', { name: 'Replay' }));
    expect(current()).toBe('1 / 3');
    expect(button()).toBe('Pause');
  });

  it('keeps at most five frames in the page', async () => {
    await mount((p) => p.on('subject_progression', () => frames(40)));
    fireEvent.change(screen.getByLabelText('Scrub through time'), { target: { value: '20' } });
    expect(Array.from(document.querySelectorAll('.prog-frame')).map((i) => i.getAttribute('src'))).toStrictEqual(
      [18, 19, 20, 21, 22].map((n) => `/asset?path=%2Fcache%2Fp${n}.jpg`));
    expect(button()).toBe('Play');
  });

  it('steps with the arrows within the ends, pausing; Space toggles; Escape closes from the slider', async () => {
    const { onClose } = await mount((p) => p.on('subject_progression', () => frames(3)));
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(current()).toBe('1 / 3');
    expect(button()).toBe('Play');
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(current()).toBe('3 / 3');
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    fireEvent.keyDown(window, { key: ' ' });
    expect(button()).toBe('Pause');
    fireEvent.keyDown(screen.getByRole('button', { name: 'Pause' }), { key: ' ' });
    expect(button()).toBe('Pause');
    fireEvent.keyDown(screen.getByLabelText('Scrub through time'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
