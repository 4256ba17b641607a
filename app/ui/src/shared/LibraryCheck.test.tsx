import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { CatalogChanged, DuplicatesPanel, MissingFilesPanel } from './LibraryCheck';
import { fakeClient, type FakePlatform } from '../ipc/testClient';

afterEach(cleanup);

function mount(panel: 'missing' | 'duplicates', script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  script(platform);
  render(
    <BackendContext.Provider value={client}>
      {panel === 'missing' ? <MissingFilesPanel /> : <DuplicatesPanel />}
    </BackendContext.Provider>,
  );
  return platform;
}

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const panelText = () => document.querySelector('.gal-missing > span')?.textContent ?? null;
const buttons = () => [...document.querySelectorAll('.gal-missing button')].map((b) => b.textContent);
const note = () => document.querySelector('.gal-missing-note')?.textContent ?? null;

const set = (filename: string, copies: number, firstId: number) => ({
  filename,
  bytes: 100,
  paths: Array.from({ length: copies }, (_, i) => `/p/${i}/${filename}`),
  extra_ids: Array.from({ length: copies - 1 }, (_, i) => `id${firstId + i}`),
});

describe('MissingFilesPanel', () => {
  const cases = [
    {
      name: 'nothing missing, empty catalog (0 checked is not all gone)',
      report: { checked: 0, ids: [], examples: [], all_gone: false },
      text: 'All 0 files are where Tessiva expects them.', buttons: [],
    },
    {
      name: 'all gone: warning and no removal',
      report: { checked: 1200, ids: Array.from({ length: 1200 }, (_, i) => `m${i}`), examples: ['/d/a.jpg'], all_gone: true },
      text: 'None of your 1,200 files could be found. That usually means the drive or folder holding them is not connected - reconnect it and check again. Nothing has been changed.',
      buttons: [],
    },
    {
      name: 'some missing: only the first example is named',
      report: { checked: 5, ids: ['a', 'b', 'c'], examples: ['/d/a.jpg', '/d/b.jpg', '/d/c.jpg'], all_gone: false },
      text: '3 of 5 files are no longer where they were - for example /d/a.jpg. Removing them clears their captions and faces from Tessiva. If they come back, they are indexed again.',
      buttons: ['Remove 3'],
    },
  ];
  it.each(cases)('$name', async ({ report, text, buttons: want }) => {
    mount('missing', (p) => p.on('find_missing_files', () => report));
    fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
    await settle();
    expect(document.querySelector('.gal-missing')?.textContent?.replace(/Remove \d+$/, '')).toBe(text);
    expect(buttons()).toEqual(want);
  });

  it('removes what it found, reports the back end count and offers the check again', async () => {
    const p = mount('missing', (f) => f
      .on('find_missing_files', () => ({ checked: 5, ids: ['a', 'b', 'c'], examples: ['/d/a.jpg'], all_gone: false }))
      .on('remove_missing', () => 2));
    fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Remove 3' }));
    await settle();
    expect(p.callsOf('remove_missing')).toEqual([{ ids: ['a', 'b', 'c'] }]);
    expect(note()).toBe('Removed 2. Your photo files were not touched.');
    expect(buttons()).toEqual(['Check for missing files']);
  });

  it('tells the window that the catalog changed after a removal, and only then', async () => {
    const cases = [
      { name: 'two removed', removed: 2, wantTold: 1 },
      { name: 'none removed (the files came back)', removed: 0, wantTold: 0 },
    ];
    for (const c of cases) {
      cleanup();
      const { platform, client } = fakeClient();
      platform
        .on('find_missing_files', () => ({ checked: 5, ids: ['a', 'b'], examples: ['/d/a.jpg'], all_gone: false }))
        .on('remove_missing', () => c.removed);
      let told = 0;
      render(
        <BackendContext.Provider value={client}>
          <CatalogChanged.Provider value={() => { told += 1; }}>
            <MissingFilesPanel />
          </CatalogChanged.Provider>
        </BackendContext.Provider>,
      );
      fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
      await settle();
      fireEvent.click(screen.getByRole('button', { name: 'Remove 2' }));
      await settle();
      await settle();
      expect(told, c.name).toBe(c.wantTold);
    }
  });

  it('keeps the report after a failed removal and shows the error verbatim', async () => {
    mount('missing', (f) => f
      .on('find_missing_files', () => ({ checked: 5, ids: ['a'], examples: ['/d/a.jpg'], all_gone: false }))
      .on('remove_missing', () => { throw 'sqlite: database is locked'; }));
    fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Remove 1' }));
    await settle();
    expect(note()).toBe('sqlite: database is locked');
    expect(buttons()).toEqual(['Remove 1']);
  });

  it('shows a failed check in the note and offers the check again', async () => {
    mount('missing', (f) => f.on('find_missing_files', () => { throw 'io: permission denied'; }));
    fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
    await settle();
    expect(note()).toBe('io: permission denied');
    expect(buttons()).toEqual(['Check for missing files']);
  });
});

describe('DuplicatesPanel', () => {
  const partialSets = Array.from({ length: 200 }, (_, i) => set(`f${String(i).padStart(3, '0')}.jpg`, 2, i * 10));
  const cases = [
    { name: 'no sets', report: { total_sets: 0, sets: [] }, text: null, whole: 'No duplicates found.', button: null },
    {
      name: 'one extra copy: singular copy and set',
      report: { total_sets: 1, sets: [set('dup.jpg', 2, 0)] },
      text: '1 extra copy across 1 set - for example dup.jpg appears 2 times. Removing keeps the first copy of each by path and clears the rest from Tessiva. The files stay on disk.',
      button: 'Remove 1 extra',
    },
    {
      name: 'three copies in one set, one more set',
      report: { total_sets: 2, sets: [set('dup.jpg', 3, 0), set('b.jpg', 2, 10)] },
      text: '3 extra copies across 2 sets - for example dup.jpg appears 3 times. Removing keeps the first copy of each by path and clears the rest from Tessiva. The files stay on disk.',
      button: 'Remove 3 extra',
    },
    {
      name: 'partial: 250 sets, 200 shown',
      report: { total_sets: 250, sets: partialSets },
      text: '250 sets of duplicates. Showing the first 200, which hold 200 extra copies - for example f000.jpg appears 2 times. Removing keeps the first copy of each by path and clears the rest from Tessiva. The files stay on disk. Check again afterwards for the rest.',
      button: 'Remove 200 extra shown',
    },
  ];
  it.each(cases)('$name', async ({ report, text, whole, button }) => {
    mount('duplicates', (p) => p.on('find_duplicates', () => report));
    fireEvent.click(screen.getByRole('button', { name: 'Check for duplicates' }));
    await settle();
    if (whole) expect(document.querySelector('.gal-missing')?.textContent).toBe(whole);
    else expect(panelText()).toBe(text);
    expect(buttons()).toEqual(button ? [button] : []);
  });

  const removals = [
    { name: 'all removed: the note says copies even for one', reply: 1, sets: [set('dup.jpg', 2, 0)], want: 'Removed 1 extra copies. Your photo files were not touched.' },
    { name: 'one already gone', reply: 2, sets: [set('dup.jpg', 3, 0), set('b.jpg', 2, 10)], want: 'Removed 2, but 1 could not be removed.' },
  ];
  it.each(removals)('remove: $name', async ({ reply, sets, want }) => {
    const p = mount('duplicates', (f) => f
      .on('find_duplicates', () => ({ total_sets: sets.length, sets }))
      .on('forget_items', () => reply));
    fireEvent.click(screen.getByRole('button', { name: 'Check for duplicates' }));
    await settle();
    fireEvent.click(document.querySelector('.gal-missing button')!);
    await settle();
    expect(p.callsOf('forget_items')).toEqual([{ ids: sets.flatMap((s) => s.extra_ids) }]);
    expect(note()).toBe(want);
    expect(buttons()).toEqual(['Check for duplicates']);
  });

  it('drops the report after a failed removal and shows the error verbatim', async () => {
    mount('duplicates', (f) => f
      .on('find_duplicates', () => ({ total_sets: 1, sets: [set('dup.jpg', 2, 0)] }))
      .on('forget_items', () => { throw 'sqlite: disk I/O error'; }));
    fireEvent.click(screen.getByRole('button', { name: 'Check for duplicates' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Remove 1 extra' }));
    await settle();
    expect(note()).toBe('sqlite: disk I/O error');
    expect(buttons()).toEqual(['Check for duplicates']);
  });
});
