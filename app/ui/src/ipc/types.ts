// Names the shell uses for the records and event payloads of the command
// client, so views import them from one place.

import type { EventPayloads } from './client';

export type {
  AlbumRow, CatalogStats, GeoPoint, MediaCard, MediaKind, OnThisDay, ResetCounts, ShareRow,
} from './client';
export type { IndexResult as IndexSummary } from './client';

export type EnrichProgress = EventPayloads['enrich:progress'];
export type EnrichDone = EventPayloads['enrich:done'];
export type ProgressPair = EventPayloads['embed:progress'];
export type ExportProgress = EventPayloads['export:progress'];
export type UpdateOffer = EventPayloads['update:available'];
export type EngineDevice = EventPayloads['engine:device'];
