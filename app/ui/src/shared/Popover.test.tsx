import { describe, expect, it } from 'vitest';
import { placeUnder } from './Popover';

describe('placeUnder', () => {
  const anchor = { bottom: 80, left: 700, right: 790 };
  it.each([
    { what: 'right edges aligned', view: 1280, align: 'end' as const, want: { top: 86, right: 490 } },
    { what: 'left edges aligned', view: 1280, align: 'start' as const, want: { top: 86, left: 700 } },
    { what: 'an anchor past the right edge stays inside', view: 760, align: 'end' as const, want: { top: 86, right: 0 } },
  ])('$what', ({ view, align, want }) => {
    expect(placeUnder(anchor, view, align)).toStrictEqual(want);
  });
});
