// The main window's side of the lightbox tabs and the detached viewer:
// opening cards (into the tabs, or into the viewer while it exists), closing
// tabs, detaching, and taking the tabs back when the viewer redocks or goes.
// The session entry is read and written only through session.ts.

import { useEffect } from 'react';
import { errorText } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { MediaCard } from '../ipc/types';
import type { LibraryContext } from './context';
import { pageStorage } from '../shared/storage';
import { parseRedockSession, readSessionText, writeViewerSession } from './session';
import { focusViewer as focusViewerWindow, openViewer } from './viewerWindow';

/** Brings the viewer window to the front; a failure is ignored. */
function focusViewer({ backend }: LibraryContext): void {
  focusViewerWindow(backend).catch(() => undefined);
}

/** Shows a card: in the viewer while detached, else as the lightbox's tab. */
export function openCard(ctx: LibraryContext, card: MediaCard): void {
  if (ctx.store.getState().detached) {
    ctx.backend.broadcast('viewer:add', card).catch(() => undefined);
    focusViewer(ctx);
    return;
  }
  ctx.store.dispatch({ type: 'open-card', card });
}

/** Opens an item known only by its id: a held card, else the catalog's. */
export function openItemById(ctx: LibraryContext, id: string): void {
  const s = ctx.store.getState();
  const known = s.libraryIds.includes(id) || s.openedIds.includes(id) ? s.cards.get(id) : undefined;
  if (known) {
    openCard(ctx, known);
    return;
  }
  ctx.backend.mediaCard(id).then(
    (c) => {
      if (c) openCard(ctx, c);
      else ctx.toast('That photo is no longer in your library');
    },
    (e: unknown) => ctx.toast(errorText(e)),
  );
}

/** "Clear": the tabs empty here, and the viewer is told to empty too. */
export function clearOpened(ctx: LibraryContext): void {
  ctx.store.dispatch({ type: 'clear-opened' });
  ctx.backend.broadcast('viewer:clear', null).catch(() => undefined);
}

/**
 * Takes the tabs back from the session the viewer left. The redock message
 * and the viewer's destroyed notice both run this; the later of the pair must
 * not undo what the user opened in between.
 */
export function redock(ctx: LibraryContext): void {
  const { store } = ctx;
  const raw = readSessionText(pageStorage());
  let session = null;
  if (raw !== null && !(raw === store.marks.redockedFrom && !store.getState().detached)) {
    store.marks.redockedFrom = raw;
    session = parseRedockSession(raw);
  }
  store.dispatch({ type: 'redocked', session });
}

/** Hands the tabs to the viewer window, creating it when it does not exist. */
export function detachViewer(ctx: LibraryContext): void {
  const s = ctx.store.getState();
  const opened = s.openedIds.map((id) => s.cards.get(id)).filter((c): c is MediaCard => c !== undefined);
  writeViewerSession(pageStorage(), { opened, activeId: s.activeId });
  void (async () => {
    try {
      const found = await focusViewerWindow(ctx.backend);
      if (!found) await openViewer(ctx.backend, () => redock(ctx));
    } catch (e) {
      ctx.toast(errorText(e));
    }
  })();
  ctx.store.dispatch({ type: 'detached' });
}

/** The viewer is up: replay the tabs to it, each after the previous, then the
 *  shown card once more so that the viewer ends on it. */
function replayToViewer({ store, backend }: LibraryContext): void {
  const s = store.getState();
  const list = s.openedIds.map((id) => s.cards.get(id)).filter((c): c is MediaCard => c !== undefined);
  if (list.length === 0) return;
  void (async () => {
    for (const c of list) await backend.broadcast('viewer:add', c).catch(() => undefined);
    const shown = list.find((c) => c.id === s.activeId);
    if (shown) await backend.broadcast('viewer:add', shown).catch(() => undefined);
  })();
}

/** Listens to the viewer window for App's whole life. */
export function useViewerSession(ctx: LibraryContext): void {
  useEffect(() => {
    const subs = new Subscriptions();
    subs.on(ctx.backend, 'viewer:ready', () => replayToViewer(ctx));
    subs.on(ctx.backend, 'viewer:redock', () => redock(ctx));
    return () => subs.dispose();
  }, [ctx]);
}
