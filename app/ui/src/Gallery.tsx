// The library list of the main window, grouped by month. This is a plain,
// honest list of every loaded card that asks for the next page as its end
// comes near; the gallery grid's own work replaces it with the full grid
// (progressive rendering, thumbnails, keyboard moves, selection).

import { useEffect, useRef, useState } from 'react';
import { formatCount, itemTime, type MonthGroup } from './format';
import { IconAudio, IconPhoto, IconVideo } from './Icons';
import type { EmptyNote, NoteAction } from './library';
import type { MediaCard } from './types';

/** The end of the list asks for more while it is within this of the view. */
export const RENDER_AHEAD = '1200px';
/** Lists longer than this say how many they hold once complete. */
export const RENDER_STEP = 240;

export interface GalleryProps {
  groups: MonthGroup[];
  searching: boolean;
  hasMore: boolean;
  onNeedMore: () => void;
  resetKey: string;
  emptyNote: EmptyNote;
  onNoteAction: (act: NoteAction) => void;
  focusId: string | null;
  onFocused: () => void;
  onOpen: (card: MediaCard) => void;
  fileAddress: (path: string) => string;
}

export function Gallery(p: GalleryProps) {
  const scroller = useRef<HTMLElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const total = p.groups.reduce((n, g) => n + g.items.length, 0);
  const { onNeedMore, hasMore } = p;

  useEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
  }, [p.resetKey]);

  useEffect(() => {
    const root = scroller.current;
    const target = end.current;
    if (!hasMore || !root || !target) return undefined;
    if (typeof IntersectionObserver === 'undefined') {
      onNeedMore();
      return undefined;
    }
    const io = new IntersectionObserver(
      (entries) => { if (entries.some((e) => e.isIntersecting)) onNeedMore(); },
      { root, rootMargin: `0px 0px ${RENDER_AHEAD} 0px` },
    );
    io.observe(target);
    return () => io.disconnect();
  }, [hasMore, total, onNeedMore]);

  useEffect(() => {
    if (p.focusId === null) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-id="${CSS.escape(p.focusId)}"]`);
    el?.focus();
    el?.scrollIntoView?.({ block: 'nearest' });
    p.onFocused();
  }, [p.focusId, p]);

  if (p.groups.length === 0) {
    return (
      <main className="scroll" ref={scroller} aria-live="polite">
        <p className="gal-none">
          {p.emptyNote.parts.map((part, i) => (typeof part === 'string' ? <span key={i}>{part}</span> : <b key={i}>{part.bold}</b>))}
          {p.emptyNote.action ? (
            <>
              {' '}
              <button type="button" className="gal-none-act" onClick={() => p.emptyNote.action && p.onNoteAction(p.emptyNote.action.act)}>
                {p.emptyNote.action.label}
              </button>
            </>
          ) : null}
        </p>
      </main>
    );
  }

  return (
    <main className="scroll" ref={scroller} aria-live="polite">
      {p.groups.map((g) => (
        <section className="sec" key={g.key}>
          {!p.searching ? (
            <h2 className="sechead">
              {g.label}
              <span className="sechead-n">{formatCount(g.items.length)}</span>
            </h2>
          ) : null}
          <div className="grid">
            {g.items.map((c) => <Tile key={c.id} card={c} onOpen={p.onOpen} fileAddress={p.fileAddress} />)}
          </div>
        </section>
      ))}
      <div className="gal-more" ref={end}>
        {hasMore ? (
          <><span className="gal-dots" aria-hidden="true"><i /><i /><i /></span><span>Loading more</span></>
        ) : total > RENDER_STEP ? (
          <span className="gal-all">{`${formatCount(total)} items - that is all of them`}</span>
        ) : null}
      </div>
    </main>
  );
}

function cellDate(card: MediaCard): string {
  const t = itemTime(card);
  if (t === null) return '';
  return new Date(t * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function Tile({ card, onOpen, fileAddress }: { card: MediaCard; onOpen: (c: MediaCard) => void; fileAddress: (p: string) => string }) {
  const [broken, setBroken] = useState(false);
  const failed = card.error !== null && card.error !== '';
  const date = cellDate(card);
  return (
    <button
      type="button"
      className="cell"
      data-id={card.id}
      data-k={card.kind}
      data-failed={failed ? '1' : undefined}
      onClick={() => onOpen(card)}
    >
      <span className="img">
        {card.kind === 'image' && !broken ? (
          <img src={fileAddress(card.path)} alt={card.filename} loading="lazy" onError={() => setBroken(true)} />
        ) : (
          <span className="ph">{card.kind === 'video' ? <IconVideo /> : card.kind === 'audio' ? <IconAudio /> : <IconPhoto />}</span>
        )}
      </span>
      {card.kind !== 'image' ? <span className="k">{card.kind === 'video' ? <IconVideo /> : <IconAudio />}</span> : null}
      <span className="info">
        <span className="info-name">{card.filename}</span>
        <span className="info-meta">{date !== '' ? date : card.path}</span>
        {card.description ? <span className="info-desc">{card.description}</span>
          : failed ? <span className="info-fail">Could not be read - open for details</span> : null}
      </span>
    </button>
  );
}
