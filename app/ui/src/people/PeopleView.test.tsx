import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { FaceCluster, FaceRecord, SubjectRecord } from '../ipc/types';
import { clearUndo, undoCount, undoLast } from '../shared/undo';
import { resetFaceThumbs } from '../shared/FaceThumb';
import type { QueueItem } from './peopleModel';
import { PeopleView } from './PeopleView';
import { cluster, face, queueItem, subject } from './testPeople';

const settle = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });

interface World {
  subjects: SubjectRecord[];
  clusters: FaceCluster[];
  queue: QueueItem[];
  total?: number;
  hidden: FaceRecord[];
  photos: number;
  videos: number;
}

beforeEach(() => {
  clearUndo();
  resetFaceThumbs();
});
afterEach(cleanup);

async function mount(world: Partial<World> = {}, script: (p: FakePlatform) => void = () => undefined) {
  const w: World = { subjects: [], clusters: [], queue: [], hidden: [], photos: 0, videos: 0, ...world };
  const { platform, client } = fakeClient();
  platform.on('list_subjects', () => w.subjects);
  platform.on('cluster_unassigned_faces', () => w.clusters);
  platform.on('face_review_queue', () => ({ total: w.total ?? w.queue.length, items: w.queue }));
  platform.on('ignored_faces', () => w.hidden);
  platform.on('unscanned_image_count', () => w.photos);
  platform.on('unscanned_video_count', () => w.videos);
  platform.on('verify_faces', () => ({ checked: 0, rejected: 0 }));
  platform.on('face_thumb', ({ faceId }) => `/cache/face-${String(faceId)}.jpg`);
  script(platform);
  const props = { onClose: vi.fn(), onSelectSubject: vi.fn(), onOpenItem: vi.fn(), onToast: vi.fn() };
  render(<BackendContext.Provider value={client}><PeopleView {...props} /></BackendContext.Provider>);
  await settle();
  return { platform, world: w, ...props };
}

const bar = () => document.querySelector('.peopleview-count')?.textContent;
const key = (k: string, target: EventTarget = window, extra: KeyboardEventInit = {}) => {
  act(() => { target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra })); });
};

describe('the frame', () => {
  it('loads the four lists together, then the counts, then checks the faces', async () => {
    const { platform } = await mount({ subjects: [subject('s1', 'Ann')], photos: 2, videos: 1 });
    const names = platform.calls.map((c) => c.command);
    expect(names.slice(0, 4).sort()).toStrictEqual(['cluster_unassigned_faces', 'face_review_queue', 'ignored_faces', 'list_subjects']);
    expect(platform.callsOf('face_review_queue')).toStrictEqual([{ limit: 60 }]);
    expect(names.indexOf('verify_faces')).toBeGreaterThan(3);
    expect(bar()).toBe('1 name · nothing left to name');
    expect(screen.getByRole('button', { name: /Find faces in 2 photos/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: /Find faces in 1 video$/ })).toBeTruthy();
  });

  it('shows "No faces yet" for an empty library and when only hidden faces are left', async () => {
    await mount({ hidden: [face('h1')] });
    expect(screen.getByRole('heading', { name: 'No faces yet' })).toBeTruthy();
    expect(screen.queryByText('Hidden faces')).toBeNull();
  });

  it('toasts a failed refresh, keeps the lists and counts as loaded', async () => {
    const { onToast } = await mount({}, (p) => p.on('cluster_unassigned_faces', () => { throw 'sqlite: disk I/O error'; }));
    expect(onToast).toHaveBeenCalledWith('sqlite: disk I/O error');
    expect(bar()).toBe('0 names · nothing left to name');
    expect(screen.getByText('No faces yet')).toBeTruthy();
  });

  it('shows the verification status, toasts dismissals and refreshes only then', async () => {
    let answer: (r: { checked: number; rejected: number }) => void = () => undefined;
    const { platform, onToast } = await mount({ subjects: [subject('s1', 'Ann')] },
      (p) => p.on('verify_faces', () => new Promise((r) => { answer = r; })));
    expect(screen.getByText('Checking faces...')).toBeTruthy();
    act(() => platform.fire('faces:verify', { done: 2, total: 1500, rejected: 0 }));
    expect(screen.getByText('Checking faces 2 / 1,500')).toBeTruthy();
    const before = platform.callsOf('list_subjects').length;
    await act(async () => { answer({ checked: 5, rejected: 2 }); });
    await settle();
    expect(onToast).toHaveBeenCalledWith('Dismissed 2 detections that are not faces');
    expect(platform.callsOf('list_subjects')).toHaveLength(before + 1);
    expect(screen.queryByText(/Checking faces/)).toBeNull();
  });

  it('runs the photo scan with its progress, toasts and reads the count again', async () => {
    let done: (n: number) => void = () => undefined;
    const { platform, world, onToast } = await mount({ subjects: [subject('s1', 'Ann')], photos: 1 },
      (p) => p.on('detect_faces_all', () => new Promise((r) => { done = r; })));
    fireEvent.click(screen.getByRole('button', { name: /Find faces in 1 photo$/ }));
    const scan = document.querySelector('.peopleview-scan') as HTMLButtonElement;
    expect(scan.disabled).toBe(true);
    expect(scan.textContent).toBe('Scanning photos...');
    act(() => platform.fire('faces:progress', { done: 3, total: 10, found: 1 }));
    expect(scan.textContent).toBe('Scanning 3 / 10');
    world.photos = 0;
    await act(async () => { done(0); });
    await settle();
    expect(onToast).toHaveBeenCalledWith('Scanned those photos, no faces found');
    expect(document.querySelector('.peopleview-scan')).toBeNull();
  });

  it('shows the find box from 12 people and pets, filters them but not objects', async () => {
    const many = Array.from({ length: 11 }, (_, i) => subject(`p${i}`, i === 0 ? 'Annabel' : `Person ${i}`));
    const subjects = [...many, subject('pet', 'Joanna', { kind: 'pet' }), subject('o1', 'Kettle', { kind: 'object' })];
    await mount({ subjects });
    const find = screen.getByLabelText('Find someone by name');
    fireEvent.change(find, { target: { value: 'ann' } });
    const head = (name: string) => screen.getByRole('region', { name }).querySelector('.sechead-n')?.textContent;
    expect(head('People')).toBe('1 of 11');
    expect(head('Pets')).toBe('1 of 1');
    expect(head('Objects')).toBe('1');
    fireEvent.change(find, { target: { value: '   ' } });
    expect(head('People')).toBe('11 of 11');
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(head('People')).toBe('11');
    cleanup();
    await mount({ subjects: subjects.slice(1, 12) });
    expect(screen.queryByLabelText('Find someone by name')).toBeNull();
  });

  it('puts a hidden face back and opens its photo from its tools', async () => {
    const { platform, onOpenItem } = await mount({ subjects: [subject('s1', 'Ann')], hidden: [face('h1')] },
      (p) => p.on('restore_faces', () => 1));
    fireEvent.click(screen.getByRole('button', { name: /Hidden faces/ }));
    fireEvent.click(screen.getByTitle('Put this back in the queue'));
    await settle();
    expect(platform.callsOf('restore_faces')).toStrictEqual([{ faceIds: ['h1'] }]);
    fireEvent.click(screen.getByRole('button', { name: 'Open the photo this came from' }));
    expect(onOpenItem).toHaveBeenCalledWith('item-h1');
  });
});

describe('the review quiz', () => {
  const ann = subject('s1', 'Ann');
  const bob = subject('s2', 'Bob');

  it('Y tags the head face and Ctrl+Z unassigns that face', async () => {
    const queue = Array.from({ length: 20 }, (_, i) => queueItem(`f${i}`, ann));
    const { platform } = await mount({ subjects: [ann], queue, total: 25 }, (p) => {
      p.on('assign_faces_bulk', () => 0);
      p.on('unassign_face', () => null);
    });
    expect(document.querySelectorAll('.qt')).toHaveLength(8);
    expect(document.querySelector('.qt-head')?.textContent).toContain('Is this Ann?');
    const refreshes = platform.callsOf('list_subjects').length;
    key('y');
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([{ faceIds: ['f0'], subjectId: 's1' }]);
    expect(screen.getByRole('region', { name: 'Who is in your photos?' }).querySelector('.sechead-n')?.textContent).toBe('24');
    expect(platform.callsOf('list_subjects')).toHaveLength(refreshes);
    expect(undoCount()).toBe(1);
    await act(async () => { await undoLast(); });
    expect(platform.callsOf('unassign_face')).toStrictEqual([{ faceId: 'f0' }]);
  });

  it('ignores keys typed in an input, with a modifier, or for a head card without a guess; S still hides it', async () => {
    const { platform } = await mount({ subjects: Array.from({ length: 12 }, (_, i) => subject(`s${i}`, `P${i}`)), queue: [queueItem('f0'), queueItem('f1', ann)] },
      (p) => { p.on('ignore_faces', () => 1); p.on('assign_faces_bulk', () => 0); });
    key('y', screen.getByLabelText('Find someone by name'));
    key('y', window, { ctrlKey: true });
    key('y');
    key('n');
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([]);
    expect(platform.callsOf('reject_subject_for_faces')).toStrictEqual([]);
    key('S');
    await settle();
    expect(platform.callsOf('ignore_faces')).toStrictEqual([{ faceIds: ['f0'] }]);
  });

  it('keeps the keys off while the naming popup is open', async () => {
    const { platform } = await mount({ subjects: [ann], queue: [queueItem('f0', ann), queueItem('f1', ann)] },
      (p) => p.on('assign_faces_bulk', () => 0));
    fireEvent.click(screen.getAllByRole('button', { name: 'Name them' })[0] as HTMLElement);
    expect(screen.getByPlaceholderText('Name')).toBeTruthy();
    expect(document.querySelector('.qt-head')).toBeNull();
    key('y');
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([]);
  });

  it('writes in answer order even when the first reply is slow', async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    const queue = Array.from({ length: 20 }, (_, i) => queueItem(`f${i}`, ann));
    const { platform } = await mount({ subjects: [ann, bob], queue }, (p) => {
      p.on('assign_faces_bulk', ({ faceIds }) => {
        order.push(`assign ${String(faceIds)}`);
        if (String(faceIds) === 'f0') return new Promise((r) => { release = () => r(0); });
        return 0;
      });
      p.on('ignore_faces', ({ faceIds }) => { order.push(`ignore ${String(faceIds)}`); return 1; });
      p.on('reject_subject_for_faces', ({ faceIds }) => { order.push(`reject ${String(faceIds)}`); return null; });
    });
    await within(document.querySelectorAll('.qt')[2] as HTMLElement).findByRole('button', { name: 'This is Bob' });
    key('y');
    key('s');
    fireEvent.click(within(document.querySelector('.qt-head') as HTMLElement).getByRole('button', { name: 'This is Bob' }));
    await settle();
    expect(order).toStrictEqual(['assign f0']);
    await act(async () => { release(); });
    await settle();
    expect(order).toStrictEqual(['assign f0', 'ignore f1', 'reject f2', 'assign f2']);
    expect(platform.callsOf('assign_faces_bulk').at(-1)).toStrictEqual({ faceIds: ['f2'], subjectId: 's2' });
  });

  it('puts a card whose write failed back in front and goes on with the next', async () => {
    const queue = Array.from({ length: 20 }, (_, i) => queueItem(`f${i}`, ann));
    const { platform, onToast } = await mount({ subjects: [ann], queue }, (p) => {
      p.on('assign_faces_bulk', ({ faceIds }) => { if (String(faceIds) === 'f0') throw 'sqlite: locked'; return 0; });
    });
    key('y');
    key('y');
    await settle();
    expect(onToast).toHaveBeenCalledWith('sqlite: locked');
    expect(platform.callsOf('assign_faces_bulk')).toHaveLength(2);
    expect(document.querySelector('.qt-head .qt-face img, .qt-head .qt-face span')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Who is in your photos?' }).querySelector('.sechead-n')?.textContent).toBe('19');
    expect(document.querySelectorAll('.qt')[0]?.getAttribute('aria-label')).toBe('Is this Ann?');
  });

  it('refreshes after the write once 8 or fewer are left', async () => {
    const queue = Array.from({ length: 9 }, (_, i) => queueItem(`f${i}`, ann));
    const { platform } = await mount({ subjects: [ann], queue }, (p) => p.on('assign_faces_bulk', () => 0));
    const before = platform.callsOf('list_subjects').length;
    key('y');
    await settle();
    expect(platform.callsOf('list_subjects')).toHaveLength(before + 1);
  });

  it('"Yes to all" tags exactly the shown cards with a guess, without undo entries', async () => {
    const queue = [queueItem('a', ann), queueItem('b'), queueItem('c', bob), ...Array.from({ length: 8 }, (_, i) => queueItem(`z${i}`))];
    queue.push(queueItem('late', ann));
    const { platform } = await mount({ subjects: [ann, bob], queue }, (p) => p.on('assign_faces_bulk', () => 0));
    fireEvent.click(screen.getByRole('button', { name: 'Yes to all 2' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([
      { faceIds: ['a'], subjectId: 's1' }, { faceIds: ['c'], subjectId: 's2' },
    ]);
    expect(undoCount()).toBe(0);
  });
});

describe('group cards', () => {
  const rex = subject('s1', 'Rex', { kind: 'pet', has_face_examples: false });
  const ten = Array.from({ length: 10 }, (_, i) => `g${i}`);

  it('tags the matching 6 of 10, turns the other 4 down first and counts what the matcher added', async () => {
    const c = cluster('c1', ten, { suggested: { subject: rex, score: 0.8, face_ids: ten.slice(0, 6) } });
    const { platform, onToast } = await mount({ subjects: [rex], clusters: [c] }, (p) => {
      p.on('reject_subject_for_faces', () => null);
      p.on('assign_faces_bulk', () => 3);
    });
    expect(screen.getByText(/6 of these 10 photos match/)).toBeTruthy();
    const yes = screen.getByRole('button', { name: 'Yes (6)' });
    expect(yes.title).toBe('Tag 6 of 10 as Rex');
    fireEvent.click(yes);
    await settle();
    expect(platform.callsOf('reject_subject_for_faces')).toStrictEqual([{ faceIds: ten.slice(6), subjectId: 's1' }]);
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([{ faceIds: ten.slice(0, 6), subjectId: 's1' }]);
    expect(onToast).toHaveBeenCalledWith('Tagged Rex in 9 photos');
  });

  it.each([[7, 5, '+1'], [6, 5, null]])('a group of %d previews %d faces and %j', async (size, shown, more) => {
    const ids = Array.from({ length: size }, (_, i) => `m${i}`);
    await mount({ subjects: [rex], clusters: [cluster('c', ids)] });
    await waitFor(() => expect(screen.getAllByAltText('Another photo in this group')).toHaveLength(shown));
    expect(document.querySelector('.pvc-more')?.textContent ?? null).toBe(more);
  });

  it('does nothing for an alternate whose faces are all unticked, nor for hiding nothing', async () => {
    const bo = subject('s2', 'Bo', { kind: 'pet' });
    const c = cluster('c1', ['a', 'b', 'c'], {
      suggested: { subject: rex, score: 0.9, face_ids: ['a'] },
      alternates: [{ subject: bo, score: 0.7, face_ids: ['c'] }],
    });
    const { platform } = await mount({ subjects: [rex, bo], clusters: [c] }, (p) => p.on('ignore_faces', () => 1));
    fireEvent.click(within(document.querySelector('.pvc-alts') as HTMLElement).getByRole('button', { name: 'Bo' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Review 3' }));
    fireEvent.click(screen.getByRole('button', { name: 'Select none' }));
    const hide = screen.getByRole('button', { name: 'Hide 0' }) as HTMLButtonElement;
    expect(hide.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Select all' }));
    expect(screen.getByRole('button', { name: 'Tag 3 as Rex' })).toBeTruthy();
  });

  it('opens the naming popup for a single box under "Other pets & objects" with Pet chosen', async () => {
    await mount({ subjects: [rex], clusters: [cluster('one', ['solo'])] });
    fireEvent.click(screen.getByTitle('Tap to name'));
    expect(screen.getByRole('button', { name: 'Pet' }).className).toBe('on');
    expect(document.querySelector('.fb-pop-title')?.textContent).toBe('Who is this?');
  });
});

describe('subject cards', () => {
  /** Points at a card: its tools exist only then. */
  const hover = (name: string, within_: HTMLElement = document.body) => {
    fireEvent.mouseEnter(within(within_).getByRole('button', { name }));
  };

  it('shows its tools only while pointed at or focused', async () => {
    await mount({ subjects: [subject('s1', 'Ann')] });
    expect(screen.queryByRole('button', { name: 'Rename Ann' })).toBeNull();
    hover('Ann');
    expect(screen.getByRole('button', { name: 'Rename Ann' }).title).toBe('Rename');
    fireEvent.mouseLeave(screen.getByRole('button', { name: 'Ann' }));
    expect(screen.queryByRole('button', { name: 'Rename Ann' })).toBeNull();
    act(() => screen.getByRole('button', { name: 'Ann' }).focus());
    expect(screen.getByRole('button', { name: 'Review the faces tagged as Ann' }).title).toBe('Review faces');
  });

  it('saves a rename, rejects spaces, and undoes it by the subject id', async () => {
    const twin = [subject('s1', 'Ann'), subject('s2', 'Ann', { kind: 'pet' })];
    const { platform } = await mount({ subjects: twin }, (p) => p.on('rename_subject', () => null));
    const people = screen.getByRole('region', { name: 'People' });
    hover('Ann', people);
    fireEvent.click(within(people).getByRole('button', { name: 'Rename Ann' }));
    const input = screen.getByLabelText('New name for Ann');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByText('Enter a name')).toBeTruthy();
    expect(platform.callsOf('rename_subject')).toStrictEqual([]);
    fireEvent.change(input, { target: { value: ' Anna ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(platform.callsOf('rename_subject')).toStrictEqual([{ subjectId: 's1', name: 'Anna' }]);
    expect(within(people).getByText('Anna')).toBeTruthy();
    await act(async () => { await undoLast(); });
    expect(platform.callsOf('rename_subject').at(-1)).toStrictEqual({ subjectId: 's1', name: 'Ann' });
    expect(within(people).getByText('Ann')).toBeTruthy();
  });

  it('escape in the rename input cancels only the rename; the card selects by click', async () => {
    const { onSelectSubject } = await mount({ subjects: [subject('s1', 'Ann')] });
    hover('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Rename Ann' }));
    fireEvent.keyDown(screen.getByLabelText('New name for Ann'), { key: 'Escape' });
    expect(screen.queryByLabelText('New name for Ann')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Ann' }));
    expect(onSelectSubject).toHaveBeenCalledWith('Ann');
  });

  it('speaks of one face in the singular and deletes the subject', async () => {
    const one = subject('s1', 'Ann', { face_count: 1 });
    const { platform, onToast } = await mount({ subjects: [one] }, (p) => p.on('delete_subject', () => null));
    expect(screen.getByText('Person · 1 face')).toBeTruthy();
    hover('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Unassign Ann' }));
    const dlg = screen.getByRole('dialog', { name: 'Unassign Ann' });
    expect(dlg.querySelector('.dlg-sub')?.textContent).toBe(
      "Ann's 1 face go back to Other faces, where you can name them again or hide them. The person is forgotten. No photos are deleted.");
    fireEvent.click(within(dlg).getByRole('button', { name: 'Unassign These Matches' }));
    await settle();
    expect(platform.callsOf('delete_subject')).toStrictEqual([{ subjectId: 's1' }]);
    expect(onToast).toHaveBeenCalledWith('Deleted Ann');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('merges into a picked subject, and says so when there is nobody else', async () => {
    const { platform, onToast } = await mount({ subjects: [subject('s1', 'Ann'), subject('s2', 'Bo')] },
      (p) => p.on('merge_subjects', () => 0));
    hover('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Merge Ann into someone else' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Merge Ann' })).getByRole('button', { name: 'Bo' }));
    await settle();
    expect(platform.callsOf('merge_subjects')).toStrictEqual([{ fromId: 's1', intoId: 's2' }]);
    expect(onToast).toHaveBeenCalledWith('Merged Ann into Bo');
    cleanup();
    await mount({ subjects: [subject('s1', 'Ann')] });
    hover('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Merge Ann into someone else' }));
    expect(screen.getByText('There is nobody else to merge into yet.')).toBeTruthy();
  });

  it('confirms a suggested face and all the rest', async () => {
    const ann = subject('s1', 'Ann');
    const { platform, onToast } = await mount({ subjects: [ann] }, (p) => {
      p.on('suggestions_for_subject', () => [face('x'), face('y'), face('z')]);
      p.on('assign_faces_bulk', ({ faceIds }) => ((faceIds as string[]).includes('z') ? 4 : 0));
    });
    hover('Ann');
    fireEvent.click(screen.getByRole('button', { name: 'Find more of Ann' }));
    await settle();
    expect(platform.callsOf('suggestions_for_subject')).toStrictEqual([{ subjectId: 's1', limit: 30 }]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Yes, this is Ann' })[0] as HTMLElement);
    await settle();
    expect(onToast).toHaveBeenCalledWith('Tagged Ann');
    fireEvent.click(screen.getAllByRole('button', { name: 'Not this person' })[0] as HTMLElement);
    fireEvent.click(screen.getByRole('button', { name: 'Confirm all 1' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk').at(-1)).toStrictEqual({ faceIds: ['z'], subjectId: 's1' });
    expect(onToast).toHaveBeenCalledWith('Tagged Ann in 5 photos');
    expect(screen.getByText('No more likely matches right now.')).toBeTruthy();
  });
});
