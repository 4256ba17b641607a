// The page's one set of inline vector icons. Every icon draws in the current
// text colour (so it follows the theme and its control's state) and takes its
// size from the element around it; only the theme icon fixes its own size.

import type { ReactNode } from 'react';

interface StrokeProps {
  children: ReactNode;
  width?: number;
  roundJoins?: boolean;
  roundCaps?: boolean;
}

function Stroke({ children, width = 2, roundJoins = true, roundCaps = true }: StrokeProps) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={width}
      strokeLinecap={roundCaps ? 'round' : undefined}
      strokeLinejoin={roundJoins ? 'round' : undefined}
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

function Filled({ children }: { children: ReactNode }) {
  return (
    <svg viewBox="0 0 24 24" fill="currentColor" stroke="none" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export function BrandMark() {
  return (
    <svg className="mark" viewBox="0 0 26 26" aria-hidden="true" focusable="false">
      <rect x="0" y="0" width="11" height="11" rx="2.4" fill="currentColor" />
      <rect x="13" y="0" width="11" height="11" rx="2.4" fill="var(--accent)" />
      <rect x="0" y="13" width="11" height="11" rx="2.4" fill="currentColor" />
      <rect x="13" y="13" width="11" height="11" rx="2.4" fill="currentColor" opacity="0.55" />
    </svg>
  );
}

export function IconSearch() {
  return (
    <Stroke roundJoins={false}>
      <circle cx="11" cy="11" r="7" />
      <path d="M20 20l-4-4" />
    </Stroke>
  );
}

export function IconTheme() {
  return (
    <svg width="17" height="17" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
    </svg>
  );
}

export function IconAddFolder() {
  return (
    <Stroke>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
      <path d="M12 11v6M9 14h6" />
    </Stroke>
  );
}

export function IconVideo() {
  return (
    <Filled>
      <rect x="2" y="6" width="14" height="12" rx="2.5" />
      <path d="M17 10.5l5-3v9l-5-3z" />
    </Filled>
  );
}

export function IconAudio() {
  return (
    <Stroke roundJoins={false}>
      <path d="M4 10v4M8 6v12M12 3v18M16 7v10M20 10v4" />
    </Stroke>
  );
}

export function IconPlay() {
  return (
    <Filled>
      <path d="M8 5.5v13a1 1 0 0 0 1.5.86l10.5-6.5a1 1 0 0 0 0-1.72L9.5 4.64A1 1 0 0 0 8 5.5z" />
    </Filled>
  );
}

export function IconCheck() {
  return (
    <Stroke width={2.6}>
      <path d="M5 12.5l4.5 4.5L19 7.5" />
    </Stroke>
  );
}

export function IconDetach() {
  return (
    <Stroke>
      <path d="M14 4h6v6" />
      <path d="M20 4l-9 9" />
      <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
    </Stroke>
  );
}

export function IconRedock() {
  return (
    <Stroke>
      <path d="M10 20H4v-6" />
      <path d="M4 20l9-9" />
      <path d="M14 4h4a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-4" />
    </Stroke>
  );
}

export function IconSparkle() {
  return (
    <Filled>
      <path d="M12 2c.6 4.9 2.6 8.4 10 10-7.4 1.6-9.4 5.1-10 10-.6-4.9-2.6-8.4-10-10 7.4-1.6 9.4-5.1 10-10z" />
    </Filled>
  );
}

export function IconCopy() {
  return (
    <Stroke>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1" />
    </Stroke>
  );
}

export function IconSimilar() {
  return (
    <Stroke>
      <rect x="3" y="8" width="13" height="13" rx="2" />
      <path d="M8 8V5a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-3" />
    </Stroke>
  );
}

export function IconEdit() {
  return (
    <Stroke>
      <path d="M4 20h16" />
      <path d="M14.5 4.5l3 3L8 17H5v-3z" />
    </Stroke>
  );
}

export function IconFaceTags() {
  return (
    <Stroke>
      <path d="M3 8V5a2 2 0 0 1 2-2h3M16 3h3a2 2 0 0 1 2 2v3M21 16v3a2 2 0 0 1-2 2h-3M8 21H5a2 2 0 0 1-2-2v-3" />
      <circle cx="12" cy="10" r="3" />
      <path d="M7 17.5a5.5 5.5 0 0 1 10 0" />
    </Stroke>
  );
}

export function IconAddRegion() {
  return (
    <Stroke roundJoins={false}>
      <rect x="3" y="3" width="18" height="18" rx="2" strokeDasharray="4 3.2" />
      <path d="M12 8v8M8 12h8" />
    </Stroke>
  );
}

export function IconTrash() {
  return (
    <Stroke>
      <path d="M4 7h16" />
      <path d="M9 7V4h6v3" />
      <path d="M6 7l1 13h10l1-13" />
      <path d="M10 11v5M14 11v5" />
    </Stroke>
  );
}

export function IconMerge() {
  return (
    <Stroke>
      <circle cx="6" cy="6" r="2.5" />
      <circle cx="6" cy="18" r="2.5" />
      <circle cx="18" cy="12" r="2.5" />
      <path d="M8.3 7.2l7.4 3.6M8.3 16.8l7.4-3.6" />
    </Stroke>
  );
}

export function IconPhoto() {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round"
      strokeLinejoin="round" aria-hidden="true" focusable="false">
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <circle cx="9" cy="9.5" r="1.8" fill="currentColor" stroke="none" />
      <path d="M3 17l5-5 4 4 3-3 6 6" />
    </svg>
  );
}

export function IconOverTime() {
  return (
    <Stroke roundCaps={false} roundJoins={false}>
      <circle cx="4.5" cy="12" r="2.5" />
      <circle cx="11" cy="12" r="3.5" opacity="0.75" />
      <circle cx="18.5" cy="12" r="4.5" opacity="0.5" />
    </Stroke>
  );
}

export function IconChevronLeft() {
  return (
    <Stroke width={2.4}>
      <path d="M15 5l-7 7 7 7" />
    </Stroke>
  );
}

export function IconChevronRight() {
  return (
    <Stroke width={2.4}>
      <path d="M9 5l7 7-7 7" />
    </Stroke>
  );
}

export function IconChevronUp() {
  return (
    <Stroke width={2.4}>
      <path d="M5 15l7-7 7 7" />
    </Stroke>
  );
}

export function IconLink() {
  return (
    <Stroke width={2.1}>
      <path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1" />
      <path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1" />
    </Stroke>
  );
}
