// The look-alikes of one card: similar_media with a limit of 60 whenever the
// source changes; a failure closes the list and shows its error.

import { useEffect, useRef, useState } from 'react';
import { errorText, type Backend } from '../ipc/backend';
import { SIMILAR_LIMIT } from './library';
import type { MediaCard } from '../ipc/types';

export function useSimilar(
  backend: Backend,
  source: MediaCard | null,
  toast: (text: string) => void,
  closeSource: () => void,
): { similarResults: MediaCard[] | null; similarLoading: boolean } {
  const [similarResults, setSimilarResults] = useState<MediaCard[] | null>(null);
  const [similarLoading, setSimilarLoading] = useState(false);
  const close = useRef(closeSource);
  close.current = closeSource;
  const sourceId = source?.id ?? null;

  useEffect(() => {
    setSimilarResults(null);
    if (sourceId === null) {
      setSimilarLoading(false);
      return undefined;
    }
    let stale = false;
    setSimilarLoading(true);
    backend.similarMedia(sourceId, SIMILAR_LIMIT).then(
      (cards) => {
        if (stale) return;
        setSimilarResults(cards);
        setSimilarLoading(false);
      },
      (e: unknown) => {
        if (stale) return;
        close.current();
        toast(errorText(e));
        setSimilarLoading(false);
      },
    );
    return () => { stale = true; };
  }, [backend, sourceId, toast]);

  return { similarResults, similarLoading };
}
