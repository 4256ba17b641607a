// Records the back end sends to the page, as the page reads them. The page
// never builds a MediaCard itself; it only copies one with fields replaced.

export type MediaKind = 'image' | 'video' | 'audio';

export interface MediaCard {
  id: string;
  path: string;
  filename: string;
  kind: MediaKind;
  bytes: number;
  created_unix: number | null;
  modified_unix: number | null;
  description: string | null;
  transcript: string | null;
  transcript_segments: string | null;
  gps_lat: number | null;
  gps_lon: number | null;
  error: string | null;
}

export interface CatalogStats {
  total: number;
  pending: number;
  done: number;
  error: number;
  geotagged: number;
  images: number;
  videos: number;
  audios: number;
}

export interface IndexSummary {
  found: number;
  added: number;
  total: number;
  already_done: number;
}

export interface OnThisDay {
  cards: MediaCard[];
  years: Array<[string, number]>;
}

export interface AlbumRow {
  id: string;
  name: string;
  created_unix: number;
  item_count: number;
  cover_item_id: string | null;
  cover_path: string | null;
}

export interface ShareRow {
  short_code: string;
  url: string;
  created_unix: number;
  file_count: number;
  bytes: number;
  expires_at: string | null;
  note: string | null;
  manage_url: string | null;
  album_id: string | null;
}

export interface GeoPoint {
  id: string;
  filename: string;
  gps_lat: number;
  gps_lon: number;
}

export interface ResetCounts {
  items: number;
  described: number;
  people: number;
  faces: number;
}

export interface EnrichProgress {
  done: number;
  total: number;
  id: string;
  path: string;
  filename: string;
  kind: string;
  caption: string | null;
  gps: [number, number] | null;
  captured: number | null;
}

export interface EnrichDone {
  total: number;
  done: number;
  cancelled: boolean;
}

export interface ProgressPair {
  done: number;
  total: number;
}

export interface ExportProgress {
  copied: number;
  total: number;
}

export interface UpdateOffer {
  version: string;
  url: string;
}

export interface EngineDevice {
  tier: string;
  device: string;
}
