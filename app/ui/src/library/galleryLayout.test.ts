import { describe, expect, it } from 'vitest';
import { GAP_PX, gridLayout, gridMetrics, rowItem, rowLength, SEARCH_TOP_PX, SECTION_END_PX, SECTION_HEAD_PX } from './galleryLayout';

describe('gridMetrics', () => {
  // As repeat(auto-fill, minmax(cell, 1fr)) with 4 px gaps lays columns out.
  it.each([
    { width: 1232, cell: 140, cols: 8, tile: 150.5 },
    { width: 1231, cell: 140, cols: 8, tile: 150.375 },
    { width: 1128, cell: 140, cols: 7, tile: (1128 - 24) / 7 },
    { width: 1148, cell: 140, cols: 8, tile: 140 },
    { width: 1147, cell: 140, cols: 7, tile: (1147 - 24) / 7 },
    { width: 515, cell: 104, cols: 4, tile: 125.75 },
    { width: 90, cell: 192, cols: 1, tile: 90 },
  ])('$width px at $cell px: $cols columns', ({ width, cell, cols, tile }) => {
    const m = gridMetrics(width, cell);
    expect(m.cols).toBe(cols);
    expect(m.cell).toBeCloseTo(tile, 6);
    expect(m.pitch).toBeCloseTo(tile + GAP_PX, 6);
  });
});

describe('gridLayout', () => {
  const groups = [{ key: '2024-03', items: Array(10).fill(0) }, { key: '2024-02', items: Array(4).fill(0) }];
  const m = { cols: 4, cell: 100, pitch: 104 };

  it('puts each month as its heading and its rows, their sizes adding up to the month', () => {
    const l = gridLayout(groups, m, false);
    expect(l.items.map((i) => [i.key, i.size])).toStrictEqual([
      ['2024-03:head', SECTION_HEAD_PX], ['2024-03:0', 104], ['2024-03:1', 104], ['2024-03:2', 100 + SECTION_END_PX],
      ['2024-02:head', SECTION_HEAD_PX], ['2024-02:0', 100 + SECTION_END_PX],
    ]);
    expect(l.rows).toStrictEqual([3, 1]);
    expect(l.height).toStrictEqual([SECTION_HEAD_PX + 3 * 104 - GAP_PX + SECTION_END_PX, SECTION_HEAD_PX + 100 + SECTION_END_PX]);
    // The items of a month fill exactly its height, so the next month starts where the page puts it.
    const sizes = (g: number) => l.items.filter((i) => i.group === g).reduce((n, i) => n + i.size, 0);
    expect([sizes(0), sizes(1)]).toStrictEqual(l.height);
    expect([rowItem(l, 0, 2), rowItem(l, 1, 0)]).toStrictEqual([3, 5]);
  });

  it('while searching keeps only the top margin of the first month', () => {
    const l = gridLayout(groups, m, true);
    expect(l.items.filter((i) => i.row < 0).map((i) => [i.key, i.size])).toStrictEqual([['2024-03:head', SEARCH_TOP_PX]]);
    expect(l.headSize).toStrictEqual([SEARCH_TOP_PX, 0]);
    expect([rowItem(l, 0, 0), rowItem(l, 1, 0)]).toStrictEqual([1, 4]);
  });
});

describe('rowLength', () => {
  it.each([
    { size: 10, pos: 0, cols: 4, want: 4 },
    { size: 10, pos: 9, cols: 4, want: 2 },
    { size: 10, pos: 8, cols: 4, want: 2 },
    { size: 3, pos: 1, cols: 4, want: 3 },
    { size: 1, pos: 0, cols: 8, want: 1 },
  ])('position $pos of $size in $cols columns: $want', ({ size, pos, cols, want }) => {
    expect(rowLength(size, pos, cols)).toBe(want);
  });
});
