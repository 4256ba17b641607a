import { describe, expect, it } from 'vitest';
import {
  appendNew, contentList, emptyNote, filterKey, monthName, patchCards, readDensity, readOldestFirst,
  resetKey, visibleItems, waitingCount, type EmptyNoteInputs,
} from './library';
import { card } from '../shared/testCards';
import type { EnrichProgress } from '../ipc/types';

describe('filterKey', () => {
  it.each([
    ['album wins over month and kind', 'video', 'alb_1', '2024-06', 'album:alb_1'],
    ['month wins over kind', 'video', null, '2024-06', 'date:2024-06'],
    ['all is no filter', 'all', null, null, null],
    ['kind itself', 'gps', null, null, 'gps'],
    ['failed', 'failed', null, null, 'failed'],
  ] as const)('%s', (_n, filter, album, month, want) => {
    expect(filterKey(filter, album, month)).toBe(want);
  });
});

describe('paging', () => {
  it('appends only unseen cards in reply order and keeps the list when nothing is new', () => {
    const held = [card('a'), card('b')];
    const next = appendNew(held, [card('b'), card('c'), card('c'), card('d')]);
    expect(next.map((c) => c.id)).toStrictEqual(['a', 'b', 'c', 'd']);
    expect(appendNew(held, [card('a'), card('b')])).toBe(held);
    expect(appendNew(held, [])).toBe(held);
  });
});

describe('which list the grid shows', () => {
  const lib = [card('lib')];
  const sim = [card('sim')];
  const found = [card('found')];
  const day = { cards: [card('day')], years: [['2020', 1]] as Array<[string, number]> };
  it.each([
    ['look-alikes win', { similarResults: sim, dayMemoryOpen: true, dayMemory: day, searchResults: found }, ['sim']],
    ['on this day next', { similarResults: null, dayMemoryOpen: true, dayMemory: day, searchResults: found }, ['day']],
    ['on this day not loaded yet is empty', { similarResults: null, dayMemoryOpen: true, dayMemory: null, searchResults: found }, []],
    ['search results', { similarResults: null, dayMemoryOpen: false, dayMemory: day, searchResults: found }, ['found']],
    ['library pages', { similarResults: null, dayMemoryOpen: false, dayMemory: day, searchResults: null }, ['lib']],
  ])('%s', (_n, inputs, want) => {
    expect(visibleItems(contentList(inputs), 'all', lib).map((c) => c.id)).toStrictEqual(want);
  });

  it('narrows a content list by kind but leaves library pages as loaded', () => {
    const list = [
      card('img'),
      card('vid', { kind: 'video' }),
      card('geo', { gps_lat: 1, gps_lon: 2 }),
      card('bad', { error: 'could not decode' }),
    ];
    const cases: Array<[Parameters<typeof visibleItems>[1], string[]]> = [
      ['all', ['img', 'vid', 'geo', 'bad']],
      ['image', ['img', 'geo', 'bad']],
      ['video', ['vid']],
      ['audio', []],
      ['gps', ['geo']],
      ['failed', ['bad']],
    ];
    for (const [filter, want] of cases) {
      expect(visibleItems(list, filter, []).map((c) => c.id), filter).toStrictEqual(want);
    }
    expect(visibleItems(null, 'video', list)).toBe(list);
  });
});

describe('live caption patches', () => {
  const ev = (over: Partial<EnrichProgress>): EnrichProgress => ({
    done: 1, total: 2, id: 'b', path: '/p/b', filename: 'b.jpg', kind: 'image',
    caption: 'a dog on a beach', gps: null, captured: null, ...over,
  });

  it('patches caption, clears the error and takes the location', () => {
    const list = [card('a'), card('b', { error: 'failed before', gps_lat: null })];
    const out = patchCards(list, ev({ gps: [48.1, 11.5] }));
    expect(out[0]).toBe(list[0]);
    expect(out[1]).toMatchObject({ description: 'a dog on a beach', error: null, gps_lat: 48.1, gps_lon: 11.5 });
  });

  it('leaves lists alone without a caption, without an id, or when the card is not held', () => {
    const list = [card('a')];
    expect(patchCards(list, ev({ caption: null, id: 'a' }))).toBe(list);
    expect(patchCards(list, ev({ id: '' }))).toBe(list);
    expect(patchCards(list, ev({ id: 'zzz' }))).toBe(list);
    expect(patchCards(null, ev({}))).toBeNull();
  });

  it('keeps the old location when the event has none', () => {
    const out = patchCards([card('b', { gps_lat: 1, gps_lon: 2 })], ev({ gps: null }));
    expect(out[0]).toMatchObject({ gps_lat: 1, gps_lon: 2, description: 'a dog on a beach' });
  });
});

describe('reset key and waiting count', () => {
  it('changes with every input that replaces the list', () => {
    const base = {
      query: ' beach ', similarId: null, dayMemoryOpen: false, filter: 'all' as const,
      activeAlbum: null, activeMonth: null, oldestFirst: false, hasContentList: true,
    };
    expect(resetKey(base)).toBe('beach|||all|||new|search');
    expect(resetKey({ ...base, query: '', similarId: 'x', dayMemoryOpen: true, filter: 'video',
      activeAlbum: 'alb_1', activeMonth: '2024-01', oldestFirst: true, hasContentList: false }))
      .toBe('|x|otd|video|alb_1|2024-01|old|all');
  });

  it('counts what the run still has to do, else the pending items', () => {
    const stats = { total: 9, pending: 4, done: 5, error: 0, geotagged: 0, images: 9, videos: 0, audios: 0 };
    expect(waitingCount({ done: 3, total: 10 }, stats)).toBe(7);
    expect(waitingCount({ done: 12, total: 10 }, stats)).toBe(0);
    expect(waitingCount(null, stats)).toBe(4);
    expect(waitingCount(null, null)).toBe(0);
  });
});

describe('empty-grid note', () => {
  const base: EmptyNoteInputs = {
    filter: 'all', hasContentList: true, waiting: 0, query: 'beach', activeMonth: null, activeAlbum: null, albums: [],
  };
  const flat = (i: EmptyNoteInputs): string =>
    emptyNote(i).parts.map((p) => (typeof p === 'string' ? p : `**${p.bold}**`)).join('');

  it.each([
    ['failed with nothing waiting', { filter: 'failed' }, 'Nothing failed. Every file in your library has been read.', undefined],
    ['failed with items waiting', { filter: 'failed', waiting: 1234 }, `Nothing failed. ${(1234).toLocaleString()} still waiting to be read.`, undefined],
    ['unread items win over many words', { waiting: 1, query: 'a b c d' },
      'Nothing matched yet - 1 item has not been read by the AI. Filenames and dates still work.', undefined],
    ['unread plural', { waiting: 2 },
      'Nothing matched yet - 2 items have not been read by the AI. Filenames and dates still work.', undefined],
    ['kind filter', { filter: 'gps' }, 'Nothing here matches, but you are only seeing **Has a location**.', 'show-all-kinds'],
    ['four words', { query: ' red  car in  snow ' }, 'No matches. Every word has to match, so try fewer of them.', undefined],
    ['month', { activeMonth: '2023-06' }, 'Nothing in **June 2023** matches.', 'clear-month'],
    ['unknown album', { activeAlbum: 'alb_x' }, 'Nothing in **this album** matches.', 'clear-album'],
    ['known album', { activeAlbum: 'alb_1', albums: [{ id: 'alb_1', name: 'Trips', created_unix: 0, item_count: 0, cover_item_id: null, cover_path: null }] },
      'Nothing in **Trips** matches.', 'clear-album'],
    ['otherwise', {}, 'No matches. Try a different search or filter.', undefined],
    ['library list ignores waiting', { hasContentList: false, waiting: 5 }, 'No matches. Try a different search or filter.', undefined],
  ] as const)('%s', (_n, over, want, act) => {
    const inputs = { ...base, ...over } as EmptyNoteInputs;
    expect(flat(inputs)).toBe(want);
    expect(emptyNote(inputs).action?.act).toBe(act);
  });
});

describe('stored preferences', () => {
  const store = (v: string | null) => ({ getItem: () => v });
  const broken = { getItem: (): string | null => { throw new Error('denied'); } };
  it.each([
    ['missing', store(null), 140],
    ['192', store('192'), 192],
    ['104', store('104'), 104],
    ['other size', store('160'), 140],
    ['not a number', store('big'), 140],
    ['empty', store(''), 140],
    ['storage error', broken, 140],
  ] as const)('density %s', (_n, s, want) => {
    expect(readDensity(s)).toBe(want);
  });

  it('reads oldest first only from "1"', () => {
    expect(readOldestFirst(store('1'))).toBe(true);
    expect(readOldestFirst(store('true'))).toBe(false);
    expect(readOldestFirst(store(null))).toBe(false);
    expect(readOldestFirst(broken)).toBe(false);
  });

  it('names months in English and passes other text through', () => {
    expect(monthName('01')).toBe('January');
    expect(monthName('12')).toBe('December');
    expect(monthName('13')).toBe('13');
    expect(monthName('x')).toBe('x');
  });
});
