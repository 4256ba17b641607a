// Compiled by `tsc --noEmit`, never run: each marked line must fail to
// compile, so the command map keeps catching misspelt names and keys. Should
// one of them start compiling, tsc reports the unused expectation.

import type { ArgTable } from './commands';
import type { CommandClient } from './client';
import type { MediaCard } from './types';

export function misspeltCalls(c: CommandClient): void {
  // @ts-expect-error: there is no command of that name
  void c.invoke('list_medias', { offset: 0, limit: 1, filter: null, oldestFirst: false });
  // @ts-expect-error: a misspelt argument key
  void c.invoke('list_media', { offset: 0, limit: 1, filter: null, oldestfirst: false });
  // @ts-expect-error: a missing argument
  void c.invoke('similar_media', { id: 'x' });
  // @ts-expect-error: an argument of the wrong type
  void c.invoke('similar_media', { id: 'x', limit: '60' });
  // @ts-expect-error: arguments for a command that takes none
  void c.invoke('catalog_stats', { limit: 1 });
  // @ts-expect-error: a command with arguments called without them
  void c.invoke('forget_item');
}

export const extraKey: ArgTable['forget_item'] = {
  id: 'text',
  // @ts-expect-error: a key the command does not take
  ids: 'text[]',
};

// @ts-expect-error: a key of the command left out
export const missingKey: ArgTable['similar_media'] = { id: 'text' };

export const wrongKind: ArgTable['similar_media'] = {
  id: 'text',
  // @ts-expect-error: a kind that cannot carry the key's type
  limit: 'text',
};

// The card as the back end writes it: every key present, the capture time last
// and null when unknown; a card without it is not a card.
export const cardWithCapture: MediaCard = {
  id: 'x', path: '/p/x.jpg', filename: 'x.jpg', kind: 'image', bytes: 1, created_unix: null, modified_unix: null,
  description: null, transcript: null, transcript_segments: null, gps_lat: null, gps_lon: null, error: null,
  captured_unix: 1223727194,
};
// @ts-expect-error: the capture time left out
export const cardWithoutCapture: MediaCard = {
  id: 'x', path: '/p/x.jpg', filename: 'x.jpg', kind: 'image', bytes: 1, created_unix: null, modified_unix: null,
  description: null, transcript: null, transcript_segments: null, gps_lat: null, gps_lon: null, error: null,
};
