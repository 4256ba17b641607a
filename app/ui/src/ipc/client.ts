// The page's one way to the back end: a typed wrapper per command (name,
// camelCase argument keys, the page's defaults), the host's platform
// operations, event subscriptions and the parser of the share refusal text.
// Views call these; none builds a command name or an argument object itself.
import { detectPlatform, errorText, isViewerAddress } from './platform';
import type { DragDropEvent, EventMessage, Platform, Unsubscribe, WindowHandle, WindowOptions } from './platform';

export { errorText, isViewerAddress };
export type { DragDropEvent, EventMessage, Platform, Unsubscribe, WindowHandle, WindowOptions };

// ---- shared records (replies use snake_case keys)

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
}
export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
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
  expires_at: string | null;
  manage_url: string | null;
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

// ---- the share refusal

const SHARE_OVER_LIMIT = 'share over limit|';

/** The limits of a "share over limit|files|maxFiles|bytes|maxBytes" refusal, or null. */
export function parseShareOverLimit(error: unknown): ShareOverLimit | null {
  const text = errorText(error);
  const at = text.indexOf(SHARE_OVER_LIMIT);
  if (at < 0) return null;
  let rest = text.slice(at + SHARE_OVER_LIMIT.length);
  const next = rest.indexOf(SHARE_OVER_LIMIT);
  if (next >= 0) rest = rest.slice(0, next);
  const fields = rest.split('|');
  if (fields.length < 4) return null;
  const nums = fields.slice(0, 4).map((f) => (f.trim() === '' ? Number.NaN : Number(f)));
  if (nums.some((n) => !Number.isFinite(n))) return null;
  const [files, maxFiles, bytes, maxBytes] = nums as [number, number, number, number];
  return { files, maxFiles, bytes, maxBytes };
}

/** True when the error says the user stopped the upload. */
export function isShareCancelled(error: unknown): boolean {
  return errorText(error).includes('share cancelled');
}

// ---- subscriptions that never outlive their view

/**
 * Holds a view's subscriptions. After dispose(), a registration that completes
 * later is released at once and its handler never runs.
 */
export class Subscriptions {
  private disposed = false;
  private readonly offs: Unsubscribe[] = [];

  get isDisposed(): boolean {
    return this.disposed;
  }

  /** Takes a pending registration; releases it at once if already disposed. */
  add(registration: Promise<Unsubscribe>): void {
    registration.then(
      (off) => {
        if (this.disposed) off();
        else this.offs.push(off);
      },
      () => undefined,
    );
  }

  /** Wraps a handler so it is silent once disposed (an event already queued is dropped). */
  guard<A extends unknown[]>(handler: (...args: A) => void): (...args: A) => void {
    return (...args: A) => {
      if (!this.disposed) handler(...args);
    };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const off of this.offs.splice(0)) off();
  }
}

/** Drops the keys whose value is undefined; null stays and is sent as null. */
function args(obj: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(obj)) if (v !== undefined) out[k] = v;
  return out;
}

// ---- the client

export class CommandClient {
  constructor(readonly platform: Platform) {}

  /** Runs one command by name; rejects with the command's error text. */
  invoke<T>(command: string, a: Record<string, unknown> = {}): Promise<T> {
    return this.platform.invoke(command, args(a)) as Promise<T>;
  }

  // -- application shell
  cancelEnrichment() { return this.invoke<null>('cancel_enrichment'); }
  catalogStats() { return this.invoke<CatalogStats>('catalog_stats'); }
  checkForUpdate() { return this.invoke<string | null>('check_for_update'); }
  faceSubjectNames(faceIds: string[]) { return this.invoke<Record<string, string>>('face_subject_names', { faceIds }); }
  listMedia(offset: number, limit: number, filter: MediaFilter = null, oldestFirst = false) {
    return this.invoke<MediaCard[]>('list_media', { offset, limit, filter, oldestFirst });
  }
  /** Reports a page failure to the log; its own failure is swallowed. */
  async logUiError(message: string, stack: string | null = null): Promise<void> {
    try {
      await this.invoke<null>('log_ui_error', { message, stack });
    } catch {
      // reporting an error never raises another
    }
  }
  openLogs() { return this.invoke<null>('open_logs'); }
  recheckSubjectFaces(subjectId: string) { return this.invoke<FaceRecheckEntry[]>('recheck_subject_faces', { subjectId }); }
  reprocessFolder(path: string) { return this.invoke<number>('reprocess_folder', { path }); }
  resetCounts() { return this.invoke<ResetCounts>('reset_counts'); }
  retryFailed(ids: string[] = []) { return this.invoke<number>('retry_failed', { ids }); }
  secsPerPhoto() { return this.invoke<number | null>('secs_per_photo'); }
  sendFeedback(kind: 'feature' | 'bug', email: string, message: string) {
    return this.invoke<null>('send_feedback', { kind, email, message });
  }
  setUpdateCheckEnabled(on: boolean) { return this.invoke<null>('set_update_check_enabled', { on }); }
  updateCheckEnabled() { return this.invoke<boolean>('update_check_enabled'); }

  // -- media library
  addToAlbum(albumId: string, itemIds: string[]) { return this.invoke<number>('add_to_album', { albumId, itemIds }); }
  albumShareSet(albumId: string) { return this.invoke<ShareSet>('album_share_set', { albumId }); }
  backfillEmbeddings() { return this.invoke<number>('backfill_embeddings'); }
  createAlbum(name: string) { return this.invoke<AlbumRow>('create_album', { name }); }
  deleteAlbum(albumId: string) { return this.invoke<null>('delete_album', { albumId }); }
  exportBundle(paths: string[], destDir: string) { return this.invoke<number>('export_bundle', { paths, destDir }); }
  filterItemIds(filter: MediaFilter) { return this.invoke<string[]>('filter_item_ids', { filter }); }
  findDuplicates() { return this.invoke<DuplicateReport>('find_duplicates'); }
  findMissingFiles() { return this.invoke<MissingFilesReport>('find_missing_files'); }
  forgetItem(id: string) { return this.invoke<null>('forget_item', { id }); }
  forgetItems(ids: string[]) { return this.invoke<number>('forget_items', { ids }); }
  geoMedia() { return this.invoke<GeoPoint[]>('geo_media'); }
  indexFolder(path: string) { return this.invoke<IndexResult>('index_folder', { path }); }
  indexPaths(paths: string[]) { return this.invoke<IndexResult>('index_paths', { paths }); }
  listAlbums() { return this.invoke<AlbumRow[]>('list_albums'); }
  mediaCard(itemId: string) { return this.invoke<MediaCard | null>('media_card', { itemId }); }
  monthsPresent() { return this.invoke<MonthCount[]>('months_present'); }
  onThisDay(limit = 200) { return this.invoke<OnThisDay>('on_this_day', { limit }); }
  removeFromAlbum(albumId: string, itemIds: string[]) { return this.invoke<number>('remove_from_album', { albumId, itemIds }); }
  removeMissing(ids: string[]) { return this.invoke<number>('remove_missing', { ids }); }
  renameAlbum(albumId: string, name: string) { return this.invoke<null>('rename_album', { albumId, name }); }
  resetLibrary() { return this.invoke<null>('reset_library'); }
  searchHints() { return this.invoke<SearchHints>('search_hints'); }
  searchMedia(query: string, limit = 500, albumId: string | null = null, month: string | null = null) {
    return this.invoke<MediaCard[]>('search_media', { query, limit, albumId, month });
  }
  setAlbumCover(albumId: string, itemId: string) { return this.invoke<null>('set_album_cover', { albumId, itemId }); }
  shareSetForIds(itemIds: string[]) { return this.invoke<ShareSet>('share_set_for_ids', { itemIds }); }
  similarMedia(id: string, limit = 60) { return this.invoke<MediaCard[]>('similar_media', { id, limit }); }
  thumbnail(path: string) { return this.invoke<string>('thumbnail', { path }); }
  unforgetPath(path: string) { return this.invoke<null>('unforget_path', { path }); }
  updateMediaText(id: string, description: string | null, transcript: string | null) {
    return this.invoke<null>('update_media_text', { id, description, transcript });
  }
  videoPlayable(path: string) { return this.invoke<string>('video_playable', { path }); }
  videoPoster(path: string) { return this.invoke<string>('video_poster', { path }); }

  // -- local AI engine
  downloadModels() { return this.invoke<null>('download_models'); }
  engineProcesses() { return this.invoke<EngineProcess[]>('engine_processes'); }
  gpuUsers() { return this.invoke<GpuUser[]>('gpu_users'); }
  killEngineProcess(pid: number) { return this.invoke<null>('kill_engine_process', { pid }); }
  modelsStatus() { return this.invoke<ModelsStatus>('models_status'); }
  reloadEngine() { return this.invoke<null>('reload_engine'); }
  startEnrichment() { return this.invoke<null>('start_enrichment'); }
  systemPerformance() { return this.invoke<SystemPerformance>('system_performance'); }

  // -- enrichment
  understandOne(id: string, context: string | null) { return this.invoke<MediaCard>('understand_one', { id, context }); }

  // -- people
  addManualRegion(itemId: string, x: number, y: number, w: number, h: number, kind: SubjectKind) {
    return this.invoke<string>('add_manual_region', { itemId, x, y, w, h, kind });
  }
  assignFacesBulk(faceIds: string[], subjectId: string) { return this.invoke<number>('assign_faces_bulk', { faceIds, subjectId }); }
  clusterUnassignedFaces() { return this.invoke<FaceCluster[]>('cluster_unassigned_faces'); }
  createSubjectFromFaces(faceIds: string[], kind: SubjectKind, name: string) {
    return this.invoke<CreatedSubject>('create_subject_from_faces', { faceIds, kind, name });
  }
  deleteFaces(faceIds: string[]) { return this.invoke<number>('delete_faces', { faceIds }); }
  deleteSubject(subjectId: string) { return this.invoke<null>('delete_subject', { subjectId }); }
  detectFacesAll() { return this.invoke<number>('detect_faces_all'); }
  faceReviewQueue(limit = 60) { return this.invoke<FaceReviewQueue>('face_review_queue', { limit }); }
  faceThumb(faceId: string) { return this.invoke<string>('face_thumb', { faceId }); }
  facesForItem(itemId: string) { return this.invoke<FaceRecord[]>('faces_for_item', { itemId }); }
  facesOfSubject(subjectId: string) { return this.invoke<FaceRecord[]>('faces_of_subject', { subjectId }); }
  ignoreFaces(faceIds: string[]) { return this.invoke<number>('ignore_faces', { faceIds }); }
  ignoredFaces() { return this.invoke<FaceRecord[]>('ignored_faces'); }
  listSubjects() { return this.invoke<SubjectRecord[]>('list_subjects'); }
  mergeSubjects(fromId: string, intoId: string) { return this.invoke<number>('merge_subjects', { fromId, intoId }); }
  outdatedCount() { return this.invoke<number>('outdated_count'); }
  rejectSubjectForFaces(faceIds: string[], subjectId: string) {
    return this.invoke<null>('reject_subject_for_faces', { faceIds, subjectId });
  }
  renameSubject(subjectId: string, name: string) { return this.invoke<null>('rename_subject', { subjectId, name }); }
  rerunOutdated() { return this.invoke<number>('rerun_outdated'); }
  resetPeople() { return this.invoke<null>('reset_people'); }
  restoreDismissedLookalikes() { return this.invoke<number>('restore_dismissed_lookalikes'); }
  restoreFaces(faceIds: string[]) { return this.invoke<number>('restore_faces', { faceIds }); }
  scanVideosForFaces() { return this.invoke<VideoFaceScanResult>('scan_videos_for_faces'); }
  setSubjectCover(subjectId: string, faceId: string) { return this.invoke<null>('set_subject_cover', { subjectId, faceId }); }
  subjectProgression(subjectId: string) { return this.invoke<ProgressionFrame[]>('subject_progression', { subjectId }); }
  suggestionsForSubject(subjectId: string, limit: number) {
    return this.invoke<FaceRecord[]>('suggestions_for_subject', { subjectId, limit });
  }
  unassignFace(faceId: string) { return this.invoke<null>('unassign_face', { faceId }); }
  unscannedImageCount() { return this.invoke<number>('unscanned_image_count'); }
  unscannedVideoCount() { return this.invoke<number>('unscanned_video_count'); }
  verifyFaces() { return this.invoke<VerifyFacesResult>('verify_faces'); }

  // -- sharing
  albumShares(albumId: string) { return this.invoke<ShareRow[]>('album_shares', { albumId }); }
  cancelShare() { return this.invoke<null>('cancel_share'); }
  easysendKey() { return this.invoke<string | null>('easysend_key'); }
  forgetShare(shortCode: string) { return this.invoke<null>('forget_share', { shortCode }); }
  listShares() { return this.invoke<ShareRow[]>('list_shares'); }
  rememberShare(url: string, manageUrl: string | null, note: string | null, albumId: string | null = null) {
    return this.invoke<null>('remember_share', { url, manageUrl, note, albumId });
  }
  setEasysendKey(key: string) { return this.invoke<null>('set_easysend_key', { key }); }
  shareBundle(paths: string[], password: string | null, note: string | null, albumId: string | null = null) {
    return this.invoke<ShareResult>('share_bundle', { paths, password, note, albumId });
  }

  // -- platform operations

  /** The chosen folder, or null when the user cancelled. */
  async pickFolder(): Promise<string | null> {
    const answer = await this.platform.pickFolder();
    if (Array.isArray(answer)) return answer[0] ?? null;
    return typeof answer === 'string' ? answer : null;
  }
  openExternal(url: string): Promise<void> { return this.platform.openUrl(url); }
  revealInFolder(paths: string | string[]): Promise<void> {
    return this.platform.reveal(typeof paths === 'string' ? [paths] : paths);
  }
  fileAddress(path: string): string { return this.platform.fileAddress(path); }

  /** Resolves to the unsubscribe function once the handler is registered. */
  subscribe<E extends EventName>(event: E, handler: (msg: EventMessage<EventPayloads[E]>) => void): Promise<Unsubscribe> {
    return this.platform.listen(event, handler as (msg: EventMessage) => void);
  }
  /** Resolves once the event has been sent to every window. */
  broadcast<E extends EventName>(event: E, payload: EventPayloads[E]): Promise<void> {
    return this.platform.emit(event, payload);
  }
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe> { return this.platform.onDragDrop(handler); }

  // -- windows (the detached viewer)
  get windowLabel(): string { return this.platform.windowLabel; }
  windowByLabel(label: string): Promise<WindowHandle | null> { return this.platform.windowByLabel(label); }
  createWebviewWindow(label: string, options: WindowOptions): WindowHandle { return this.platform.createWindow(label, options); }
  focusWindow(handle: WindowHandle): Promise<void> { return this.platform.focusWindow(handle); }
  onceWindowDestroyed(handle: WindowHandle, handler: () => void): Promise<Unsubscribe> {
    return this.platform.onceWindowDestroyed(handle, handler);
  }
  closeThisWindow(): Promise<void> { return this.platform.closeThisWindow(); }
}

let shared: CommandClient | null = null;

/** The page's client over the transport of the window it runs in. */
export function client(): CommandClient {
  if (!shared) shared = new CommandClient(detectPlatform());
  return shared;
}

/** Replaces the page's client (tests and the e2e harness). */
export function setClient(c: CommandClient | null): void {
  shared = c;
}
