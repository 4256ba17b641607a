// The viewer window's session in the page's local storage, which both windows
// see because they load the same page. Storage failures are always ignored.

import type { MediaCard } from '../ipc/types';

export const VIEWER_SESSION_KEY = 'trovenix.viewer.session';

export interface ViewerSession {
  opened: MediaCard[];
  activeId: string | null;
}

/** The stored session text, or null when there is none or storage fails. */
export function readSessionText(storage: Storage | null): string | null {
  try {
    return storage?.getItem(VIEWER_SESSION_KEY) ?? null;
  } catch {
    return null;
  }
}

/** The stored object's two fields (none for JSON that is not an object), or
 *  null for text that is not JSON and for JSON null. */
function parseSession(text: string): { opened?: unknown; activeId?: unknown } | null {
  try {
    const v: unknown = JSON.parse(text);
    if (v === null) return null;
    return typeof v === 'object' ? (v as { opened?: unknown; activeId?: unknown }) : {};
  } catch {
    return null;
  }
}

/** The viewer's start: the restored cards and shown id, or null when nothing
 *  usable is stored (missing, unreadable, or no non-empty list). The shown id
 *  is the stored one when set, else the last card's; it is not checked. */
export function readViewerSession(storage: Storage | null): ViewerSession | null {
  const text = readSessionText(storage);
  const v = text === null ? null : parseSession(text);
  if (!v) return null;
  const { opened, activeId } = v;
  if (!Array.isArray(opened) || opened.length === 0) return null;
  const cards = opened as MediaCard[];
  return { opened: cards, activeId: typeof activeId === 'string' ? activeId : cards[cards.length - 1]!.id };
}

/** The main window's redock: the stored list (empty when it is not a list)
 *  and its shown card when the list holds it, else the last card, else none.
 *  Null when the text is not JSON (or is JSON null): the tabs then stay as they are. */
export function parseRedockSession(text: string): ViewerSession | null {
  const v = parseSession(text);
  if (!v) return null;
  const list = Array.isArray(v.opened) ? (v.opened as MediaCard[]) : [];
  const want = typeof v.activeId === 'string' ? v.activeId : null;
  const activeId = list.some((c) => c.id === want) ? want : list[list.length - 1]?.id ?? null;
  return { opened: list, activeId };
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

/** The tabs after closing the tab of `id`: the shown one stays, or when it
 *  was the closed one, the one now at the same place, the new last one, or none. */
export function closeTab(ids: readonly string[], activeId: string | null, id: string): { ids: string[]; activeId: string | null } {
  const at = ids.indexOf(id);
  if (at < 0) return { ids: [...ids], activeId };
  const next = ids.filter((x) => x !== id);
  if (activeId !== id) return { ids: next, activeId };
  return { ids: next, activeId: next[Math.min(at, next.length - 1)] ?? null };
}

/** closeTab over cards. */
export function afterClose(cards: readonly MediaCard[], activeId: string | null, id: string): { cards: MediaCard[]; activeId: string | null } {
  const r = closeTab(cards.map((c) => c.id), activeId, id);
  return { cards: cards.filter((c) => c.id !== id), activeId: r.activeId };
}
