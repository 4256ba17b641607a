// The lightbox's face layer over a fake photo: a 1000 x 500 picture shown in
// a 400 x 400 element at (100, 0) of a 600 x 400 stage, so it lies letterboxed
// at (100, 100), 400 x 200 on screen (0.4 px per picture pixel).
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { FaceRecord, SubjectRecord } from '../ipc/types';
import { resetFaceThumbs } from '../shared/FaceThumb';
import { FaceTagLayer } from './FaceTagLayer';

const face = (id: string, over: Partial<FaceRecord> = {}): FaceRecord => ({
  id, item_id: 'item1', x: 0, y: 0, w: 100, h: 100, det_score: 0.9, embed_kind: 'face',
  subject_id: null, subject_name: null, auto_tagged: false, ts_secs: null, ...over,
});
const subject = (id: string, name: string): SubjectRecord => ({
  id, kind: 'human', name, cover_face_id: null, created_unix: 1, face_count: 1, has_face_examples: true,
});

const FACES = [
  face('f1', { x: 100, y: 100, subject_id: 's1', subject_name: 'Ann' }),
  face('f2', { x: 800, y: 300, w: 150, h: 150, embed_kind: 'region' }),
  face('f3', { x: 400, y: 50, subject_id: 's2', subject_name: 'Bo', auto_tagged: true }),
];

function rect(left: number, top: number, width: number, height: number): DOMRect {
  return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) } as DOMRect;
}

function fakeStage(natW = 1000, natH = 500) {
  const stage = document.createElement('div');
  const img = document.createElement('img');
  stage.append(img);
  document.body.append(stage);
  stage.getBoundingClientRect = () => rect(0, 0, 600, 400);
  img.getBoundingClientRect = () => rect(100, 0, 400, 400);
  Object.defineProperty(stage, 'clientWidth', { value: 600 });
  Object.defineProperty(stage, 'clientHeight', { value: 400 });
  Object.defineProperty(img, 'naturalWidth', { value: natW });
  Object.defineProperty(img, 'naturalHeight', { value: natH });
  return { stage, img };
}

interface Setup { shown?: boolean; region?: boolean; natW?: number; faces?: FaceRecord[] }

function mount(script: (p: FakePlatform) => void, { shown = true, region = false, natW = 1000, faces = FACES }: Setup = {}) {
  const { platform, client } = fakeClient();
  platform
    .on('list_subjects', () => [subject('s1', 'Ann'), subject('s2', 'Bo')])
    .on('faces_for_item', () => faces)
    .on('face_thumb', ({ faceId }) => `/thumbs/face-${String(faceId)}.jpg`);
  script(platform);
  const { stage, img } = fakeStage(natW);
  const toasts: string[] = [];
  const state = { region };
  function Harness() {
    const [list, setList] = useState<FaceRecord[]>(faces);
    const [mode, setMode] = useState(region);
    state.region = mode;
    return (
      <FaceTagLayer itemId="item1" faces={list} onFacesChange={setList} imgEl={img} stageEl={stage} shown={shown}
        regionMode={mode} onRegionModeChange={setMode} onToast={(t) => toasts.push(t)} />
    );
  }
  const view = render(<BackendContext.Provider value={client}><Harness /></BackendContext.Provider>);
  return { platform, toasts, state, view, stage };
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const box = (name: string) => screen.getByRole('button', { name });
const popup = () => document.querySelector('.fb-pop') as HTMLElement | null;

beforeEach(() => resetFaceThumbs());
afterEach(() => {
  cleanup();
  document.body.replaceChildren();
});

describe('face boxes', () => {
  it('draws every face on the displayed picture with its name chip or add badge', async () => {
    mount(() => undefined);
    await settle();
    // The boxes sit in a layer over exactly the displayed photo (400 x 200 at
    // 100, 100 in the stage), which cuts off whatever lies past its edges.
    const clip = document.querySelector('.fb-clip') as HTMLElement;
    expect([clip.style.left, clip.style.top, clip.style.width, clip.style.height]).toEqual(['100px', '100px', '400px', '200px']);
    for (const el of document.querySelectorAll('.fb-box, .fb-chip, .fb-chip-add')) expect(el.parentElement).toBe(clip);
    const ann = box('Ann - tap to manage');
    expect(ann.className).toBe('fb-box named');
    expect([ann.style.left, ann.style.top, ann.style.width, ann.style.height]).toEqual(['40px', '40px', '40px', '40px']);
    expect(ann.tabIndex).toBe(0);
    expect(box('Unnamed face - tap to name').className).toBe('fb-box unnamed');
    expect(box('Bo - tap to manage').className).toBe('fb-box named auto');
    const chips = [...document.querySelectorAll('.fb-chip')].map((c) => [c.className, c.textContent]);
    expect(chips).toEqual([['fb-chip', 'Ann'], ['fb-chip auto', 'Boauto']]);
    const add = document.querySelector('.fb-chip-add') as HTMLElement;
    expect(add.textContent).toBe('+');
    // The region's box ends 20 px above the photo's lower edge: the badge
    // would not fit under it and goes above it.
    expect([add.style.left, add.style.top, add.dataset.place]).toEqual(['320px', '98px', 'above']);
  });

  it('keeps every chip whole inside the photo: at the lower and upper edges, the right edge, and on a box that fills it', async () => {
    mount(() => undefined, {
      faces: [
        face('bottom', { x: 100, y: 400, subject_id: 's1', subject_name: 'Ann' }),
        face('top', { x: 300, y: 0, subject_id: 's2', subject_name: 'Bo' }),
        face('right', { x: 900, y: 100, subject_id: 's1', subject_name: 'Ann' }),
        face('whole', { x: 0, y: 0, w: 1000, h: 500, subject_id: 's2', subject_name: 'Bo', auto_tagged: true }),
        face('unnamed', { x: 500, y: 420, w: 80, h: 80 }),
      ],
    });
    await settle();
    const placed = [...document.querySelectorAll<HTMLElement>('.fb-chip, .fb-chip-add')].map((c) => ({
      place: c.dataset.place, left: c.style.left, right: c.style.right, top: c.style.top, maxWidth: c.style.maxWidth,
    }));
    // The photo is 400 x 200 on screen; named chips are 20 px high, the badge 18.
    expect(placed).toEqual([
      { place: 'above', left: '40px', right: '', top: '136px', maxWidth: '168px' },
      { place: 'below', left: '120px', right: '', top: '44px', maxWidth: '168px' },
      { place: 'below', left: '', right: '0px', top: '84px', maxWidth: '168px' },
      { place: 'inside', left: '4px', right: '', top: '176px', maxWidth: '168px' },
      { place: 'above', left: '200px', right: '', top: '146px', maxWidth: '' },
    ]);
  });

  it.each([
    ['while hidden', { shown: false }],
    ['before the photo has a size', { natW: 0 }],
  ])('draws no boxes %s', async (_name, setup) => {
    mount(() => undefined, setup);
    await settle();
    expect(document.querySelectorAll('.fb-box')).toHaveLength(0);
  });

  it('opens the popup from the chip and from Enter or Space on the box', async () => {
    mount(() => undefined);
    await settle();
    fireEvent.click(document.querySelector('.fb-chip')!);
    expect(popup()?.querySelector('.fb-pop-name')?.textContent).toBe('Ann');
    fireEvent.keyDown(box('Unnamed face - tap to name'), { key: 'Enter' });
    expect(popup()?.querySelector('.fb-pop-title')?.textContent).toBe('Who is this?');
    fireEvent.keyDown(box('Bo - tap to manage'), { key: ' ' });
    expect(popup()?.querySelector('.fb-pop-name')?.textContent).toBe('Bo');
  });
});

describe('naming', () => {
  it('names a region as a new object with the count of look-alikes tagged with it', async () => {
    const { platform, toasts } = mount((p) => p.on('create_subject_from_faces', ({ name }) => ({
      subject: { ...subject('s9', String(name)), kind: 'object' }, tagged_count: 2,
    })));
    await settle();
    fireEvent.click(box('Unnamed face - tap to name'));
    const pop = popup()!;
    // The region at the right edge near the bottom: shifted left, above the box.
    expect([pop.style.left, pop.style.top]).toEqual(['372px', '8px']);
    expect(pop.querySelector('.fb-pop-title')!.textContent).toBe('Who is this?');
    expect(screen.getByRole('button', { name: 'Pet' }).className).toBe('on');
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Name'));
    fireEvent.click(screen.getByRole('button', { name: 'Object' }));
    expect(pop.querySelector('.fb-pop-title')!.textContent).toBe('What is this?');

    fireEvent.change(screen.getByPlaceholderText('Name'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(pop.querySelector('.fb-pop-err')!.textContent).toBe('Enter a name');
    expect(platform.callsOf('create_subject_from_faces')).toHaveLength(0);

    fireEvent.change(screen.getByPlaceholderText('Name'), { target: { value: '  Red mug ' } });
    platform.calls.length = 0;
    fireEvent.keyDown(screen.getByPlaceholderText('Name'), { key: 'Enter' });
    await settle();
    expect(platform.callsOf('create_subject_from_faces')).toEqual([{ faceIds: ['f2'], kind: 'object', name: 'Red mug' }]);
    expect(toasts).toEqual(['Tagged Red mug in 3 photos']);
    expect(popup()).toBeNull();
    expect(platform.callsOf('faces_for_item')).toEqual([{ itemId: 'item1' }]);
    expect(platform.callsOf('list_subjects')).toHaveLength(1);
  });

  it.each([
    ['none', 0, 'Tagged Cy in 1 photo'],
    ['one', 1, 'Tagged Cy in 2 photos'],
  ])('counts a new person with %s tagged besides', async (_name, tagged, want) => {
    const { toasts } = mount((p) => p.on('create_subject_from_faces', () => ({ subject: subject('s3', 'Cy'), tagged_count: tagged })));
    await settle();
    fireEvent.click(box('Unnamed face - tap to name'));
    fireEvent.change(screen.getByPlaceholderText('Name'), { target: { value: 'Cy' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(toasts).toEqual([want]);
  });

  it('assigns one face to a subject already tagged, naming it without a count', async () => {
    const { platform, toasts } = mount((p) => p.on('assign_faces_bulk', () => 4));
    await settle();
    fireEvent.click(box('Unnamed face - tap to name'));
    expect(screen.getByText('or tap someone already tagged').className).toBe('fb-pop-sep');
    fireEvent.click(screen.getByRole('button', { name: 'Bo' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toEqual([{ faceIds: ['f2'], subjectId: 's2' }]);
    expect(toasts).toEqual(['Tagged Bo']);
  });

  it('shows a failure in the error line and stays open for another try', async () => {
    const { toasts } = mount((p) => p.on('create_subject_from_faces', () => { throw 'sqlite: database is locked'; }));
    await settle();
    fireEvent.click(box('Unnamed face - tap to name'));
    fireEvent.change(screen.getByPlaceholderText('Name'), { target: { value: 'Cy' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(popup()!.querySelector('.fb-pop-err')!.textContent).toBe('sqlite: database is locked');
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
    expect(toasts).toEqual([]);
  });

  it.each([
    ['one box', 1, 'Box deleted'],
    ['several boxes', 3, 'Deleted 3 boxes'],
  ])('deletes %s from the name popup', async (_name, n, want) => {
    const { platform, toasts } = mount((p) => p.on('delete_faces', () => n));
    await settle();
    fireEvent.click(box('Unnamed face - tap to name'));
    const del = screen.getByRole('button', { name: 'Delete box' });
    expect(del.title).toBe('Remove this box from the photo entirely');
    fireEvent.click(del);
    await settle();
    expect(platform.callsOf('delete_faces')).toEqual([{ faceIds: ['f2'] }]);
    expect(toasts).toEqual([want]);
  });
});

describe('managing a named face', () => {
  it('renames the subject, keeping the typed text when going back, and refuses a blank name', async () => {
    const { platform, toasts } = mount((p) => p.on('rename_subject', () => null));
    await settle();
    fireEvent.click(box('Ann - tap to manage'));
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const field = screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
    expect(field.value).toBe('Ann');
    fireEvent.change(field, { target: { value: 'Anna ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(popup()!.querySelector('.fb-pop-name')!.textContent).toBe('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('Anna ');
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: ' ' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name' }), { key: 'Enter' });
    expect(popup()!.querySelector('.fb-pop-err')!.textContent).toBe('Enter a name');
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: ' Anna ' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name' }), { key: 'Enter' });
    await settle();
    expect(platform.callsOf('rename_subject')).toEqual([{ subjectId: 's1', name: 'Anna' }]);
    expect(toasts).toEqual(['Renamed to Anna']);
  });

  it.each([
    ['Remove tag', 'unassign_face', { faceId: 'f1' }, 'Tag removed'],
    ['Delete box', 'delete_faces', { faceIds: ['f1'] }, 'Box deleted'],
  ])('%s', async (button, command, args, want) => {
    const { platform, toasts } = mount((p) => p.on(command, () => (command === 'delete_faces' ? 1 : null)));
    await settle();
    fireEvent.click(box('Ann - tap to manage'));
    fireEvent.click(screen.getByRole('button', { name: button }));
    await settle();
    expect(platform.callsOf(command)).toEqual([args]);
    expect(toasts).toEqual([want]);
  });
});

describe('Escape', () => {
  it('closes only the popup; a second Escape reaches the lightbox', async () => {
    mount(() => undefined);
    await settle();
    const lightboxKeys = vi.fn();
    window.addEventListener('keydown', lightboxKeys);
    try {
      fireEvent.click(box('Ann - tap to manage'));
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(popup()).toBeNull();
      expect(lightboxKeys).not.toHaveBeenCalled();
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(lightboxKeys).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', lightboxKeys);
    }
  });
});

describe('the region tool', () => {
  const overlay = () => document.querySelector('.fb-overlay') as HTMLElement;
  function drag(from: [number, number], to: [number, number]) {
    fireEvent.mouseDown(overlay(), { button: 0, clientX: from[0], clientY: from[1] });
    fireEvent.mouseMove(window, { clientX: to[0], clientY: to[1] });
    fireEvent.mouseUp(window, { clientX: to[0], clientY: to[1] });
  }

  it('stores nothing for a drag of 5 x 40 px', async () => {
    const { platform, state } = mount((p) => p.on('add_manual_region', () => 'r1'), { region: true });
    await settle();
    expect(overlay().className).toBe('fb-overlay select');
    drag([150, 120], [155, 160]);
    await settle();
    expect(platform.callsOf('add_manual_region')).toHaveLength(0);
    expect(document.querySelector('.fb-marquee')).toBeNull();
    expect(state.region).toBe(true);
  });

  it('stores a drag past the picture\'s edge cut there, then names it as an object with the tool off', async () => {
    const { platform, state } = mount((p) => p.on('add_manual_region', () => 'r1'), { region: true });
    await settle();
    fireEvent.mouseDown(overlay(), { button: 0, clientX: 110, clientY: 110 });
    fireEvent.mouseMove(window, { clientX: 800, clientY: 190 });
    const m = document.querySelector('.fb-marquee') as HTMLElement;
    expect([m.style.left, m.style.top, m.style.width, m.style.height]).toEqual(['110px', '110px', '490px', '80px']);
    platform.calls.length = 0;
    fireEvent.mouseUp(window, { clientX: 800, clientY: 190 });
    await settle();
    expect(platform.callsOf('add_manual_region')).toEqual([{ itemId: 'item1', x: 25, y: 25, w: 975, h: 200, kind: 'object' }]);
    expect(state.region).toBe(false);
    expect(screen.getByRole('button', { name: 'Object' }).className).toBe('on');
    expect(popup()!.querySelector('.fb-pop-title')!.textContent).toBe('What is this?');
    expect(platform.callsOf('faces_for_item')).toEqual([{ itemId: 'item1' }]);
  });

  it('toasts a refused region and keeps the tool on', async () => {
    const { toasts, state } = mount((p) => p.on('add_manual_region', () => { throw 'region engine unavailable after init'; }), { region: true });
    await settle();
    drag([110, 110], [200, 200]);
    await settle();
    expect(toasts).toEqual(['region engine unavailable after init']);
    expect(state.region).toBe(true);
    expect(popup()).toBeNull();
  });

  it('drops a drawing on Escape, and the lightbox does not see the key', async () => {
    const { platform } = mount((p) => p.on('add_manual_region', () => 'r1'), { region: true });
    await settle();
    const lightboxKeys = vi.fn();
    window.addEventListener('keydown', lightboxKeys);
    try {
      fireEvent.mouseDown(overlay(), { button: 0, clientX: 110, clientY: 110 });
      fireEvent.mouseMove(window, { clientX: 200, clientY: 200 });
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(document.querySelector('.fb-marquee')).toBeNull();
      fireEvent.mouseUp(window, { clientX: 200, clientY: 200 });
      await settle();
      expect(platform.callsOf('add_manual_region')).toHaveLength(0);
      expect(lightboxKeys).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', lightboxKeys);
    }
  });

  it('starts no drawing while the tool is off', async () => {
    const { platform } = mount((p) => p.on('add_manual_region', () => 'r1'));
    await settle();
    drag([110, 110], [200, 200]);
    await settle();
    expect(platform.callsOf('add_manual_region')).toHaveLength(0);
  });
});
