import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { BackendContext } from './ipc/backend';
import { card } from './shared/testCards';
import { fakeClient, type FakePlatform } from './ipc/testClient';
import type { CatalogStats, MediaCard } from './ipc/types';
import { clearUndo, pushUndo } from './shared/undo';

const stats = (over: Partial<CatalogStats> = {}): CatalogStats => ({
  total: 0, pending: 0, done: 0, error: 0, geotagged: 0, images: 0, videos: 0, audios: 0, ...over,
});

/** A library of n cards, newest first, one per hour. */
function library(n: number): MediaCard[] {
  return Array.from({ length: n }, (_, i) => card(`m${String(i).padStart(5, '0')}`, { created_unix: 1_700_000_000 - i * 3600 }));
}

function mount(setup: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  platform
    .on('list_albums', () => [])
    .on('outdated_count', () => 0)
    .on('secs_per_photo', () => null)
    .on('list_shares', () => [])
    .on('on_this_day', () => ({ cards: [], years: [] }))
    .on('backfill_embeddings', () => 0);
  setup(platform);
  // Strict mode, as the page mounts it: effects run twice and must cope.
  render(<StrictMode><BackendContext.Provider value={client}><App /></BackendContext.Provider></StrictMode>);
  return platform;
}

// A find that has not matched yet builds its error with a print of the whole
// document; with a thousand tiles on the page that print, repeated on every
// change of the page, costs far more than the rendering itself. The message
// alone is enough here.
configure({
  getElementError: (message) => {
    const e = new Error(message ?? '');
    e.name = 'TestingLibraryElementError';
    return e;
  },
});

beforeEach(() => {
  localStorage.clear();
  clearUndo();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('boot', () => {
  it('shows the first-run screen for an empty catalog and asks for no page', async () => {
    const p = mount((pl) => pl.on('catalog_stats', () => stats()));
    await screen.findByText('Pick a folder to index');
    expect(screen.getByRole('button', { name: 'Index a folder' })).toBeTruthy();
    expect(p.callsOf('list_media')).toStrictEqual([]);
  });

  it('shows the first-run screen with the error when the statistics fail', async () => {
    mount((pl) => pl.on('catalog_stats', () => { throw 'sqlite: database is locked'; }));
    await screen.findByText('sqlite: database is locked');
    expect(screen.getByText('Pick a folder to index')).toBeTruthy();
  });

  it('loads the first page once, offers to resume pending items and starts the backfill', async () => {
    const p = mount((pl) => pl
      .on('catalog_stats', () => stats({ total: 3, pending: 2, images: 3 }))
      .on('list_media', () => library(3)));
    await screen.findByText('items waiting to be understood', { exact: false });
    expect(p.callsOf('list_media')).toStrictEqual([{ offset: 0, limit: 500, filter: null, oldestFirst: false }]);
    expect(p.callsOf('backfill_embeddings')).toHaveLength(1);
  });

  it('asks for the first page oldest first when that order was stored', async () => {
    localStorage.setItem('tessiva.oldestFirst', '1');
    const p = mount((pl) => pl.on('catalog_stats', () => stats({ total: 1 })).on('list_media', () => library(1)));
    await waitFor(() => expect(p.callsOf('list_media')[0]).toMatchObject({ oldestFirst: true }));
  });
});

/** Waits until the element the selector names reads `text`. A text query over
 *  a page of a thousand tiles, repeated on every change, would cost more than
 *  the rendering it waits for. */
async function waitForText(selector: string, text: string): Promise<void> {
  await waitFor(() => expect(document.querySelector(selector)?.textContent).toBe(text), { timeout: 100000 });
}

describe('paging', () => {
  it('loads 1,001 items at offsets 0, 500 and 1000 without duplicates and then says it has all', async () => {
    const all = library(1001);
    const p = mount((pl) => pl
      .on('catalog_stats', () => stats({ total: 1001, images: 1001 }))
      // The second page overlaps the first by three cards, as a library that
      // grows between two requests would.
      .on('list_media', (a) => {
        const offset = a.offset as number;
        if (offset === 500) return all.slice(497, 997);
        return all.slice(offset, offset + 500);
      }));
    await waitForText('.gal-all', `${(1001).toLocaleString()} items - that is all of them`);
    // The offset is the number of cards held: 500, then 997 after the overlap.
    expect(p.callsOf('list_media').map((a) => a.offset)).toStrictEqual([0, 500, 997]);
    const ids = Array.from(document.querySelectorAll('.cell')).map((el) => el.getAttribute('data-id'));
    expect(new Set(ids).size).toBe(ids.length);
  }, 120000);
});

describe('paging stops', () => {
  it('ends after a page shorter than 500', async () => {
    const all = library(501);
    const p = mount((pl) => pl
      .on('catalog_stats', () => stats({ total: 501 }))
      .on('list_media', (a) => all.slice(a.offset as number, (a.offset as number) + 500)));
    await waitForText('.gal-all', '501 items - that is all of them');
    expect(p.callsOf('list_media').map((a) => a.offset)).toStrictEqual([0, 500]);
  }, 120000);

  it('stops asking after a failed next page', async () => {
    const all = library(500);
    const p = mount((pl) => pl
      .on('catalog_stats', () => stats({ total: 800 }))
      .on('list_media', (a) => {
        if (a.offset === 0) return all;
        throw 'sqlite: disk I/O error';
      }));
    await waitForText('.toast span', 'The library database reported a problem.');
    expect(document.querySelector('.toast details pre')?.textContent).toBe('sqlite: disk I/O error');
    expect(p.callsOf('list_media').map((a) => a.offset)).toStrictEqual([0, 500]);
    expect(screen.getByText(`${(500).toLocaleString()} items - that is all of them`)).toBeTruthy();
  }, 120000);
});

async function gallery(setup: (p: FakePlatform) => void = () => undefined): Promise<FakePlatform> {
  const p = mount((pl) => {
    pl.on('catalog_stats', () => stats({ total: 2, images: 2 })).on('list_media', () => library(2));
    setup(pl);
  });
  await screen.findByRole('textbox', { name: 'Search' });
  return p;
}

function type(text: string): void {
  const box = screen.getByRole('textbox', { name: 'Search' });
  fireEvent.change(box, { target: { value: text } });
}

describe('search', () => {
  it('sends one search 250 ms after the last key and none for two characters', async () => {
    const p = await gallery((pl) => pl.on('search_media', () => [card('hit', { created_unix: 1 })]));
    vi.useFakeTimers();
    type('be');
    await act(async () => { vi.advanceTimersByTime(1000); });
    expect(p.callsOf('search_media')).toStrictEqual([]);
    expect(screen.getByText('Keep typing - search kicks in at 3 characters.')).toBeTruthy();

    for (const partial of ['bea', 'beac', 'beach']) {
      type(partial);
      await act(async () => { vi.advanceTimersByTime(100); });
    }
    expect(p.callsOf('search_media')).toStrictEqual([]);
    await act(async () => { vi.advanceTimersByTime(149); });
    expect(p.callsOf('search_media')).toStrictEqual([]);
    await act(async () => { vi.advanceTimersByTime(1); });
    expect(p.callsOf('search_media')).toStrictEqual([{ query: 'beach', limit: 500, albumId: null, month: null }]);
    vi.useRealTimers();
    await screen.findByText('result', { exact: false });
    expect(document.querySelectorAll('.cell')).toHaveLength(1);
  });

  it('shows exactly 500 results as capped and a failed search as an empty list with its error', async () => {
    let fail = false;
    await gallery((pl) => pl.on('search_media', () => {
      if (fail) throw 'search failed: index missing';
      return library(500);
    }));
    type('dogs');
    await screen.findByText(`${(500).toLocaleString()}+`, undefined, { timeout: 100000 });
    fail = true;
    type('cats');
    await screen.findByText('search failed: index missing');
    expect(document.querySelectorAll('.cell')).toHaveLength(0);
  }, 120000);
});

describe('keys', () => {
  it('says "Nothing to undo" for Ctrl+Z on an empty stack and runs the newest entry otherwise', async () => {
    await gallery();
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await screen.findByText('Nothing to undo');
    const run = vi.fn(() => Promise.resolve());
    act(() => pushUndo({ label: 'removing a.jpg', run, done: 'a.jpg can be indexed again - re-index that folder to bring it back' }));
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await screen.findByText('a.jpg can be indexed again - re-index that folder to bring it back');
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('types "?" in the search box but opens and closes the list elsewhere', async () => {
    await gallery();
    const box = screen.getByRole('textbox', { name: 'Search' });
    box.focus();
    fireEvent.keyDown(box, { key: '?', shiftKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    box.blur();
    fireEvent.keyDown(window, { key: '?', shiftKey: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeTruthy();
    fireEvent.keyDown(window, { key: '?', shiftKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
  });

  it('selects every loaded card with Ctrl+A and leaves select mode with Escape', async () => {
    await gallery();
    fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    await screen.findByText('2 selected');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByText('2 selected')).toBeNull();
  });
});

describe('live run', () => {
  it('patches a held card from a closing progress event without reloading', async () => {
    const p = await gallery();
    const pages = p.callsOf('list_media').length;
    act(() => p.fire('enrich:progress', {
      done: 1, total: 2, id: 'm00001', path: '/photos/m00001.jpg', filename: 'm00001.jpg', kind: 'image',
      caption: 'two boats in a harbour', gps: [43.3, 5.4], captured: null,
    }));
    await screen.findByText('two boats in a harbour');
    expect(screen.getByText('Understanding', { exact: false })).toBeTruthy();
    expect(p.callsOf('list_media')).toHaveLength(pages);
  });
});

describe('start fresh', () => {
  it('erases only after the typed word and returns to the first-run screen', async () => {
    const p = await gallery((pl) => pl
      .on('reset_counts', () => ({ items: 1, described: 0, people: 1, faces: 2 }))
      .on('reset_library', () => null));
    fireEvent.click(screen.getByRole('button', { name: 'Start fresh' }));
    await screen.findByText('Right now: 2 faces and 1 named person.');
    expect(screen.getByText('Right now: 1 item, of which 0 have been read by the AI. That reading is what has to happen again.')).toBeTruthy();
    const erase = screen.getByRole('button', { name: 'Erase the whole library' }) as HTMLButtonElement;
    const cases: Array<[string, boolean]> = [['ERAS', true], ['ERASEE', true], [' erase ', false], ['ERASE', false]];
    for (const [word, disabled] of cases) {
      fireEvent.change(screen.getByPlaceholderText('ERASE'), { target: { value: word } });
      expect(erase.disabled, word).toBe(disabled);
    }
    fireEvent.click(erase);
    await screen.findByText('Pick a folder to index');
    expect(p.callsOf('reset_library')).toHaveLength(1);
  });

  it('keeps the dialog open with the error when the reset fails', async () => {
    await gallery((pl) => pl
      .on('reset_counts', () => { throw 'no counts'; })
      .on('reset_people', () => { throw 'sqlite: database is locked'; }));
    fireEvent.click(screen.getByRole('button', { name: 'Start fresh' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Forget people and faces' }));
    fireEvent.click(screen.getByRole('button', { name: 'Yes, forget every face and person' }));
    await screen.findByText('sqlite: database is locked');
    expect(screen.getByRole('dialog', { name: 'Start fresh' })).toBeTruthy();
    expect(screen.queryByText('Right now:', { exact: false })).toBeNull();
  });
});

describe('indexing', () => {
  it('indexes the picked folder, shows the gallery and starts a run', async () => {
    const p = mount((pl) => pl.on('catalog_stats', () => stats()));
    await screen.findByText('Pick a folder to index');
    p.pickAnswer = ['/home/me/Pictures'];
    p.on('index_folder', () => ({ found: 2, added: 2, total: 2, already_done: 0, skipped: 0 }))
      .on('catalog_stats', () => stats({ total: 2, pending: 2, images: 2 }))
      .on('list_media', () => library(2))
      .on('start_enrichment', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Index a folder' }));
    await screen.findByRole('textbox', { name: 'Search' });
    expect(p.callsOf('index_folder')).toStrictEqual([{ path: '/home/me/Pictures' }]);
    await waitFor(() => expect(p.callsOf('start_enrichment')).toHaveLength(1));
  });

  it('asks for the path where the host has no picker, and brings the refusal back into the dialog', async () => {
    const p = mount((pl) => pl.on('catalog_stats', () => stats()));
    await screen.findByText('Pick a folder to index');
    p.pickError = 'no folder picker';
    p.on('index_folder', () => { throw 'not a folder: /nope'; });
    fireEvent.click(screen.getByRole('button', { name: 'Index a folder' }));
    const field = await screen.findByRole('textbox', { name: 'Folder path' });
    expect(screen.getByRole('dialog', { name: 'Index a folder' })).toBeTruthy();
    fireEvent.change(field, { target: { value: ' /nope ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Index this folder' }));
    await waitFor(() => expect(within(screen.getByRole('dialog', { name: 'Index a folder' })).getByRole('alert').textContent).toBe('not a folder: /nope'));
    expect(p.callsOf('index_folder')).toStrictEqual([{ path: '/nope' }]);
    expect((screen.getByRole('textbox', { name: 'Folder path' }) as HTMLInputElement).value).toBe('/nope');

    // A path where nothing is found (a typing slip, say) brings the dialog back too.
    p.on('index_folder', () => ({ found: 0, added: 0, total: 0, already_done: 0, skipped: 0 })).on('list_media', () => library(0));
    fireEvent.change(screen.getByRole('textbox', { name: 'Folder path' }), { target: { value: '/home/me/Pictcures' } });
    fireEvent.click(screen.getByRole('button', { name: 'Index this folder' }));
    await waitFor(() => expect(within(screen.getByRole('dialog', { name: 'Index a folder' })).getByRole('alert').textContent)
      .toBe('Nothing there that Tessiva can read - photos, videos and audio only.'));
    expect((screen.getByRole('textbox', { name: 'Folder path' }) as HTMLInputElement).value).toBe('/home/me/Pictcures');
    expect(p.callsOf('start_enrichment')).toStrictEqual([]);

    p.on('index_folder', () => ({ found: 2, added: 2, total: 2, already_done: 0, skipped: 0 }))
      .on('catalog_stats', () => stats({ total: 2, pending: 2, images: 2 }))
      .on('list_media', () => library(2))
      .on('start_enrichment', () => null);
    fireEvent.change(screen.getByRole('textbox', { name: 'Folder path' }), { target: { value: '/home/me/Pictures' } });
    fireEvent.click(screen.getByRole('button', { name: 'Index this folder' }));
    await screen.findByRole('textbox', { name: 'Search' });
    expect(p.callsOf('index_folder')).toStrictEqual([{ path: '/nope' }, { path: '/home/me/Pictcures' }, { path: '/home/me/Pictures' }]);
    expect(screen.queryByRole('dialog', { name: 'Index a folder' })).toBeNull();
    await waitFor(() => expect(p.callsOf('start_enrichment')).toHaveLength(1));
  });

  it('says so when a drop holds nothing readable and starts nothing', async () => {
    const p = await gallery((pl) => pl.on('index_paths', () => ({ found: 0, added: 0, total: 2, already_done: 0, skipped: 0 })));
    act(() => p.drop(['/home/me/notes.txt']));
    await screen.findByText('Nothing there that Tessiva can read - photos, videos and audio only.');
    expect(p.callsOf('start_enrichment')).toStrictEqual([]);
  });

  it.each([
    { what: 'beside readable files, and the run starts', found: 3, skipped: 2, runs: 1,
      note: 'Skipped 2 files - their names are not valid text. Rename them to add them.' },
    { what: 'instead of "nothing readable" when only such files came', found: 0, skipped: 1, runs: 0,
      note: 'Skipped 1 file - its name is not valid text. Rename it to add it.' },
  ])('tells of files skipped for their names $what', async ({ found, skipped, runs, note }) => {
    const p = await gallery((pl) => pl
      .on('index_paths', () => ({ found, added: found, total: 2 + found, already_done: 0, skipped }))
      .on('start_enrichment', () => null));
    act(() => p.drop(['/home/me/a', '/home/me/b']));
    await screen.findByText(note);
    expect(screen.queryByText('Nothing there that Tessiva can read', { exact: false })).toBeNull();
    await waitFor(() => expect(p.callsOf('start_enrichment')).toHaveLength(runs));
  });
});

describe('preferences', () => {
  it('switches from a dark system to light, and back to following it only by reload', async () => {
    const dark = vi.spyOn(window, 'matchMedia').mockImplementation((q: string) => ({
      matches: q.includes('dark'), media: q, onchange: null,
      addListener: () => undefined, removeListener: () => undefined,
      addEventListener: () => undefined, removeEventListener: () => undefined, dispatchEvent: () => false,
    }) as MediaQueryList);
    await gallery();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Switch theme' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    fireEvent.click(screen.getByRole('button', { name: 'Switch theme' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    dark.mockRestore();
    document.documentElement.removeAttribute('data-theme');
  });

  it('keeps the thumbnail size and the order in local storage', async () => {
    localStorage.setItem('tessiva.density', '192');
    const p = await gallery();
    expect(document.documentElement.style.getPropertyValue('--cell')).toBe('192px');
    fireEvent.click(screen.getByRole('button', { name: 'S' }));
    expect(localStorage.getItem('tessiva.density')).toBe('104');
    expect(document.documentElement.style.getPropertyValue('--cell')).toBe('104px');
    fireEvent.click(screen.getByRole('button', { name: 'Newest first' }));
    expect(localStorage.getItem('tessiva.oldestFirst')).toBe('1');
    await waitFor(() => expect(p.callsOf('list_media').at(-1)).toMatchObject({ offset: 0, oldestFirst: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Oldest first' }));
    expect(localStorage.getItem('tessiva.oldestFirst')).toBeNull();
  });
});

describe('views', () => {
  it('switches views with Ctrl+1..4 and ignores the map without geotagged items', async () => {
    await gallery();
    fireEvent.keyDown(window, { key: '3', ctrlKey: true });
    expect(screen.getByRole('main', { name: 'People' })).toBeTruthy();
    fireEvent.keyDown(window, { key: '4', ctrlKey: true });
    expect(screen.queryByRole('main', { name: 'Map' })).toBeNull();
    expect(screen.getByRole('main', { name: 'People' })).toBeTruthy();
    fireEvent.keyDown(window, { key: '1', ctrlKey: true });
    expect(screen.queryByRole('main', { name: 'People' })).toBeNull();
  });
});

describe('panels handed across features', () => {
  it('gives the About dialog the sharing panels, and reloads the library after its check removes missing files', async () => {
    const p = await gallery((pl) => pl
      .on('find_missing_files', () => ({ checked: 2, ids: ['m00001'], examples: ['/p/m00001.jpg'], all_gone: false }))
      .on('remove_missing', () => 1)
      .on('easysend_key', () => ''));
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    fireEvent.click(await screen.findByRole('tab', { name: 'Library' }));
    expect(await screen.findByText('Links you have shared')).toBeTruthy();
    const pages = p.callsOf('list_media').length;
    const counts = p.callsOf('catalog_stats').length;
    fireEvent.click(screen.getByRole('button', { name: 'Check for missing files' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remove 1' }));
    await waitFor(() => expect(p.callsOf('list_media')).toHaveLength(pages + 1));
    expect(p.callsOf('catalog_stats')).toHaveLength(counts + 1);
  });
});

describe('item actions', () => {
  it('shows a refused understanding as a toast and in the lightbox, and keeps the card', async () => {
    const p = await gallery();
    fireEvent.click(document.querySelector('.cell[data-id="m00000"]') as HTMLElement);
    fireEvent.click(await screen.findByRole('button', { name: /Understand/ }));
    await waitFor(() => expect(document.querySelector('.toast span')?.textContent).toBe('not available yet: understand_one'));
    expect(document.querySelector('.lb-edit-err')?.textContent).toBe('not available yet: understand_one');
    expect(p.callsOf('understand_one')).toStrictEqual([{ id: 'm00000', context: null }]);
    expect(document.querySelector('.cell[data-id="m00000"]')).not.toBeNull();
  });

  it('runs the open album chores: cover from the lightbox, share from the album bar', async () => {
    const album = { id: 'alb_0000000000000001', name: 'Trip', created_unix: 1, item_count: 2, cover_item_id: null, cover_path: null };
    const p = await gallery((pl) => pl
      .on('list_albums', () => [album])
      .on('set_album_cover', () => null)
      .on('album_share_set', () => ({ paths: [], bytes: 0 })));
    fireEvent.change(await screen.findByRole('combobox', { name: 'Album' }), { target: { value: album.id } });
    fireEvent.click(await screen.findByRole('button', { name: 'Share this album' }));
    await waitFor(() => expect(document.querySelector('.toast span')?.textContent).toBe('That album is empty.'));
    expect(p.callsOf('album_share_set')).toStrictEqual([{ albumId: album.id }]);
    await waitFor(() => expect(document.querySelector('.cell[data-id="m00001"]')).not.toBeNull());
    fireEvent.click(document.querySelector('.cell[data-id="m00001"]') as HTMLElement);
    fireEvent.click(await screen.findByRole('button', { name: 'Use as cover' }));
    await waitFor(() => expect(document.querySelector('.toast span')?.textContent).toBe('Cover for Trip updated'));
    expect(p.callsOf('set_album_cover')).toStrictEqual([{ albumId: album.id, itemId: 'm00001' }]);
  });
});
