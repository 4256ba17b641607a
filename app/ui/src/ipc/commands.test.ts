import { describe, expect, it } from 'vitest';
import { compareCommandTables, type PrintedCommand } from './commands';

const ours = {
  catalog_stats: {},
  similar_media: { id: 'text', limit: 'count' },
  list_media: { offset: 'count', limit: 'count', filter: 'text?', oldestFirst: 'flag?' },
};

const program: PrintedCommand[] = [
  { name: 'catalog_stats', mode: 'sync', args: [] },
  { name: 'similar_media', mode: 'async', args: [{ key: 'id', kind: 'text' }, { key: 'limit', kind: 'count' }] },
  {
    name: 'list_media',
    mode: 'sync',
    args: [
      { key: 'offset', kind: 'count' }, { key: 'limit', kind: 'count' },
      { key: 'filter', kind: 'opt_text' }, { key: 'oldestFirst', kind: 'opt_flag' },
    ],
  },
];

describe('compareCommandTables', () => {
  it.each([
    { name: 'tables that agree', printed: program, want: [] },
    {
      name: 'a command added to the program only',
      printed: [...program, { name: 'repropagate_all', mode: 'async', args: [] }],
      want: ['repropagate_all: in the program\'s command table only'],
    },
    {
      name: 'a command the program no longer has',
      printed: program.filter((c) => c.name !== 'similar_media'),
      want: ['similar_media: in the front end\'s command map only'],
    },
    {
      name: 'a renamed argument key',
      printed: program.map((c) => (c.name === 'similar_media'
        ? { ...c, args: [{ key: 'itemId', kind: 'text' }, { key: 'limit', kind: 'count' }] } : c)),
      want: [
        'similar_media: argument id in the front end\'s command map only',
        'similar_media: argument itemId in the program\'s command table only',
      ],
    },
    {
      name: 'a key whose kind changed',
      printed: program.map((c) => (c.name === 'list_media'
        ? { ...c, args: c.args.map((a) => (a.key === 'filter' ? { ...a, kind: 'text' } : a)) } : c)),
      want: ['list_media: argument filter is text? in the front end but text in the program'],
    },
    {
      name: 'a kind the map does not know',
      printed: program.map((c) => (c.name === 'similar_media'
        ? { ...c, args: [{ key: 'id', kind: 'text' }, { key: 'limit', kind: 'ratio' }] } : c)),
      want: ['similar_media: argument limit is count in the front end but unknown kind ratio in the program'],
    },
  ])('$name', ({ printed, want }) => {
    expect(compareCommandTables(ours, printed)).toStrictEqual(want);
  });
});
