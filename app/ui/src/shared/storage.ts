// The page's local storage, whose failures are never the user's problem: an
// unavailable or full storage only loses the entry.

export function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Writes an entry, or removes it for null; a storage error is ignored. */
export function writeStorage(key: string, value: string | null): void {
  try {
    const s = pageStorage();
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // A full or unavailable storage only loses the preference.
  }
}
