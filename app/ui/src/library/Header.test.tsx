import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { Header, readRecentSearches, RECENT_KEY, rememberSearch, suggestionRows } from './Header';
import { fakeClient } from '../ipc/testClient';

beforeEach(() => localStorage.clear());
afterEach(() => { cleanup(); vi.useRealTimers(); });

describe('recent searches', () => {
  it.each([
    { name: 'missing', stored: null, want: [] },
    { name: 'not JSON', stored: '{oops', want: [] },
    { name: 'not an array', stored: '{"a":1}', want: [] },
    { name: 'numbers dropped', stored: '["beach",3,"cake",null]', want: ['beach', 'cake'] },
    { name: 'cut to six', stored: JSON.stringify(['a1', 'a2', 'a3', 'a4', 'a5', 'a6', 'a7']), want: ['a1', 'a2', 'a3', 'a4', 'a5', 'a6'] },
  ])('reads $name', ({ stored, want }) => {
    if (stored !== null) localStorage.setItem(RECENT_KEY, stored);
    expect(readRecentSearches()).toStrictEqual(want);
  });

  it('puts a search first, moves a repeat to the front, ignores short texts and keeps six', () => {
    for (const t of ['one', 'two', 'three', 'four', 'five', 'six', 'seven']) rememberSearch(t);
    expect(readRecentSearches()).toStrictEqual(['seven', 'six', 'five', 'four', 'three', 'two']);
    rememberSearch('  four ');
    rememberSearch('ab');
    expect(readRecentSearches()).toStrictEqual(['four', 'seven', 'six', 'five', 'three', 'two']);
  });
});

describe('suggestionRows', () => {
  const hints = { years: ['2024', '2023', '2019', '1998'], people: ['Ana', 'Jo', 'Joanna'] };
  it.each([
    { name: 'empty query shows everything and Try', q: '', recent: ['beach'], want: { recent: ['beach'], people: ['Ana', 'Jo', 'Joanna'], years: hints.years, tryRow: true } },
    { name: 'year start', q: '20', recent: ['2020 trip', 'cake'], want: { recent: ['2020 trip'], people: [], years: ['2024', '2023', '2019'], tryRow: false } },
    { name: 'person by part', q: 'JO', recent: [], want: { recent: [], people: ['Jo', 'Joanna'], years: [], tryRow: false } },
    { name: 'nothing matches', q: 'zzz', recent: ['beach'], want: null },
  ])('$name', ({ q, recent, want }) => {
    expect(suggestionRows(q, recent, hints)).toStrictEqual(want);
  });
  it('shows only Recent and Try while hints are on their way', () => {
    expect(suggestionRows('', ['x'], null)).toStrictEqual({ recent: ['x'], people: [], years: [], tryRow: true });
  });
});

function mount(query = '', scopeName: string | null = null) {
  const { platform, client } = fakeClient();
  platform.on('search_hints', () => ({ years: ['2024'], people: ['Ana'] }));
  const onQueryChange = vi.fn();
  render(
    <BackendContext.Provider value={client}>
      <Header query={query} onQueryChange={onQueryChange} density={140} onDensityChange={vi.fn()} onReset={vi.fn()}
        onIndexFolder={vi.fn()} scopeName={scopeName} />
    </BackendContext.Provider>,
  );
  return { onQueryChange, platform };
}

describe('Header', () => {
  it('names the scope in the placeholder', () => {
    mount('', 'June 2024');
    expect(screen.getByRole('textbox', { name: 'Search' }).getAttribute('placeholder')).toBe('Search June 2024');
  });

  it('shows suggestions on focus, picks a chip on mouse-down and remembers it', async () => {
    const { onQueryChange } = mount();
    fireEvent.focus(screen.getByRole('textbox', { name: 'Search' }));
    const list = await screen.findByRole('listbox', { name: 'Search suggestions' });
    await screen.findByRole('option', { name: 'Ana' });
    fireEvent.mouseDown(screen.getByRole('option', { name: 'birthday cake' }));
    expect(onQueryChange).toHaveBeenCalledWith('birthday cake');
    expect(readRecentSearches()).toStrictEqual(['birthday cake']);
    expect(list.isConnected).toBe(false);
  });

  it('Escape closes the open drop-down without reaching the window; hidden, it passes on', async () => {
    mount();
    const box = screen.getByRole('textbox', { name: 'Search' });
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    fireEvent.focus(box);
    await screen.findByRole('listbox');
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(seen).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(seen).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', seen);
  });

  it('"/" outside a text field and Ctrl+K anywhere focus and select the search text', () => {
    mount('beach');
    const box = screen.getByRole('textbox', { name: 'Search' }) as HTMLInputElement;
    fireEvent.keyDown(window, { key: '/' });
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toStrictEqual([0, 5]);
    box.setSelectionRange(5, 5);
    const slash = new KeyboardEvent('keydown', { key: '/', bubbles: true, cancelable: true });
    box.dispatchEvent(slash);
    expect(slash.defaultPrevented).toBe(false);
    fireEvent.keyDown(box, { key: 'k', ctrlKey: true });
    expect([box.selectionStart, box.selectionEnd]).toStrictEqual([0, 5]);
  });

  it('remembers the query 1.5 s after it last changed', () => {
    vi.useFakeTimers();
    const { platform, client } = fakeClient();
    platform.on('search_hints', () => ({ years: [], people: [] }));
    const props = { onQueryChange: vi.fn(), density: 140, onDensityChange: vi.fn(), onReset: vi.fn(), onIndexFolder: vi.fn(), scopeName: null };
    const at = (q: string) => <BackendContext.Provider value={client}><Header query={q} {...props} /></BackendContext.Provider>;
    const v = render(at('be'));
    act(() => { vi.advanceTimersByTime(2000); });
    v.rerender(at('beach'));
    act(() => { vi.advanceTimersByTime(1000); });
    v.rerender(at('beach hut'));
    act(() => { vi.advanceTimersByTime(1499); });
    expect(readRecentSearches()).toStrictEqual([]);
    act(() => { vi.advanceTimersByTime(1); });
    expect(readRecentSearches()).toStrictEqual(['beach hut']);
  });
});
