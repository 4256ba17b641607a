// Month grouping follows local time. This file runs in its own process with
// the zone fixed before any date is made.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'America/New_York';

import { describe, expect, it } from 'vitest';
import { groupByMonth } from './format';
import { groupingCases } from './groupByMonthCases';

describe('groupByMonth in America/New_York (UTC-5 in winter)', () => {
  it('uses the zone it was asked for', () => {
    expect(new Date(0).getTimezoneOffset()).toBe(300);
  });
  for (const c of groupingCases('newyork')) {
    it(c.name, () => {
      const groups = groupByMonth(c.cards, c.oldestFirst);
      expect(groups.map((g) => [g.key, g.items.map((x) => x.id)])).toStrictEqual(c.want);
    });
  }

  it('labels months in words and the undated group "Undated"', () => {
    const groups = groupByMonth([
      { ...baseCard('x'), created_unix: Date.UTC(2024, 6, 15) / 1000 },
      baseCard('y'),
    ]);
    expect(groups.map((g) => g.key)).toStrictEqual(['2024-07', 'undated']);
    expect(groups[0]?.label).toContain('2024');
    expect(groups[1]?.label).toBe('Undated');
  });
});

function baseCard(id: string) {
  return {
    id, path: `/p/${id}`, filename: id, kind: 'image' as const, bytes: 1,
    created_unix: null, modified_unix: null, description: null, transcript: null,
    transcript_segments: null, gps_lat: null, gps_lon: null, error: null, captured_unix: null,
  };
}
