// About Tessiva. This frame holds the version and the way to the shortcut
// list; the About dialog's own work adds updates and feedback.

import { useEffect, useRef } from 'react';
import { IconSparkle } from './Icons';
import { useFocusTrap } from './useFocusTrap';
import { DuplicatesPanel, MissingFilesPanel } from './LibraryCheck';

export function AboutDialog({ onClose, onShowShortcuts }: { onClose: () => void; onShowShortcuts: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg about" role="dialog" aria-modal="true" aria-label="About Tessiva">
        <button type="button" className="dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <div className="about-head">
          <span className="about-mark"><IconSparkle /></span>
          <div>
            <h3>Quarrow Tessiva</h3>
            <p className="dlg-sub">Version 1.1.0 - everything runs on this device.</p>
          </div>
        </div>
        <button type="button" className="dlg-btn" onClick={onShowShortcuts}>Keyboard shortcuts</button>
        <MissingFilesPanel />
        <DuplicatesPanel />
      </div>
    </div>
  );
}
