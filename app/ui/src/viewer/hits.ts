// Search-hit marking for captions and transcripts, and the parser for timed
// transcript segments. Marks are built as React elements so text from files
// and models is never interpreted as markup.

import { createElement, type ReactNode } from 'react';

export interface Segment {
  start: number;
  end: number;
  text: string;
}

export const STOP_WORDS: ReadonlySet<string> = new Set(['the', 'and', 'for', 'with', 'that']);

/** Timed segments from a card's transcript_segments text, or null when the
 *  text is not a non-empty array of well-formed segments. */
export function parseSegments(text: string | null | undefined): Segment[] | null {
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length === 0) return null;
  const out: Segment[] = [];
  for (const el of value) {
    if (el === null || typeof el !== 'object' || Array.isArray(el)) return null;
    const { start, end, text: t } = el as Record<string, unknown>;
    if (typeof start !== 'number' || typeof end !== 'number' || typeof t !== 'string') return null;
    out.push({ start, end, text: t });
  }
  return out;
}

/** Lower-case word terms of the search box: runs of a-z and 0-9 of at least
 *  two characters, stop words dropped, order and repeats kept. */
export function searchTerms(query: string): string[] {
  return query
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((w) => w.length >= 2 && !STOP_WORDS.has(w));
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A pattern matching words (or the rest of words) that start with a term at
 *  a word boundary; null when there are no terms. */
export function termPattern(terms: readonly string[]): RegExp | null {
  if (terms.length === 0) return null;
  return new RegExp(`\\b(?:${terms.map(escapeRegExp).join('|')})[A-Za-z0-9_]*`, 'gi');
}

export function hasHit(text: string, terms: readonly string[]): boolean {
  const re = termPattern(terms);
  if (!re) return false;
  return re.test(text);
}

/** The text split into plain pieces and `mark.lb-hit` elements. */
export function markHits(text: string, terms: readonly string[]): ReactNode {
  const re = termPattern(terms);
  if (!re) return text;
  const out: ReactNode[] = [];
  let last = 0;
  let m: RegExpExecArray | null;
  let key = 0;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(createElement('mark', { key: key++, className: 'lb-hit' }, m[0]));
    last = m.index + m[0].length;
    if (m[0].length === 0) re.lastIndex += 1;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}
