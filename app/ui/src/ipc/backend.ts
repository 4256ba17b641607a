// Hands the page's command client to the views through React context, so a
// test can mount a view over a client whose transport is a fake. Also the
// viewer-window chores the App needs, built on the client's window operations.

import { createContext, useContext } from 'react';
import { client, CommandClient, errorText, type WindowOptions } from './client';

export { errorText };
export type Backend = CommandClient;

export const BackendContext = createContext<CommandClient | null>(null);

/** The client of the nearest provider, else the page's own. */
export function useBackend(): CommandClient {
  return useContext(BackendContext) ?? client();
}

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
