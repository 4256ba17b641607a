// Hands the library screen's store, the command client and the toast to the
// views and hooks under App. Actions are plain functions of this context: they
// read the store when they run, so none needs closures or ref mirrors.

import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { Backend } from '../ipc/backend';
import type { LibraryLists } from './select';
import type { LibraryState } from './reducer';
import type { LibraryStore } from './store';

export interface LibraryContext {
  store: LibraryStore;
  backend: Backend;
  /** Shows the one toast of the main window. */
  toast: (text: string) => void;
}

const Context = createContext<LibraryContext | null>(null);

export function LibraryProvider({ value, children }: { value: LibraryContext; children: ReactNode }) {
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export function useLibraryContext(): LibraryContext {
  const ctx = useContext(Context);
  if (!ctx) throw new Error('useLibraryContext outside a LibraryProvider');
  return ctx;
}

/** One value of the store; the caller re-renders when it changes. The
 *  selector must return a state field or another value that keeps its
 *  identity while its inputs do. */
export function useStoreValue<T>(store: LibraryStore, select: (s: LibraryState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}

/** useStoreValue over the store of the nearest App. */
export function useLibrary<T>(select: (s: LibraryState) => T): T {
  return useStoreValue(useLibraryContext().store, select);
}

/** The derived lists of the library screen (see select.ts). */
export function useLists(): LibraryLists {
  const { store } = useLibraryContext();
  return useSyncExternalStore(store.subscribe, () => store.lists(store.getState()));
}
