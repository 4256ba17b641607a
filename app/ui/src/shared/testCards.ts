// Builds MediaCard records for tests: only the fields a test cares about vary.
import type { MediaCard } from '../ipc/types';

export function card(id: string, over: Partial<MediaCard> = {}): MediaCard {
  return {
    id,
    path: `/photos/${id}.jpg`,
    filename: `${id}.jpg`,
    kind: 'image',
    bytes: 1000,
    created_unix: null,
    modified_unix: null,
    description: null,
    transcript: null,
    transcript_segments: null,
    gps_lat: null,
    gps_lon: null,
    error: null,
    captured_unix: null,
    ...over,
  };
}
