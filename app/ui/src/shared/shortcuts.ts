// The keyboard shortcuts of the main window: the list the overlay shows, and
// the decision of the App's window-wide key handlers. Keys owned by single
// views (search jump, grid, lightbox, face review, progression) live there.

export interface ShortcutGroup {
  where: string;
  rows: Array<[key: string, description: string]>;
}

export const SHORTCUTS: ShortcutGroup[] = [
  { where: 'Anywhere', rows: [
    ['/', 'Jump to search'],
    ['Ctrl+K', 'Jump to search'],
    ['Ctrl+Z', 'Undo the last change'],
    ['?', 'Show this list'],
  ] },
  { where: 'Switching views', rows: [
    ['Ctrl+1', 'Library'],
    ['Ctrl+2', 'Albums'],
    ['Ctrl+3', 'People'],
    ['Ctrl+4', 'Map'],
  ] },
  { where: 'Browsing the grid', rows: [
    ['← → ↑ ↓', 'Move between photos'],
    ['Enter', 'Open the one you are on'],
    ['Home / End', 'First / last photo'],
    ['Ctrl+A', 'Select everything on screen'],
    ['Shift+click', 'Select everything between this and the last one'],
    ['Esc', 'Leave select mode'],
  ] },
  { where: 'Viewing a photo or video', rows: [
    ['← →', 'Previous / next'],
    ['Scroll', 'Zoom in and out'],
    ['+ / -', 'Zoom in and out'],
    ['0', 'Back to fit'],
    ['Double-click', 'Zoom in, or back to fit'],
    ['Drag', 'Swipe between photos - or pan, once zoomed in'],
    ['Esc', 'Back to fit, then close (or cancel an edit in progress)'],
  ] },
  { where: 'Naming faces in People', rows: [
    ['Y', 'Yes - it is who it says'],
    ['N', 'No - it is somebody else'],
    ['S', 'Skip this face'],
  ] },
  { where: 'Someone over time', rows: [
    ['Space', 'Play or pause'],
    ['← →', 'Step a frame'],
    ['Esc', 'Close'],
  ] },
];

export type ViewKey = 'grid' | 'albums' | 'people' | 'map';

/** True while the focus is in a text field, a text area or an editable element. */
export function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') return true;
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable) return true;
  const host = el.closest('[contenteditable]');
  return host !== null && host.getAttribute('contenteditable') !== 'false';
}

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  typing: boolean;
  undoCount: number;
  geotagged: number;
  selectMode: boolean;
  /** The lightbox, the Map or People view, the shortcuts overlay, the About or Start fresh dialog. */
  selectBlocked: boolean;
}

export type KeyAction =
  | { kind: 'toggle-overlay' }
  | { kind: 'nothing-to-undo' }
  | { kind: 'undo' }
  | { kind: 'view'; view: ViewKey }
  | { kind: 'select-all' }
  | { kind: 'leave-select' };

const VIEW_KEYS: Record<string, ViewKey> = { '1': 'grid', '2': 'albums', '3': 'people', '4': 'map' };

/** Decides what one key press means to the App, or null when it is not the App's.
 *  Every action but "nothing-to-undo" prevents the browser's default. */
export function appKeyAction(e: KeyInput, ctx: KeyContext): KeyAction | null {
  const cmd = e.ctrlKey || e.metaKey;
  if (e.key === '?' && !cmd && !e.altKey) {
    return ctx.typing ? null : { kind: 'toggle-overlay' };
  }
  if ((e.key === 'z' || e.key === 'Z') && cmd && !e.shiftKey) {
    if (ctx.typing) return null;
    return ctx.undoCount === 0 ? { kind: 'nothing-to-undo' } : { kind: 'undo' };
  }
  const view = VIEW_KEYS[e.key];
  if (view && cmd && !e.altKey && !e.shiftKey) {
    if (view === 'map' && ctx.geotagged <= 0) return null;
    return { kind: 'view', view };
  }
  if (ctx.typing || ctx.selectBlocked) return null;
  if ((e.key === 'a' || e.key === 'A') && cmd) return { kind: 'select-all' };
  if (e.key === 'Escape' && ctx.selectMode) return { kind: 'leave-select' };
  return null;
}
