// Says what the grid lists while look-alikes of one card are shown.

import { IconPhoto } from '../shared/Icons';
import type { MediaCard } from '../ipc/types';
import { useBackend } from '../ipc/backend';

export interface SimilarBarProps {
  source: MediaCard;
  count: number;
  loading: boolean;
  onOpen: () => void;
  onClear: () => void;
}

export function SimilarBar({ source, count, loading, onOpen, onClear }: SimilarBarProps) {
  const backend = useBackend();
  let line = `The ${count} closest in your library`;
  if (loading) line = 'Looking...';
  else if (count === 0) line = 'Nothing to compare against yet - this one has not been read by the AI.';
  return (
    <div className="simbar" role="status">
      <button type="button" className="simbar-pic" title="Back to this photo" onClick={onOpen}>
        {source.kind === 'image' ? <img src={backend.fileAddress(source.path)} alt="" /> : <IconPhoto />}
      </button>
      <div className="simbar-text">
        <b>Photos like this one</b>
        <span>{line}</span>
      </div>
      <button type="button" className="simbar-back" onClick={onClear}>Back to everything</button>
    </div>
  );
}
