// What a person reads when a command fails: the back end's raw error text
// (program names, library codes, paths) turned into one plain sentence. The
// raw text is kept for the log and for a "Details" disclosure. Texts that are
// already written for people (an album needs a name, share refusals) match no
// rule and pass unchanged.

export interface UserError {
  /** The sentence to show. */
  text: string;
  /** The raw error when it was reworded, else null. */
  details: string | null;
}

interface Rule {
  match: RegExp;
  sentence: string;
}

// First match wins; the more specific rules come first.
const RULES: readonly Rule[] = [
  { match: /^spawn (?:\S*\/)?llama-server\b/, sentence: 'The AI engine program is missing - run ./run once to set it up.' },
  { match: /^spawn (?:\S*\/)?whisper-cli\b/, sentence: 'The speech program is missing - run ./run once to set it up.' },
  { match: /^spawn (?:\S*\/)?ffmpeg\b/, sentence: 'The video tool ffmpeg is missing - run ./run once to set it up.' },
  { match: /^spawn \S+: /, sentence: 'A helper program of Tessiva could not be started - run ./run once to set it up.' },
  { match: /^(?:decode|read image|thumbnail) .*(?:Vips|jpeg|png|heif|tiff|webp|not a known file format|unable to)/i, sentence: 'This file could not be read - it may be damaged.' },
  { match: /^(?:decode|open image) /, sentence: 'This file could not be read - it may be damaged.' },
  { match: /^sqlite: .*(?:database is locked|busy)/i, sentence: 'The library is busy - try again in a moment.' },
  { match: /^sqlite: /, sentence: 'The library database reported a problem.' },
  { match: /^io: /, sentence: 'A file could not be read or written.' },
  { match: /Failed to connect to|Could not resolve host|Couldn't connect|Connection refused|Timeout was reached/i, sentence: 'Tessiva could not reach the server - check the connection and try again.' },
  { match: /^could not reach the host: /, sentence: 'Tessiva is not answering - it may have stopped. Start it again and reload this page.' },
];

/** The sentence for a raw error text, with the raw text as details when reworded. */
export function explainError(raw: string): UserError {
  const text = raw.trim();
  for (const rule of RULES) {
    if (rule.match.test(text)) return { text: rule.sentence, details: raw };
  }
  return { text: raw, details: null };
}
