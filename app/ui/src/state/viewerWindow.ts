// The detached viewer window as the main window sees it: its label and
// settings, focusing it and creating it, built on the client's window
// operations.

import type { CommandClient, WindowOptions } from '../ipc/client';

export const VIEWER_LABEL = 'viewer';

export const VIEWER_WINDOW: WindowOptions = {
  url: 'index.html?viewer=1',
  title: 'Tessiva - Viewer',
  width: 900,
  height: 760,
  minWidth: 560,
  minHeight: 480,
};

/** Focuses the viewer window; false when there is none. */
export async function focusViewer(c: CommandClient): Promise<boolean> {
  const handle = await c.windowByLabel(VIEWER_LABEL);
  if (!handle) return false;
  await c.focusWindow(handle);
  return true;
}

/** Creates the viewer window and calls onGone once when it is destroyed. */
export async function openViewer(c: CommandClient, onGone: () => void): Promise<void> {
  const handle = c.createWebviewWindow(VIEWER_LABEL, VIEWER_WINDOW);
  await c.onceWindowDestroyed(handle, onGone);
}
