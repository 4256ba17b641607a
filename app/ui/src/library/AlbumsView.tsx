// The page of all albums, one card each with its cover, name and count.

import type { AlbumRow } from '../ipc/types';
import { AlbumCover } from './AlbumCover';
import { countPhrase } from '../shared/format';

export interface AlbumsViewProps {
  albums: readonly AlbumRow[];
  onOpen: (id: string) => void;
  onNew?: () => void;
  onClose: () => void;
}

export function AlbumsView({ albums, onOpen, onNew, onClose }: AlbumsViewProps) {
  if (albums.length === 0) {
    return (
      <main className="albumsview av-empty" aria-label="Albums">
        <div className="av-empty-inner">
          <h2>No albums yet</h2>
          <p>
            An album is your own grouping - a trip, a person, a year, whatever you decide. Select some photos in the
            grid and choose "Add to album" to make your first one. Nothing about it is guessed by the AI, and nothing
            changes it afterwards.
          </p>
          <button type="button" className="dlg-btn" onClick={onNew ?? onClose}>Back to the grid</button>
        </div>
      </main>
    );
  }
  return (
    <main className="albumsview" aria-label="Albums">
      <div className="av-head">
        <h2>Albums</h2>
        <span className="av-count">{countPhrase(albums.length, 'album')}</span>
        <button type="button" className="dlg-btn av-back" onClick={onClose}>Back to the grid</button>
      </div>
      <div className="av-grid">
        {albums.map((a) => (
          <button type="button" key={a.id} className="av-card" data-id={a.id} onClick={() => onOpen(a.id)}>
            <AlbumCover path={a.cover_path} />
            <span className="av-name">{a.name}</span>
            <span className="av-items">{countPhrase(a.item_count, 'item')}</span>
          </button>
        ))}
      </div>
    </main>
  );
}
