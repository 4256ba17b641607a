// A panel that hangs under the button that opened it. It is drawn at the
// body's level with a fixed position, so a bar that scrolls sideways (and
// so clips) or stacks its children cannot cut it off or cover it: it sits at
// the popup layer of the theme's scale, above every bar and banner.

import { useLayoutEffect, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';

/** The gap between the anchor's lower edge and the panel, in px. */
export const POPOVER_GAP_PX = 6;

export interface PopoverPlace {
  top: number;
  left?: number;
  right?: number;
}

/**
 * Where the panel goes for an anchor box in a viewport `viewWidth` wide:
 * 6 px under the anchor, its right edge on the anchor's right edge ("end")
 * or its left edge on the anchor's left edge ("start").
 */
export function placeUnder(anchor: { bottom: number; left: number; right: number }, viewWidth: number, align: 'start' | 'end'): PopoverPlace {
  const top = anchor.bottom + POPOVER_GAP_PX;
  return align === 'end' ? { top, right: Math.max(0, viewWidth - anchor.right) } : { top, left: Math.max(0, anchor.left) };
}

export interface PopoverProps {
  anchor: RefObject<HTMLElement>;
  align: 'start' | 'end';
  className: string;
  role: string;
  label: string;
  children: ReactNode;
}

export function Popover({ anchor, align, className, role, label, children }: PopoverProps) {
  const [place, setPlace] = useState<PopoverPlace | null>(null);
  useLayoutEffect(() => {
    const follow = (): void => {
      const el = anchor.current;
      if (!el) return;
      setPlace(placeUnder(el.getBoundingClientRect(), document.documentElement.clientWidth, align));
    };
    follow();
    // Any scroll (the bar sideways, the page) or a resize moves the anchor.
    window.addEventListener('resize', follow);
    window.addEventListener('scroll', follow, true);
    return () => {
      window.removeEventListener('resize', follow);
      window.removeEventListener('scroll', follow, true);
    };
  }, [anchor, align]);
  return createPortal(
    <div
      className={`popover popover-fixed ${className}`}
      role={role}
      aria-label={label}
      style={place ? { top: place.top, left: place.left, right: place.right } : undefined}
    >
      {children}
    </div>,
    document.body,
  );
}
