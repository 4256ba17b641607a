// The bar above the grid while one album is open: its name and count, share,
// rename and delete, and the links already shared from it.

import { useEffect, useState } from 'react';
import type { AlbumRow, ShareRow } from '../ipc/types';
import { useBackend } from '../ipc/backend';
import { countPhrase, shareLink } from '../shared/format';
import { IconCopy, IconLink } from '../shared/Icons';

export interface AlbumBarProps {
  album: AlbumRow;
  onShare?: () => void;
  onRename?: (name: string) => void;
  onDelete?: () => void;
  onClose: () => void;
}

export function AlbumBar({ album, onShare, onRename, onDelete, onClose }: AlbumBarProps) {
  const backend = useBackend();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [shares, setShares] = useState<ShareRow[]>([]);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    let stale = false;
    backend.albumShares(album.id).then((rows) => { if (!stale) setShares(rows); }, () => undefined);
    return () => { stale = true; };
  }, [backend, album.id, album.item_count]);

  useEffect(() => {
    if (copied === null) return undefined;
    const t = setTimeout(() => setCopied(null), 1600);
    return () => clearTimeout(t);
  }, [copied]);

  const submitRename = () => {
    const t = (renaming ?? '').trim();
    if (t !== '' && t !== album.name) onRename?.(t);
    setRenaming(null);
  };

  return (
    <div className="albumbar" role="region" aria-label="Album">
      <div className="albumbar-name">
        {renaming !== null ? (
          <input autoFocus aria-label="Album name" className="dlg-input" value={renaming}
            onChange={(e) => setRenaming(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') submitRename();
              else if (e.key === 'Escape') { e.stopPropagation(); setRenaming(null); }
            }} />
        ) : <h2>{album.name}</h2>}
        <span className="albumbar-count">{countPhrase(album.item_count, 'item')}</span>
      </div>
      <div className="albumbar-actions">
        <button type="button" className="albumbar-share" disabled={album.item_count === 0} onClick={() => onShare?.()}><IconLink /> Share this album</button>
        <button type="button" className="dlg-btn" onClick={() => setRenaming(album.name)}>Rename</button>
        {confirming ? (
          <span className="albumbar-confirm">
            Delete the album? Your photos stay.
            <button type="button" className="dlg-btn danger" onClick={() => onDelete?.()}>Delete</button>
            <button type="button" className="dlg-btn" onClick={() => setConfirming(false)}>Keep it</button>
          </span>
        ) : <button type="button" className="dlg-btn" onClick={() => setConfirming(true)}>Delete album</button>}
        <button type="button" className="dlg-btn" onClick={onClose}>All photos</button>
      </div>
      {shares.length > 0 ? (
        <div className="albumbar-sent">
          <div className="ap-label">{shares.length === 1 ? 'Already shared' : `Shared ${shares.length} times`}</div>
          {shares.map((s) => (
            <div key={s.short_code} className="albumbar-link">
              <span className="albumbar-url">{shareLink(s.url)}</span>
              <button type="button" className="iconbtn" title="Copy link" aria-label={`Copy the link shared from ${album.name}`}
                onClick={() => {
                  navigator.clipboard?.writeText(shareLink(s.url)).then(() => setCopied(s.short_code), () => undefined);
                }}><IconCopy /></button>
              <span className="albumbar-note">{copied === s.short_code ? 'Copied' : countPhrase(s.file_count, 'file')}</span>
              {s.manage_url ? (
                <button type="button" className="dlg-btn" title="Opens easysend, where this upload can be deleted"
                  onClick={() => { backend.openExternal(s.manage_url!).catch(() => undefined); }}>Manage</button>
              ) : null}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
