import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { FaceRecord } from '../ipc/types';
import { clockTime, FRAME_STEP_MS, useItemStream, useStageLabel, VideoScanView } from './liveViews';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.replaceChildren();
});

const settle = () => act(async () => { await Promise.resolve(); await Promise.resolve(); });
const fire = (p: FakePlatform, event: string, payload: unknown) => act(() => { p.fire(event, payload); });

describe('clockTime', () => {
  it.each([
    [65, '1:05'],
    [3725, '1:02:05'],
    [59.99, '0:59'],
    [-4, '0:00'],
    [0, '0:00'],
    [36000, '10:00:00'],
  ])('%s s reads %s', (secs, want) => {
    expect(clockTime(secs)).toBe(want);
  });
});

describe('the live description', () => {
  it('follows one item: other items change nothing, and a switch drops what was written', async () => {
    const { platform, client } = fakeClient();
    const wrap = ({ children }: { children: ReactNode }) => <BackendContext.Provider value={client}>{children}</BackendContext.Provider>;
    const { result, rerender } = renderHook(({ id }) => useItemStream(id), { wrapper: wrap, initialProps: { id: 'a' } });
    await settle();
    fire(platform, 'enrich:stream', { id: 'b', delta: 'not me' });
    fire(platform, 'enrich:stream', { id: 'b', delta: 'nor me' });
    expect(result.current).toBe('');
    fire(platform, 'enrich:stream', { id: 'a', delta: 'A dog ' });
    fire(platform, 'enrich:stream', { id: 'a', delta: 'on a beach' });
    expect(result.current).toBe('A dog on a beach');
    rerender({ id: 'b' });
    await settle();
    expect(result.current).toBe('');
    fire(platform, 'enrich:stream', { id: 'a', delta: ' late' });
    expect(result.current).toBe('');
    expect(platform.listenerCount('enrich:stream')).toBe(1);
  });

  it('keeps only the first 4,000 characters', async () => {
    const { platform, client } = fakeClient();
    const wrap = ({ children }: { children: ReactNode }) => <BackendContext.Provider value={client}>{children}</BackendContext.Provider>;
    const { result } = renderHook(() => useItemStream('a'), { wrapper: wrap });
    await settle();
    fire(platform, 'enrich:stream', { id: 'a', delta: 'x'.repeat(3990) });
    fire(platform, 'enrich:stream', { id: 'a', delta: 'y'.repeat(20) });
    fire(platform, 'enrich:stream', { id: 'a', delta: 'z' });
    expect(result.current).toBe('x'.repeat(3990) + 'y'.repeat(10));
  });
});

describe('the waiting line', () => {
  it('shows the engine step, with its seconds from 3 s after running began, and clears when running ends', async () => {
    vi.useFakeTimers();
    const { platform, client } = fakeClient();
    const wrap = ({ children }: { children: ReactNode }) => <BackendContext.Provider value={client}>{children}</BackendContext.Provider>;
    const { result, rerender } = renderHook(({ on }) => useStageLabel(on), { wrapper: wrap, initialProps: { on: false } });
    await settle();
    fire(platform, 'engine:stage', { label: 'Ignored while idle' });
    expect(result.current).toBe('');
    rerender({ on: true });
    await settle();
    expect(result.current).toBe('');
    fire(platform, 'engine:stage', { label: 'Starting the search engine' });
    expect(result.current).toBe('Starting the search engine');
    act(() => { vi.advanceTimersByTime(2000); });
    fire(platform, 'engine:stage', { label: 'Looking at your graphics card' });
    expect(result.current).toBe('Looking at your graphics card');
    act(() => { vi.advanceTimersByTime(1000); });
    expect(result.current).toBe('Looking at your graphics card (3s)');
    rerender({ on: false });
    expect(result.current).toBe('');
    expect(platform.listenerCount('engine:stage')).toBe(0);
  });
});

// ---- the video scan

const sighting = (face_id: string, ts_secs: number, name: string | null = null) => ({
  face_id, ts_secs, x: 0.1, y: 0.1, w: 0.2, h: 0.2, lm: [[0.15, 0.15], [0.25, 0.15]], name,
});

function fakeVideo() {
  const stage = document.createElement('div');
  const video = document.createElement('video');
  stage.append(video);
  document.body.append(stage);
  const r = (l: number, t: number, w: number, h: number) => ({ left: l, top: t, width: w, height: h, right: l + w, bottom: t + h, x: l, y: t, toJSON: () => ({}) }) as DOMRect;
  stage.getBoundingClientRect = () => r(0, 0, 640, 360);
  video.getBoundingClientRect = () => r(0, 0, 640, 360);
  Object.defineProperty(video, 'videoWidth', { value: 1280 });
  Object.defineProperty(video, 'videoHeight', { value: 720 });
  return { stage, video };
}

function mountScan(running: boolean, stored: FaceRecord[] = []) {
  const { platform, client } = fakeClient();
  platform.on('faces_for_item', ({ itemId }) => (itemId === 'v1' ? stored : []));
  const { stage, video } = fakeVideo();
  const view = render(
    <BackendContext.Provider value={client}>
      <VideoScanView itemId="v1" running={running} videoEl={video} stageEl={stage} />
    </BackendContext.Provider>,
  );
  const rerun = (on: boolean, id = 'v1') => view.rerender(
    <BackendContext.Provider value={client}>
      <VideoScanView itemId={id} running={on} videoEl={video} stageEl={stage} />
    </BackendContext.Provider>,
  );
  return { platform, video, rerun };
}

const status = () => document.querySelector('.lb-vscan');
const waiting = () => document.querySelector('.lb-vscan-wait')?.textContent ?? null;
const chips = () => [...document.querySelectorAll('.lb-vscan-chips button')].map((b) => [b.textContent, b.className, (b as HTMLElement).title]);

describe('the video scan view', () => {
  it('shows ten frames that arrive at once one after another, 420 ms apart, the tenth staying', async () => {
    vi.useFakeTimers();
    const { platform, rerun } = mountScan(true);
    await settle();
    expect(waiting()).toBe('Understanding your memories...');
    act(() => {
      for (let i = 1; i <= 10; i++) platform.fire('enrich:videoscan', { id: 'v1', frame: i, total: 12, thumb: `data:image/jpeg;base64,${i}`, faces: [] });
    });
    const shownFrame = () => document.querySelector('.lb-frame img')?.getAttribute('src');
    expect(shownFrame()).toBe('data:image/jpeg;base64,1');
    expect(waiting()).toBe('Looking through the video - frame 1 of 12');
    for (let i = 2; i <= 10; i++) {
      act(() => { vi.advanceTimersByTime(FRAME_STEP_MS - 1); });
      expect(shownFrame()).toBe(`data:image/jpeg;base64,${i - 1}`);
      act(() => { vi.advanceTimersByTime(1); });
      expect(shownFrame()).toBe(`data:image/jpeg;base64,${i}`);
    }
    act(() => { vi.advanceTimersByTime(5 * FRAME_STEP_MS); });
    expect(shownFrame()).toBe('data:image/jpeg;base64,10');
    // The frame lies exactly over the displayed video.
    const layer = document.querySelector('.lb-frame') as HTMLElement;
    expect([layer.style.left, layer.style.top, layer.style.width, layer.style.height]).toEqual(['0px', '0px', '640px', '360px']);
    // When the work ends the frame goes, and without faces the status box too.
    rerun(false);
    expect(document.querySelector('.lb-frame')).toBeNull();
    expect(status()).toBeNull();
  });

  it('names the stages with the last step\'s time above 400 ms and times the finished ones of 100 ms or more', async () => {
    const { platform } = mountScan(true);
    await settle();
    fire(platform, 'enrich:stage', { id: 'v1', label: 'Listening for speech', prev_ms: 0 });
    expect(waiting()).toBe('Listening for speech');
    fire(platform, 'enrich:stage', { id: 'v1', label: 'Picking out scenes', prev_ms: 350 });
    expect(waiting()).toBe('Picking out scenes');
    fire(platform, 'enrich:stage', { id: 'v1', label: 'Describing scene 1 of 2', prev_ms: 80 });
    fire(platform, 'enrich:stage', { id: 'v1', label: 'Building the timeline', prev_ms: 1250 });
    expect(waiting()).toBe('Building the timeline - last step took 1.3s');
    fire(platform, 'enrich:stage', { id: 'v2', label: 'Another video', prev_ms: 9000 });
    expect(document.querySelector('.lb-vscan-timings')!.textContent).toBe('Listening for speech 0.3s  -  Describing scene 1 of 2 1.3s');
    fire(platform, 'enrich:stream', { id: 'v1', delta: 'x'.repeat(300) });
    fire(platform, 'enrich:stream', { id: 'v1', delta: 'y'.repeat(150) });
    const line = document.querySelector('.lb-vscan-stream') as HTMLElement;
    expect(line.textContent).toBe('y'.repeat(140));
    expect(line.title).toBe('x'.repeat(250) + 'y'.repeat(150));
  });

  it('lists each face once, boxes a sighting within 1.5 s of playback and seeks to a chip', async () => {
    const stored = [
      { id: 'old', item_id: 'v1', x: 1, y: 1, w: 1, h: 1, det_score: 1, embed_kind: 'face', subject_id: 's1', subject_name: 'Ann', auto_tagged: false, ts_secs: 3725 },
      { id: 'still', item_id: 'v1', x: 1, y: 1, w: 1, h: 1, det_score: 1, embed_kind: 'face', subject_id: null, subject_name: null, auto_tagged: false, ts_secs: null },
    ] as FaceRecord[];
    const { platform, video, rerun } = mountScan(false, stored);
    await settle();
    expect(chips()).toEqual([['1:02:05Ann', '', 'Jump to Ann at 1:02:05']]);
    fire(platform, 'enrich:videofaces', { id: 'v1', sightings: [sighting('n1', 12), sighting('old', 3725)] });
    fire(platform, 'enrich:videofaces', { id: 'v1', sightings: [sighting('n1', 12), sighting('n2', 65, 'Bo')] });
    expect(document.querySelector('.lb-vscan-count')!.textContent).toBe('3 faces found');
    expect(chips().map((c) => c[0])).toEqual(['0:12', '1:05Bo', '1:02:05Ann']);

    const play = (t: number) => act(() => { video.currentTime = t; video.dispatchEvent(new Event('timeupdate')); });
    for (const [t, on] of [[10.4, false], [10.5, true], [13.5, true], [13.6, false]] as const) {
      play(t);
      expect(chips()[0]![1]).toBe(on ? 'on' : '');
      expect(document.querySelectorAll('svg.eu-faces.lb-scan')).toHaveLength(on ? 1 : 0);
    }
    fireEvent.click(screen.getByTitle('Jump to Bo at 1:05'));
    expect(video.currentTime).toBe(65);
    expect(chips()[1]![1]).toBe('on');

    // A stored face has no box to draw.
    play(3725);
    expect(chips()[2]![1]).toBe('on');
    expect(document.querySelectorAll('svg.eu-faces')).toHaveLength(0);

    rerun(false, 'v2');
    await settle();
    expect(status()).toBeNull();
  });

  it('draws nothing when not running and no face is known', async () => {
    mountScan(false);
    await settle();
    expect(status()).toBeNull();
  });
});
