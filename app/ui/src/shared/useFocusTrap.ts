// Keeps keyboard focus inside an open dialog: focuses its first control when
// it opens, wraps Tab and Shift+Tab, and gives focus back to where it was when
// the dialog goes. Escape, scrim clicks and roles are each dialog's own.

import { useEffect, type RefObject } from 'react';

export const FOCUSABLE_SELECTOR = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** Displayed focusable elements in document order, plus the focused one even
 *  when it is not displayed. A control taken out of the tab order with
 *  tabindex -1 is skipped too, whatever its element type. */
export function focusableWithin(container: HTMLElement): HTMLElement[] {
  const active = document.activeElement;
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter(
    (el) => el.getAttribute('tabindex') !== '-1' && (el.offsetParent !== null || el === active),
  );
}

/** Handles one Tab key press for the trap; exported for tests. */
export function trapTab(container: HTMLElement, event: KeyboardEvent): void {
  if (event.key !== 'Tab') return;
  const items = focusableWithin(container);
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) {
    event.preventDefault();
    return;
  }
  const active = document.activeElement;
  if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!(active instanceof Node) || !container.contains(active)) {
    event.preventDefault();
    first.focus();
  }
}

export function useFocusTrap(ref: RefObject<HTMLElement | null>, active = true): void {
  const container = ref.current;
  useEffect(() => {
    const box = ref.current;
    if (!box || !active) return undefined;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = focusableWithin(box)[0];
    if (first) {
      first.focus();
    } else {
      box.tabIndex = -1;
      box.focus();
    }
    const onKey = (e: KeyboardEvent): void => trapTab(box, e);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (!before || !before.isConnected) return;
      const now = document.activeElement;
      // Give focus back only when it is nowhere useful; if the user already
      // moved it elsewhere outside the dialog, leave it there.
      if (now === null || now === document.body || box.contains(now) || !now.isConnected) {
        before.focus();
      }
    };
    // `container` makes the trap re-activate when the dialog element changes.
  }, [ref, active, container]);
}
