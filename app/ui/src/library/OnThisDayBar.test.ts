import { describe, expect, it } from 'vitest';
import { yearsPhrase } from './OnThisDayBar';

describe('yearsPhrase', () => {
  it.each([
    [['2023'], '2023'],
    [['2023', '2020'], '2023 and 2020'],
    [['2023', '2020', '2018'], '2023, 2020 and 2018'],
    [['2023', '2020', '2018', '2011'], '2023, 2020, 2018 and 2011'],
    [['2023', '2020', '2018', '2011', '2009'], '5 different years, back to 2009'],
  ])('%j', (years, want) => {
    expect(yearsPhrase(years)).toBe(want);
  });
});
