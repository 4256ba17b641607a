// The status line at the bottom of the gallery: counts, search improvement,
// the free graphics memory read every 15 s, share links, the theme switch and
// About. Two chips open dialogs of their own, rendered into the page body;
// what those dialogs hold (the speed panel, the shared links) the App hands in.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useBackend } from '../ipc/backend';
import { formatCount } from '../shared/format';
import { IconTheme } from '../shared/Icons';
import type { ProgressPair } from '../ipc/types';
import { useFocusTrap } from '../shared/useFocusTrap';

export const PERFORMANCE_EVERY_MS = 15000;

export interface FooterProps {
  shareCount: number;
  embedAt: ProgressPair | null;
  shown: number;
  totalIndexed: number;
  onThemeToggle: () => void;
  onOpenAbout: () => void;
  /** Called when the shared-links dialog closes, so the App re-reads the list. */
  onSharesChanged?: () => void;
  /** The body of the system performance dialog. */
  speedPanel: ReactNode;
  /** The body of the shared links dialog. */
  sharedLinksPanel: ReactNode;
}

/** The chip text: "AI slowed" while memory spilled, else the free memory in GB. */
export function perfText(freeMib: number, slowed: boolean): string {
  return slowed ? 'AI slowed' : `${(freeMib / 1024).toFixed(1)} GB free`;
}

interface FooterDialogProps {
  label: string;
  title: string;
  sub: string;
  onClose: () => void;
  children?: ReactNode;
}

export function FooterDialog({ label, title, sub, onClose, children }: FooterDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return createPortal(
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg about" role="dialog" aria-modal="true" aria-label={label}>
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <div className="about-head">
          <div>
            <h3>{title}</h3>
            <p className="dlg-sub">{sub}</p>
          </div>
        </div>
        <div className="about-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}

export function Footer(p: FooterProps) {
  const backend = useBackend();
  const [freeMib, setFreeMib] = useState<number | null>(null);
  const [slowed, setSlowed] = useState(false);
  const [perfOpen, setPerfOpen] = useState(false);
  const [sharesOpen, setSharesOpen] = useState(false);

  useEffect(() => {
    let gone = false;
    const read = (): void => {
      backend.systemPerformance().then(
        (r) => {
          if (gone) return;
          setFreeMib(r.gpu ? r.gpu.free_mib : null);
          setSlowed(r.engine.spilled_mib > 0);
        },
        () => { if (!gone) setFreeMib(null); },
      );
    };
    read();
    const t = setInterval(read, PERFORMANCE_EVERY_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [backend]);

  return (
    <footer className="foot">
      <div className="foot-counts">
        <b>{formatCount(p.shown)}</b> shown
        <span className="foot-sep">·</span>
        <b>{formatCount(p.totalIndexed)}</b> indexed on this device
        {p.embedAt ? (
          <span className="foot-embed">{` · improving search ${formatCount(p.embedAt.done)} of ${formatCount(p.embedAt.total)}`}</span>
        ) : null}
      </div>
      <div className="foot-right">
        <button type="button" className="iconbtn" title="Light / dark" aria-label="Switch theme" onClick={p.onThemeToggle}>
          <IconTheme />
        </button>
        {freeMib !== null ? (
          <button
            type="button"
            className={`foot-perf${slowed ? ' warn' : ''}`}
            title="System performance - how well this computer is running the AI"
            onClick={() => setPerfOpen(true)}
          >
            {perfText(freeMib, slowed)}
          </button>
        ) : null}
        {p.shareCount > 0 ? (
          <button type="button" className="foot-perf" title="Links you have shared from this library" onClick={() => setSharesOpen(true)}>
            {`${formatCount(p.shareCount)} shared`}
          </button>
        ) : null}
        <button type="button" className="foot-about" onClick={p.onOpenAbout}>About</button>
      </div>
      {perfOpen ? (
        <FooterDialog label="System performance" title="System performance" sub="How well this computer is running the AI" onClose={() => setPerfOpen(false)}>
          {p.speedPanel}
        </FooterDialog>
      ) : null}
      {sharesOpen ? (
        <FooterDialog
          label="Shared links"
          title="Links you have shared"
          sub="What was sent, and when. Send one again without uploading it a second time."
          onClose={() => { setSharesOpen(false); p.onSharesChanged?.(); }}
        >
          {p.sharedLinksPanel}
        </FooterDialog>
      ) : null}
    </footer>
  );
}
