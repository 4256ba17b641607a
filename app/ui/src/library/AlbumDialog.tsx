// Puts the current selection into a new album or into one the user has.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { AlbumRow } from '../ipc/types';
import { errorText, useBackend } from '../ipc/backend';
import { countPhrase, formatCount } from '../shared/format';
import { useFocusTrap } from '../shared/useFocusTrap';

export interface AlbumDialogProps {
  count: number;
  itemIds: string[];
  onDone: (album: AlbumRow, added: number) => void;
  onClose: () => void;
}

export function AlbumDialog({ count, itemIds, onDone, onClose }: AlbumDialogProps) {
  const backend = useBackend();
  const [albums, setAlbums] = useState<AlbumRow[] | null>(null);
  const [name, setName] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const workingRef = useRef(false);
  workingRef.current = working;
  useFocusTrap(box);

  useEffect(() => {
    let live = true;
    backend.listAlbums().then((a) => { if (live) setAlbums(a); }, () => { if (live) setAlbums([]); });
    field.current?.focus();
    return () => { live = false; };
  }, [backend]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !workingRef.current) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const run = async (work: () => Promise<{ album: AlbumRow; added: number }>) => {
    setWorking(true);
    setError(null);
    try {
      const { album, added } = await work();
      onDone(album, added);
    } catch (e) {
      setError(errorText(e));
      setWorking(false);
    }
  };

  const create = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '' || working) return;
    void run(async () => {
      const album = await backend.createAlbum(trimmed);
      const added = await backend.addToAlbum(album.id, itemIds);
      return { album, added };
    });
  };

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget && !working) onClose(); }}>
      <div ref={box} className="dlg albumpick" role="dialog" aria-modal="true" aria-label="Add to album">
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>Add {countPhrase(count, 'item')} to an album</h3>
        <form className="ap-new" onSubmit={create}>
          <input ref={field} className="dlg-input" placeholder="New album name" aria-label="New album name"
            disabled={working} value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="dlg-primary ap-create" disabled={working || name.trim() === ''}>
            {working ? 'Working...' : 'Create and add'}
          </button>
        </form>
        {albums === null ? (
          <p className="dlg-sub">Looking...</p>
        ) : albums.length === 0 ? (
          <p className="dlg-sub">
            You have no albums yet. Name one above and these {count === 1 ? 'item goes' : 'items go'} straight into it.
          </p>
        ) : (
          <>
            <div className="ap-label">Or add to one you have</div>
            <div className="ap-list">
              {albums.map((a) => (
                <button type="button" key={a.id} className="ap-row" disabled={working}
                  onClick={() => void run(async () => ({ album: a, added: await backend.addToAlbum(a.id, itemIds) }))}>
                  <span className="ap-name">{a.name}</span>
                  <span className="ap-count">{formatCount(a.item_count)}</span>
                </button>
              ))}
            </div>
          </>
        )}
        {error ? <p className="ap-err" role="alert">{error}</p> : null}
      </div>
    </div>
  );
}
