// The viewer window's session in the page's local storage, which both windows
// see because they load the same page. Storage failures are always ignored.

import type { MediaCard } from '../ipc/types';

export const VIEWER_SESSION_KEY = 'trovenix.viewer.session';

export interface ViewerSession {
  opened: MediaCard[];
  activeId: string | null;
}

/** The restored cards and shown id, or null when nothing usable is stored. */
export function readViewerSession(storage: Storage | null): ViewerSession | null {
  let text: string | null = null;
  try {
    text = storage?.getItem(VIEWER_SESSION_KEY) ?? null;
  } catch {
    return null;
  }
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object') return null;
  const { opened, activeId } = v as { opened?: unknown; activeId?: unknown };
  if (!Array.isArray(opened) || opened.length === 0) return null;
  const cards = opened as MediaCard[];
  return { opened: cards, activeId: typeof activeId === 'string' ? activeId : cards[cards.length - 1]!.id };
}

export function writeViewerSession(storage: Storage | null, s: ViewerSession): void {
  try {
    storage?.setItem(VIEWER_SESSION_KEY, JSON.stringify(s));
  } catch {
    // A full or blocked storage only loses the session.
  }
}

/** True when the text parses as JSON into a non-empty list. */
export function hasTimedSegments(text: string | null | undefined): boolean {
  if (!text) return false;
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) && v.length > 0;
  } catch {
    return false;
  }
}

/** The card shown after closing the tab of `id`: the one now at the same
 *  place, the new last one, or none. */
export function afterClose(cards: readonly MediaCard[], activeId: string | null, id: string): { cards: MediaCard[]; activeId: string | null } {
  const at = cards.findIndex((c) => c.id === id);
  if (at < 0) return { cards: [...cards], activeId };
  const next = cards.filter((c) => c.id !== id);
  if (activeId !== id) return { cards: next, activeId };
  return { cards: next, activeId: next[Math.min(at, next.length - 1)]?.id ?? null };
}
