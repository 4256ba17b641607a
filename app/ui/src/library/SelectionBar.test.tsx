import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { exportLabel, SelectionBar, type SelectionBarProps } from './SelectionBar';

afterEach(cleanup);

function bar(over: Partial<SelectionBarProps> = {}) {
  const p: SelectionBarProps = {
    count: 0, offScreenCount: 0, selectableCount: 12, onSelectAll: vi.fn(), selectMatchingLabel: 'Select your whole library',
    selectingMatching: false, onClear: vi.fn(), onAddToAlbum: vi.fn(), albumName: null, onRemoveFromAlbum: vi.fn(),
    exporting: false, exportAt: null, onExport: vi.fn(), onShare: vi.fn(), onForget: vi.fn(), ...over,
  };
  render(<SelectionBar {...p} />);
  return p;
}
const btn = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('SelectionBar', () => {
  it('with nothing selected offers select all and disables the actions', () => {
    bar();
    expect(screen.getByRole('toolbar', { name: 'Selection actions' }).textContent).toContain('Nothing selected');
    expect(btn('Select all 12').disabled).toBe(false);
    for (const name of ['Add to album', 'Export', 'Share link', 'Remove 0 items from Tessiva']) expect(btn(name).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
    expect(screen.queryByRole('button', { name: /Remove from/ })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Select your whole library' })).toBeNull();
  });

  it('hides select all when everything is selected and shows the album remove with its title', () => {
    const p = bar({ count: 12, albumName: 'Trip', onSelectMatching: vi.fn() });
    expect(screen.queryByRole('button', { name: /Select all/ })).toBeNull();
    expect(btn('Remove from Trip').title).toBe('Take these out of Trip. The photos stay in your library.');
    fireEvent.click(btn('Select your whole library'));
    expect(p.onSelectMatching).toHaveBeenCalled();
    fireEvent.click(btn('Remove 12 items from Tessiva'));
    expect(p.onForget).toHaveBeenCalledTimes(1);
  });

  it('asks inline when some selected items are off screen', () => {
    const p = bar({ count: 1200, offScreenCount: 700 });
    expect(screen.getByRole('toolbar').textContent).toContain(`${(1200).toLocaleString()} selected - 700 not shown here`);
    fireEvent.click(btn(`Remove ${(1200).toLocaleString()} items from Tessiva`));
    expect(p.onForget).not.toHaveBeenCalled();
    expect(screen.getByText(`Remove ${(1200).toLocaleString()}? 700 are not on this screen. Your photo files are not touched.`)).toBeTruthy();
    fireEvent.click(btn('Cancel'));
    expect(p.onForget).not.toHaveBeenCalled();
    fireEvent.click(btn(`Remove ${(1200).toLocaleString()} items from Tessiva`));
    fireEvent.click(btn('Remove them'));
    expect(p.onForget).toHaveBeenCalledTimes(1);
  });

  it.each([
    [false, null, 'Export'],
    [true, null, 'Exporting...'],
    [true, { copied: 3, total: 10 }, 'Exporting 3 of 10...'],
  ] as const)('export label exporting=%s', (exporting, at, want) => {
    expect(exportLabel(exporting, at)).toBe(want);
  });

  it('shows "Selecting..." disabled while select matching runs', () => {
    bar({ count: 1, onSelectMatching: vi.fn(), selectingMatching: true });
    expect(btn('Selecting...').disabled).toBe(true);
  });
});
