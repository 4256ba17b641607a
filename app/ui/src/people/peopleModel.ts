// The people view's rules that need no page: its state and the reducer that
// moves it, texts built from counts, the order of the groups, who the quiz
// offers, the name filter and where the naming popup goes. The view keeps
// the replies and writes; this decides what the page becomes.

import type { FaceCluster, FaceRecord, SubjectKind, SubjectRecord, VideoFaceScanResult } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';

/** Cards of the review quiz on screen at once. */
export const QUIZ_VISIBLE = 8;
/** Entries asked of the review queue at each refresh. */
export const QUEUE_LIMIT = 60;
/** Faces offered by "Find more of". */
export const SUGGESTION_LIMIT = 30;
/** Further faces shown under a group card. */
export const CLUSTER_PREVIEW_FACES = 5;
/** People and pets from which on the find box is shown. */
export const FIND_BOX_FROM = 12;
/** Width of the naming popup, and its distance from the content's edges. */
export const POPUP_W = 220;
export const POPUP_MARGIN = 8;

export type QueueItem = { face: FaceRecord; subject: SubjectRecord | null; score: number };

/** The inline rename of one subject's card. */
export interface RenameState {
  id: string;
  text: string;
  saving: boolean;
  error: string | null;
}

/** The likely further faces of one subject ("Find more of"). */
export interface SuggestionsState {
  subject: SubjectRecord;
  faces: FaceRecord[];
  loading: boolean;
  error: string | null;
  tagging: ReadonlySet<string>;
  confirmingAll: boolean;
}

/** The naming popup: the faces it names, where it stands inside the content, the kind chosen first. */
export interface NamePopState {
  faceIds: string[];
  anchor: { left: number; top: number };
  defaultKind: SubjectKind;
}

export type Progress = { done: number; total: number };
/** The three passes the bar can run: faces in photos, faces in videos, and the check of every detection. */
export type ScanName = 'photos' | 'videos' | 'verify';
export interface ScanState { running: boolean; progress: Progress | null }

/** How one quiz card was answered. `all` is "Yes to all": the guess, without an undo entry. */
export type Answer =
  | { kind: 'yes' }
  | { kind: 'no' }
  | { kind: 'pick'; subject: SubjectRecord }
  | { kind: 'skip' }
  | { kind: 'all' };


export interface PeopleState {
  loaded: boolean;
  subjects: SubjectRecord[];
  /** In display order (`clusterOrder`). */
  clusters: FaceCluster[];
  ticks: ReadonlyMap<string, ReadonlySet<string>>;
  queue: QueueItem[];
  queueTotal: number;
  hidden: FaceRecord[];
  unscanned: { photos: number; videos: number };
  scans: Record<ScanName, ScanState>;
  filter: string;
  hiddenOpen: boolean;
  /** Hidden faces being put back. */
  restoring: ReadonlySet<string>;
  puttingBack: boolean;
  /** Groups being tagged or hidden, and groups whose suggestion is being turned down. */
  busyGroups: ReadonlySet<string>;
  rejectingGroups: ReadonlySet<string>;
  // dialogs
  namePop: NamePopState | null;
  reviewGroup: string | null;
  deleting: { subject: SubjectRecord; busy: boolean; error: string | null } | null;
  facesOf: SubjectRecord | null;
  progressionOf: SubjectRecord | null;
  merging: SubjectRecord | null;
  suggest: SuggestionsState | null;
  rename: RenameState | null;
}

export type PeopleAction =
  | { type: 'loaded'; subjects: SubjectRecord[]; clusters: FaceCluster[]; queue: QueueItem[]; queueTotal: number; hidden: FaceRecord[] }
  | { type: 'load-ended' }
  | { type: 'unscanned'; photos?: number; videos?: number }
  | { type: 'scan'; scan: ScanName; running: boolean }
  | { type: 'scan-progress'; scan: ScanName; done: number; total: number }
  | { type: 'filter'; text: string }
  | { type: 'toggle-hidden' }
  | { type: 'restoring'; faceId: string; on: boolean }
  | { type: 'putting-back'; on: boolean }
  | { type: 'group-busy'; groupId: string; on: boolean; rejecting?: boolean }
  | { type: 'ticks'; groupId: string; ticks: ReadonlySet<string> }
  /** Cards answered: they leave the quiz at once, before their writes. */
  | { type: 'answered'; entries: readonly QueueItem[] }
  | { type: 'write-failed'; entry: QueueItem }
  | { type: 'name-pop'; pop: NamePopState | null }
  | { type: 'review-group'; groupId: string | null }
  | { type: 'show'; dialog: 'facesOf' | 'progressionOf' | 'merging'; subject: SubjectRecord | null }
  | { type: 'delete-ask'; subject: SubjectRecord | null }
  | { type: 'delete-busy' }
  | { type: 'delete-failed'; error: string }
  | { type: 'deleted'; subjectId: string }
  | { type: 'rename-start'; subject: SubjectRecord }
  | { type: 'rename-text'; text: string }
  | { type: 'rename-saving' }
  | { type: 'rename-failed'; error: string }
  | { type: 'rename-end' }
  | { type: 'renamed'; subjectId: string; name: string }
  | { type: 'suggest-open'; subject: SubjectRecord }
  | { type: 'suggest-loaded'; subjectId: string; faces: FaceRecord[] }
  | { type: 'suggest-failed'; subjectId: string; error: string }
  | { type: 'suggest-tagging'; faceId: string; on: boolean }
  | { type: 'suggest-drop'; faceId: string }
  | { type: 'suggest-all'; on: boolean }
  | { type: 'suggest-cleared' }
  | { type: 'suggest-close' };

const IDLE: ScanState = { running: false, progress: null };

/** The page before its first load. */
export function initialPeople(): PeopleState {
  return {
    loaded: false, subjects: [], clusters: [], ticks: new Map(), queue: [], queueTotal: 0, hidden: [],
    unscanned: { photos: 0, videos: 0 }, scans: { photos: IDLE, videos: IDLE, verify: IDLE },
    filter: '', hiddenOpen: false, restoring: new Set(), puttingBack: false, busyGroups: new Set(), rejectingGroups: new Set(),
    namePop: null, reviewGroup: null, deleting: null, facesOf: null, progressionOf: null, merging: null, suggest: null,
    rename: null,
  };
}

function toggled(set: ReadonlySet<string>, id: string, on: boolean): ReadonlySet<string> {
  if (set.has(id) === on) return set;
  const next = new Set(set);
  if (on) next.add(id);
  else next.delete(id);
  return next;
}

/** The card an answer applies to, if still in the quiz; yes and no need a guess. */
export function answerTarget(queue: readonly QueueItem[], faceId: string, answer: Answer): QueueItem | null {
  const entry = queue.find((q) => q.face.id === faceId);
  if (!entry) return null;
  if ((answer.kind === 'yes' || answer.kind === 'no' || answer.kind === 'all') && entry.subject === null) return null;
  return entry;
}

/** The cards "Yes to all" answers: those shown with a guess. */
export function yesToAllTargets(queue: readonly QueueItem[]): QueueItem[] {
  return queue.slice(0, QUIZ_VISIBLE).filter((q) => q.subject !== null);
}

/** Whether the lists reload after these answers' writes: once the quiz runs short. */
export function refreshAfter(queue: readonly QueueItem[], answered: readonly QueueItem[]): boolean {
  return queue.filter((q) => !answered.includes(q)).length <= QUIZ_VISIBLE;
}

export function peopleReducer(s: PeopleState, a: PeopleAction): PeopleState {
  switch (a.type) {
    case 'loaded': {
      const clusters = clusterOrder(a.clusters);
      return {
        ...s, loaded: true, subjects: a.subjects, clusters, ticks: initialTicks(clusters), queue: a.queue,
        queueTotal: a.queueTotal, hidden: a.hidden,
      };
    }
    case 'load-ended':
      return s.loaded ? s : { ...s, loaded: true };
    case 'unscanned':
      return { ...s, unscanned: { photos: a.photos ?? s.unscanned.photos, videos: a.videos ?? s.unscanned.videos } };
    case 'scan':
      // Starting and ending both clear the progress: a new pass counts afresh.
      return { ...s, scans: { ...s.scans, [a.scan]: { running: a.running, progress: null } } };
    case 'scan-progress':
      return { ...s, scans: { ...s.scans, [a.scan]: { ...s.scans[a.scan], progress: { done: a.done, total: a.total } } } };
    case 'filter':
      return { ...s, filter: a.text };
    case 'toggle-hidden':
      return { ...s, hiddenOpen: !s.hiddenOpen };
    case 'restoring':
      return { ...s, restoring: toggled(s.restoring, a.faceId, a.on) };
    case 'putting-back':
      return { ...s, puttingBack: a.on };
    case 'group-busy':
      return a.rejecting
        ? { ...s, rejectingGroups: toggled(s.rejectingGroups, a.groupId, a.on) }
        : { ...s, busyGroups: toggled(s.busyGroups, a.groupId, a.on) };
    case 'ticks':
      return { ...s, ticks: new Map(s.ticks).set(a.groupId, a.ticks) };
    case 'answered': {
      const ids = new Set(a.entries.map((e) => e.face.id));
      return { ...s, queue: s.queue.filter((q) => !ids.has(q.face.id)), queueTotal: Math.max(0, s.queueTotal - a.entries.length) };
    }
    case 'write-failed':
      // The card comes back in front, to be answered again.
      return {
        ...s,
        queue: s.queue.includes(a.entry) ? s.queue : [a.entry, ...s.queue],
        queueTotal: s.queueTotal + 1,
      };
    case 'name-pop':
      return { ...s, namePop: a.pop };
    case 'review-group':
      return { ...s, reviewGroup: a.groupId };
    case 'show':
      return { ...s, [a.dialog]: a.subject };
    case 'delete-ask':
      return { ...s, deleting: a.subject ? { subject: a.subject, busy: false, error: null } : null };
    case 'delete-busy':
      return s.deleting ? { ...s, deleting: { ...s.deleting, busy: true, error: null } } : s;
    case 'delete-failed':
      return s.deleting ? { ...s, deleting: { ...s.deleting, busy: false, error: a.error } } : s;
    case 'deleted':
      return { ...s, subjects: s.subjects.filter((x) => x.id !== a.subjectId), deleting: null };
    case 'rename-start':
      return { ...s, rename: { id: a.subject.id, text: a.subject.name, saving: false, error: null } };
    case 'rename-text':
      return s.rename ? { ...s, rename: { ...s.rename, text: a.text } } : s;
    case 'rename-saving':
      return s.rename ? { ...s, rename: { ...s.rename, saving: true, error: null } } : s;
    case 'rename-failed':
      return s.rename ? { ...s, rename: { ...s.rename, saving: false, error: a.error } } : s;
    case 'rename-end':
      return { ...s, rename: null };
    case 'renamed':
      return { ...s, subjects: s.subjects.map((x) => (x.id === a.subjectId ? { ...x, name: a.name } : x)) };
    case 'suggest-open':
      return { ...s, suggest: { subject: a.subject, faces: [], loading: true, error: null, tagging: new Set(), confirmingAll: false } };
    case 'suggest-loaded':
      // A reply for a subject no longer shown is dropped.
      return s.suggest && s.suggest.subject.id === a.subjectId ? { ...s, suggest: { ...s.suggest, faces: a.faces, loading: false } } : s;
    case 'suggest-failed':
      return s.suggest && s.suggest.subject.id === a.subjectId ? { ...s, suggest: { ...s.suggest, error: a.error, loading: false } } : s;
    case 'suggest-tagging':
      return s.suggest ? { ...s, suggest: { ...s.suggest, tagging: toggled(s.suggest.tagging, a.faceId, a.on) } } : s;
    case 'suggest-drop':
      return s.suggest ? { ...s, suggest: { ...s.suggest, faces: s.suggest.faces.filter((f) => f.id !== a.faceId) } } : s;
    case 'suggest-all':
      return s.suggest ? { ...s, suggest: { ...s.suggest, confirmingAll: a.on } } : s;
    case 'suggest-cleared':
      return s.suggest ? { ...s, suggest: { ...s.suggest, faces: [] } } : s;
    case 'suggest-close':
      return { ...s, suggest: null };
  }
}

/** Whether a dialog or popup is open over the page; the quiz keys wait for it to close. */
export function anyDialog(s: PeopleState): boolean {
  return s.namePop !== null || s.reviewGroup !== null || s.deleting !== null || s.facesOf !== null
    || s.suggest !== null || s.progressionOf !== null || s.merging !== null;
}

/** "Pet", "Object" or "Person". */
export function kindWord(kind: string): string {
  return kind === 'pet' ? 'Pet' : kind === 'object' ? 'Object' : 'Person';
}

/** "The pet", "The object" or "The person". */
export function kindSubject(kind: string): string {
  return kind === 'pet' ? 'The pet' : kind === 'object' ? 'The object' : 'The person';
}

/** The count at the left of the bar. */
export function barCount(loaded: boolean, subjects: number, queueTotal: number): string {
  if (!loaded) return 'Loading...';
  const names = countPhrase(subjects, 'name');
  return queueTotal > 0 ? `${names} · ${countPhrase(queueTotal, 'face')} to name` : `${names} · nothing left to name`;
}

/** Groups with a suggestion first (higher score first), then larger groups; ties keep their order. */
export function clusterOrder(clusters: readonly FaceCluster[]): FaceCluster[] {
  return clusters
    .map((c, i) => ({ c, i }))
    .sort((a, b) => {
      const sa = a.c.suggested;
      const sb = b.c.suggested;
      if (sa && !sb) return -1;
      if (!sa && sb) return 1;
      if (sa && sb && sa.score !== sb.score) return sb.score - sa.score;
      if (a.c.size !== b.c.size) return b.c.size - a.c.size;
      return a.i - b.i;
    })
    .map((x) => x.c);
}

/** The ticks of each group after a refresh: the suggestion's faces, else all. */
export function initialTicks(clusters: readonly FaceCluster[]): Map<string, Set<string>> {
  const ticks = new Map<string, Set<string>>();
  for (const c of clusters) ticks.set(c.id, new Set(c.suggested ? c.suggested.face_ids : c.face_ids));
  return ticks;
}

/** A group's ticked faces; all of them when none are recorded. */
export function tickedOf(c: FaceCluster, ticks: ReadonlyMap<string, ReadonlySet<string>>): Set<string> {
  return new Set(ticks.get(c.id) ?? c.face_ids);
}

/** Subjects the quiz offers: known from faces, or without any faces yet. */
export function pickerSubjects(subjects: readonly SubjectRecord[]): SubjectRecord[] {
  return subjects.filter((s) => s.has_face_examples || s.face_count === 0);
}

/** Columns of the quiz's person picker: at most 10, rows as even as possible. */
export function pickerColumns(n: number): number {
  if (n <= 0) return 1;
  const rows = Math.ceil(n / 10);
  return Math.ceil(n / rows);
}

/** The name filter: case-blind containment of the trimmed text. */
export function passesFilter(name: string, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  return f === '' || name.toLowerCase().includes(f);
}

export function photoScanToast(found: number): string {
  return found > 0 ? `Found ${countPhrase(found, 'face')} in photos that had none` : 'Scanned those photos, no faces found';
}

export function videoScanToast(r: VideoFaceScanResult): string {
  const head = r.sightings > 0
    ? `Found ${formatCount(r.sightings)} faces across ${formatCount(r.scanned)} videos`
    : `Scanned ${formatCount(r.scanned)} videos, no faces found`;
  return r.failed > 0 ? `${head} (${formatCount(r.failed)} could not be read)` : head;
}

export function lookalikeToast(n: number): string {
  return n > 0 ? `Put ${countPhrase(n, 'face')} back in the queue` : 'Nothing dismissed looks like anyone you have named';
}

/** Where the naming popup goes inside the content, under the clicked element. */
export function placePopup(
  clicked: { left: number; bottom: number },
  content: { left: number; top: number; width: number },
): { left: number; top: number } {
  const maxLeft = Math.max(POPUP_MARGIN, content.width - POPUP_W - POPUP_MARGIN);
  const left = Math.min(Math.max(clicked.left - content.left, POPUP_MARGIN), maxLeft);
  return { left, top: clicked.bottom - content.top + 6 };
}

/** The toast after tagging a group: the tagged faces plus what the matcher added. */
export function groupTaggedToast(name: string, tagged: number, more: number): string {
  return more > 0 ? `Tagged ${name} in ${formatCount(tagged + more)} photos` : `Tagged ${name} in ${countPhrase(tagged, 'photo')}`;
}

/** "photo" for groups of pet and object boxes, "face" for faces. */
export function groupNoun(c: Pick<FaceCluster, 'kind'>): string {
  return c.kind === 'region' ? 'photo' : 'face';
}

export function defaultKindOf(embedKind: string): SubjectKind {
  return embedKind === 'region' ? 'pet' : 'human';
}
