import { describe, expect, it } from 'vitest';
import {
  answerTarget, anyDialog, barCount, clusterOrder, groupTaggedToast, initialPeople, initialTicks, lookalikeToast, passesFilter,
  peopleReducer, photoScanToast, pickerColumns, pickerSubjects, placePopup, refreshAfter, videoScanToast, yesToAllTargets,
  type Answer, type PeopleAction, type PeopleState, type QueueItem, type ScanName, type ScanState,
} from './peopleModel';
import { cluster, face, queueItem, subject } from './testPeople';

describe('texts built from counts', () => {
  it.each([
    [false, 3, 4, 'Loading...'],
    [true, 12, 40, '12 names · 40 faces to name'],
    [true, 1, 1, '1 name · 1 face to name'],
    [true, 2, 0, '2 names · nothing left to name'],
    [true, 1200, 0, '1,200 names · nothing left to name'],
  ])('the bar count (loaded %s, %d subjects, %d queued) reads %j', (loaded, subjects, total, text) => {
    expect(barCount(loaded, subjects, total)).toBe(text);
  });

  it.each([
    [photoScanToast(0), 'Scanned those photos, no faces found'],
    [photoScanToast(1), 'Found 1 face in photos that had none'],
    [photoScanToast(7), 'Found 7 faces in photos that had none'],
    [videoScanToast({ scanned: 3, sightings: 0, failed: 0 }), 'Scanned 3 videos, no faces found'],
    [videoScanToast({ scanned: 3, sightings: 0, failed: 2 }), 'Scanned 3 videos, no faces found (2 could not be read)'],
    [videoScanToast({ scanned: 4, sightings: 9, failed: 1 }), 'Found 9 faces across 4 videos (1 could not be read)'],
    [lookalikeToast(0), 'Nothing dismissed looks like anyone you have named'],
    [lookalikeToast(1), 'Put 1 face back in the queue'],
    [lookalikeToast(3), 'Put 3 faces back in the queue'],
    [groupTaggedToast('Rex', 6, 2), 'Tagged Rex in 8 photos'],
    [groupTaggedToast('Rex', 1, 0), 'Tagged Rex in 1 photo'],
    [groupTaggedToast('Rex', 6, 0), 'Tagged Rex in 6 photos'],
  ])('%j', (got, want) => {
    expect(got).toBe(want);
  });
});

describe('group order and ticks', () => {
  const rex = subject('s1', 'Rex', { kind: 'pet' });
  const sug = (score: number, ids: string[]) => ({ subject: rex, score, face_ids: ids });

  it('puts suggested groups first by score, then larger groups, ties in reply order', () => {
    const list = [
      cluster('small', ['a', 'b']),
      cluster('lowSug', ['c', 'd'], { suggested: sug(0.6, ['c']) }),
      cluster('big', ['e', 'f', 'g']),
      cluster('highSug', ['h', 'i'], { suggested: sug(0.9, ['h', 'i']) }),
      cluster('small2', ['j', 'k']),
    ];
    expect(clusterOrder(list).map((c) => c.id)).toStrictEqual(['highSug', 'lowSug', 'big', 'small', 'small2']);
  });

  it('ticks the suggestion\'s faces, else every face', () => {
    const t = initialTicks([cluster('a', ['x', 'y', 'z'], { suggested: sug(0.7, ['y']) }), cluster('b', ['p', 'q'])]);
    expect([...(t.get('a') ?? [])]).toStrictEqual(['y']);
    expect([...(t.get('b') ?? [])]).toStrictEqual(['p', 'q']);
  });
});

describe('the quiz picker', () => {
  it('offers subjects known from faces or without faces, in list order', () => {
    const list = [
      subject('a', 'Ann'),
      subject('b', 'Box', { kind: 'object', has_face_examples: false, face_count: 4 }),
      subject('c', 'Cat', { kind: 'pet', has_face_examples: false, face_count: 0 }),
    ];
    expect(pickerSubjects(list).map((s) => s.id)).toStrictEqual(['a', 'c']);
  });

  it.each([[0, 1], [1, 1], [10, 10], [11, 6], [20, 10], [21, 7], [25, 9]])('%d subjects take %d columns', (n, cols) => {
    expect(pickerColumns(n)).toBe(cols);
  });
});

describe('the name filter and the popup place', () => {
  it.each([
    ['Annabel', 'ann', true],
    ['Joanne', ' ANN ', true],
    ['Bob', 'ann', false],
    ['Bob', '   ', true],
  ])('%j with filter %j passes: %s', (name, filter, pass) => {
    expect(passesFilter(name, filter)).toBe(pass);
  });

  it.each([
    [{ left: 100, bottom: 300 }, { left: 20, top: 50, width: 800 }, { left: 80, top: 256 }],
    [{ left: 10, bottom: 60 }, { left: 20, top: 50, width: 800 }, { left: 8, top: 16 }],
    [{ left: 790, bottom: 60 }, { left: 20, top: 50, width: 800 }, { left: 572, top: 16 }],
    [{ left: 100, bottom: 60 }, { left: 0, top: 0, width: 100 }, { left: 8, top: 66 }],
  ])('a click at %j in %j places the popup at %j', (clicked, content, want) => {
    expect(placePopup(clicked, content)).toStrictEqual(want);
  });
});

describe('the page reducer', () => {
  const ann = subject('s1', 'Ann');
  const bob = subject('s2', 'Bob');
  const guessed = (n: number) => Array.from({ length: n }, (_, i) => queueItem(`q${i}`, ann));
  const loaded = (over: Partial<PeopleState> = {}): PeopleState => ({
    ...peopleReducer(initialPeople(), { type: 'loaded', subjects: [ann, bob], clusters: [], queue: guessed(10), queueTotal: 40, hidden: [] }),
    ...over,
  });
  const run = (s: PeopleState, ...actions: PeopleAction[]) => actions.reduce(peopleReducer, s);
  const ids = (q: readonly QueueItem[]) => q.map((x) => x.face.id);

  it('orders the groups and ticks them afresh on each load, and a failed load still ends the loading', () => {
    const s = run(initialPeople(), {
      type: 'loaded', subjects: [ann], queue: [], queueTotal: 0, hidden: [],
      clusters: [cluster('small', ['a', 'b']), cluster('big', ['c', 'd', 'e'])],
    });
    expect(s.loaded).toBe(true);
    expect(s.clusters.map((c) => c.id)).toStrictEqual(['big', 'small']);
    const unticked = run(s, { type: 'ticks', groupId: 'big', ticks: new Set(['c']) });
    expect([...(unticked.ticks.get('big') ?? [])]).toStrictEqual(['c']);
    const again = run(unticked, { type: 'loaded', subjects: [ann], queue: [], queueTotal: 0, hidden: [], clusters: s.clusters });
    expect([...(again.ticks.get('big') ?? [])]).toStrictEqual(['c', 'd', 'e']);
    expect(run(initialPeople(), { type: 'load-ended' }).loaded).toBe(true);
  });

  it.each<{ name: string; actions: PeopleAction[]; want: Record<ScanName, ScanState> }>([
    {
      name: 'a started scan runs without progress until its first event',
      actions: [{ type: 'scan', scan: 'photos', running: true }],
      want: { photos: { running: true, progress: null }, videos: { running: false, progress: null }, verify: { running: false, progress: null } },
    },
    {
      name: 'progress lands on its own scan only',
      actions: [
        { type: 'scan', scan: 'videos', running: true },
        { type: 'scan-progress', scan: 'videos', done: 3, total: 9 },
        { type: 'scan-progress', scan: 'verify', done: 1, total: 2 },
      ],
      want: { photos: { running: false, progress: null }, videos: { running: true, progress: { done: 3, total: 9 } }, verify: { running: false, progress: { done: 1, total: 2 } } },
    },
    {
      name: 'a finished or failed scan stops and forgets its progress, and the next one counts afresh',
      actions: [
        { type: 'scan', scan: 'photos', running: true },
        { type: 'scan-progress', scan: 'photos', done: 5, total: 5 },
        { type: 'scan', scan: 'photos', running: false },
      ],
      want: { photos: { running: false, progress: null }, videos: { running: false, progress: null }, verify: { running: false, progress: null } },
    },
  ])('$name', ({ actions, want }) => {
    expect(run(initialPeople(), ...actions).scans).toStrictEqual(want);
  });

  it.each<{ name: string; queue: QueueItem[]; faceId: string; answer: Answer; want: string | null }>([
    { name: 'yes answers the card with a guess', queue: guessed(3), faceId: 'q1', answer: { kind: 'yes' }, want: 'q1' },
    { name: 'yes needs a guess', queue: [queueItem('a')], faceId: 'a', answer: { kind: 'yes' }, want: null },
    { name: 'no needs a guess', queue: [queueItem('a')], faceId: 'a', answer: { kind: 'no' }, want: null },
    { name: 'skip needs none', queue: [queueItem('a')], faceId: 'a', answer: { kind: 'skip' }, want: 'a' },
    { name: 'a pick needs none', queue: [queueItem('a')], faceId: 'a', answer: { kind: 'pick', subject: bob }, want: 'a' },
    { name: 'a card already answered is not answered again', queue: guessed(3), faceId: 'gone', answer: { kind: 'skip' }, want: null },
  ])('the quiz answers: $name', ({ queue, faceId, answer, want }) => {
    expect(answerTarget(queue, faceId, answer)?.face.id ?? null).toBe(want);
  });

  it('"Yes to all" answers the shown cards with a guess, and the lists reload once 8 or fewer are left', () => {
    const queue = [queueItem('a', ann), queueItem('b'), ...guessed(8)];
    const all = yesToAllTargets(queue);
    expect(ids(all)).toStrictEqual(['a', 'q0', 'q1', 'q2', 'q3', 'q4', 'q5']);
    expect(yesToAllTargets([queueItem('a'), queueItem('b')])).toStrictEqual([]);
    expect(refreshAfter(queue, all)).toBe(true);
    expect(refreshAfter(guessed(10), guessed(10).slice(0, 1))).toBe(false);
    const ten = guessed(10);
    expect(refreshAfter(ten, ten.slice(0, 2))).toBe(true);
  });

  it('takes answered cards off at once, and puts a card whose write failed back in front once', () => {
    const s = loaded();
    const [q0, q1] = s.queue;
    if (!q0 || !q1) throw new Error('no cards');
    const answered = run(s, { type: 'answered', entries: [q1] });
    expect(ids(answered.queue)).toStrictEqual(['q0', 'q2', 'q3', 'q4', 'q5', 'q6', 'q7', 'q8', 'q9']);
    expect(answered.queueTotal).toBe(39);
    const failed = run(answered, { type: 'write-failed', entry: q1 });
    expect(ids(failed.queue)).toStrictEqual(['q1', 'q0', 'q2', 'q3', 'q4', 'q5', 'q6', 'q7', 'q8', 'q9']);
    expect(failed.queueTotal).toBe(40);
    expect(ids(run(s, { type: 'write-failed', entry: q0 }).queue)).toStrictEqual(ids(s.queue));
    expect(run(loaded({ queueTotal: 0, queue: [] }), { type: 'answered', entries: [q0] }).queueTotal).toBe(0);
  });

  it('keeps the dialogs apart, and the keys wait while any is open', () => {
    const s = loaded();
    expect(anyDialog(s)).toBe(false);
    const asked = run(s, { type: 'delete-ask', subject: ann }, { type: 'delete-busy' }, { type: 'delete-failed', error: 'io: busy' });
    expect(asked.deleting).toStrictEqual({ subject: ann, busy: false, error: 'io: busy' });
    expect(anyDialog(asked)).toBe(true);
    const done = run(asked, { type: 'delete-busy' }, { type: 'deleted', subjectId: 's1' });
    expect(done.deleting).toBeNull();
    expect(done.subjects.map((x) => x.id)).toStrictEqual(['s2']);
    expect(anyDialog(run(s, { type: 'show', dialog: 'merging', subject: bob }))).toBe(true);
    expect(anyDialog(run(s, { type: 'name-pop', pop: { faceIds: ['f'], anchor: { left: 0, top: 0 }, defaultKind: 'pet' } }))).toBe(true);
  });

  it('renames: text, saving, a refusal keeps the text; the new name lands on the subject', () => {
    const s = run(loaded(), { type: 'rename-start', subject: ann }, { type: 'rename-text', text: ' ' }, { type: 'rename-failed', error: 'Enter a name' });
    expect(s.rename).toStrictEqual({ id: 's1', text: ' ', saving: false, error: 'Enter a name' });
    const saving = run(s, { type: 'rename-text', text: 'Anna' }, { type: 'rename-saving' });
    expect(saving.rename).toStrictEqual({ id: 's1', text: 'Anna', saving: true, error: null });
    const saved = run(saving, { type: 'renamed', subjectId: 's1', name: 'Anna' }, { type: 'rename-end' });
    expect(saved.rename).toBeNull();
    expect(saved.subjects.map((x) => x.name)).toStrictEqual(['Anna', 'Bob']);
  });

  it('drops suggestions that arrive for a subject no longer shown', () => {
    const s = run(loaded(), { type: 'suggest-open', subject: ann }, { type: 'suggest-open', subject: bob });
    const late = run(s, { type: 'suggest-loaded', subjectId: 's1', faces: [face('x')] });
    expect(late.suggest?.loading).toBe(true);
    const got = run(late, { type: 'suggest-loaded', subjectId: 's2', faces: [face('y'), face('z')] }, { type: 'suggest-drop', faceId: 'y' });
    expect(got.suggest?.faces.map((f) => f.id)).toStrictEqual(['z']);
    expect(run(got, { type: 'suggest-failed', subjectId: 's2', error: 'engine: down' }).suggest?.error).toBe('engine: down');
  });
});
