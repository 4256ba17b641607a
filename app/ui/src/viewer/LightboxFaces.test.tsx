// The lightbox's face switches, its face loading and its live description.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { FaceRecord, MediaCard } from '../ipc/types';
import { card } from '../shared/testCards';
import { Lightbox } from './Lightbox';
import { LightboxVideo } from './LightboxStage';

afterEach(cleanup);

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const photoA = card('a', { description: 'A beach' });
const photoB = card('b');
const clip = card('v', { kind: 'video', path: '/clips/v.mp4', filename: 'v.mp4' });

function mount(script: (p: FakePlatform) => void = () => undefined) {
  const { platform, client } = fakeClient();
  platform.on('list_subjects', () => []).on('video_poster', () => '/p.jpg').on('video_playable', () => '/v.mp4');
  script(platform);
  let relearn: (() => void) | null = null;
  const props = (activeId: string | null, opened: MediaCard[] = [photoA, photoB, clip]) => ({
    opened, activeId, fileAddress: (p: string) => p,
    onClose: () => undefined, onSwitch: () => undefined, onCloseTab: () => undefined, onClear: () => undefined, onDetach: () => undefined,
    onRelearn: () => new Promise<void>((resolve) => { relearn = resolve; }),
  });
  const view = render(<BackendContext.Provider value={client}><Lightbox {...props('a')} /></BackendContext.Provider>);
  const show = (id: string | null) => view.rerender(<BackendContext.Provider value={client}><Lightbox {...props(id)} /></BackendContext.Provider>);
  return { platform, show, finishRelearn: () => relearn?.() };
}

function sizedPictures(): () => void {
  const proto = HTMLImageElement.prototype;
  const rect = Element.prototype.getBoundingClientRect;
  const natW = Object.getOwnPropertyDescriptor(proto, 'naturalWidth');
  const natH = Object.getOwnPropertyDescriptor(proto, 'naturalHeight');
  Object.defineProperty(proto, 'naturalWidth', { configurable: true, get: () => 100 });
  Object.defineProperty(proto, 'naturalHeight', { configurable: true, get: () => 100 });
  Element.prototype.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;
  return () => {
    if (natW) Object.defineProperty(proto, 'naturalWidth', natW);
    if (natH) Object.defineProperty(proto, 'naturalHeight', natH);
    Element.prototype.getBoundingClientRect = rect;
  };
}

describe('face switches', () => {
  it('keeps the face-tag switch across items and closing, and resets the region tool per item', async () => {
    const { show } = mount((p) => p.on('faces_for_item', () => []));
    await settle();
    const faceToggle = () => document.querySelector('.lb-facetoggle') as HTMLButtonElement;
    const regionToggle = () => document.querySelector('.lb-regiontoggle') as HTMLButtonElement;
    expect([faceToggle().title, faceToggle().getAttribute('aria-label'), faceToggle().getAttribute('aria-pressed')])
      .toEqual(['Hide face tags', 'Hide face tags', 'true']);
    expect([regionToggle().title, regionToggle().getAttribute('aria-label')])
      .toEqual(['Tag a pet or object the detector missed', 'Select a pet or object to tag']);
    fireEvent.click(faceToggle());
    fireEvent.click(regionToggle());
    expect([faceToggle().className, faceToggle().getAttribute('aria-label')]).toEqual(['lb-facetoggle', 'Show face tags']);
    expect([regionToggle().className, regionToggle().title, regionToggle().getAttribute('aria-label')])
      .toEqual(['lb-regiontoggle on', 'Cancel select region', 'Cancel select region']);
    expect(document.querySelector('.fb-overlay')!.className).toBe('fb-overlay select');

    show('b');
    await settle();
    expect(faceToggle().getAttribute('aria-pressed')).toBe('false');
    expect(regionToggle().getAttribute('aria-pressed')).toBe('false');
    show(null);
    show('a');
    await settle();
    expect(faceToggle().getAttribute('aria-label')).toBe('Show face tags');

    show('v');
    await settle();
    expect(faceToggle()).toBeNull();
    expect(regionToggle()).toBeNull();
  });

  it('asks once per shown item (the video for its sightings) and drops a reply for the previous photo', async () => {
    const replies: Array<(v: FaceRecord[]) => void> = [];
    const { platform, show } = mount((p) => p.on('faces_for_item', () => new Promise<FaceRecord[]>((r) => { replies.push(r); })));
    await settle();
    show('b');
    await settle();
    show('v');
    await settle();
    expect(platform.callsOf('faces_for_item')).toEqual([{ itemId: 'a' }, { itemId: 'b' }, { itemId: 'v' }]);
    show('b');
    await settle();
    const late: FaceRecord = {
      id: 'fa', item_id: 'a', x: 1, y: 1, w: 5, h: 5, det_score: 1, embed_kind: 'face', subject_id: null, subject_name: null, auto_tagged: false, ts_secs: null,
    };
    // Every picture here is loaded and 100 x 100 px on screen, so boxes show.
    const restore = sizedPictures();
    try {
      await act(async () => { replies[0]!([late]); await Promise.resolve(); });
      window.dispatchEvent(new Event('resize'));
      await settle();
      expect(document.querySelectorAll('.fb-box')).toHaveLength(0);
      await act(async () => { replies.at(-1)!([{ ...late, id: 'fb', item_id: 'b' }]); await Promise.resolve(); });
      expect(document.querySelectorAll('.fb-box')).toHaveLength(1);
    } finally {
      restore();
    }
  });
});

describe('live description', () => {
  it('shows the waiting line, then the engine step, then the text being written in place of the stored one', async () => {
    const { platform } = mount((p) => p.on('faces_for_item', () => []));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /Relearn/ }));
    fireEvent.click(document.querySelector('.lb-relearn .lb-edit-save')!);
    await settle();
    expect(document.querySelector('.lb-desc-waiting')!.textContent).toBe('Waking the AI vision model...');
    act(() => { platform.fire('engine:stage', { label: 'Loading the vision model onto this machine - this is the slow part' }); });
    expect(document.querySelector('.lb-desc-waiting')!.textContent).toBe('Loading the vision model onto this machine - this is the slow part');
    act(() => { platform.fire('enrich:stream', { id: 'a', delta: 'DESCRIPTION: <b>A dog</b>' }); });
    const body = document.querySelector('.lb-desc.writing')!;
    expect(body.textContent).toBe('DESCRIPTION: <b>A dog</b>');
    expect(body.querySelector('b')).toBeNull();
    expect(screen.queryByText('A beach')).toBeNull();
  });
});

describe('the date shown', () => {
  it('is the capture time when known, else the file times in the order the month filter uses', async () => {
    const day = (t: number) => new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    const OCT_2008 = Date.UTC(2008, 9, 11, 12) / 1000;
    const DEC_2026 = Date.UTC(2026, 11, 15, 12) / 1000;
    const cases: Array<{ name: string; over: Parameters<typeof card>[1]; want: string | null }> = [
      { name: 'a copy keeps its capture date', over: { captured_unix: OCT_2008, created_unix: DEC_2026, modified_unix: DEC_2026 }, want: day(OCT_2008) },
      { name: 'no capture time: the modification time', over: { created_unix: DEC_2026, modified_unix: OCT_2008 }, want: day(OCT_2008) },
      { name: 'no time at all', over: {}, want: null },
    ];
    for (const c of cases) {
      cleanup();
      const { platform, client } = fakeClient();
      platform.on('list_subjects', () => []).on('faces_for_item', () => []);
      const shown = card('d', c.over);
      render(<BackendContext.Provider value={client}>
        <Lightbox opened={[shown]} activeId="d" fileAddress={(p: string) => p} onClose={() => undefined} onSwitch={() => undefined}
          onCloseTab={() => undefined} onClear={() => undefined} onDetach={() => undefined} onRelearn={() => Promise.resolve()} />
      </BackendContext.Provider>);
      await settle();
      expect(document.querySelector('.lb-date')?.textContent ?? null, c.name).toBe(c.want);
    }
  });
});

describe('a video that cannot be shown', () => {
  it('says the file is missing and offers the missing-files check, or that the format cannot be previewed', async () => {
    const cases = [
      { name: 'deleted', error: 'file is missing: /clips/v.mp4', note: 'This video is missing - its file was moved or deleted.', check: true },
      { name: 'unreadable', error: 'transcode failed (status exit code: 1)', note: 'Cannot preview this format', check: false },
    ];
    for (const c of cases) {
      cleanup();
      const { platform, client } = fakeClient();
      platform.on('video_poster', () => { throw 'ffmpeg failed to produce a poster frame'; })
        .on('video_playable', () => { throw c.error; })
        .on('find_missing_files', () => ({ checked: 1, ids: ['v'], examples: ['/clips/v.mp4'], all_gone: true }));
      render(<BackendContext.Provider value={client}>
        <LightboxVideo path="/clips/v.mp4" filename="v.mp4" fileAddress={(p: string) => p} mediaRef={{ current: null }} />
      </BackendContext.Provider>);
      await settle();
      expect(document.querySelector('.lb-video-note')?.textContent, c.name).toBe(c.note);
      const check = screen.queryByRole('button', { name: 'Check for missing files' });
      expect(check !== null, c.name).toBe(c.check);
      if (check) {
        fireEvent.click(check);
        await settle();
        expect(platform.callsOf('find_missing_files'), c.name).toHaveLength(1);
        expect(document.querySelector('.gal-missing')?.textContent, c.name).toContain('None of your 1 files could be found');
      }
    }
  });
});
