import { afterEach, describe, expect, it, vi } from 'vitest';
import { clearUndo, pushUndo, setUndoListener, undoCount, undoLast, UNDO_LIMIT } from './undo';

afterEach(() => {
  clearUndo();
  setUndoListener(null);
});

describe('undo stack', () => {
  it('gives null on an empty stack and runs nothing', async () => {
    expect(await undoLast()).toBeNull();
    expect(undoCount()).toBe(0);
  });

  it('keeps the newest 50 of 51 pushes and undoes them newest first', async () => {
    const ran: number[] = [];
    for (let i = 0; i < UNDO_LIMIT + 1; i++) {
      pushUndo({ label: `entry ${i}`, run: async () => { ran.push(i); } });
    }
    expect(undoCount()).toBe(50);
    const labels: string[] = [];
    for (;;) {
      const r = await undoLast();
      if (!r) break;
      labels.push(r.label);
    }
    expect(labels[0]).toBe('entry 50');
    expect(labels[labels.length - 1]).toBe('entry 1');
    expect(ran).not.toContain(0);
    expect(undoCount()).toBe(0);
  });

  it('reports results by case', async () => {
    const cases = [
      { name: 'success with done text', run: () => Promise.resolve(), done: 'brought back',
        want: { label: 'x', ok: true, done: 'brought back' } },
      { name: 'success without done text', run: () => Promise.resolve(), done: undefined,
        want: { label: 'x', ok: true } },
      { name: 'failure drops done text', run: () => Promise.reject(new Error('gone')), done: 'never shown',
        want: { label: 'x', ok: false } },
      { name: 'synchronous throw counts as failure', run: () => { throw new Error('boom'); }, done: undefined,
        want: { label: 'x', ok: false } },
    ];
    for (const c of cases) {
      pushUndo({ label: 'x', run: c.run, ...(c.done !== undefined ? { done: c.done } : {}) });
      const r = await undoLast();
      expect(r, c.name).toStrictEqual(c.want);
      expect(undoCount(), c.name).toBe(0);
    }
  });

  it('does not retry a failed entry: the next undo takes the one below', async () => {
    const below = vi.fn(() => Promise.resolve());
    pushUndo({ label: 'older', run: below });
    pushUndo({ label: 'newer', run: () => Promise.reject(new Error('no')) });
    expect(await undoLast()).toStrictEqual({ label: 'newer', ok: false });
    expect(await undoLast()).toStrictEqual({ label: 'older', ok: true });
    expect(below).toHaveBeenCalledTimes(1);
  });

  it('takes the entry off before running it, so overlapping undos take different entries', async () => {
    let release = (): void => undefined;
    pushUndo({ label: 'a', run: () => Promise.resolve() });
    pushUndo({ label: 'b', run: () => new Promise<void>((r) => { release = r; }) });
    const first = undoLast();
    const second = await undoLast();
    release();
    expect((await first)?.label).toBe('b');
    expect(second?.label).toBe('a');
  });

  it('tells the one listener every push, after the overflow rule', () => {
    const seen: Array<[string, number]> = [];
    setUndoListener((label) => seen.push([label, undoCount()]));
    for (let i = 0; i < UNDO_LIMIT + 1; i++) pushUndo({ label: `p${i}`, run: () => Promise.resolve() });
    expect(seen).toHaveLength(51);
    expect(seen[50]).toStrictEqual(['p50', 50]);

    const other = vi.fn();
    setUndoListener(other);
    pushUndo({ label: 'q', run: () => Promise.resolve() });
    expect(other).toHaveBeenCalledWith('q');
    expect(seen).toHaveLength(51);

    setUndoListener(null);
    pushUndo({ label: 'silent', run: () => Promise.resolve() });
    expect(other).toHaveBeenCalledTimes(1);
  });
});
