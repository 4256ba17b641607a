// The command map: every command of the back end's table by name, with its
// argument object (camelCase keys) and its reply, in the groups the back end
// registers them in (app/shell/register_all.cpp). The client's methods are
// typed from it, so a misspelt command name or argument key does not compile.
// COMMAND_GROUPS repeats each command's keys and kinds as data: the compiler
// holds it to the map, and tests hold it to the table the program prints and
// to the back end's groups.

import type {
  AlbumRow, CatalogHealth, CatalogStats, CreatedSubject, DuplicateReport, EngineProcess, EngineStatus, FaceCluster,
  FaceRecheckEntry, FaceRecord, FaceReviewQueue, GeoPoint, GpuUser, IndexResult, MediaCard, MediaFilter,
  MissingFilesReport, ModelsStatus, MonthCount, OnThisDay, ProgressionFrame, ResetCounts, SearchHints, ShareResult,
  ShareRow, ShareSet, SubjectKind, SubjectRecord, SystemPerformance, VerifyFacesResult, VideoFaceScanResult,
} from './types';

/** A command without arguments is sent with an empty object. */
export type NoArgs = Record<string, never>;

interface Command<A, R> {
  args: A;
  reply: R;
}

/** Commands of the back end's media group. */
export interface MediaCommands {
  face_thumb: Command<{ faceId: string }, string>;
  thumbnail: Command<{ path: string }, string>;
  video_playable: Command<{ path: string }, string>;
  video_poster: Command<{ path: string }, string>;
}

/** Commands of the back end's engine group. */
export interface EngineCommands {
  backfill_embeddings: Command<NoArgs, number>;
  download_models: Command<NoArgs, null>;
  engine_processes: Command<NoArgs, EngineProcess[]>;
  engine_status: Command<NoArgs, EngineStatus>;
  gpu_users: Command<NoArgs, GpuUser[]>;
  kill_engine_process: Command<{ pid: number }, null>;
  models_status: Command<NoArgs, ModelsStatus>;
  reload_engine: Command<NoArgs, null>;
  system_performance: Command<NoArgs, SystemPerformance>;
}

/** Commands of the back end's library group. */
export interface LibraryCommands {
  add_to_album: Command<{ albumId: string; itemIds: string[] }, number>;
  album_share_set: Command<{ albumId: string }, ShareSet>;
  catalog_stats: Command<NoArgs, CatalogStats>;
  create_album: Command<{ name: string }, AlbumRow>;
  delete_album: Command<{ albumId: string }, null>;
  export_bundle: Command<{ paths: string[]; destDir: string }, number>;
  filter_item_ids: Command<{ filter: MediaFilter }, string[]>;
  find_duplicates: Command<NoArgs, DuplicateReport>;
  find_missing_files: Command<NoArgs, MissingFilesReport>;
  forget_item: Command<{ id: string }, null>;
  forget_items: Command<{ ids: string[] }, number>;
  geo_media: Command<NoArgs, GeoPoint[]>;
  index_folder: Command<{ path: string }, IndexResult>;
  index_paths: Command<{ paths: string[] }, IndexResult>;
  list_albums: Command<NoArgs, AlbumRow[]>;
  list_media: Command<{ offset: number; limit: number; filter: MediaFilter; oldestFirst: boolean }, MediaCard[]>;
  media_card: Command<{ itemId: string }, MediaCard | null>;
  months_present: Command<NoArgs, MonthCount[]>;
  on_this_day: Command<{ limit: number }, OnThisDay>;
  remove_from_album: Command<{ albumId: string; itemIds: string[] }, number>;
  remove_missing: Command<{ ids: string[] }, number>;
  rename_album: Command<{ albumId: string; name: string }, null>;
  reset_library: Command<NoArgs, null>;
  search_hints: Command<NoArgs, SearchHints>;
  search_media: Command<{ query: string; limit: number; albumId: string | null; month: string | null }, MediaCard[]>;
  set_album_cover: Command<{ albumId: string; itemId: string }, null>;
  share_set_for_ids: Command<{ itemIds: string[] }, ShareSet>;
  similar_media: Command<{ id: string; limit: number }, MediaCard[]>;
  unforget_path: Command<{ path: string }, null>;
  update_media_text: Command<{ id: string; description: string | null; transcript: string | null }, null>;
}

/** Commands of the back end's people group. */
export interface PeopleCommands {
  add_manual_region: Command<{ itemId: string; x: number; y: number; w: number; h: number; kind: SubjectKind }, string>;
  assign_face_to_subject: Command<{ faceId: string; subjectId: string }, null>;
  assign_faces_bulk: Command<{ faceIds: string[]; subjectId: string }, number>;
  cluster_unassigned_faces: Command<NoArgs, FaceCluster[]>;
  create_subject_from_face: Command<{ faceId: string; kind: SubjectKind; name: string }, CreatedSubject>;
  create_subject_from_faces: Command<{ faceIds: string[]; kind: SubjectKind; name: string }, CreatedSubject>;
  delete_faces: Command<{ faceIds: string[] }, number>;
  delete_subject: Command<{ subjectId: string }, null>;
  detect_faces_now: Command<{ itemId: string }, number>;
  detect_pets_now: Command<{ itemId: string }, number>;
  face_review_queue: Command<{ limit: number }, FaceReviewQueue>;
  face_subject_names: Command<{ faceIds: string[] }, Record<string, string>>;
  faces_for_item: Command<{ itemId: string }, FaceRecord[]>;
  faces_of_subject: Command<{ subjectId: string }, FaceRecord[]>;
  ignore_faces: Command<{ faceIds: string[] }, number>;
  ignored_faces: Command<NoArgs, FaceRecord[]>;
  list_subjects: Command<NoArgs, SubjectRecord[]>;
  list_unassigned_faces: Command<{ limit: number }, FaceRecord[]>;
  merge_subjects: Command<{ fromId: string; intoId: string }, number>;
  recheck_subject_faces: Command<{ subjectId: string }, FaceRecheckEntry[]>;
  reject_subject_for_faces: Command<{ faceIds: string[]; subjectId: string }, null>;
  rename_subject: Command<{ subjectId: string; name: string }, null>;
  repropagate_all: Command<NoArgs, number>;
  reset_people: Command<NoArgs, null>;
  restore_dismissed_lookalikes: Command<NoArgs, number>;
  restore_faces: Command<{ faceIds: string[] }, number>;
  set_subject_cover: Command<{ subjectId: string; faceId: string }, null>;
  subject_progression: Command<{ subjectId: string }, ProgressionFrame[]>;
  suggestions_for_subject: Command<{ subjectId: string; limit: number }, FaceRecord[]>;
  unassign_face: Command<{ faceId: string }, null>;
}

/** Commands of the back end's enrich group. */
export interface EnrichCommands {
  cancel_enrichment: Command<NoArgs, null>;
  outdated_count: Command<NoArgs, number>;
  reprocess_folder: Command<{ path: string }, number>;
  rerun_outdated: Command<NoArgs, number>;
  reset_counts: Command<NoArgs, ResetCounts>;
  retry_failed: Command<{ ids: string[] }, number>;
  secs_per_photo: Command<NoArgs, number | null>;
  start_enrichment: Command<NoArgs, null>;
  understand_one: Command<{ id: string; context: string | null }, MediaCard>;
  unscanned_image_count: Command<NoArgs, number>;
  unscanned_video_count: Command<NoArgs, number>;
}

/** Commands of the back end's library-wide face scans group. */
export interface FaceScanCommands {
  detect_faces_all: Command<NoArgs, number>;
  scan_videos_for_faces: Command<NoArgs, VideoFaceScanResult>;
  verify_faces: Command<NoArgs, VerifyFacesResult>;
}

/** Commands of the back end's share group. */
export interface ShareCommands {
  album_shares: Command<{ albumId: string }, ShareRow[]>;
  cancel_share: Command<NoArgs, null>;
  /** The stored key masked ("" for none): the page never holds the key itself. */
  easysend_key: Command<NoArgs, string>;
  forget_share: Command<{ shortCode: string }, null>;
  list_shares: Command<NoArgs, ShareRow[]>;
  remember_share: Command<{ url: string; manageUrl: string | null; note: string | null; albumId: string | null }, null>;
  set_easysend_key: Command<{ key: string }, null>;
  share_bundle: Command<{ paths: string[]; password: string | null; note: string | null; albumId: string | null }, ShareResult>;
}

/** Commands of the back end's shell group. */
export interface ShellCommands {
  catalog_health: Command<NoArgs, CatalogHealth | null>;
  check_for_update: Command<NoArgs, string | null>;
  log_ui_error: Command<{ message: string; stack: string | null }, null>;
  open_logs: Command<NoArgs, null>;
  send_feedback: Command<{ kind: 'feature' | 'bug'; email: string; message: string }, null>;
  set_update_check_enabled: Command<{ on: boolean }, null>;
  update_check_enabled: Command<NoArgs, boolean>;
}

/** Every command of the back end's table. */
export interface Commands extends
  MediaCommands, EngineCommands, LibraryCommands, PeopleCommands,
  EnrichCommands, FaceScanCommands, ShareCommands, ShellCommands {}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ReplyOf<K extends CommandName> = Commands[K]['reply'];

/** The argument list of a call: none for a command without arguments. */
export type CallArgs<K extends CommandName> = NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

// ---- the keys and kinds as data

/** How the back end reads an argument; "?" marks a key that may be null or absent. */
export type ArgKind = 'text' | 'text[]' | 'count' | 'pid' | 'coord' | 'flag' | 'text?' | 'flag?';

interface KindTypes {
  text: string;
  'text[]': string[];
  count: number;
  pid: number;
  coord: number;
  flag: boolean;
  'text?': string | null;
  'flag?': boolean;
}

/** The kinds whose values can carry T; the brackets keep a union whole. */
type KindsFor<T> = { [K in ArgKind]: [T] extends [KindTypes[K]] ? K : never }[ArgKind];

/** Every key of every command, each with a kind its type fits; no key more, none less. */
export type ArgTable = {
  readonly [C in CommandName]: { readonly [A in keyof ArgsOf<C>]-?: KindsFor<ArgsOf<C>[A]> };
};

/** The argument table of one group's commands. */
type GroupArgs<G> = { readonly [C in keyof G & CommandName]: ArgTable[C] };

/**
 * The commands by the back-end group that registers them (the groups of
 * app/shell/register_all.cpp, with its names and in its order), each with its
 * argument keys and kinds. A test holds the groups to that file.
 */
export const COMMAND_GROUPS: {
  readonly media: GroupArgs<MediaCommands>;
  readonly engine: GroupArgs<EngineCommands>;
  readonly library: GroupArgs<LibraryCommands>;
  readonly people: GroupArgs<PeopleCommands>;
  readonly enrich: GroupArgs<EnrichCommands>;
  readonly 'library-wide face scans': GroupArgs<FaceScanCommands>;
  readonly share: GroupArgs<ShareCommands>;
  readonly shell: GroupArgs<ShellCommands>;
} = {
  media: {
    face_thumb: { faceId: 'text' },
    thumbnail: { path: 'text' },
    video_playable: { path: 'text' },
    video_poster: { path: 'text' },
  },
  engine: {
    backfill_embeddings: {},
    download_models: {},
    engine_processes: {},
    engine_status: {},
    gpu_users: {},
    kill_engine_process: { pid: 'pid' },
    models_status: {},
    reload_engine: {},
    system_performance: {},
  },
  library: {
    add_to_album: { albumId: 'text', itemIds: 'text[]' },
    album_share_set: { albumId: 'text' },
    catalog_stats: {},
    create_album: { name: 'text' },
    delete_album: { albumId: 'text' },
    export_bundle: { paths: 'text[]', destDir: 'text' },
    filter_item_ids: { filter: 'text?' },
    find_duplicates: {},
    find_missing_files: {},
    forget_item: { id: 'text' },
    forget_items: { ids: 'text[]' },
    geo_media: {},
    index_folder: { path: 'text' },
    index_paths: { paths: 'text[]' },
    list_albums: {},
    list_media: { offset: 'count', limit: 'count', filter: 'text?', oldestFirst: 'flag?' },
    media_card: { itemId: 'text' },
    months_present: {},
    on_this_day: { limit: 'count' },
    remove_from_album: { albumId: 'text', itemIds: 'text[]' },
    remove_missing: { ids: 'text[]' },
    rename_album: { albumId: 'text', name: 'text' },
    reset_library: {},
    search_hints: {},
    search_media: { query: 'text', limit: 'count', albumId: 'text?', month: 'text?' },
    set_album_cover: { albumId: 'text', itemId: 'text?' },
    share_set_for_ids: { itemIds: 'text[]' },
    similar_media: { id: 'text', limit: 'count' },
    unforget_path: { path: 'text' },
    update_media_text: { id: 'text', description: 'text?', transcript: 'text?' },
  },
  people: {
    add_manual_region: { itemId: 'text', x: 'coord', y: 'coord', w: 'coord', h: 'coord', kind: 'text' },
    assign_face_to_subject: { faceId: 'text', subjectId: 'text' },
    assign_faces_bulk: { faceIds: 'text[]', subjectId: 'text' },
    cluster_unassigned_faces: {},
    create_subject_from_face: { faceId: 'text', kind: 'text', name: 'text' },
    create_subject_from_faces: { faceIds: 'text[]', kind: 'text', name: 'text' },
    delete_faces: { faceIds: 'text[]' },
    delete_subject: { subjectId: 'text' },
    detect_faces_now: { itemId: 'text' },
    detect_pets_now: { itemId: 'text' },
    face_review_queue: { limit: 'count' },
    face_subject_names: { faceIds: 'text[]' },
    faces_for_item: { itemId: 'text' },
    faces_of_subject: { subjectId: 'text' },
    ignore_faces: { faceIds: 'text[]' },
    ignored_faces: {},
    list_subjects: {},
    list_unassigned_faces: { limit: 'count' },
    merge_subjects: { fromId: 'text', intoId: 'text' },
    recheck_subject_faces: { subjectId: 'text' },
    reject_subject_for_faces: { faceIds: 'text[]', subjectId: 'text' },
    rename_subject: { subjectId: 'text', name: 'text' },
    repropagate_all: {},
    reset_people: {},
    restore_dismissed_lookalikes: {},
    restore_faces: { faceIds: 'text[]' },
    set_subject_cover: { subjectId: 'text', faceId: 'text?' },
    subject_progression: { subjectId: 'text' },
    suggestions_for_subject: { subjectId: 'text', limit: 'count' },
    unassign_face: { faceId: 'text' },
  },
  enrich: {
    cancel_enrichment: {},
    outdated_count: {},
    reprocess_folder: { path: 'text' },
    rerun_outdated: {},
    reset_counts: {},
    retry_failed: { ids: 'text[]' },
    secs_per_photo: {},
    start_enrichment: {},
    understand_one: { id: 'text', context: 'text?' },
    unscanned_image_count: {},
    unscanned_video_count: {},
  },
  'library-wide face scans': {
    detect_faces_all: {},
    scan_videos_for_faces: {},
    verify_faces: {},
  },
  share: {
    album_shares: { albumId: 'text' },
    cancel_share: {},
    easysend_key: {},
    forget_share: { shortCode: 'text' },
    list_shares: {},
    remember_share: { url: 'text', manageUrl: 'text?', note: 'text?', albumId: 'text?' },
    set_easysend_key: { key: 'text' },
    share_bundle: { paths: 'text[]', password: 'text?', note: 'text?', albumId: 'text?' },
  },
  shell: {
    catalog_health: {},
    check_for_update: {},
    log_ui_error: { message: 'text', stack: 'text?' },
    open_logs: {},
    send_feedback: { kind: 'text', email: 'text', message: 'text' },
    set_update_check_enabled: { on: 'flag' },
    update_check_enabled: {},
  },
};

/** Every command's argument keys and kinds, whatever its group. */
export const COMMAND_ARGS: ArgTable = {
  ...COMMAND_GROUPS.media, ...COMMAND_GROUPS.engine, ...COMMAND_GROUPS.library, ...COMMAND_GROUPS.people,
  ...COMMAND_GROUPS.enrich, ...COMMAND_GROUPS['library-wide face scans'], ...COMMAND_GROUPS.share, ...COMMAND_GROUPS.shell,
};

// ---- comparing with the program's own table

/** One command as the program prints it with --print-commands. */
export interface PrintedCommand {
  name: string;
  mode: string;
  args: Array<{ key: string; kind: string }>;
}

/** The back end's kind names, as the program prints them, in this map's words. */
const PRINTED_KINDS: Record<string, ArgKind> = {
  text: 'text',
  text_list: 'text[]',
  count: 'count',
  process_id: 'pid',
  coordinate: 'coord',
  flag: 'flag',
  opt_text: 'text?',
  opt_flag: 'flag?',
};

/**
 * Every difference between this map and the program's table, one line each,
 * naming the command (and key): commands on one side only, keys on one side
 * only, and keys whose kinds differ. Empty when the two agree.
 */
export function compareCommandTables(
  ours: Readonly<Record<string, Readonly<Record<string, string>>>>,
  printed: readonly PrintedCommand[],
): string[] {
  const problems: string[] = [];
  const theirs = new Map(printed.map((c) => [c.name, c]));
  for (const name of Object.keys(ours).sort()) {
    if (!theirs.has(name)) problems.push(`${name}: in the front end's command map only`);
  }
  for (const c of [...printed].sort((a, b) => a.name.localeCompare(b.name))) {
    const mine = ours[c.name];
    if (!mine) {
      problems.push(`${c.name}: in the program's command table only`);
      continue;
    }
    const keys = new Map(c.args.map((a) => [a.key, PRINTED_KINDS[a.kind] ?? `unknown kind ${a.kind}`]));
    for (const k of Object.keys(mine)) {
      if (!keys.has(k)) problems.push(`${c.name}: argument ${k} in the front end's command map only`);
    }
    for (const [k, kind] of keys) {
      const want = mine[k];
      if (want === undefined) problems.push(`${c.name}: argument ${k} in the program's command table only`);
      else if (want !== kind) problems.push(`${c.name}: argument ${k} is ${want} in the front end but ${kind} in the program`);
    }
  }
  return problems;
}
