// The preferences of the library screen: the theme (not stored: every load
// follows the system), the thumbnail size and the grid order (both stored).

import { useEffect } from 'react';
import { writeStorage } from '../shared/storage';
import type { LibraryContext } from './context';
import type { Theme } from './reducer';

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

export function toggleTheme({ store }: LibraryContext): void {
  store.dispatch({ type: 'theme-toggle', systemDark: systemPrefersDark() });
}

export function changeDensity({ store }: LibraryContext, density: number): void {
  store.dispatch({ type: 'density', density });
  writeStorage('tessiva.density', String(density));
}

export function changeOrder({ store }: LibraryContext, oldestFirst: boolean): void {
  store.dispatch({ type: 'order', oldestFirst });
  writeStorage('tessiva.oldestFirst', oldestFirst ? '1' : null);
}

/** The theme and the thumbnail size, applied to the document root. */
export function usePreferences(theme: Theme, density: number): void {
  useEffect(() => {
    const root = document.documentElement;
    if (theme) root.setAttribute('data-theme', theme);
    else root.removeAttribute('data-theme');
  }, [theme]);

  useEffect(() => {
    document.documentElement.style.setProperty('--cell', `${density}px`);
  }, [density]);
}
