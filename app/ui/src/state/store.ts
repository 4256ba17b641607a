// The one store of the library screen: it holds the state, runs every change
// through the pure reducer (reducer.ts), tells its listeners when a field
// changed, and derives the lists (select.ts). Views read it with useLibrary.

import { libraryReducer, type LibraryAction, type LibraryState } from './reducer';
import { makeSelectLists, type LibraryLists } from './select';

/** Marks the actions keep between renders; none of them is drawn. */
export interface StoreMarks {
  /** The page key of a first page just loaded by the boot, an indexing run or a refresh. */
  freshPageKey: string | null;
  /** A next-page request is in flight. */
  loadingMore: boolean;
  /** Time in ms of the last statistics refresh caused by a progress event. */
  lastStatsAt: number;
  /** The session text the last redock took the tabs from. */
  redockedFrom: string | null;
  /** The anchor of Shift ranges: the last cell clicked in select mode. */
  rangeAnchor: string | null;
}

/** True when every field holds the same value: nothing to tell the views. */
function sameFields(a: LibraryState, b: LibraryState): boolean {
  for (const k of Object.keys(a) as Array<keyof LibraryState>) if (a[k] !== b[k]) return false;
  return true;
}

export class LibraryStore {
  private state: LibraryState;
  /** The derived lists of this store's state (select.ts). */
  readonly lists: (s: LibraryState) => LibraryLists = makeSelectLists();
  private readonly listeners = new Set<() => void>();
  readonly marks: StoreMarks = { freshPageKey: null, loadingMore: false, lastStatsAt: 0, redockedFrom: null, rangeAnchor: null };

  constructor(initial: LibraryState) {
    this.state = initial;
  }

  getState = (): LibraryState => this.state;

  dispatch = (action: LibraryAction): void => {
    const next = libraryReducer(this.state, action);
    if (next === this.state || sameFields(next, this.state)) return;
    this.state = next;
    for (const l of [...this.listeners]) l();
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => { this.listeners.delete(listener); };
  };
}
