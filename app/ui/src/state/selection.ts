// The selection rule of the grid: a click toggles one cell, a Shift click
// adds a range in display order.

/** The selection after a click on `id`. A Shift range only ever adds: every id
 *  between the anchor and the clicked one in display order joins the set. */
export function toggleSelection(
  selected: ReadonlySet<string>,
  anchor: string | null,
  id: string,
  shift: boolean,
  order: readonly string[],
): Set<string> {
  const next = new Set(selected);
  if (shift && anchor !== null) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a < b ? [a, b] : [b, a];
      for (let i = lo; i <= hi; i += 1) next.add(order[i] as string);
    } else {
      next.add(id);
    }
    return next;
  }
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}
