// The vision model answers in two labelled sections, "TEXT:" (what is legible
// in the picture, or "none") and "DESCRIPTION:". The live panel shows them in
// plain words and sets the legible text apart; every other view shows a
// stored description as it is.

export const READ_LABEL = 'Text I can read: ';
export const SEE_LABEL = 'What I see: ';

const LEADING_TEXT = /^\s*text:\s*/i;
const FIRST_DESCRIPTION = /\s*description:\s*/i;

/** The text with its section labels in plain words. */
export function relabelCaption(raw: string): string {
  let out = raw.replace(LEADING_TEXT, READ_LABEL);
  out = out.replace(FIRST_DESCRIPTION, `\n${SEE_LABEL}`);
  return out.replace(/^\s+/, '');
}

/** The legible text without padding and trailing dots, or null for none. */
export function cleanReadableText(part: string): string | null {
  const t = part.trim().replace(/[.\s]+$/, '');
  if (t === '' || t.toLowerCase() === 'none') return null;
  return t;
}

export interface CaptionParts {
  readable: string | null;
  rest: string;
}

/** Splits a relabelled text (possibly cut short while typing). */
export function splitCaption(text: string): CaptionParts {
  if (!text.startsWith(READ_LABEL)) return { readable: null, rest: text };
  const body = text.slice(READ_LABEL.length);
  const at = body.indexOf(SEE_LABEL);
  if (at < 0) return { readable: cleanReadableText(body), rest: '' };
  return { readable: cleanReadableText(body.slice(0, at)), rest: body.slice(at) };
}

/** True when the raw text names some legible text. */
export function hasReadableText(raw: string): boolean {
  return splitCaption(relabelCaption(raw)).readable !== null;
}
