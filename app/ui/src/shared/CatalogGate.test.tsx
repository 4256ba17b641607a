import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CatalogGate } from './CatalogGate';
import type { CatalogHealth } from '../ipc/types';

afterEach(cleanup);

const DAMAGED: CatalogHealth = {
  problem: 'the catalog file is empty (0 bytes), though it held your library before',
  path: '/home/ana/.local/share/com.quarrow.trovenix/Trovenix/catalog.db',
};

async function gate(check: () => Promise<CatalogHealth | null>, onShowFile = vi.fn(async () => undefined)) {
  render(
    <CatalogGate check={check} onShowFile={onShowFile}>
      <p>the library</p>
    </CatalogGate>,
  );
  await act(async () => { await Promise.resolve(); });
  return onShowFile;
}

describe('CatalogGate', () => {
  const cases: { name: string; check: () => Promise<CatalogHealth | null>; library: boolean }[] = [
    { name: 'a sound catalog starts the library', check: async () => null, library: true },
    { name: 'a host that cannot answer starts the library', check: async () => { throw new Error('Command catalog_health not found'); }, library: true },
    { name: 'a damaged catalog shows its screen instead', check: async () => DAMAGED, library: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await gate(c.check);
      expect(screen.queryByText('the library') !== null).toBe(c.library);
      expect(screen.queryByRole('heading') !== null).toBe(!c.library);
    });
  }

  it('says what happened, where the file is and that the media are untouched', async () => {
    const onShowFile = await gate(async () => DAMAGED);
    expect(screen.getByRole('heading').textContent).toBe('The library catalog is damaged');
    expect(screen.getByText(DAMAGED.problem)).toBeTruthy();
    expect(screen.getByText(DAMAGED.path)).toBeTruthy();
    expect(document.body.textContent).toContain('Your media files are untouched.');
    fireEvent.click(screen.getByRole('button', { name: 'Show the file' }));
    expect(onShowFile).toHaveBeenCalledWith(DAMAGED.path);
  });
});
