import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { endLine, Gallery, moveTarget, renderedGroups, type GalleryProps } from './Gallery';
import { GallerySection } from './GallerySection';
import { groupByMonth } from '../shared/format';
import { card } from '../shared/testCards';
import { FakeObserver } from '../shared/testObserver';
import { fakeClient } from '../ipc/testClient';
import type { MediaCard } from '../ipc/types';

afterEach(cleanup);

const many = (n: number): MediaCard[] =>
  Array.from({ length: n }, (_, i) => card(`c${i}`, { created_unix: 1_700_000_000 - i * 3600 * 24 * 3 }));

describe('renderedGroups', () => {
  it('cuts whole groups and then the group the count ends in', () => {
    const groups = [
      { key: '2024-03', label: 'March 2024', items: many(3) },
      { key: '2024-02', label: 'February 2024', items: many(4) },
      { key: '2024-01', label: 'January 2024', items: many(2) },
    ];
    expect(renderedGroups(groups, 5).map((g) => [g.key, g.items.length])).toStrictEqual([['2024-03', 3], ['2024-02', 2]]);
    expect(renderedGroups(groups, 3).map((g) => g.key)).toStrictEqual(['2024-03']);
    expect(renderedGroups(groups, 100).map((g) => g.items.length)).toStrictEqual([3, 4, 2]);
  });
});

describe('endLine', () => {
  it.each([
    { total: 241, rendered: 240, more: false, want: { dots: true, text: '1 more' } },
    { total: 500, rendered: 500, more: true, want: { dots: true, text: 'Loading more' } },
    { total: 241, rendered: 241, more: false, want: { dots: false, text: '241 items - that is all of them' } },
    { total: 240, rendered: 240, more: false, want: null },
  ])('$total/$rendered more=$more', ({ total, rendered, more, want }) => {
    expect(endLine(total, rendered, more)).toStrictEqual(want);
  });
});

describe('moveTarget', () => {
  it.each([
    ['ArrowLeft', 0, 10, 4, 0],
    ['ArrowRight', 9, 10, 4, 9],
    ['ArrowRight', 3, 10, 4, 4],
    ['ArrowDown', 5, 10, 4, 9],
    ['ArrowDown', 8, 10, 4, 9],
    ['ArrowUp', 2, 10, 4, 0],
    ['Home', 7, 10, 4, 0],
    ['End', 1, 10, 4, 9],
    ['PageDown', 1, 10, 4, null],
  ] as const)('%s from %i', (key, at, count, row, want) => {
    expect(moveTarget(key, at, count, row)).toBe(want);
  });
});

function show(over: Partial<GalleryProps> = {}, cards: MediaCard[] = many(3), thumb: (path: string) => string = (p) => `/cache/${p.split('/').pop() ?? ''}`) {
  const { platform, client } = fakeClient();
  platform.on('thumbnail', (a) => thumb(String(a.path))).on('video_poster', () => { throw 'no'; });
  const props: GalleryProps = {
    groups: groupByMonth(cards), searching: false, hasMore: false, onNeedMore: vi.fn(), resetKey: 'k',
    emptyNote: { parts: ['Nothing here'] }, onNoteAction: vi.fn(), focusId: null, onFocused: vi.fn(),
    onOpen: vi.fn(), fileAddress: (p) => `/f${p}`, selectMode: false, selectedIds: new Set(),
    onToggleSelect: vi.fn(), onForget: vi.fn(), ...over,
  };
  const view = render(<BackendContext.Provider value={client}><Gallery {...props} /></BackendContext.Provider>);
  return { platform, client, props, view };
}

describe('Gallery', () => {
  it('renders file names as text, never as markup', () => {
    const evil = '<img src=x onerror=alert(1)>.jpg';
    show({}, [card('x', { filename: evil, created_unix: 1_700_000_000 })]);
    expect(screen.getByText(evil).tagName).toBe('SPAN');
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });

  it('opens on click outside select mode and toggles with shift in select mode; remove skips the tile', () => {
    const a = show();
    fireEvent.click(screen.getByRole('button', { name: 'c1.jpg' }));
    expect(a.props.onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: 'c1' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove from Tessiva' })[0] as HTMLElement);
    expect(a.props.onForget).toHaveBeenCalledWith(expect.objectContaining({ id: 'c0' }));
    expect(a.props.onOpen).toHaveBeenCalledTimes(1);
    cleanup();

    const b = show({ selectMode: true, selectedIds: new Set(['c2']) });
    expect(screen.queryByRole('button', { name: 'Remove from Tessiva' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'c0.jpg' }), { shiftKey: true });
    expect(b.props.onToggleSelect).toHaveBeenCalledWith('c0', true);
    expect(b.props.onOpen).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'c2.jpg' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'c1.jpg' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('asks for thumbnails of images, falls back to the file, and never asks for audio', async () => {
    const cards = [
      card('i', { created_unix: 1_700_000_000 }),
      card('bad', { created_unix: 1_700_000_000 }),
      card('s', { kind: 'audio', path: '/m/s.mp3', filename: 's.mp3', created_unix: 1_700_000_000 }),
    ];
    const h = show({}, cards, (p) => { if (p.includes('bad')) throw 'cannot read'; return '/cache/i.jpg'; });
    expect((await screen.findByAltText('i.jpg')).getAttribute('src')).toBe('/asset?path=%2Fcache%2Fi.jpg');
    expect((await screen.findByAltText('bad.jpg')).getAttribute('src')).toBe('/asset?path=%2Fphotos%2Fbad.jpg');
    expect(h.platform.callsOf('thumbnail').map((a) => a.path).sort()).toStrictEqual(['/photos/bad.jpg', '/photos/i.jpg']);
    expect(h.platform.callsOf('video_poster')).toStrictEqual([]);
  });

  it('moves the one tabbable tile with the arrow keys', () => {
    show();
    const tiles = () => Array.from(document.querySelectorAll<HTMLElement>('.cell'));
    expect(tiles().map((t) => t.tabIndex)).toStrictEqual([0, -1, -1]);
    tiles()[0]?.focus();
    fireEvent.keyDown(tiles()[0] as HTMLElement, { key: 'End' });
    expect(document.activeElement?.getAttribute('data-id')).toBe('c2');
    expect(tiles().map((t) => t.tabIndex)).toStrictEqual([-1, -1, 0]);
    fireEvent.keyDown(tiles()[2] as HTMLElement, { key: 'Home' });
    expect(document.activeElement?.getAttribute('data-id')).toBe('c0');
  });

  it('gives the tab stop back to the first tile when the roving one leaves the list', () => {
    const h = show();
    const tiles = () => Array.from(document.querySelectorAll<HTMLElement>('.cell'));
    tiles()[0]?.focus();
    fireEvent.keyDown(tiles()[0] as HTMLElement, { key: 'End' });
    expect(tiles().map((t) => t.tabIndex)).toStrictEqual([-1, -1, 0]);
    h.view.rerender(
      <BackendContext.Provider value={h.client}><Gallery {...h.props} groups={groupByMonth(many(2))} /></BackendContext.Provider>,
    );
    expect(tiles().map((t) => t.tabIndex)).toStrictEqual([0, -1]);
  });

  it('redraws exactly what changed when the months are rebuilt from the same cards', () => {
    const march = card('m', { created_unix: 1_709_900_000 });
    const feb = card('f', { created_unix: 1_707_300_000 });
    const h = show({ selectMode: true }, [march, feb]);
    const rerender = (cards: MediaCard[], over: Partial<GalleryProps> = {}) => {
      h.view.rerender(
        <BackendContext.Provider value={h.client}><Gallery {...h.props} groups={groupByMonth(cards)} {...over} /></BackendContext.Provider>,
      );
    };
    expect(document.querySelectorAll('.sec')).toHaveLength(2);
    // A card replaced by an edited copy shows its new text.
    rerender([march, { ...feb, filename: 'renamed.jpg' }]);
    expect(screen.getByRole('button', { name: 'renamed.jpg' })).toBeTruthy();
    // A new selection reaches both months although their cards are the same.
    rerender([march, { ...feb, filename: 'renamed.jpg' }], { selectedIds: new Set(['m', 'f']) });
    expect(screen.getAllByRole('button', { pressed: true }).map((b) => b.getAttribute('data-id')).sort()).toStrictEqual(['f', 'm']);
    // The one tab stop moves from one month to the other.
    const tiles = () => Array.from(document.querySelectorAll<HTMLElement>('.cell'));
    tiles()[0]?.focus();
    fireEvent.keyDown(tiles()[0] as HTMLElement, { key: 'End' });
    expect(tiles().map((t) => t.tabIndex)).toStrictEqual([-1, 0]);
  });

  it('shows the retry banner only with groups and the empty note alone without', () => {
    const retry = vi.fn();
    show({ onRetryFailed: retry });
    fireEvent.click(screen.getByRole('button', { name: 'Try all again' }));
    expect(retry).toHaveBeenCalled();
    expect(screen.getByText('These could not be read. Tessiva has stopped retrying them on its own.')).toBeTruthy();
    cleanup();
    show({ onRetryFailed: retry }, []);
    expect(screen.getByText('Nothing here')).toBeTruthy();
    expect(screen.queryByText('Try all again')).toBeNull();
    expect(document.querySelector('.gal-top')).toBeNull();
  });
});

describe('near the viewport', () => {
  afterEach(() => { vi.unstubAllGlobals(); });

  it('asks for a picture only once a tile comes near, once, and drops it from the watch', async () => {
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    const h = show();
    const tiles = FakeObserver.all.find((o) => o.opts.rootMargin === '300px');
    expect(tiles?.targets.size).toBe(3);
    expect(h.platform.callsOf('thumbnail')).toStrictEqual([]);
    expect(document.querySelectorAll('.cell .skeleton')).toHaveLength(3);
    const c1 = document.querySelector('.cell[data-id="c1"]') as HTMLElement;
    act(() => tiles?.near(c1));
    expect((await screen.findByAltText('c1.jpg')).getAttribute('src')).toBe('/asset?path=%2Fcache%2Fc1.jpg');
    expect(tiles?.targets.has(c1)).toBe(false);
    expect(tiles?.targets.size).toBe(2);
    act(() => tiles?.near(c1));
    expect(h.platform.callsOf('thumbnail')).toStrictEqual([{ path: '/photos/c1.jpg' }]);
    cleanup();
    expect(tiles?.targets.size).toBe(0);
  });
});

describe('GallerySection', () => {
  const metrics = { cols: 4, cell: 140, pitch: 144 };
  it.each([
    { name: 'rows in the page', place: { kind: 'some', rows: [0], metrics, height: 200 }, away: false, tiles: 4 },
    { name: 'no row in the page', place: { kind: 'some', rows: [], metrics, height: 200 }, away: true, tiles: 0 },
    { name: 'width not yet known', place: { kind: 'some', rows: [], metrics: { cols: 1, cell: 0, pitch: 0 }, height: 0 }, away: false, tiles: 0 },
    { name: 'laid out by the stylesheet', place: { kind: 'all' }, away: false, tiles: 6 },
  ] as const)('keeps the heading sticky unless the month is away from the view: $name', ({ place, away, tiles }) => {
    const { client } = fakeClient();
    render(
      <BackendContext.Provider value={client}>
        <GallerySection group={{ key: '2024-03', label: 'March 2024', items: many(6) }} searching={false} place={place}
          selectMode={false} selectedIds={new Set()} tabId={null} onOpen={vi.fn()} onToggleSelect={vi.fn()} onForget={vi.fn()} />
      </BackendContext.Provider>,
    );
    expect(screen.getByRole('heading', { name: /March 2024/ }).classList.contains('away')).toBe(away);
    expect(document.querySelectorAll('.cell')).toHaveLength(tiles);
  });
});
