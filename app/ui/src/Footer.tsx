// The status line at the bottom of the gallery: counts, search improvement,
// share links, the theme switch and About. The performance chip and the two
// footer dialogs arrive with the footer's own work.

import { formatCount } from './format';
import { IconTheme } from './Icons';
import type { ProgressPair } from './types';

export interface FooterProps {
  shareCount: number;
  embedAt: ProgressPair | null;
  shown: number;
  totalIndexed: number;
  onThemeToggle: () => void;
  onOpenAbout: () => void;
}

export function Footer({ shareCount, embedAt, shown, totalIndexed, onThemeToggle, onOpenAbout }: FooterProps) {
  return (
    <footer className="foot">
      <div className="foot-counts">
        <b>{formatCount(shown)}</b> shown
        <span className="foot-sep">·</span>
        <b>{formatCount(totalIndexed)}</b> indexed on this device
        {embedAt ? (
          <span className="foot-embed">{` · improving search ${formatCount(embedAt.done)} of ${formatCount(embedAt.total)}`}</span>
        ) : null}
      </div>
      <div className="foot-right">
        <button type="button" className="iconbtn" title="Light / dark" aria-label="Switch theme" onClick={onThemeToggle}>
          <IconTheme />
        </button>
        {shareCount > 0 ? (
          <span className="foot-perf" title="Links you have shared from this library">{`${formatCount(shareCount)} shared`}</span>
        ) : null}
        <button type="button" className="foot-about" onClick={onOpenAbout}>About</button>
      </div>
    </footer>
  );
}
