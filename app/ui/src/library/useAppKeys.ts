// The main window's own keys while the gallery shows: "?" for the shortcuts
// list, Ctrl+Z, the view keys Ctrl+1..4, and Ctrl+A and Escape for select
// mode (shared/shortcuts.ts decides what a key press means).

import { useEffect } from 'react';
import { appKeyAction, isTyping } from '../shared/shortcuts';
import { undoCount } from '../shared/undo';
import type { LibraryContext } from '../state/context';
import { itemActions } from '../state/itemActions';
import type { LibraryState } from '../state/reducer';

/** The lightbox, the Map or People view, the shortcuts list, the About or Start fresh dialog. */
function selectBlocked(s: LibraryState): boolean {
  return s.activeId !== null || s.view === 'map' || s.view === 'people' || s.shortcutsOpen
    || s.dialog?.kind === 'about' || s.dialog?.kind === 'start-fresh';
}

export function useAppKeys(ctx: LibraryContext, gallery: boolean, runUndo: () => Promise<void>): void {
  useEffect(() => {
    if (!gallery) return undefined;
    const { store } = ctx;
    const actions = itemActions(ctx);
    const onKey = (e: KeyboardEvent): void => {
      const s = store.getState();
      const action = appKeyAction(e, {
        typing: isTyping(document.activeElement),
        undoCount: undoCount(),
        geotagged: s.stats?.geotagged ?? 0,
        selectMode: s.selectMode,
        selectBlocked: selectBlocked(s),
      });
      if (!action) return;
      if (action.kind === 'nothing-to-undo') {
        ctx.toast('Nothing to undo');
        return;
      }
      e.preventDefault();
      switch (action.kind) {
        case 'toggle-overlay': store.dispatch({ type: 'shortcuts', open: 'toggle' }); break;
        case 'undo': void runUndo(); break;
        case 'view': store.dispatch({ type: 'view', view: action.view }); break;
        case 'select-all':
          actions.setSelectMode(true);
          actions.selectAll();
          break;
        case 'leave-select': actions.setSelectMode(false); break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ctx, gallery, runUndo]);
}
