import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { createRef } from 'react';
import { TranscriptReadAlong } from './TranscriptReadAlong';

const SEGS = JSON.stringify([
  { start: 0, end: 2, text: 'one two' },
  { start: 2, end: 4, text: 'three four five six' },
  { start: 5, end: 5, text: 'never' },
  { start: 6, end: 8, text: 'solo' },
]);

// A stand-in media element: a settable clock and a play() that records calls.
function fakeMedia(t = 0) {
  return { currentTime: t, play: vi.fn(() => Promise.resolve()) } as unknown as HTMLMediaElement & { play: ReturnType<typeof vi.fn> };
}

let frames: FrameRequestCallback[] = [];
function stepFrame() {
  const f = frames;
  frames = [];
  act(() => { f.forEach((cb) => cb(0)); });
}

afterEach(() => { cleanup(); vi.unstubAllGlobals(); frames = []; });

function setup(t: number) {
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => { frames.push(cb); return frames.length; });
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
  Element.prototype.scrollIntoView = vi.fn();
  const media = fakeMedia(t);
  const ref = createRef<HTMLMediaElement>() as { current: HTMLMediaElement | null };
  ref.current = media;
  const r = render(<TranscriptReadAlong segmentsJson={SEGS} mediaRef={ref} />);
  stepFrame();
  return { media, ...r };
}

function state(container: HTMLElement) {
  return [...container.querySelectorAll('.ra-seg')].map((seg) => ({
    active: seg.classList.contains('ra-seg-active'),
    words: [...seg.querySelectorAll('.ra-word')].map((w) =>
      w.classList.contains('ra-word-active') ? 'A' : w.classList.contains('ra-word-upcoming') ? 'u' : '.').join(''),
  }));
}

describe('TranscriptReadAlong', () => {
  it('renders nothing for text that is not a segment list', () => {
    const ref = createRef<HTMLMediaElement>();
    const { container } = render(<TranscriptReadAlong segmentsJson="[]" mediaRef={ref} />);
    expect(container.innerHTML).toBe('');
  });

  const cases: { name: string; t: number; want: { seg: number; words: string } | null }[] = [
    { name: 'start: first word of first segment', t: 0, want: { seg: 0, words: 'Au' } },
    { name: 'second word of first segment', t: 1.2, want: { seg: 0, words: '.A' } },
    { name: 'exactly at an end the next segment starts', t: 2, want: { seg: 1, words: 'Auuu' } },
    { name: 'word timing spread evenly', t: 3.1, want: { seg: 1, words: '..Au' } },
    { name: 'a gap has no current segment', t: 4.5, want: null },
    { name: 'zero-length segment never current', t: 5, want: null },
    { name: 'single word is active throughout', t: 7.9, want: { seg: 3, words: 'A' } },
    { name: 'after the last segment', t: 9, want: null },
  ];
  it.each(cases)('$name', ({ t, want }) => {
    const { container } = setup(t);
    const st = state(container);
    const activeIdx = st.findIndex((s) => s.active);
    if (want === null) {
      expect(activeIdx).toBe(-1);
      st.forEach((s) => expect(s.words).not.toMatch(/[Au]/));
    } else {
      expect(activeIdx).toBe(want.seg);
      expect(st[want.seg]!.words).toBe(want.words);
      st.forEach((s, i) => { if (i !== want.seg) expect(s.words).not.toMatch(/[Au]/); });
    }
  });

  it('clicking segment 2 seeks a paused player there, plays it and marks it active', () => {
    const { media, container } = setup(0);
    const segs = container.querySelectorAll('.ra-seg');
    fireEvent.click(segs[1]!.querySelector('.ra-word')!);
    expect(media.currentTime).toBe(2);
    expect(media.play).toHaveBeenCalledTimes(1);
    expect(state(container)[1]!).toEqual({ active: true, words: 'Auuu' });
    expect(state(container)[0]!.active).toBe(false);
  });

  it('follows playback on animation frames and scrolls only on a change of segment', () => {
    const { media, container } = setup(0);
    const scroll = Element.prototype.scrollIntoView as ReturnType<typeof vi.fn>;
    expect(scroll).toHaveBeenCalledTimes(1);
    media.currentTime = 0.5;
    stepFrame();
    expect(scroll).toHaveBeenCalledTimes(1);
    media.currentTime = 2.5;
    stepFrame();
    expect(state(container)[1]!.active).toBe(true);
    expect(scroll).toHaveBeenCalledTimes(2);
    expect(scroll.mock.calls[1]![0]).toMatchObject({ block: 'nearest' });
    // Into a gap and back to the same segment: no second scroll.
    media.currentTime = 4.5;
    stepFrame();
    media.currentTime = 3.5;
    stepFrame();
    expect(scroll).toHaveBeenCalledTimes(2);
  });
});
