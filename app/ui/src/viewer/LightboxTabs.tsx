// The lightbox's strip of opened items: one tab per item, each with a close
// mark, and "Clear" once two or more are open.

import type { MediaCard } from '../ipc/types';
import { IconAudio, IconVideo } from '../shared/Icons';

export interface LightboxTabsProps {
  opened: readonly MediaCard[];
  shownId: string;
  fileAddress: (path: string) => string;
  onSwitch: (id: string) => void;
  onCloseTab: (id: string) => void;
  onClear: () => void;
}

export function LightboxTabs({ opened, shownId, fileAddress, onSwitch, onCloseTab, onClear }: LightboxTabsProps) {
  return (
    <div className="lb-tabs">
      {opened.map((c) => (
        <div key={c.id} className={`lb-tab${c.id === shownId ? ' on' : ''}`} title={c.filename} onClick={() => onSwitch(c.id)}>
          <TabThumb card={c} fileAddress={fileAddress} />
          <span className="lb-tab-x" role="button" aria-label={`Close ${c.filename}`}
            onClick={(e) => { e.stopPropagation(); onCloseTab(c.id); }}>×</span>
        </div>
      ))}
      {opened.length > 1 ? <button type="button" className="lb-clear" onClick={onClear}>Clear</button> : null}
    </div>
  );
}

function TabThumb({ card, fileAddress }: { card: MediaCard; fileAddress: (p: string) => string }) {
  if (card.kind === 'image') return <img src={fileAddress(card.path)} alt="" loading="lazy" />;
  return <span className="chip-ph">{card.kind === 'video' ? <IconVideo /> : <IconAudio />}</span>;
}
