import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { FilterBar, monthButtonText, MonthPicker, yearsOf, type FilterBarProps } from './FilterBar';
import { fakeClient } from '../ipc/testClient';

afterEach(cleanup);

const reply = [
  { year: '2024', month: '12', count: 1200 },
  { year: '2024', month: '06', count: 3 },
  { year: '2021', month: '01', count: 7 },
];

describe('month helpers', () => {
  it.each([[null, 'Any date'], ['2024-06', 'June 2024'], ['2019-12', 'December 2019']] as const)('%s', (m, want) => {
    expect(monthButtonText(m)).toBe(want);
  });
  it('sums years in reply order', () => {
    expect(yearsOf(reply)).toStrictEqual([['2024', 1203], ['2021', 7]]);
  });
});

function picker(active: string | null, answer: () => unknown) {
  const { platform, client } = fakeClient();
  platform.on('months_present', answer);
  const onPick = vi.fn();
  const onClose = vi.fn();
  const anchor = { current: null };
  render(<BackendContext.Provider value={client}><MonthPicker anchor={anchor} active={active} onPick={onPick} onClose={onClose} /></BackendContext.Provider>);
  return { onPick, onClose };
}

describe('MonthPicker', () => {
  it('starts on the newest year without an active month and picks a month', async () => {
    const { onPick } = picker(null, () => reply);
    expect(screen.getByRole('dialog', { name: 'Jump to a date' }).textContent).toContain('Looking...');
    const dec = await screen.findByRole('button', { name: `December ${(1200).toLocaleString()}` });
    expect(screen.getByRole('button', { name: '2024' }).title).toBe(`${(1203).toLocaleString()} in 2024`);
    expect(screen.queryByRole('button', { name: 'January 7' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Show every date' })).toBeNull();
    fireEvent.click(dec);
    expect(onPick).toHaveBeenCalledWith('2024-12');
  });

  it('starts on the active month year, clears with "Show every date" and closes on Escape', async () => {
    const { onPick, onClose } = picker('2021-01', () => reply);
    await screen.findByRole('button', { name: 'January 7' });
    fireEvent.click(screen.getByRole('button', { name: 'Show every date' }));
    expect(onPick).toHaveBeenCalledWith(null);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });

  it('shows the no-dates text when the command fails', async () => {
    picker(null, () => { throw 'sqlite: disk I/O error'; });
    await screen.findByText('Nothing in your library has a date yet. Dates come from the photo itself, or failing that from the file.');
  });
});

describe('FilterBar', () => {
  const base: FilterBarProps = {
    filter: 'all', onFilterChange: vi.fn(), counts: null, failedCount: 0, geoCount: 0, albums: [], activeAlbum: null,
    onAlbumChange: vi.fn(), activeMonth: null, onMonthChange: vi.fn(), dayMemoryCount: 0, dayMemoryOpen: false,
    onToggleDayMemory: vi.fn(), oldestFirst: false, onOrderChange: vi.fn(), showOrder: true, view: 'grid',
    onViewChange: vi.fn(), selectMode: false, onToggleSelectMode: vi.fn(),
  };
  it('opens the picker from the month button and passes a pick on', async () => {
    const { platform, client } = fakeClient();
    platform.on('months_present', () => reply);
    const onMonthChange = vi.fn();
    render(<BackendContext.Provider value={client}><FilterBar {...base} onMonthChange={onMonthChange} /></BackendContext.Provider>);
    const btn = screen.getByRole('button', { name: 'Any date' });
    expect(btn.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(btn);
    // The bar scrolls sideways and so clips what it holds: the panel is drawn
    // outside it, at the body's level.
    const panel = screen.getByRole('dialog', { name: 'Jump to a date' });
    expect(screen.getByRole('navigation', { name: 'Filters' }).contains(panel)).toBe(false);
    expect(panel.parentElement).toBe(document.body);
    fireEvent.click(await screen.findByRole('button', { name: 'June 3' }));
    expect(onMonthChange).toHaveBeenCalledWith('2024-06');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
  it('without counts shows no badges, no Problems and no Map', () => {
    const { client } = fakeClient();
    render(<BackendContext.Provider value={client}><FilterBar {...base} /></BackendContext.Provider>);
    expect(screen.queryByText(/Problems/)).toBeNull();
    expect(screen.queryByRole('button', { name: /^Map/ })).toBeNull();
    expect(document.querySelectorAll('.filter-n').length).toBe(0);
  });
});
