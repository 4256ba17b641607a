// The square cover picture of an album card: the cached thumbnail of the
// cover item, the file itself when no thumbnail can be made, or a placeholder.

import { useEffect, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { IconPhoto } from '../shared/Icons';

export function AlbumCover({ path }: { path: string | null }) {
  const backend = useBackend();
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    setSrc(null);
    setFailed(false);
    if (path === null) return undefined;
    let current = true;
    backend.thumbnail(path).then(
      (t) => { if (current) setSrc(backend.fileAddress(t)); },
      () => { if (current) setSrc(backend.fileAddress(path)); },
    );
    return () => { current = false; };
  }, [backend, path]);

  return (
    <span className="av-cover">
      {path !== null && src !== null && !failed ? (
        <img src={src} alt="" loading="lazy" onError={() => setFailed(true)} />
      ) : (
        <span className="av-ph" aria-hidden="true"><IconPhoto /></span>
      )}
    </span>
  );
}
