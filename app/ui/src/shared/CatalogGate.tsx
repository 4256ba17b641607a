// The main window asks once, before the library starts, whether the catalog
// can be trusted. A damaged catalog gets a screen of its own that says what
// happened and where the file is; the library never starts against it.
import { useEffect, useState, type ReactNode } from 'react';
import type { CatalogHealth } from '../ipc/types';
import './crash.css';

interface Props {
  check: () => Promise<CatalogHealth | null>;
  onShowFile: (path: string) => Promise<unknown>;
  children: ReactNode;
}

type Verdict = { state: 'asking' } | { state: 'sound' } | { state: 'damaged'; health: CatalogHealth };

export function CatalogGate({ check, onShowFile, children }: Props) {
  const [verdict, setVerdict] = useState<Verdict>({ state: 'asking' });
  useEffect(() => {
    let live = true;
    // A host that cannot answer is no sign of damage: the library starts and
    // shows its own errors.
    check().then(
      (health) => { if (live) setVerdict(health ? { state: 'damaged', health } : { state: 'sound' }); },
      () => { if (live) setVerdict({ state: 'sound' }); },
    );
    return () => { live = false; };
  }, [check]);
  if (verdict.state === 'asking') return null;
  if (verdict.state === 'sound') return <>{children}</>;
  return <CatalogDamageScreen health={verdict.health} onShowFile={onShowFile} />;
}

export function CatalogDamageScreen({ health, onShowFile }: { health: CatalogHealth; onShowFile: (path: string) => Promise<unknown> }) {
  return (
    <div className="crash">
      <div className="crash-inner">
        <h1>The library catalog is damaged</h1>
        <p className="sub-copy">
          The file that holds what Tessiva learned about your photos, videos and audio cannot be trusted, so Tessiva is
          not reading or changing it. Your media files are untouched.
        </p>
        <pre className="crash-msg">{health.problem}</pre>
        <p className="sub-copy">The catalog file is here:</p>
        <pre className="crash-msg catalog-path">{health.path}</pre>
        <p className="sub-copy">
          Keep a copy of that file if you want to try to recover it. To start over, quit Tessiva and move the file out
          of its folder: the next start builds a new catalog, and indexing your folders again brings your media back.
        </p>
        <div className="crash-actions">
          <button type="button" className="dlg-btn" onClick={() => { void onShowFile(health.path).catch(() => undefined); }}>
            Show the file
          </button>
        </div>
      </div>
    </div>
  );
}
