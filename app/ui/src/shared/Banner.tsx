// The App's own message rows under the filter bar (outdated items, failed
// check, no graphics card, update available).

import type { ReactNode } from 'react';
import { IconSparkle } from './Icons';

export interface BannerProps {
  variant: 'upgrade' | 'nogpu' | 'update';
  children: ReactNode;
  /** The text sits in an `rb-label` span (the no-card and update banners). */
  labelled?: boolean;
  actions?: Array<{ label: string; onClick: () => void }>;
  onDismiss?: () => void;
}

export function Banner({ variant, children, labelled = false, actions = [], onDismiss }: BannerProps) {
  return (
    <div className={`resume-banner ${variant}`} role="status">
      <IconSparkle />
      <span className={labelled ? 'rb-label' : undefined}>{children}</span>
      {actions.map((a) => (
        <button type="button" key={a.label} onClick={a.onClick}>{a.label}</button>
      ))}
      {onDismiss ? (
        <button type="button" className="xbtn rb-dismiss" aria-label="Dismiss" onClick={onDismiss}>×</button>
      ) : null}
    </div>
  );
}
