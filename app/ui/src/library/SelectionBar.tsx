// The bulk actions bar of select mode: how many are selected (and how many of
// them are not in the list on screen) and every action on the selection. It
// asks one inline question of its own before removing items it cannot show.

import { useState } from 'react';
import { formatCount } from '../shared/format';
import { IconTrash } from '../shared/Icons';
import type { ExportProgress } from '../ipc/types';

export interface SelectionBarProps {
  count: number;
  offScreenCount: number;
  selectableCount: number;
  onSelectAll: () => void;
  onSelectMatching?: () => void;
  selectMatchingLabel: string;
  selectingMatching: boolean;
  onClear: () => void;
  onAddToAlbum: () => void;
  albumName: string | null;
  onRemoveFromAlbum: () => void;
  exporting: boolean;
  exportAt: ExportProgress | null;
  onExport: () => void;
  onShare: () => void;
  onForget: () => void;
}

export function exportLabel(exporting: boolean, at: ExportProgress | null): string {
  if (!exporting) return 'Export';
  return at ? `Exporting ${formatCount(at.copied)} of ${formatCount(at.total)}...` : 'Exporting...';
}

export function SelectionBar(p: SelectionBarProps) {
  const [confirming, setConfirming] = useState(false);
  const none = p.count === 0;
  const n = formatCount(p.count);
  const remove = (): void => {
    if (p.offScreenCount > 0) setConfirming(true);
    else p.onForget();
  };
  return (
    <div className="selbar" role="toolbar" aria-label="Selection actions">
      <span className="selbar-count">
        {none ? 'Nothing selected' : `${n} selected`}
        {p.offScreenCount > 0 ? <span className="selbar-elsewhere">{` - ${formatCount(p.offScreenCount)} not shown here`}</span> : null}
      </span>
      <span className="selbar-rule" aria-hidden="true" />
      {p.onSelectMatching ? (
        <button type="button" className="linkbtn selbar-link" disabled={p.selectingMatching} onClick={p.onSelectMatching}>
          {p.selectingMatching ? 'Selecting...' : p.selectMatchingLabel}
        </button>
      ) : null}
      {p.count < p.selectableCount ? (
        <button type="button" className="selbar-btn" onClick={p.onSelectAll}>{`Select all ${formatCount(p.selectableCount)}`}</button>
      ) : null}
      {!none ? <button type="button" className="selbar-btn" onClick={p.onClear}>Clear</button> : null}
      <button type="button" className="selbar-btn" disabled={none} onClick={p.onAddToAlbum}>Add to album</button>
      {p.albumName !== null ? (
        <button
          type="button"
          className="selbar-btn"
          disabled={none}
          title={`Take these out of ${p.albumName}. The photos stay in your library.`}
          onClick={p.onRemoveFromAlbum}
        >
          {`Remove from ${p.albumName}`}
        </button>
      ) : null}
      <button type="button" className="selbar-btn" disabled={none || p.exporting} onClick={p.onExport}>
        {exportLabel(p.exporting, p.exportAt)}
      </button>
      <button type="button" className="selbar-btn primary" disabled={none} onClick={p.onShare}>Share link</button>
      <span className="selbar-rule" aria-hidden="true" />
      {confirming ? (
        <span className="selbar-confirm-wrap">
          <span className="selbar-confirm">
            {`Remove ${n}? ${formatCount(p.offScreenCount)} are not on this screen. Your photo files are not touched.`}
          </span>
          <button type="button" className="selbar-btn danger" onClick={() => { setConfirming(false); p.onForget(); }}>Remove them</button>
          <button type="button" className="selbar-btn" onClick={() => setConfirming(false)}>Cancel</button>
        </span>
      ) : (
        <button
          type="button"
          className="selbar-btn danger"
          disabled={none}
          title={`Remove ${n} from Tessiva (the files stay where they are)`}
          aria-label={`Remove ${n} items from Tessiva`}
          onClick={remove}
        >
          <IconTrash />
          Remove
        </button>
      )}
    </div>
  );
}
