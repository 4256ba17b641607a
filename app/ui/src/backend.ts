// What the main window's shell needs of the back end and the host, as one
// typed interface. Views receive it through BackendContext, so tests can hand
// in a fake; the real one wraps the command client.

import { createContext, useContext } from 'react';
import type {
  AlbumRow, CatalogStats, GeoPoint, IndexSummary, MediaCard, OnThisDay, ResetCounts, ShareRow,
} from './types';

export type Unsubscribe = () => void;

export interface EventMessage<P> {
  payload: P;
}

export interface DropNotice {
  kind: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

export interface ViewerWindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

export interface Backend {
  // Commands (each one request; rejects with the command's error text).
  catalogStats(): Promise<CatalogStats>;
  listMedia(offset: number, limit: number, filter?: string | null, oldestFirst?: boolean): Promise<MediaCard[]>;
  backfillEmbeddings(): Promise<unknown>;
  listAlbums(): Promise<AlbumRow[]>;
  outdatedCount(): Promise<number>;
  secsPerPhoto(): Promise<number | null>;
  listShares(): Promise<ShareRow[]>;
  onThisDay(limit?: number): Promise<OnThisDay>;
  searchMedia(query: string, limit?: number, albumId?: string | null, month?: string | null): Promise<MediaCard[]>;
  similarMedia(id: string, limit?: number): Promise<MediaCard[]>;
  indexFolder(path: string): Promise<IndexSummary>;
  indexPaths(paths: string[]): Promise<IndexSummary>;
  reprocessFolder(path: string): Promise<number>;
  startEnrichment(): Promise<null>;
  resetCounts(): Promise<ResetCounts>;
  resetPeople(): Promise<null>;
  resetLibrary(): Promise<null>;
  geoMedia(): Promise<GeoPoint[]>;
  mediaCard(itemId: string): Promise<MediaCard | null>;
  rerunOutdated(): Promise<number>;

  // Host operations.
  pickFolder(): Promise<string | null>;
  openExternal(url: string): Promise<void>;
  fileAddress(path: string): string;
  subscribe<P>(event: string, handler: (msg: EventMessage<P>) => void): Promise<Unsubscribe>;
  broadcast(event: string, payload: unknown): Promise<void>;
  onDragDrop(handler: (e: DropNotice) => void): Promise<Unsubscribe>;
  /** Focuses the viewer window when it exists; false when there is none. */
  focusViewer(): Promise<boolean>;
  /** Creates the viewer window and calls onGone once it is destroyed. */
  openViewer(options: ViewerWindowOptions, onGone: () => void): Promise<void>;
}

/** The text form of a rejection: command errors pass unchanged. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

export const BackendContext = createContext<Backend | null>(null);

export function useBackend(): Backend {
  const b = useContext(BackendContext);
  if (!b) throw new Error('no back end for this page');
  return b;
}
