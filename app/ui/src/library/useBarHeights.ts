// The real heights of the window's bars as style variables on its root:
// the footer's always (--foot-h: floating buttons keep clear of it), and
// while the lightbox is docked, when the header and the filter bar may take
// more than one row, theirs (--top-h, --sub-h), so the filter bar still
// sticks right under the header and the grid keeps the height that is left.

import { useLayoutEffect, type RefObject } from 'react';

type Bar = [selector: string, variable: string];
const FOOTER: Bar = ['.foot', '--foot-h'];
const DOCKED_BARS: Bar[] = [['.top', '--top-h'], ['.sub', '--sub-h']];

/** `phase` only re-runs it when the gallery (and with it the bars) mounts. */
export function useBarHeights(root: RefObject<HTMLElement>, docked: boolean, phase: string): void {
  useLayoutEffect(() => {
    const el = root.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    // Undocked, the header and the filter bar are as high as the variables
    // say; reading them back would keep a docked height forever.
    const wanted = docked ? [FOOTER, ...DOCKED_BARS] : [FOOTER];
    const bars = wanted.map(([sel, name]) => [el.querySelector<HTMLElement>(sel), name] as const);
    const read = (): void => {
      for (const [bar, name] of bars) {
        if (bar) el.style.setProperty(name, `${bar.offsetHeight}px`);
      }
    };
    read();
    const watch = new ResizeObserver(read);
    for (const [bar] of bars) if (bar) watch.observe(bar);
    return () => {
      watch.disconnect();
      for (const [, name] of wanted) el.style.removeProperty(name);
    };
  }, [root, docked, phase]);
}
