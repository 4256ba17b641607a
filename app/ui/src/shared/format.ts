// Shared wording and arithmetic of the page: month grouping, remaining time,
// progress rates, sizes and share links. Pure functions (the RateMeter keeps
// only its own samples); every view that shows such a value goes through here.

import type { MediaCard } from '../ipc/types';

export const UNDATED_KEY = 'undated';
export const RATE_WINDOW_MS = 20000;
export const RATE_MIN_SECONDS = 3;

export interface MonthGroup {
  key: string;
  label: string;
  items: MediaCard[];
}

/** When the item was taken: captured_unix when known (0 counts), else the
 *  file's modified_unix, else its created_unix, else null. The same rule as
 *  the back end's month filter and listing order, so a month heading always
 *  names the month the filter finds the item in (a copy's creation time is
 *  the day it was copied). */
export function itemTime(card: MediaCard): number | null {
  for (const t of [card.captured_unix, card.modified_unix, card.created_unix]) {
    if (t !== null && t !== undefined) return t;
  }
  return null;
}

/** "YYYY-MM" of the local calendar month holding the given Unix seconds. */
export function monthKey(unixSecs: number): string {
  const d = new Date(unixSecs * 1000);
  const year = String(d.getFullYear()).padStart(4, '0');
  const month = String(d.getMonth() + 1).padStart(2, '0');
  return `${year}-${month}`;
}

// One formatter for every month heading: a locale formatter costs far more
// to build than to use, and a long library has a heading per month.
let monthLabelFormat: Intl.DateTimeFormat | null = null;

export function monthLabel(key: string): string {
  const [y, m] = key.split('-');
  const year = Number(y);
  const month = Number(m);
  if (!Number.isInteger(year) || !Number.isInteger(month)) return key;
  const first = new Date(year, month - 1, 1);
  monthLabelFormat ??= new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric' });
  return monthLabelFormat.format(first);
}

const byName = (a: MediaCard, b: MediaCard): number => a.filename.localeCompare(b.filename);

/** Newest first (oldest first on request); equal times by file name ascending.
 *  Array.prototype.sort is stable, so full ties keep their given order. */
export function sortWithinMonth(cards: readonly MediaCard[], oldestFirst: boolean): MediaCard[] {
  return [...cards].sort((a, b) => {
    const ta = itemTime(a) ?? 0;
    const tb = itemTime(b) ?? 0;
    if (ta !== tb) return oldestFirst ? ta - tb : tb - ta;
    return byName(a, b);
  });
}

export function groupByMonth(cards: readonly MediaCard[], oldestFirst = false): MonthGroup[] {
  const buckets = new Map<string, MediaCard[]>();
  const undated: MediaCard[] = [];
  for (const card of cards) {
    const t = itemTime(card);
    if (t === null) {
      undated.push(card);
      continue;
    }
    const key = monthKey(t);
    const bucket = buckets.get(key);
    if (bucket) bucket.push(card);
    else buckets.set(key, [card]);
  }
  const keys = [...buckets.keys()].sort();
  if (!oldestFirst) keys.reverse();
  const groups: MonthGroup[] = keys.map((key) => ({
    key,
    label: monthLabel(key),
    items: sortWithinMonth(buckets.get(key) ?? [], oldestFirst),
  }));
  if (undated.length > 0) {
    groups.push({ key: UNDATED_KEY, label: 'Undated', items: [...undated].sort(byName) });
  }
  return groups;
}

/** Rounds halves up, as the wording rules ask (Math.round does, for positives). */
function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5);
}

export function timeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  if (seconds < 90) return 'under a minute';
  const minutes = seconds / 60;
  if (minutes < 60) return `about ${Math.max(5, roundHalfUp(minutes / 5) * 5)} minutes`;
  const hours = seconds / 3600;
  if (hours < 1.5) return 'about an hour';
  if (hours < 10) return `about ${roundHalfUp(hours)} hours`;
  return 'many hours';
}

export type Clock = () => number;

/** Measures units per second over at least the last 20 seconds. Each run
 *  makes a fresh meter; the clock is injectable for tests. */
export class RateMeter {
  private readonly samples: Array<{ at: number; count: number }> = [];
  private readonly clock: Clock;

  constructor(clock: Clock = () => Date.now()) {
    this.clock = clock;
  }

  sample(count: number): void {
    const now = this.clock();
    const cutoff = now - RATE_WINDOW_MS;
    // Drop the oldest while the second-oldest is already before the cutoff:
    // the newest sample taken before the cutoff stays as the span's start.
    while (this.samples.length >= 2 && (this.samples[1]?.at ?? now) < cutoff) this.samples.shift();
    this.samples.push({ at: now, count });
  }

  rate(): number | null {
    const oldest = this.samples[0];
    const newest = this.samples[this.samples.length - 1];
    if (!oldest || !newest || this.samples.length < 2) return null;
    const span = (newest.at - oldest.at) / 1000;
    const gain = newest.count - oldest.count;
    if (span < RATE_MIN_SECONDS || gain <= 0) return null;
    return gain / span;
  }
}

const GIB = 1073741824;
const MIB = 1048576;

/** Sizes in powers of 1,024, written GB, MB and KB. */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '';
  const g = n / GIB;
  if (g >= 1) return `${g < 10 ? g.toFixed(1) : Math.round(g).toString()} GB`;
  const m = n / MIB;
  if (m >= 1) return `${Math.round(m)} MB`;
  const k = n / 1024;
  if (k >= 1) return `${Math.round(k)} KB`;
  return `${Math.max(0, Math.round(n))} bytes`;
}

export function formatMiB(mib: number): string {
  return formatBytes(mib * MIB);
}

/** Every share link the page shows, copies or opens passes through this. */
export function shareLink(link: string): string {
  return link.includes('?') ? link : `${link}?`;
}

/** A count in the user's locale digit grouping. */
export function formatCount(n: number): string {
  return n.toLocaleString();
}

/** Count, blank, noun; the singular only for exactly 1. */
export function countPhrase(n: number, singular: string, plural?: string): string {
  return `${formatCount(n)} ${n === 1 ? singular : plural ?? `${singular}s`}`;
}
