// Shared table for the month-grouping tests run under two fixed time zones.
// Times are picked around month ends so that the two zones disagree.
import type { MediaCard } from '../ipc/types';
import { card } from './testCards';

export interface GroupingCase {
  name: string;
  cards: MediaCard[];
  oldestFirst: boolean;
  want: Array<[string, string[]]>;
}

// Mid-month times, the same month in both zones.
const MID_OCT_2008 = Date.UTC(2008, 9, 11, 12, 13, 14) / 1000;
const MID_DEC_2026 = Date.UTC(2026, 11, 15, 12, 0, 0) / 1000;
// 2024-01-31 20:00 UTC: still January in New York, already February in Tokyo.
const JAN_END_UTC = Date.UTC(2024, 0, 31, 20, 0, 0) / 1000;
// 2024-03-01 03:00 UTC: still February in New York, March in Tokyo.
const MAR_START_UTC = Date.UTC(2024, 2, 1, 3, 0, 0) / 1000;
const MID_FEB = Date.UTC(2024, 1, 15, 12, 0, 0) / 1000;

export function groupingCases(zone: 'tokyo' | 'newyork'): GroupingCase[] {
  const tokyo = zone === 'tokyo';
  return [
    {
      name: 'no cards give no groups',
      cards: [],
      oldestFirst: false,
      want: [],
    },
    {
      name: 'time 0 is a date, not undated',
      cards: [card('epoch', { created_unix: 0 }), card('none')],
      oldestFirst: false,
      // Unix 0 is 1970-01-01 09:00 in Tokyo and 1969-12-31 19:00 in New York.
      want: tokyo
        ? [['1970-01', ['epoch']], ['undated', ['none']]]
        : [['1969-12', ['epoch']], ['undated', ['none']]],
    },
    {
      name: 'only undated cards give the single undated group, by file name',
      cards: [card('c'), card('a'), card('b')],
      oldestFirst: false,
      want: [['undated', ['a', 'b', 'c']]],
    },
    {
      name: 'month ends fall by local time, newest month first',
      cards: [
        card('janEnd', { created_unix: JAN_END_UTC }),
        card('midFeb', { created_unix: MID_FEB }),
        card('marStart', { modified_unix: MAR_START_UTC }),
      ],
      oldestFirst: false,
      want: tokyo
        ? [['2024-03', ['marStart']], ['2024-02', ['midFeb', 'janEnd']]]
        : [['2024-02', ['marStart', 'midFeb']], ['2024-01', ['janEnd']]],
    },
    {
      name: 'oldest first reverses months and cards but keeps undated last',
      cards: [
        card('zzz'),
        card('janEnd', { created_unix: JAN_END_UTC }),
        card('midFeb', { created_unix: MID_FEB }),
        card('aaa'),
        card('marStart', { created_unix: MAR_START_UTC }),
      ],
      oldestFirst: true,
      want: tokyo
        ? [['2024-02', ['janEnd', 'midFeb']], ['2024-03', ['marStart']], ['undated', ['aaa', 'zzz']]]
        : [['2024-01', ['janEnd']], ['2024-02', ['midFeb', 'marStart']], ['undated', ['aaa', 'zzz']]],
    },
    {
      name: 'equal times go by file name in both directions, full ties keep their order',
      cards: [
        card('t2', { filename: 'b.jpg', created_unix: MID_FEB }),
        card('t1', { filename: 'a.jpg', created_unix: MID_FEB }),
        card('t3a', { filename: 'c.jpg', created_unix: MID_FEB }),
        card('t3b', { filename: 'c.jpg', created_unix: MID_FEB }),
      ],
      oldestFirst: false,
      want: [['2024-02', ['t1', 't2', 't3a', 't3b']]],
    },
    {
      name: 'the capture time dates a photo copied years later',
      cards: [
        card('copied', { captured_unix: MID_OCT_2008, created_unix: MID_DEC_2026, modified_unix: MID_DEC_2026 }),
        card('new', { created_unix: MID_DEC_2026 - 60 }),
        card('captured0', { captured_unix: 0, modified_unix: MID_DEC_2026 }),
      ],
      oldestFirst: false,
      want: tokyo
        ? [['2026-12', ['new']], ['2008-10', ['copied']], ['1970-01', ['captured0']]]
        : [['2026-12', ['new']], ['2008-10', ['copied']], ['1969-12', ['captured0']]],
    },
    {
      name: 'within a month the capture time orders, not the file times',
      cards: [
        card('takenFirst', { captured_unix: MID_OCT_2008 - 3600, modified_unix: MID_DEC_2026 }),
        card('takenLater', { captured_unix: MID_OCT_2008, modified_unix: MID_DEC_2026 - 86400 }),
      ],
      oldestFirst: false,
      want: [['2008-10', ['takenLater', 'takenFirst']]],
    },
    {
      name: 'without a capture time the modification time comes before the creation time, as the month filter has it',
      cards: [card('kept', { modified_unix: MID_OCT_2008, created_unix: MID_DEC_2026 })],
      oldestFirst: false,
      want: [['2008-10', ['kept']]],
    },
    {
      name: 'equal times by file name also oldest first',
      cards: [
        card('t2', { filename: 'b.jpg', created_unix: MID_FEB }),
        card('t1', { filename: 'a.jpg', created_unix: MID_FEB }),
        card('old', { filename: 'z.jpg', created_unix: MID_FEB - 3600 }),
      ],
      oldestFirst: true,
      want: [['2024-02', ['old', 't1', 't2']]],
    },
  ];
}
