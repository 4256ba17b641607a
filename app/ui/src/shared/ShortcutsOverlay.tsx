// The list of keyboard shortcuts, opened with "?" or from the About dialog.

import { useEffect, useRef } from 'react';
import { SHORTCUTS } from './shortcuts';
import { useFocusTrap } from './useFocusTrap';

export function ShortcutsOverlay({ onClose }: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);

  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg keys-dlg" role="dialog" aria-modal="true" aria-label="Keyboard shortcuts">
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>Keyboard shortcuts</h3>
        <p className="dlg-sub">Press ? at any time to see this again.</p>
        {SHORTCUTS.map((group) => (
          <section className="keys-group" key={group.where}>
            <h4>{group.where}</h4>
            <dl>
              {group.rows.map(([k, what]) => (
                <div className="keys-row" key={k}>
                  <dt><kbd>{k}</kbd></dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </div>
  );
}
