// The people view's rules that need no page: texts built from counts, the
// order of the groups, who the quiz offers, the name filter and where the
// naming popup goes.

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
