import { describe, expect, it } from 'vitest';
import type { EnrichProgress } from '../ipc/types';
import {
  enrichReducer, initialEnrich, NO_FRAMES, PROBE_GAP_MS, PROBE_LIFE_MS, runStatus, TYPE_STEP,
  type EnrichAction, type EnrichState, type FoundBox, type Scene,
} from './enrichModel';
import type { ScanFrame } from './panelModel';

function progress(over: Partial<EnrichProgress>): EnrichProgress {
  return { done: 0, total: 3, id: '', path: '', filename: '', kind: 'image', caption: null, gps: null, captured: null, ...over };
}
const NOW = Date.UTC(2026, 5, 1);
const at = (p: Partial<EnrichProgress>, nowMs = NOW): EnrichAction => ({ type: 'progress', p: progress(p), nowMs, rate: null });
const box = (id: string, name: string | null = null): FoundBox => ({
  x: 0, y: 0, w: 1, h: 1, lm: [], id, known: name !== null, subject_id: null, name,
});
const frame = (id: string, n: number, faces = 0): ScanFrame => ({ id, frame: n, total: 40, thumb: null, faces: Array.from({ length: faces }, () => box('f')) });
const scene = (id: string, ts: number): Scene => ({ id, index: 2, total: 5, skipped: 0, ts_secs: ts, duration_secs: 10 });
const run = (...actions: EnrichAction[]) => actions.reduce(enrichReducer, initialEnrich());

// The item "a" well under way: streamed text, a probe, a box, a frame, a scene and a place.
const busyWithA = (): EnrichState => run(
  at({ id: 'a', path: '/p/a.mp4', kind: 'video', gps: [1, 2], captured: 1_600_000_000 }),
  { type: 'stream', id: 'a', delta: 'A dog', nowMs: 5_000, probe: { size: 20, x: 10, y: 10 } },
  { type: 'faces', id: 'a', boxes: [box('f1')] },
  { type: 'videoscan', frame: frame('a', 1) },
  { type: 'scene', scene: scene('a', 4) },
  { type: 'videofaces', id: 'a', sightings: [{ face_id: 'v1', name: null }] },
);

describe('the run panel reducer: the item being read', () => {
  it('starts each new item afresh and keeps what the run has found', () => {
    const s = enrichReducer(busyWithA(), at({ id: 'b', path: '/p/b.jpg', filename: 'b.jpg', done: 1 }, NOW + 2_000));
    expect(s.item).toStrictEqual({
      id: 'b', stream: '', yearCounted: false, frames: [], cycleIndex: 0, view: { text: '', typed: 0 }, probes: [], boxes: [],
      location: null, sightings: 0, scene: null, pair: NO_FRAMES,
    });
    expect(s.layers.map((l) => [l.key, l.settled])).toStrictEqual([['a', false], ['b', false]]);
    expect(s.portraits.map((p) => p.faceId)).toStrictEqual(['f1', 'v1']);
    expect(s.facesFound).toBe(2);
    expect(s.places).toHaveLength(1);
    expect([...s.years.values()]).toStrictEqual([1]);
    expect(s.runStartMs).toBe(NOW);
  });

  it.each<{ name: string; action: EnrichAction }>([
    { name: 'faces', action: { type: 'faces', id: 'b', boxes: [box('x')] } },
    { name: 'a video frame', action: { type: 'videoscan', frame: frame('b', 3) } },
    { name: 'a scene', action: { type: 'scene', scene: scene('b', 1) } },
    { name: 'faces in a video', action: { type: 'videofaces', id: 'b', sightings: [{ face_id: 'x', name: 'Ada' }] } },
    { name: 'streamed text', action: { type: 'stream', id: 'b', delta: 'cat', nowMs: 9_000, probe: { size: 20, x: 1, y: 1 } } },
  ])('ignores $name for another item', ({ action }) => {
    const s = busyWithA();
    expect(enrichReducer(s, action)).toBe(s);
  });

  it('counts an item that closes without a caption as failed, once, and one with legible text as with text', () => {
    const s = run(
      at({ id: 'a', done: 0 }),
      at({ id: 'a', done: 1 }),
      at({ id: 'a', done: 1 }),
      at({ id: 'b', done: 1 }),
      { type: 'stream', id: 'b', delta: 'TEXT: OPEN DESCRIPTION: A shop sign', nowMs: 2_000, probe: null },
      at({ id: 'b', done: 2, caption: 'TEXT: OPEN DESCRIPTION: A shop sign' }),
    );
    expect(s.failed).toBe(1);
    expect(s.withText).toBe(1);
    expect(s.item.view.typed).toBe(s.item.view.text.length);
    expect(s.layers.at(-1)?.settled).toBe(true);
    expect(s.recent).toStrictEqual([{ id: 'b', path: '' }]);
  });

  it('shows a probe at most every gap, never under reduced motion, and lets it go after its life', () => {
    const t0 = 10_000;
    const probe = { size: 20, x: 10, y: 10 };
    const s = run(
      at({ id: 'a' }),
      { type: 'stream', id: 'a', delta: 'x', nowMs: t0, probe },
      { type: 'stream', id: 'a', delta: 'y', nowMs: t0 + PROBE_GAP_MS - 1, probe },
      { type: 'stream', id: 'a', delta: 'z', nowMs: t0 + PROBE_GAP_MS, probe },
      { type: 'stream', id: 'a', delta: '!', nowMs: t0 + 5 * PROBE_GAP_MS, probe: null },
    );
    expect(s.item.stream).toBe('xyz!');
    expect(s.item.probes.map((p) => p.key)).toStrictEqual([1, 2]);
    const later = enrichReducer(s, { type: 'tick', nowMs: t0 + PROBE_LIFE_MS, reducedMotion: false });
    expect(later.item.probes.map((p) => p.key)).toStrictEqual([2]);
  });

  it('types the caption a step per tick, all at once under reduced motion, and a quiet tick changes nothing', () => {
    const long = 'word '.repeat(100);
    const s = run(at({ id: 'a' }), { type: 'stream', id: 'a', delta: long, nowMs: 0, probe: null });
    const one = enrichReducer(s, { type: 'tick', nowMs: 1, reducedMotion: false });
    expect(one.item.view.typed).toBe(TYPE_STEP);
    const all = enrichReducer(s, { type: 'tick', nowMs: 1, reducedMotion: true });
    expect(all.item.view.typed).toBe(all.item.view.text.length);
    expect(enrichReducer(all, { type: 'tick', nowMs: 2, reducedMotion: true })).toBe(all);
  });

  it('shows the first video frame at once, keeps at most 24, and cycles only the frames with faces', () => {
    let s = run(at({ id: 'a', kind: 'video' }), { type: 'videoscan', frame: frame('a', 1) });
    expect(s.item.pair.cur?.frame).toBe(1);
    s = [2, 3, 4].reduce((x, ts) => enrichReducer(x, { type: 'videoscan', frame: frame('a', ts, ts === 1 ? 0 : 1) }), s);
    s = enrichReducer(s, { type: 'cycle' });
    expect([s.item.pair.prev?.frame, s.item.pair.cur?.frame, s.item.pair.changes]).toStrictEqual([1, 3, 1]);
    for (let i = 0; i < 30; i++) s = enrichReducer(s, { type: 'videoscan', frame: frame('a', 10 + i) });
    expect(s.item.frames).toHaveLength(24);
  });
});

describe('the run panel reducer: the run', () => {
  it.each<{ name: string; actions: EnrichAction[]; want: ReturnType<typeof runStatus> }>([
    { name: 'waiting for the engine', actions: [], want: 'captioned' },
    { name: 'an item without its caption yet', actions: [at({ id: 'a' })], want: 'reading' },
    { name: 'captioned', actions: [at({ id: 'a', caption: 'A cat' })], want: 'captioned' },
    { name: 'asked to stop', actions: [at({ id: 'a' }), { type: 'stopping', on: true }], want: 'stopping' },
    { name: 'a stop that failed', actions: [{ type: 'stopping', on: true }, { type: 'stopping', on: false }], want: 'captioned' },
    { name: 'finished', actions: [at({ id: 'a' }), { type: 'done', done: 3, total: 3, cancelled: false, nowMs: 9 }], want: 'done' },
    { name: 'stopped', actions: [{ type: 'stopping', on: true }, { type: 'done', done: 1, total: 3, cancelled: true, nowMs: 9 }], want: 'stopped' },
  ])('reads "$want" when $name', ({ actions, want }) => {
    expect(runStatus(run(...actions))).toBe(want);
  });

  it('on finishing asks the names of the faces left unnamed, keeps the counts of an empty finish, and fills the names in', () => {
    const s = run(
      at({ id: 'a', done: 2, total: 5 }),
      { type: 'faces', id: 'a', boxes: [box('f1'), box('f2', 'Ada'), box('f3')] },
      { type: 'done', done: 0, total: 0, cancelled: false, nowMs: 7_000 },
    );
    expect(s.counts).toStrictEqual({ done: 2, total: 5 });
    expect(s.finishedAtMs).toBe(7_000);
    expect(s.askNames).toStrictEqual(['f1', 'f3']);
    const named = enrichReducer(s, { type: 'names', names: { f3: 'Bo', f2: 'Zed' } });
    expect(named.portraits.map((p) => p.name)).toStrictEqual([null, 'Ada', 'Bo']);
    expect(enrichReducer(s, { type: 'names', names: {} })).toBe(s);
    expect(run({ type: 'done', done: 1, total: 1, cancelled: false, nowMs: 1 }).askNames).toBeNull();
  });

  it('opens the names for one portrait at a time; the same portrait again closes them', () => {
    const s = run({ type: 'pick', faceId: 'f1' });
    expect(s.picking).toBe('f1');
    expect(enrichReducer(s, { type: 'pick', faceId: 'f2' }).picking).toBe('f2');
    expect(enrichReducer(s, { type: 'pick', faceId: 'f1' }).picking).toBeNull();
    expect(enrichReducer(s, { type: 'pick', faceId: null }).picking).toBeNull();
  });

  it('lets the older stage layer go once faded, and a ready engine clears its step', () => {
    const s = run(at({ id: 'a' }), at({ id: 'b' }), at({ id: 'c' }));
    expect(s.layers.map((l) => l.key)).toStrictEqual(['b', 'c']);
    expect(enrichReducer(s, { type: 'layer-faded' }).layers.map((l) => l.key)).toStrictEqual(['c']);
    expect(run({ type: 'engine-stage', label: 'Loading the vision model' }, { type: 'engine-stage', label: 'Ready' }).engineStage).toBeNull();
  });
});
