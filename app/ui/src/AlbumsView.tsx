// The albums page (full-width view). The album grid arrives with the albums
// work; this frame holds its place in the view switch.

import type { AlbumRow } from './types';

export interface AlbumsViewProps {
  albums: AlbumRow[];
  onOpen: (id: string) => void;
  onClose: () => void;
}

export function AlbumsView(_props: AlbumsViewProps) {
  return <main className="peopleview albumsview" aria-label="Albums" />;
}
