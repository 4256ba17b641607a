import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import { coverRect, EnrichStage, type EnrichStageProps } from './EnrichStage';

afterEach(cleanup);
const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe('coverRect', () => {
  it.each([
    ['wider picture is cropped at the sides', [400, 200, 800, 200], { left: -200, top: 0, width: 800, height: 200 }],
    ['taller picture is cropped at top and bottom', [400, 200, 100, 100], { left: 0, top: -100, width: 400, height: 400 }],
    ['same shape fills exactly', [300, 150, 600, 300], { left: 0, top: 0, width: 300, height: 150 }],
    ['no natural size yet', [300, 150, 0, 300], null],
    ['element not laid out', [0, 150, 600, 300], null],
  ])('%s', (_n, [ew, eh, nw, nh], want) => {
    expect(coverRect(ew as number, eh as number, nw as number, nh as number)).toEqual(want);
  });
});

const NONE: EnrichStageProps = {
  layers: [], reading: false, probes: [], frames: { prev: null, cur: null, changes: 0 }, boxes: [],
  waiting: false, engineStage: null, secondsOpen: 0,
};

async function mount(props: Partial<EnrichStageProps>, script: (p: FakePlatform) => void = () => undefined) {
  const { platform, client } = fakeClient();
  script(platform);
  const view = render(<BackendContext.Provider value={client}><EnrichStage {...NONE} {...props} /></BackendContext.Provider>);
  await settle();
  return view.container;
}

describe('EnrichStage', () => {
  it.each([
    [5, 'Starting the local AI engine', null, '5s'],
    [21, 'Starting the local AI engine', 'First run after a restart takes longer - the model is being loaded.', '21s'],
    [65, 'Loading the vision model', 'First run after a restart takes longer - the model is being loaded.', '1m 5s'],
  ])('warm-up after %i s', async (secs, label, detail, clock) => {
    const c = await mount({ waiting: true, secondsOpen: secs, engineStage: label === 'Starting the local AI engine' ? null : label });
    expect(c.querySelector('.eu-warm-label')?.textContent).toBe(label);
    expect(c.querySelector('.eu-warm-detail')?.textContent ?? null).toBe(detail);
    expect(c.querySelector('.eu-warm-clock')?.textContent).toBe(clock);
  });

  it('shows the neutral placeholder with the reading effects before any item', async () => {
    const c = await mount({ reading: true });
    expect(c.querySelector('.eu-ph:not(.broken)')).not.toBeNull();
    expect(c.querySelectorAll('.eu-scan, .eu-grid, .eu-brackets')).toHaveLength(3);
  });

  it('loads a failing photo once more, then shows the broken placeholder', async () => {
    const c = await mount({ layers: [{ key: 'a', path: '/p/a.jpg', kind: 'image', filename: 'a.jpg', settled: false }] });
    fireEvent.error(c.querySelector('img.eu-photo') as Element);
    await settle();
    const again = c.querySelector('img.eu-photo');
    expect(again?.getAttribute('alt')).toBe('a.jpg');
    fireEvent.error(again as Element);
    await settle();
    expect(c.querySelector('img.eu-photo')).toBeNull();
    expect(c.querySelector('.eu-ph.broken')).not.toBeNull();
  });

  it('plays a video with its poster, and shows the broken placeholder when no poster can be made', async () => {
    const layer = { key: 'v', path: '/p/v.mp4', kind: 'video', filename: 'v.mp4', settled: false };
    let c = await mount({ layers: [layer] }, (p) => p.on('video_poster', () => '/thumbs/v.jpg'));
    const video = c.querySelector('video');
    expect(video?.getAttribute('poster')).toBe('/asset?path=%2Fthumbs%2Fv.jpg');
    expect(video?.getAttribute('aria-label')).toBe('v.mp4');
    cleanup();
    c = await mount({ layers: [layer] }, (p) => p.on('video_poster', () => { throw 'ffmpeg failed'; }));
    expect(c.querySelector('video')).toBeNull();
    expect(c.querySelector('.eu-ph.broken')).not.toBeNull();
  });

  it('marks the older of two layers as leaving and the newer as on', async () => {
    const c = await mount({ layers: [
      { key: 'a', path: '/p/a.jpg', kind: 'image', filename: 'a.jpg', settled: true },
      { key: 'b', path: '/p/b.m4a', kind: 'audio', filename: 'b.m4a', settled: false },
    ] });
    expect([...c.querySelectorAll('.eu-layer')].map((l) => l.className)).toEqual(['eu-layer out', 'eu-layer on']);
    expect(c.querySelector('.eu-layer.on .eu-audio')).not.toBeNull();
  });

  it('draws a frame without a picture as nothing', async () => {
    const frame = { id: 'v', frame: 0, total: 2, thumb: null, faces: [] };
    const c = await mount({ frames: { prev: null, cur: frame, changes: 0 } });
    expect(c.querySelector('.eu-scanframe')).not.toBeNull();
    expect(c.querySelector('.eu-scanframe img')).toBeNull();
  });
});
