// The page's one way to the back end: a typed wrapper per command (name,
// camelCase argument keys, the page's defaults) under the back-end group that
// registers it (as in commands.ts), the host's platform operations, event
// subscriptions and the parser of the share refusal text. Views call these;
// none builds a command name or an argument object itself.
import { detectPlatform, errorText, isViewerAddress } from './platform';
import type { DragDropEvent, EventMessage, Platform, Unsubscribe, WindowHandle, WindowOptions } from './platform';
import type { CallArgs, CommandName, ReplyOf } from './commands';
import type {
  EventName, EventPayloads, MediaFilter, ShareOverLimit, SubjectKind,
} from './types';

export { errorText, isViewerAddress };
export type { DragDropEvent, EventMessage, Platform, Unsubscribe, WindowHandle, WindowOptions };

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

/** The host's answer when it has no folder picker to show (no display). */
export const NO_FOLDER_PICKER = 'no folder picker';

/** True when the folder picker failed only because the host has none. */
export function isNoFolderPicker(error: unknown): boolean {
  return errorText(error) === NO_FOLDER_PICKER;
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

  /** Subscribes a payload handler through the client; silent once disposed. */
  on<E extends EventName>(c: CommandClient, event: E, handler: (payload: EventPayloads[E]) => void): void {
    this.add(c.subscribe(event, this.guard((msg) => handler(msg.payload))));
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const off of this.offs.splice(0)) off();
  }
}

/** Drops the keys whose value is undefined; null stays and is sent as null. */
function args(obj: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(obj)) if (v !== undefined) out[k] = v;
  return out;
}

// ---- the client

export class CommandClient {
  constructor(readonly platform: Platform) {}

  /** Runs one command by name; rejects with the command's error text. */
  invoke<K extends CommandName>(command: K, ...a: CallArgs<K>): Promise<ReplyOf<K>> {
    return this.platform.invoke(command, args(a[0] ?? {})) as Promise<ReplyOf<K>>;
  }

  // -- media
  faceThumb(faceId: string) { return this.invoke('face_thumb', { faceId }); }
  thumbnail(path: string) { return this.invoke('thumbnail', { path }); }
  videoPlayable(path: string) { return this.invoke('video_playable', { path }); }
  videoPoster(path: string) { return this.invoke('video_poster', { path }); }

  // -- engine
  backfillEmbeddings() { return this.invoke('backfill_embeddings'); }
  downloadModels() { return this.invoke('download_models'); }
  engineProcesses() { return this.invoke('engine_processes'); }
  gpuUsers() { return this.invoke('gpu_users'); }
  killEngineProcess(pid: number) { return this.invoke('kill_engine_process', { pid }); }
  modelsStatus() { return this.invoke('models_status'); }
  reloadEngine() { return this.invoke('reload_engine'); }
  systemPerformance() { return this.invoke('system_performance'); }

  // -- library
  addToAlbum(albumId: string, itemIds: string[]) { return this.invoke('add_to_album', { albumId, itemIds }); }
  albumShareSet(albumId: string) { return this.invoke('album_share_set', { albumId }); }
  catalogStats() { return this.invoke('catalog_stats'); }
  createAlbum(name: string) { return this.invoke('create_album', { name }); }
  deleteAlbum(albumId: string) { return this.invoke('delete_album', { albumId }); }
  exportBundle(paths: string[], destDir: string) { return this.invoke('export_bundle', { paths, destDir }); }
  filterItemIds(filter: MediaFilter) { return this.invoke('filter_item_ids', { filter }); }
  findDuplicates() { return this.invoke('find_duplicates'); }
  findMissingFiles() { return this.invoke('find_missing_files'); }
  forgetItem(id: string) { return this.invoke('forget_item', { id }); }
  forgetItems(ids: string[]) { return this.invoke('forget_items', { ids }); }
  geoMedia() { return this.invoke('geo_media'); }
  indexFolder(path: string) { return this.invoke('index_folder', { path }); }
  indexPaths(paths: string[]) { return this.invoke('index_paths', { paths }); }
  listAlbums() { return this.invoke('list_albums'); }
  listMedia(offset: number, limit: number, filter: MediaFilter = null, oldestFirst = false) {
    return this.invoke('list_media', { offset, limit, filter, oldestFirst });
  }
  mediaCard(itemId: string) { return this.invoke('media_card', { itemId }); }
  monthsPresent() { return this.invoke('months_present'); }
  onThisDay(limit = 200) { return this.invoke('on_this_day', { limit }); }
  removeFromAlbum(albumId: string, itemIds: string[]) { return this.invoke('remove_from_album', { albumId, itemIds }); }
  removeMissing(ids: string[]) { return this.invoke('remove_missing', { ids }); }
  renameAlbum(albumId: string, name: string) { return this.invoke('rename_album', { albumId, name }); }
  resetLibrary() { return this.invoke('reset_library'); }
  searchHints() { return this.invoke('search_hints'); }
  searchMedia(query: string, limit = 500, albumId: string | null = null, month: string | null = null) {
    return this.invoke('search_media', { query, limit, albumId, month });
  }
  setAlbumCover(albumId: string, itemId: string) { return this.invoke('set_album_cover', { albumId, itemId }); }
  shareSetForIds(itemIds: string[]) { return this.invoke('share_set_for_ids', { itemIds }); }
  similarMedia(id: string, limit = 60) { return this.invoke('similar_media', { id, limit }); }
  unforgetPath(path: string) { return this.invoke('unforget_path', { path }); }
  updateMediaText(id: string, description: string | null, transcript: string | null) {
    return this.invoke('update_media_text', { id, description, transcript });
  }

  // -- people
  addManualRegion(itemId: string, x: number, y: number, w: number, h: number, kind: SubjectKind) {
    return this.invoke('add_manual_region', { itemId, x, y, w, h, kind });
  }
  assignFacesBulk(faceIds: string[], subjectId: string) { return this.invoke('assign_faces_bulk', { faceIds, subjectId }); }
  clusterUnassignedFaces() { return this.invoke('cluster_unassigned_faces'); }
  createSubjectFromFaces(faceIds: string[], kind: SubjectKind, name: string) {
    return this.invoke('create_subject_from_faces', { faceIds, kind, name });
  }
  deleteFaces(faceIds: string[]) { return this.invoke('delete_faces', { faceIds }); }
  deleteSubject(subjectId: string) { return this.invoke('delete_subject', { subjectId }); }
  faceReviewQueue(limit = 60) { return this.invoke('face_review_queue', { limit }); }
  facesForItem(itemId: string) { return this.invoke('faces_for_item', { itemId }); }
  facesOfSubject(subjectId: string) { return this.invoke('faces_of_subject', { subjectId }); }
  faceSubjectNames(faceIds: string[]) { return this.invoke('face_subject_names', { faceIds }); }
  ignoredFaces() { return this.invoke('ignored_faces'); }
  ignoreFaces(faceIds: string[]) { return this.invoke('ignore_faces', { faceIds }); }
  listSubjects() { return this.invoke('list_subjects'); }
  mergeSubjects(fromId: string, intoId: string) { return this.invoke('merge_subjects', { fromId, intoId }); }
  recheckSubjectFaces(subjectId: string) { return this.invoke('recheck_subject_faces', { subjectId }); }
  rejectSubjectForFaces(faceIds: string[], subjectId: string) {
    return this.invoke('reject_subject_for_faces', { faceIds, subjectId });
  }
  renameSubject(subjectId: string, name: string) { return this.invoke('rename_subject', { subjectId, name }); }
  resetPeople() { return this.invoke('reset_people'); }
  restoreDismissedLookalikes() { return this.invoke('restore_dismissed_lookalikes'); }
  restoreFaces(faceIds: string[]) { return this.invoke('restore_faces', { faceIds }); }
  setSubjectCover(subjectId: string, faceId: string) { return this.invoke('set_subject_cover', { subjectId, faceId }); }
  subjectProgression(subjectId: string) { return this.invoke('subject_progression', { subjectId }); }
  suggestionsForSubject(subjectId: string, limit: number) {
    return this.invoke('suggestions_for_subject', { subjectId, limit });
  }
  unassignFace(faceId: string) { return this.invoke('unassign_face', { faceId }); }

  // -- enrich
  cancelEnrichment() { return this.invoke('cancel_enrichment'); }
  outdatedCount() { return this.invoke('outdated_count'); }
  reprocessFolder(path: string) { return this.invoke('reprocess_folder', { path }); }
  rerunOutdated() { return this.invoke('rerun_outdated'); }
  resetCounts() { return this.invoke('reset_counts'); }
  retryFailed(ids: string[] = []) { return this.invoke('retry_failed', { ids }); }
  secsPerPhoto() { return this.invoke('secs_per_photo'); }
  startEnrichment() { return this.invoke('start_enrichment'); }
  understandOne(id: string, context: string | null) { return this.invoke('understand_one', { id, context }); }
  unscannedImageCount() { return this.invoke('unscanned_image_count'); }
  unscannedVideoCount() { return this.invoke('unscanned_video_count'); }

  // -- library-wide face scans
  detectFacesAll() { return this.invoke('detect_faces_all'); }
  scanVideosForFaces() { return this.invoke('scan_videos_for_faces'); }
  verifyFaces() { return this.invoke('verify_faces'); }

  // -- share
  albumShares(albumId: string) { return this.invoke('album_shares', { albumId }); }
  cancelShare() { return this.invoke('cancel_share'); }
  easysendKey() { return this.invoke('easysend_key'); }
  forgetShare(shortCode: string) { return this.invoke('forget_share', { shortCode }); }
  listShares() { return this.invoke('list_shares'); }
  rememberShare(url: string, manageUrl: string | null, note: string | null, albumId: string | null = null) {
    return this.invoke('remember_share', { url, manageUrl, note, albumId });
  }
  setEasysendKey(key: string) { return this.invoke('set_easysend_key', { key }); }
  shareBundle(paths: string[], password: string | null, note: string | null, albumId: string | null = null) {
    return this.invoke('share_bundle', { paths, password, note, albumId });
  }

  // -- shell
  catalogHealth() { return this.invoke('catalog_health'); }
  checkForUpdate() { return this.invoke('check_for_update'); }
  /** Reports a page failure to the log; its own failure is swallowed. */
  async logUiError(message: string, stack: string | null = null): Promise<void> {
    try {
      await this.invoke('log_ui_error', { message, stack });
    } catch {
      // reporting an error never raises another
    }
  }
  openLogs() { return this.invoke('open_logs'); }
  sendFeedback(kind: 'feature' | 'bug', email: string, message: string) {
    return this.invoke('send_feedback', { kind, email, message });
  }
  setUpdateCheckEnabled(on: boolean) { return this.invoke('set_update_check_enabled', { on }); }
  updateCheckEnabled() { return this.invoke('update_check_enabled'); }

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
