// The pure rules of the live run panel: places, years, portraits, the
// summary, the time left and the clock wordings. The panel's reducer keeps the state;
// these decide what it becomes.

import { formatCount, timeLeft } from '../shared/format';
import type { EventPayloads } from '../ipc/types';

export const MAX_PLACES = 400;
export const MAX_PORTRAITS = 40;
export const MAX_RECENT = 8;
export const MAX_FRAMES = 24;
export const MAX_PROBES = 5;

export interface Place { lat: number; lon: number; done: boolean }
export interface Portrait { faceId: string; name: string | null }
export type ScanFrame = EventPayloads['enrich:videoscan'];

/** The places after an event at (lat, lon): the same spot as the last entry
 *  turns done with a caption; another spot is appended. */
export function addPlace(places: readonly Place[], lat: number, lon: number, captioned: boolean): Place[] {
  const last = places[places.length - 1];
  if (last && last.lat === lat && last.lon === lon) {
    if (!captioned || last.done) return places as Place[];
    return [...places.slice(0, -1), { ...last, done: true }];
  }
  const next = [...places, { lat, lon, done: captioned }];
  return next.length > MAX_PLACES ? next.slice(next.length - MAX_PLACES) : next;
}

/** The local calendar year of a capture time, or null outside 1900 to next year. */
export function captureYear(capturedUnix: number, now: Date = new Date()): number | null {
  const y = new Date(capturedUnix * 1000).getFullYear();
  return y >= 1900 && y <= now.getFullYear() + 1 ? y : null;
}

/** New portraits at the end; only the newest 40 stay. */
export function addPortraits(list: readonly Portrait[], add: readonly Portrait[]): Portrait[] {
  const next = [...list, ...add];
  return next.length > MAX_PORTRAITS ? next.slice(next.length - MAX_PORTRAITS) : next;
}

export function setPortraitName(list: readonly Portrait[], faceId: string, name: string | null): Portrait[] {
  return list.map((p) => (p.faceId === faceId ? { ...p, name } : p));
}

/** The title of a finished run: it only claims success when nothing failed. */
export function finishedTitle(done: number, failed: number): string {
  if (failed <= 0) return 'Your library is understood';
  return failed >= done ? 'These items could not be understood' : 'Some items could not be understood';
}

/** The head line of a finished run; `failed` counts the items that ended without a result. */
export function summaryLine(done: number, startMs: number | null, nowMs: number, faces: number, withText: number, failed = 0): string {
  const items = (n: number) => `${formatCount(n)} item${n === 1 ? '' : 's'}`;
  let s = failed <= 0 ? `Read ${items(done)}`
    : failed >= done ? `None of the ${items(done)} could be understood`
      : `Understood ${formatCount(done - failed)} of ${items(done)}`;
  if (startMs !== null) {
    const took = timeLeft((nowMs - startMs) / 1000);
    if (took !== '' && took !== 'under a minute') s += ` in ${took.replace(/^about /, '')}`;
  }
  s += '.';
  if (failed > 0 && failed < done) s += ` ${formatCount(failed)} could not be understood.`;
  if (failed > 0 && failed >= done) return s;
  if (faces > 0) {
    s += ` Found ${formatCount(faces)} face${faces === 1 ? '' : 's'}`;
    s += withText > 0 ? `, and readable text in ${formatCount(withText)} of them.` : '.';
  } else if (withText > 0) {
    s += ` Found readable text in ${formatCount(withText)} of them.`;
  }
  return `${s} Try describing a moment in the search bar.`;
}

/** "{wording} left", or empty without a rate or with nothing left. */
export function timeLeftLine(rate: number | null, total: number, done: number): string {
  if (rate === null || rate <= 0 || total <= done) return '';
  const w = timeLeft((total - done) / rate);
  return w === '' ? '' : `${w} left`;
}

/** The warm-up clock: "{s}s" below a minute, else "{m}m {s}s". */
export function clockText(secs: number): string {
  return secs < 60 ? `${secs}s` : `${Math.floor(secs / 60)}m ${secs % 60}s`;
}

/** A video time as m:ss, or h:mm:ss from one hour on. */
export function videoTime(secs: number): string {
  const t = Math.max(0, Math.floor(secs));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = String(t % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The frames the video cycle shows: those with faces, or all when none has one. */
export function cycleFrames(frames: readonly ScanFrame[]): readonly ScanFrame[] {
  const withFaces = frames.filter((f) => f.faces.length > 0);
  return withFaces.length > 0 ? withFaces : frames;
}

/** The footer bar's percentage, 0 for an empty run and never above 100. */
export function runPercent(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
}
