import { describe, expect, it } from 'vitest';
import { afterClose, hasTimedSegments, parseRedockSession, readViewerSession, VIEWER_SESSION_KEY } from './session';
import type { MediaCard } from '../ipc/types';

const c = (id: string) => ({ id, filename: `${id}.jpg` } as MediaCard);

function store(value: string | null): Storage {
  const m = new Map<string, string>();
  if (value !== null) m.set(VIEWER_SESSION_KEY, value);
  return { getItem: (k: string) => m.get(k) ?? null } as Storage;
}

describe('readViewerSession', () => {
  const cases = [
    { name: 'missing', text: null, want: null },
    { name: 'unreadable JSON', text: '{oops', want: null },
    { name: 'empty list', text: '{"opened":[],"activeId":null}', want: null },
    { name: 'not a list', text: '{"opened":5,"activeId":"a"}', want: null },
    { name: 'shown id kept', text: JSON.stringify({ opened: [c('a'), c('b')], activeId: 'a' }), want: { ids: ['a', 'b'], activeId: 'a' } },
    { name: 'no shown id gives the last card', text: JSON.stringify({ opened: [c('a'), c('b')], activeId: null }), want: { ids: ['a', 'b'], activeId: 'b' } },
  ];
  it.each(cases)('$name', ({ text, want }) => {
    const s = readViewerSession(store(text));
    expect(s === null ? null : { ids: s.opened.map((x) => x.id), activeId: s.activeId }).toEqual(want);
  });
  it('ignores a storage that throws', () => {
    const bad = { getItem: () => { throw new Error('blocked'); } } as unknown as Storage;
    expect(readViewerSession(bad)).toBeNull();
  });
});

// The main window takes back even an empty list (the viewer was cleared),
// and checks the shown id against the list, unlike the viewer's own start.
describe('parseRedockSession', () => {
  const cases = [
    { name: 'unreadable JSON keeps the tabs', text: '{oops', want: null },
    { name: 'JSON null keeps the tabs', text: 'null', want: null },
    { name: 'empty list empties the tabs', text: '{"opened":[],"activeId":null}', want: { ids: [], activeId: null } },
    { name: 'not a list empties the tabs', text: '{"opened":5,"activeId":"a"}', want: { ids: [], activeId: null } },
    { name: 'shown id kept', text: JSON.stringify({ opened: [c('a'), c('b')], activeId: 'a' }), want: { ids: ['a', 'b'], activeId: 'a' } },
    { name: 'shown id not held gives the last card', text: JSON.stringify({ opened: [c('a'), c('b')], activeId: 'x' }), want: { ids: ['a', 'b'], activeId: 'b' } },
  ];
  it.each(cases)('$name', ({ text, want }) => {
    const s = parseRedockSession(text);
    expect(s === null ? null : { ids: s.opened.map((x) => x.id), activeId: s.activeId }).toEqual(want);
  });
});

describe('afterClose', () => {
  const cards = [c('a'), c('b'), c('c')];
  const cases = [
    { name: 'shown middle: the next takes its place', active: 'b', close: 'b', want: { ids: ['a', 'c'], activeId: 'c' } },
    { name: 'shown last: the new last', active: 'c', close: 'c', want: { ids: ['a', 'b'], activeId: 'b' } },
    { name: 'not shown: shown stays', active: 'a', close: 'c', want: { ids: ['a', 'b'], activeId: 'a' } },
  ];
  it.each(cases)('$name', ({ active, close, want }) => {
    const r = afterClose(cards, active, close);
    expect({ ids: r.cards.map((x) => x.id), activeId: r.activeId }).toEqual(want);
  });
  it('closing the only card leaves none', () => {
    expect(afterClose([c('a')], 'a', 'a')).toEqual({ cards: [], activeId: null });
  });
});

describe('hasTimedSegments', () => {
  it.each([
    { text: null, want: false }, { text: '', want: false }, { text: 'x', want: false },
    { text: '[]', want: false }, { text: '{}', want: false }, { text: '[{"start":0}]', want: true },
  ])('$text', ({ text, want }) => expect(hasTimedSegments(text)).toBe(want));
});
