// Month grouping follows local time. This file runs in its own process with
// the zone fixed before any date is made.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'Asia/Tokyo';

import { describe, expect, it } from 'vitest';
import { groupByMonth } from './format';
import { groupingCases } from './groupByMonthCases';

describe('groupByMonth in Asia/Tokyo (UTC+9)', () => {
  it('uses the zone it was asked for', () => {
    expect(new Date(0).getTimezoneOffset()).toBe(-540);
  });
  for (const c of groupingCases('tokyo')) {
    it(c.name, () => {
      const groups = groupByMonth(c.cards, c.oldestFirst);
      expect(groups.map((g) => [g.key, g.items.map((x) => x.id)])).toStrictEqual(c.want);
    });
  }
});
