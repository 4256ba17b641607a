// The records of the page's conversation with the back end: what replies and
// event payloads hold (snake_case keys, as the back end writes them). The
// command map (commands.ts) and every view take their types from here.


export type MediaKind = 'image' | 'video' | 'audio';
export type SubjectKind = 'human' | 'pet' | 'object';
export type EmbedKind = 'face' | 'region';
export type DeviceTier = 'high' | 'low' | 'cpu';
/** null = the whole library; "album:<id>" wins over "date:YYYY-MM", which wins over a kind. */
export type MediaFilter = null | 'image' | 'video' | 'audio' | 'gps' | 'failed' | `album:${string}` | `date:${string}`;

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
  /** A JSON list of TranscriptSegment, as text. */
  transcript_segments: string | null;
  gps_lat: number | null;
  gps_lon: number | null;
  error: string | null;
  /** When the photo was taken (the camera's clock, Unix seconds), when known. */
  captured_unix: number | null;
}
export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
}
/** What start-up found wrong with the catalog file (reply of catalog_health). */
export interface CatalogHealth {
  problem: string;
  path: string;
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
export interface ResetCounts {
  items: number;
  described: number;
  people: number;
  faces: number;
}
export interface FaceRecheckEntry {
  id: string;
  score: number;
}
export interface ShareSet {
  paths: string[];
  bytes: number;
}
export interface GeoPoint {
  id: string;
  filename: string;
  gps_lat: number;
  gps_lon: number;
}
export interface OnThisDay {
  cards: MediaCard[];
  /** [four-digit year, count], newest first. */
  years: [string, number][];
}
export interface MonthCount {
  year: string;
  month: string;
  count: number;
}
export interface SearchHints {
  years: string[];
  people: string[];
}
export interface IndexResult {
  found: number;
  added: number;
  total: number;
  already_done: number;
  /** Media files left out because their names are not valid UTF-8. */
  skipped: number;
}
export interface AlbumRow {
  id: string;
  name: string;
  created_unix: number;
  item_count: number;
  cover_item_id: string | null;
  cover_path: string | null;
}
export interface MissingFilesReport {
  checked: number;
  ids: string[];
  examples: string[];
  all_gone: boolean;
}
export interface DuplicateSet {
  filename: string;
  bytes: number;
  paths: string[];
  extra_ids: string[];
}
export interface DuplicateReport {
  total_sets: number;
  sets: DuplicateSet[];
}
export interface ModelsStatus {
  tier: 'high' | 'low';
  missing: string[];
  total_bytes: number;
}
export interface SystemPerformance {
  gpu: { name: string; total_mib: number; used_mib: number; free_mib: number } | null;
  speed: { prompt_tps: number; eval_tps: number } | null;
  engine: { running: boolean; tier: DeviceTier | null; device: string | null; on_card_mib: number; spilled_mib: number };
}
export interface EngineStatus {
  device: string | null;
  free_vram_mib: number | null;
  running: boolean;
  spilled_mib: number;
  tier: DeviceTier | null;
}
export interface GpuUser {
  pid: number;
  name: string;
  mib: number;
}
export interface EngineProcess {
  pid: number;
  mem_mb: number;
  image: string;
  ours: boolean;
  orphan: boolean;
}
export interface FaceRecord {
  id: string;
  item_id: string;
  x: number;
  y: number;
  w: number;
  h: number;
  det_score: number;
  embed_kind: EmbedKind;
  subject_id: string | null;
  subject_name: string | null;
  auto_tagged: boolean;
  ts_secs: number | null;
}
export interface SubjectRecord {
  id: string;
  kind: SubjectKind;
  name: string;
  cover_face_id: string | null;
  created_unix: number;
  face_count: number;
  has_face_examples: boolean;
}
export interface CreatedSubject {
  subject: SubjectRecord;
  tagged_count: number;
}
export interface ClusterSuggestion {
  subject: SubjectRecord;
  score: number;
  face_ids: string[];
}
export interface FaceCluster {
  id: string;
  face_ids: string[];
  representative: FaceRecord;
  size: number;
  kind: EmbedKind;
  suggested: ClusterSuggestion | null;
  alternates: ClusterSuggestion[];
}
export interface FaceReviewQueue {
  total: number;
  items: { face: FaceRecord; subject: SubjectRecord | null; score: number }[];
}
export interface VideoFaceScanResult {
  scanned: number;
  sightings: number;
  failed: number;
}
export interface VerifyFacesResult {
  checked: number;
  rejected: number;
}
export interface ProgressionFrame {
  face_id: string;
  item_id: string;
  unix: number;
  path: string;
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
export interface ShareResult {
  url: string;
  short_code: string;
  /** Midnight UTC of the expiry day ("YYYY-MM-DDT00:00:00+00:00"), or null. */
  expires_at: string | null;
  manage_url: string | null;
  /** Why the link could not be remembered in the shared links, or null when it was. */
  record_error: string | null;
}
export interface ShareOverLimit {
  files: number;
  maxFiles: number;
  bytes: number;
  maxBytes: number;
}

// ---- events and their payloads

/** Five landmark points [x, y] as fractions of the picture; the eyes first. */
export type Landmarks = [number, number][];
export interface FaceBox {
  x: number;
  y: number;
  w: number;
  h: number;
  lm: Landmarks;
}
export interface EventPayloads {
  'index:progress': { found: number };
  'models:progress': { file: string; index: number; total_files: number; bytes: number; total_bytes: number };
  'models:done': unknown;
  'embed:progress': { done: number; total: number };
  'engine:stage': { label: string };
  'engine:device': { tier: DeviceTier; device: string };
  'enrich:progress': {
    done: number;
    total: number;
    id: string;
    path: string;
    filename: string;
    kind: MediaKind | '';
    caption: string | null;
    gps: [number, number] | null;
    captured: number | null;
  };
  'enrich:stream': { id: string; delta: string };
  'enrich:faces': {
    id: string;
    boxes: (FaceBox & { id: string; known: boolean; subject_id: string | null; name: string | null })[];
  };
  'enrich:scene': { id: string; index: number; total: number; skipped: number; ts_secs: number; duration_secs: number | null };
  'enrich:videoscan': { id: string; frame: number; total: number; thumb: string | null; faces: FaceBox[] };
  'enrich:videofaces': { id: string; sightings: (FaceBox & { face_id: string; ts_secs: number; name: string | null })[] };
  'enrich:stage': { id: string; label: string; prev_ms: number };
  'enrich:done': { total: number; done: number; cancelled: boolean };
  'faces:progress': { done: number; total: number; found: number };
  'videos:progress': { done: number; total: number; sightings: number; filename: string };
  'faces:verify': { done: number; total: number; rejected: number };
  'progression:progress': { done: number; total: number };
  'export:progress': { copied: number; total: number };
  'share:progress': { sent: number; total: number };
  'update:available': { version: string; url: string };
  'viewer:ready': null;
  'viewer:add': MediaCard;
  'viewer:clear': null;
  'viewer:redock': null;
}
export type EventName = keyof EventPayloads;

// Names the shell uses for a few payloads.
export type IndexSummary = IndexResult;
export type EnrichProgress = EventPayloads['enrich:progress'];
export type EnrichDone = EventPayloads['enrich:done'];
export type ProgressPair = EventPayloads['embed:progress'];
export type ExportProgress = EventPayloads['export:progress'];
export type UpdateOffer = EventPayloads['update:available'];
export type EngineDevice = EventPayloads['engine:device'];
