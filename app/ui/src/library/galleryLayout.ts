// Where every month and every row of tiles lies in the grid, worked out from
// the grid's width alone: the columns (as the stylesheet's auto-fill would
// make them), the tile size and one entry per heading and per row. The
// gallery draws only the rows near the view at these places, so a long
// library never lays out tiles nobody sees.

/** Space between tiles, as in the stylesheet. */
export const GAP_PX = 4;
/** A month heading's height (the stylesheet fixes `.sechead` to it). */
export const SECTION_HEAD_PX = 44;
/** Space above the first month while the headings are hidden (searching). */
export const SEARCH_TOP_PX = 14;
/** Space under each month's last row. */
export const SECTION_END_PX = 8;

export interface GridMetrics {
  cols: number;
  /** Width and height of a tile, px. */
  cell: number;
  /** From one row's top to the next row's top, px. */
  pitch: number;
}

/** The columns of repeat(auto-fill, minmax(minCell, 1fr)) in `width` px. */
export function gridMetrics(width: number, minCell: number): GridMetrics {
  const cols = Math.max(1, Math.floor((width + GAP_PX) / (minCell + GAP_PX)));
  const cell = Math.max(0, (width - (cols - 1) * GAP_PX) / cols);
  return { cols, cell, pitch: cell + GAP_PX };
}

export interface LayoutItem {
  key: string;
  size: number;
  group: number;
  /** The row within its month, or -1 for the space above the rows. */
  row: number;
}

export interface GridLayout {
  items: LayoutItem[];
  /** Per month: the index of its first item. */
  firstItem: number[];
  /** Per month: whether its first item is the space above its rows. */
  hasHead: boolean[];
  /** Per month: the height of the space above its rows, px. */
  headSize: number[];
  /** Per month: its number of rows. */
  rows: number[];
  /** Per month: its whole height, px. */
  height: number[];
}

/** The items of the months in order: the space above a month's rows (a heading, or the top margin while searching), then each row. */
export function gridLayout(groups: ReadonlyArray<{ key: string; items: readonly unknown[] }>, m: GridMetrics, searching: boolean): GridLayout {
  const out: GridLayout = { items: [], firstItem: [], hasHead: [], headSize: [], rows: [], height: [] };
  groups.forEach((g, gi) => {
    const head = searching ? (gi === 0 ? SEARCH_TOP_PX : 0) : SECTION_HEAD_PX;
    const rows = Math.ceil(g.items.length / m.cols);
    out.firstItem.push(out.items.length);
    out.hasHead.push(head > 0);
    out.headSize.push(head);
    out.rows.push(rows);
    if (head > 0) out.items.push({ key: `${g.key}:head`, size: head, group: gi, row: -1 });
    for (let r = 0; r < rows; r++) {
      // The last row ends with the month's bottom space instead of a gap.
      const size = r === rows - 1 ? m.cell + SECTION_END_PX : m.pitch;
      out.items.push({ key: `${g.key}:${r}`, size, group: gi, row: r });
    }
    out.height.push(head + (rows > 0 ? rows * m.pitch - GAP_PX : 0) + SECTION_END_PX);
  });
  return out;
}

/** The item index of row `row` of month `group`. */
export function rowItem(layout: GridLayout, group: number, row: number): number {
  return (layout.firstItem[group] ?? 0) + (layout.hasHead[group] ? 1 : 0) + row;
}

/** How many tiles the row holding position `pos` of a month of `size` tiles has. */
export function rowLength(size: number, pos: number, cols: number): number {
  const start = Math.floor(pos / cols) * cols;
  return Math.max(1, Math.min(cols, size - start));
}
