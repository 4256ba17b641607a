import { describe, expect, it } from 'vitest';
import {
  barCount, clusterOrder, groupTaggedToast, initialTicks, lookalikeToast, passesFilter, photoScanToast, pickerColumns,
  pickerSubjects, placePopup, videoScanToast,
} from './peopleModel';
import { cluster, subject } from './testPeople';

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
