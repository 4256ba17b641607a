// The bar across the top of the gallery: brand, search box with its
// suggestions and recent searches, and tools. The query lives in the App; this
// bar reports changes and owns only the recent-searches entry.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useBackend } from '../ipc/backend';
import { BrandMark, IconAddFolder, IconSearch, IconTrash } from '../shared/Icons';
import type { SearchHints } from '../ipc/types';
import { isTyping } from '../shared/shortcuts';

export const THUMBNAIL_SIZES: Array<[number, string]> = [[104, 'S'], [140, 'M'], [192, 'L']];
export const EXAMPLE_SEARCHES = ['beach at sunset', 'birthday cake', 'in the snow', 'at a restaurant'];
export const RECENT_KEY = 'tessiva.recent-searches';
export const RECENT_LIMIT = 6;
export const REMEMBER_AFTER_MS = 1500;
export const HIDE_AFTER_MS = 120;
const MAX_PEOPLE_CHIPS = 12;

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored recent searches: strings only, at most six; anything else is empty. */
export function readRecentSearches(): string[] {
  try {
    const raw = store()?.getItem(RECENT_KEY);
    if (!raw) return [];
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter((x): x is string => typeof x === 'string').slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

/** Puts a search first in the recent list; texts under 3 characters are ignored. */
export function rememberSearch(text: string): void {
  const t = text.trim();
  if (t.length < 3) return;
  const list = [t, ...readRecentSearches().filter((x) => x !== t)].slice(0, RECENT_LIMIT);
  try {
    store()?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // A full or unavailable storage only forgets the search.
  }
}

export function clearRecentSearches(): void {
  try {
    store()?.removeItem(RECENT_KEY);
  } catch {
    // Nothing to clear then.
  }
}

export interface SuggestionRows {
  recent: string[];
  people: string[];
  years: string[];
  tryRow: boolean;
}

/** The rows of the drop-down for a query, or null when nothing at all matches. */
export function suggestionRows(query: string, recent: string[], hints: SearchHints | null): SuggestionRows | null {
  const f = query.trim().toLowerCase();
  const people = (hints?.people ?? []).filter((n) => n.toLowerCase().includes(f)).slice(0, MAX_PEOPLE_CHIPS);
  const years = (hints?.years ?? []).filter((y) => y.startsWith(f));
  const rec = recent.filter((r) => r.toLowerCase().includes(f));
  if (f !== '' && people.length === 0 && years.length === 0 && rec.length === 0) return null;
  return { recent: rec, people, years, tryRow: f === '' };
}

interface SuggestionsProps {
  query: string;
  onPick: (text: string) => void;
  onClose: () => void;
}

export function SearchSuggestions({ query, onPick, onClose }: SuggestionsProps) {
  const backend = useBackend();
  const [hints, setHints] = useState<SearchHints | null>(null);
  const [recent, setRecent] = useState<string[]>(() => readRecentSearches());
  useEffect(() => {
    let gone = false;
    backend.searchHints().then((h) => { if (!gone) setHints(h); }, () => { if (!gone) setHints({ years: [], people: [] }); });
    return () => { gone = true; };
  }, [backend]);
  const rows = suggestionRows(query, recent, hints);
  if (rows === null) return null;
  const chip = (text: string) => (
    <button
      type="button"
      key={text}
      className="chip ss-chip"
      role="option"
      aria-selected={false}
      onMouseDown={(e) => { e.preventDefault(); onPick(text); }}
    >
      {text}
    </button>
  );
  return (
    <div className="popover ss" role="listbox" aria-label="Search suggestions">
      {rows.recent.length > 0 ? (
        <div className="ss-row">
          <span className="ss-label">Recent</span>
          <div className="ss-chips">
            {rows.recent.map(chip)}
            <button
              type="button"
              className="ss-clear"
              onMouseDown={(e) => { e.preventDefault(); clearRecentSearches(); setRecent([]); }}
            >
              Clear
            </button>
          </div>
        </div>
      ) : null}
      {rows.people.length > 0 ? (
        <div className="ss-row"><span className="ss-label">People</span><div className="ss-chips">{rows.people.map(chip)}</div></div>
      ) : null}
      {rows.years.length > 0 ? (
        <div className="ss-row"><span className="ss-label">Years</span><div className="ss-chips">{rows.years.map(chip)}</div></div>
      ) : null}
      {rows.tryRow ? (
        <div className="ss-row"><span className="ss-label">Try</span><div className="ss-chips">{EXAMPLE_SEARCHES.map(chip)}</div></div>
      ) : null}
      <p className="ss-note">
        Search what is in your photos, who is in them, when they were taken, or the file name. Months work too - try “june”.
      </p>
      <button
        type="button"
        className="xbtn ss-hide"
        aria-label="Hide suggestions"
        onMouseDown={(e) => { e.preventDefault(); onClose(); }}
      >
        ×
      </button>
    </div>
  );
}

export interface HeaderProps {
  query: string;
  onQueryChange: (text: string) => void;
  density: number;
  onDensityChange: (size: number) => void;
  onReset: () => void;
  onIndexFolder: () => void;
  scopeName: string | null;
}

export function Header({ query, onQueryChange, density, onDensityChange, onReset, onIndexFolder, scopeName }: HeaderProps) {
  const input = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      const slash = e.key === '/' && !e.ctrlKey && !e.metaKey && !e.altKey && !isTyping(document.activeElement);
      const ctrlK = (e.key === 'k' || e.key === 'K') && (e.ctrlKey || e.metaKey);
      if (!slash && !ctrlK) return;
      e.preventDefault();
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Every change of the query restarts the wait before it is remembered.
  useEffect(() => {
    const t = setTimeout(() => rememberSearch(query), REMEMBER_AFTER_MS);
    return () => clearTimeout(t);
  }, [query]);

  useEffect(() => () => { if (hideTimer.current) clearTimeout(hideTimer.current); }, []);

  const show = useCallback(() => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = null;
    setOpen(true);
  }, []);
  const hideSoon = useCallback(() => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => { hideTimer.current = null; setOpen(false); }, HIDE_AFTER_MS);
  }, []);
  const pick = (text: string): void => {
    onQueryChange(text);
    rememberSearch(text);
    setOpen(false);
  };
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>): void => {
    if (e.key === 'Escape' && open) {
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setOpen(false);
    }
  };

  return (
    <header className="top">
      <div className="brand">
        <BrandMark />
        <b>Tessiva</b>
        <span className="brand-org">by Quarrow</span>
        <span className="brand-local">local</span>
      </div>
      <form className={`search${query !== '' ? ' has' : ''}`} autoComplete="off" onSubmit={(e) => e.preventDefault()}>
        <IconSearch />
        <input
          ref={input}
          type="text"
          aria-label="Search"
          placeholder={scopeName ? `Search ${scopeName}` : 'Search everything. Try: us driving ferraris in vegas'}
          value={query}
          onChange={(e) => onQueryChange(e.target.value)}
          onFocus={show}
          onBlur={hideSoon}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="xbtn search-clear" aria-label="Clear" onClick={() => onQueryChange('')}>×</button>
        {open ? <SearchSuggestions query={query} onPick={pick} onClose={() => setOpen(false)} /> : null}
      </form>
      <div className="tools">
        <button type="button" className="top-cta" title="Index a folder" onClick={onIndexFolder}>
          <IconAddFolder />
          <span>Index a folder</span>
        </button>
        <div className="seg" role="group" aria-label="Thumbnail size">
          {THUMBNAIL_SIZES.map(([size, label]) => (
            <button type="button" key={size} className={size === density ? 'on' : undefined} onClick={() => onDensityChange(size)}>
              {label}
            </button>
          ))}
        </div>
        <button type="button" className="iconbtn" title="Start fresh" aria-label="Start fresh" onClick={onReset}>
          <IconTrash />
        </button>
      </div>
    </header>
  );
}
