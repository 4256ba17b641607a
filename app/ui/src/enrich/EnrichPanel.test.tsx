import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { EnrichProgress } from '../ipc/types';
import { clearUndo, undoCount, undoLast } from '../shared/undo';
import { EnrichPanel } from './EnrichPanel';

// The live map needs a real layout; the panel's own logic is what is tested here.
vi.mock('./LiveCards', async (orig) => ({
  ...(await orig<typeof import('./LiveCards')>()),
  LiveMap: ({ places }: { places: unknown[] }) => <div className="test-map">{places.length}</div>,
}));

beforeEach(clearUndo);
afterEach(cleanup);

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

function progress(over: Partial<EnrichProgress>): EnrichProgress {
  return { done: 0, total: 3, id: '', path: '', filename: '', kind: 'image', caption: null, gps: null, captured: null, ...over };
}

async function mount(script: (p: FakePlatform) => void = () => undefined) {
  const { platform, client } = fakeClient();
  platform.on('list_subjects', () => [
    { id: 's1', kind: 'human', name: 'Ada', cover_face_id: null, created_unix: 0, face_count: 1, has_face_examples: true },
  ]);
  platform.on('face_thumb', ({ faceId }) => `/data/faces/${String(faceId)}.jpg`);
  platform.on('video_poster', () => '/data/poster.jpg');
  script(platform);
  const onDone = vi.fn();
  const onClose = vi.fn();
  const onShowProblems = vi.fn();
  render(<BackendContext.Provider value={client}><EnrichPanel onClose={onClose} onDone={onDone} onShowProblems={onShowProblems} /></BackendContext.Provider>);
  await settle();
  const fire = async (event: string, payload: unknown) => {
    await act(async () => { platform.fire(event, payload); });
  };
  return { platform, fire, onDone, onClose, onShowProblems };
}

const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

describe('EnrichPanel', () => {
  it('shows the warm-up with the engine step until the first progress event, then an empty item with the count', async () => {
    const { fire } = await mount();
    expect(text('.eu-warm-label')).toBe('Starting the local AI engine');
    await fire('engine:stage', { label: 'Loading the vision model' });
    expect(text('.eu-warm-label')).toBe('Loading the vision model');
    await fire('engine:stage', { label: 'Ready' });
    expect(text('.eu-warm-label')).toBe('Starting the local AI engine');
    await fire('enrich:progress', progress({ total: 3 }));
    expect(document.querySelector('.eu-warm')).toBeNull();
    expect(text('.eu-count')).toBe('0 / 3');
    expect(text('.eu-filename')).toBe('');
    expect(document.querySelector('.eu-scan')).not.toBeNull();
    expect(text('.eu-status')).toBe('reading');
  });

  it('shows the report of a run that could not start, which names no item', async () => {
    const { fire } = await mount();
    await fire('enrich:progress', progress({ total: 0, caption: 'catalog open failed: sqlite: disk I/O error' }));
    expect(text('.enrich-caption')).toBe('catalog open failed: sqlite: disk I/O error');
    expect(document.querySelectorAll('.eu-layer')).toHaveLength(0);
    expect(text('.eu-count')).toBe('0 / 0');
  });

  it('renders readable text and descriptions holding markup as literal text', async () => {
    const { fire } = await mount();
    await fire('enrich:progress', progress({ id: 'a', path: '/p/a.jpg', filename: '<i>a</i>.jpg', done: 0 }));
    await fire('enrich:progress', progress({
      id: 'a', path: '/p/a.jpg', filename: '<i>a</i>.jpg', done: 1,
      caption: 'TEXT: <b>OPEN</b>...\nDESCRIPTION: <img src=x onerror="alert(1)"> a shop',
    }));
    const box = document.querySelector('.enrich-caption');
    expect(box?.querySelector('mark')?.textContent).toBe('<b>OPEN</b>');
    expect(box?.querySelector('img, b')).toBeNull();
    expect(box?.textContent).toBe('Text<b>OPEN</b>What I see: <img src=x onerror="alert(1)"> a shop');
    expect(text('.eu-filename')).toBe('<i>a</i>.jpg');
    expect(text('.eu-status')).toBe('captioned');
  });

  it('types streamed text of the current item only and counts readable text when the caption lands', async () => {
    const { fire } = await mount();
    await fire('enrich:progress', progress({ id: 'a', filename: 'a.jpg' }));
    await fire('enrich:stream', { id: 'a', delta: 'TEXT: EXIT' });
    await fire('enrich:stream', { id: 'other', delta: 'NOT MINE' });
    await fire('enrich:stream', { id: 'a', delta: '\nDESCRIPTION: A door.' });
    await waitFor(() => expect(document.querySelector('.enrich-caption mark')?.textContent).toBe('EXIT'));
    expect(text('.enrich-caption')).not.toContain('NOT MINE');
    await fire('enrich:progress', progress({ id: 'a', filename: 'a.jpg', done: 1, caption: 'A door.' }));
    expect(text('.eu-found')).toContain('With text1');
  });

  it('tallies places, years and faces and ends with the exact summary', async () => {
    const { fire, onDone, platform } = await mount((p) => p.on('face_subject_names', () => ({ f2: 'Ada' })));
    const y2019 = new Date(2019, 6, 1).getTime() / 1000;
    const items = [
      { id: 'a', gps: [48.1, 11.5] as [number, number], captured: y2019, caption: 'TEXT: STOP\nDESCRIPTION: A sign.' },
      { id: 'b', gps: [48.1, 11.5] as [number, number], captured: y2019, caption: 'A lake.' },
      { id: 'c', gps: null, captured: new Date(1899, 1, 1).getTime() / 1000, caption: 'A hall.' },
    ];
    for (const [i, it] of items.entries()) {
      await fire('enrich:progress', progress({ id: it.id, path: `/p/${it.id}.jpg`, filename: `${it.id}.jpg`, done: i, gps: it.gps, captured: it.captured }));
      await fire('enrich:stream', { id: it.id, delta: it.caption });
      if (it.id === 'b') {
        await fire('enrich:faces', { id: 'b', boxes: [
          { id: 'f1', x: 0.1, y: 0.1, w: 0.2, h: 0.2, lm: [], known: false, subject_id: null, name: null },
          { id: 'f2', x: 0.5, y: 0.1, w: 0.2, h: 0.2, lm: [], known: false, subject_id: null, name: null },
        ] });
      }
      await fire('enrich:progress', progress({ id: it.id, path: `/p/${it.id}.jpg`, filename: `${it.id}.jpg`, done: i + 1, gps: it.gps, captured: it.captured, caption: it.caption }));
    }
    expect(text('.test-map')).toBe('1');
    expect(text('.eu-found dl')).toBe('Faces2Places1With text1');
    expect([...document.querySelectorAll('.eu-bars > span')].map((s) => s.getAttribute('title'))).toEqual(['2019: 2']);
    expect(text('.eu-count')).toBe('3 / 3');
    expect(document.querySelectorAll('.eu-recent img')).toHaveLength(3);
    await fire('enrich:done', { total: 3, done: 3, cancelled: false });
    await settle();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(text('.eu-title')).toBe('Your library is understood');
    expect(text('.eu-line')).toBe('Read 3 items. Found 2 faces, and readable text in 1 of them. Try describing a moment in the search bar.');
    expect(text('.eu-status')).toBe('done');
    expect(platform.callsOf('face_subject_names')).toEqual([{ faceIds: ['f1', 'f2'] }]);
    expect(screen.getByRole('button', { name: 'Remove Ada from this face' })).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Close' }).map((b) => b.textContent)).toEqual(['×', 'Close']);
    expect(screen.queryByText('Stop')).toBeNull();
  });

  it.each([
    { name: 'every item failed', outcomes: [null, null, null], title: 'These items could not be understood', line: 'None of the 3 items could be understood.' },
    { name: 'one of three failed', outcomes: ['A lake.', null, 'A hall.'], title: 'Some items could not be understood',
      line: 'Understood 2 of 3 items. 1 could not be understood. Try describing a moment in the search bar.' },
  ])('says how many failed and offers the problems when $name', async ({ outcomes, title, line }) => {
    const { fire, onShowProblems } = await mount();
    for (const [i, caption] of outcomes.entries()) {
      const id = `i${i}`;
      await fire('enrich:progress', progress({ id, done: i, total: outcomes.length }));
      await fire('enrich:progress', progress({ id, done: i + 1, total: outcomes.length, caption }));
    }
    await fire('enrich:done', { total: outcomes.length, done: outcomes.length, cancelled: false });
    expect(text('.eu-title')).toBe(title);
    expect(text('.eu-line')).toBe(line);
    fireEvent.click(screen.getByRole('button', { name: 'Show problems' }));
    expect(onShowProblems).toHaveBeenCalledTimes(1);
  });

  it('Stop waits for the end and keeps the last counts; a refused stop can be pressed again', async () => {
    let refuse = true;
    const { fire, platform } = await mount((p) => p.on('cancel_enrichment', () => { if (refuse) throw 'not running'; return null; }));
    await fire('enrich:progress', progress({ id: 'a', done: 2, total: 3 }));
    fireEvent.click(screen.getByText('Stop'));
    await settle();
    expect((screen.getByText('Stop') as HTMLButtonElement).disabled).toBe(false);
    refuse = false;
    fireEvent.click(screen.getByText('Stop'));
    await settle();
    expect((screen.getByText('Stopping...') as HTMLButtonElement).disabled).toBe(true);
    expect(text('.eu-status')).toBe('stopping');
    await fire('enrich:done', { total: 0, done: 0, cancelled: true });
    expect(platform.callsOf('cancel_enrichment')).toHaveLength(2);
    expect(text('.eu-title')).toBe('Stopped');
    expect(text('.eu-line')).toBe('Understood 2 of 3. Nothing was lost - starting again picks up from here.');
    expect(text('.eu-status')).toBe('stopped');
  });

  it('names a face from the strip with an undo, and gives the name back when unnaming fails', async () => {
    let failUnassign = false;
    const { fire, platform } = await mount((p) => {
      p.on('assign_faces_bulk', () => 1);
      p.on('unassign_face', () => { if (failUnassign) throw 'no'; return null; });
    });
    await fire('enrich:progress', progress({ id: 'a' }));
    await fire('enrich:faces', { id: 'a', boxes: [{ id: 'f1', x: 0, y: 0, w: 0.1, h: 0.1, lm: [], known: false, subject_id: null, name: null }] });
    fireEvent.click(screen.getByRole('button', { name: 'Name this face' }));
    expect(screen.getByText('Who is this?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ada' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toEqual([{ faceIds: ['f1'], subjectId: 's1' }]);
    expect(screen.getByTitle('Ada - click to remove')).toBeTruthy();
    expect(undoCount()).toBe(1);
    await act(async () => { await undoLast(); });
    expect(platform.callsOf('unassign_face')).toEqual([{ faceId: 'f1' }]);
    expect(screen.getByRole('button', { name: 'Name this face' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Name this face' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ada' }));
    await settle();
    failUnassign = true;
    fireEvent.click(screen.getByRole('button', { name: 'Remove Ada from this face' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Remove Ada from this face' })).toBeTruthy();
  });

  it('keeps the newest 40 portraits and reads Faces as 40+', async () => {
    const { fire } = await mount();
    await fire('enrich:progress', progress({ id: 'a' }));
    const boxes = Array.from({ length: 45 }, (_, i) => ({ id: `f${i}`, x: 0, y: 0, w: 0.1, h: 0.1, lm: [], known: false, subject_id: null, name: null }));
    await fire('enrich:faces', { id: 'a', boxes });
    expect(document.querySelectorAll('.eu-portrait')).toHaveLength(40);
    expect(text('.eu-found dd')).toBe('40+');
  });

  it('shows the scene line of a video', async () => {
    const { fire } = await mount();
    await fire('enrich:progress', progress({ id: 'v', kind: 'video', path: '/p/v.mp4', filename: 'v.mp4' }));
    await fire('enrich:scene', { id: 'v', index: 3, total: 9, skipped: 1, ts_secs: 75, duration_secs: 3700 });
    expect(text('.eu-scene')).toBe('1:15of 1:01:40scene 3 · 1 same-shot frame skipped');
    await fire('enrich:videofaces', { id: 'v', sightings: [{ face_id: 'g1', ts_secs: 1, name: null, x: 0, y: 0, w: 1, h: 1, lm: [] }] });
    expect(text('.eu-found')).toContain('In this video1');
  });
});
