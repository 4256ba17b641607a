// A face's portrait picture, cut by the back end and shown through the
// page's file address; a soft square while it loads or when it cannot be cut.

import { useEffect, useState } from 'react';
import { useBackend } from '../ipc/backend';

export function Portrait({ faceId, size }: { faceId: string; size: number }) {
  const backend = useBackend();
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setSrc(null);
    backend.faceThumb(faceId).then((p) => { if (live) setSrc(backend.fileAddress(p)); }, () => undefined);
    return () => { live = false; };
  }, [backend, faceId]);
  return src
    ? <img className="eu-portrait-img" src={src} alt="" width={size} height={size} draggable={false} />
    : <span className="eu-portrait-img empty" style={{ width: size, height: size }} />;
}
