// The open album's bar. Its rename, delete and share controls arrive with
// the albums work; until then it names the album and closes it.

import type { AlbumRow } from './types';

export function AlbumBar({ album, onClose }: { album: AlbumRow; onClose: () => void }) {
  return (
    <div className="albumbar" role="status">
      <b>{album.name}</b>
      <button type="button" className="simbar-back" onClick={onClose}>Back to everything</button>
    </div>
  );
}
