// The App's search: 3 characters of trimmed query and 250 ms of quiet before
// one search_media; a reply for anything but the latest inputs is dropped.

import { useCallback, useEffect, useState } from 'react';
import { errorText, type Backend } from '../ipc/backend';
import { patchCards, SEARCH_DELAY_MS, SEARCH_LIMIT, SEARCH_MIN_CHARS } from './library';
import type { EnrichProgress, MediaCard } from '../ipc/types';

export interface SearchState {
  searchResults: MediaCard[] | null;
  searchLoading: boolean;
  searchCapped: boolean;
  /** Gives a held result card its fresh caption (live run events). */
  patchSearch: (p: EnrichProgress) => void;
  /** Takes removed cards out of the held result list. */
  dropSearch: (ids: ReadonlySet<string>) => void;
  /** Replaces held result cards (an edited caption, an item understood again). */
  mapSearch: (fn: (c: MediaCard) => MediaCard) => void;
}

export function useSearch(
  backend: Backend,
  query: string,
  activeAlbum: string | null,
  activeMonth: string | null,
  toast: (text: string) => void,
): SearchState {
  const [searchResults, setSearchResults] = useState<MediaCard[] | null>(null);
  const [searchLoading, setSearchLoading] = useState(false);
  const [searchCapped, setSearchCapped] = useState(false);
  const trimmed = query.trim();

  useEffect(() => {
    if (trimmed.length < SEARCH_MIN_CHARS) {
      setSearchResults(null);
      setSearchCapped(false);
      setSearchLoading(false);
      return undefined;
    }
    let stale = false;
    setSearchLoading(true);
    const timer = setTimeout(() => {
      backend.searchMedia(trimmed, SEARCH_LIMIT, activeAlbum, activeMonth).then(
        (cards) => {
          if (stale) return;
          setSearchResults(cards);
          setSearchCapped(cards.length >= SEARCH_LIMIT);
          setSearchLoading(false);
        },
        (e: unknown) => {
          if (stale) return;
          setSearchResults([]);
          setSearchCapped(false);
          toast(errorText(e));
          setSearchLoading(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [backend, trimmed, activeAlbum, activeMonth, toast]);

  const patchSearch = useCallback((p: EnrichProgress) => {
    setSearchResults((list) => patchCards(list, p));
  }, []);

  const dropSearch = useCallback((ids: ReadonlySet<string>) => {
    setSearchResults((list) => (list === null ? list : list.filter((c) => !ids.has(c.id))));
  }, []);

  const mapSearch = useCallback((fn: (c: MediaCard) => MediaCard) => {
    setSearchResults((list) => (list === null ? list : list.map(fn)));
  }, []);

  return { searchResults, searchLoading, searchCapped, patchSearch, dropSearch, mapSearch };
}
