// The viewer docked beside the grid. This frame shows the open cards as tabs
// with the active one's picture; the lightbox's own work adds zoom, captions,
// faces and actions.

import type { MediaCard } from './types';
import { IconDetach, IconSimilar } from './Icons';

export interface LightboxProps {
  opened: MediaCard[];
  activeId: string | null;
  fileAddress: (path: string) => string;
  onClose: () => void;
  onSwitch: (id: string) => void;
  onCloseTab: (id: string) => void;
  onClear: () => void;
  onDetach: () => void;
  onFindSimilar: (card: MediaCard) => void;
}

export function Lightbox(p: LightboxProps) {
  const card = p.opened.find((c) => c.id === p.activeId);
  if (!card) return null;
  return (
    <aside className="lb-dock" aria-label={card.filename}>
      <div className="lb-tabs" role="tablist">
        {p.opened.map((c) => (
          <span key={c.id} className={`lb-tab${c.id === card.id ? ' on' : ''}`}>
            <button type="button" role="tab" aria-selected={c.id === card.id} onClick={() => p.onSwitch(c.id)}>{c.filename}</button>
            <button type="button" className="lb-tab-x" aria-label={`Close ${c.filename}`} onClick={() => p.onCloseTab(c.id)}>×</button>
          </span>
        ))}
        <span className="lb-tools">
          <button type="button" className="iconbtn" title="More like this" aria-label="More like this" onClick={() => p.onFindSimilar(card)}><IconSimilar /></button>
          <button type="button" className="iconbtn" title="Detach" aria-label="Detach" onClick={p.onDetach}><IconDetach /></button>
          <button type="button" className="iconbtn lb-close" aria-label="Close" onClick={p.onClose}>×</button>
        </span>
      </div>
      <div className="lb-stage">
        {card.kind === 'image' ? <img src={p.fileAddress(card.path)} alt={card.filename} /> : null}
        {card.kind === 'video' ? <video src={p.fileAddress(card.path)} controls /> : null}
        {card.kind === 'audio' ? <audio src={p.fileAddress(card.path)} controls /> : null}
      </div>
      <div className="lb-caption">
        <b>{card.filename}</b>
        {card.description ? <p>{card.description}</p> : null}
        {card.error ? <p className="lb-err">{card.error}</p> : null}
      </div>
    </aside>
  );
}
