// The overlay shown while files are dragged over the gallery window; a drop
// hands every dropped path to the App, unfiltered.

import { useEffect, useRef, useState } from 'react';
import { useBackend } from '../ipc/backend';

export function DropZone({ onDrop }: { onDrop: (paths: string[]) => void }) {
  const backend = useBackend();
  const [shown, setShown] = useState(false);
  const drop = useRef(onDrop);
  drop.current = onDrop;

  useEffect(() => {
    let disposed = false;
    let off: (() => void) | null = null;
    backend.onDragDrop((e) => {
      if (disposed) return;
      if (e.kind === 'over') {
        setShown(true);
        return;
      }
      setShown(false);
      if (e.kind === 'drop' && e.paths.length > 0) drop.current(e.paths);
    }).then((u) => { if (disposed) u(); else off = u; }, () => undefined);
    return () => {
      disposed = true;
      off?.();
    };
  }, [backend]);

  if (!shown) return null;
  return (
    <div className="dropz" aria-hidden="true">
      <div className="dropz-card">
        <div className="dropz-title">Drop to add to your library</div>
        <div className="dropz-line">Photos, videos, or whole folders. The files stay where they are - Tessiva only reads them.</div>
      </div>
    </div>
  );
}
