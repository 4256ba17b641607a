import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { EnginesPanel, enginesHint } from './EnginesPanel';
import type { EngineProcess } from '../ipc/types';
import { fakeClient, type FakePlatform } from '../ipc/testClient';

afterEach(cleanup);

const row = (pid: number, over: Partial<EngineProcess> = {}): EngineProcess => ({
  pid, mem_mb: 1500, image: `/opt/tools/llama-server`, ours: false, orphan: false, ...over,
});

const OURS = row(10, { ours: true, image: '/usr/lib/tessiva/engine/llama-server', mem_mb: 5200 });
const FOREIGN = row(20, { mem_mb: 2048 });
const ABANDONED = row(30, { orphan: true, image: 'unknown', mem_mb: 900 });

describe('enginesHint', () => {
  it.each([
    { name: 'nothing running', rows: [], hint: 'No engine is running. Tessiva starts one when it needs it.' },
    { name: 'only our own', rows: [OURS], hint: "Only Tessiva's own engine is running. Nothing is competing for your graphics memory." },
    { name: 'one foreign', rows: [OURS, FOREIGN], hint: '1 engine here belong to another program' },
    { name: 'an abandoned one counts among the foreign', rows: [FOREIGN, OURS, ABANDONED], hint: '2 engines here belong to another program' },
  ])('$name', ({ rows, hint }) => {
    expect(enginesHint(rows).startsWith(hint)).toBe(true);
  });
});

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

async function mount(script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  script(platform);
  render(<BackendContext.Provider value={client}><EnginesPanel /></BackendContext.Provider>);
  expect(screen.getByText('Looking...')).toBeTruthy();
  await settle();
  return platform;
}

const listed = () => [...document.querySelectorAll('.engine-row')].map((r) => ({
  tag: r.querySelector('.engine-tag')?.textContent,
  mem: r.querySelector('.engine-mem')?.textContent,
  path: r.querySelector('.engine-path')?.textContent,
  action: r.querySelector('button')?.textContent ?? r.querySelector('.engine-own')?.textContent,
}));

describe('EnginesPanel', () => {
  it('lists foreign engines first with their tags, our own last without an end button', async () => {
    await mount((p) => p.on('engine_processes', () => [OURS, FOREIGN, ABANDONED]));
    expect(listed()).toEqual([
      { tag: 'Another program', mem: `${(2048).toLocaleString()} MB`, path: '/opt/tools/llama-server', action: 'End it' },
      { tag: 'Abandoned', mem: '900 MB', path: 'unknown', action: 'End it' },
      { tag: 'Tessiva', mem: `${(5200).toLocaleString()} MB`, path: '/usr/lib/tessiva/engine/llama-server', action: 'Close Tessiva to stop this one.' },
    ]);
    expect(document.querySelector('.engine-row.ours .engine-path')?.getAttribute('title')).toBe('/usr/lib/tessiva/engine/llama-server');
  });

  it('ends one engine: every end button waits, then the message and a fresh list', async () => {
    let release: () => void = () => undefined;
    let lists = 0;
    const p = await mount((pl) => {
      pl.on('engine_processes', () => (lists++ === 0 ? [FOREIGN, ABANDONED] : [ABANDONED]));
      pl.on('kill_engine_process', () => new Promise<null>((r) => { release = () => r(null); }));
    });
    fireEvent.click(screen.getAllByRole('button', { name: 'End it' })[0]!);
    expect(p.callsOf('kill_engine_process')).toEqual([{ pid: 20 }]);
    expect(screen.getByRole('button', { name: 'Ending...' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'End it' })).toHaveProperty('disabled', true);
    await act(async () => { release(); });
    await settle();
    expect(document.querySelector('.engine-msg')?.textContent).toBe(
      `Ended PID 20, freeing ${(2048).toLocaleString()} MB. Restart Tessiva to let its engine take that memory - until it reloads it will stay as slow as it is now.`,
    );
    expect(p.callsOf('engine_processes')).toHaveLength(2);
    expect(listed().map((r) => r.tag)).toEqual(['Abandoned']);
    expect(screen.getByRole('button', { name: 'End it' })).toHaveProperty('disabled', false);
  });

  it('keeps the row and shows the refusal when the process has already gone', async () => {
    const p = await mount((pl) => {
      pl.on('engine_processes', () => [FOREIGN]);
      pl.on('kill_engine_process', () => { throw 'that process is no longer running'; });
    });
    fireEvent.click(screen.getByRole('button', { name: 'End it' }));
    await settle();
    expect(document.querySelector('.engine-msg')?.textContent).toBe('that process is no longer running');
    expect(listed()).toHaveLength(1);
    expect(p.callsOf('engine_processes')).toHaveLength(1);
  });

  it('shows the empty hint and the failure text when the list cannot be read, and reads again on Refresh only', async () => {
    let fail = true;
    const p = await mount((pl) => pl.on('engine_processes', () => {
      if (fail) throw 'process list unreadable';
      return [OURS];
    }));
    expect(screen.getByText('No engine is running. Tessiva starts one when it needs it.')).toBeTruthy();
    expect(document.querySelector('.engine-msg')?.textContent).toBe('process list unreadable');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByRole('button', { name: 'Reading...' })).toHaveProperty('disabled', true);
    await settle();
    expect(screen.getByText("Only Tessiva's own engine is running. Nothing is competing for your graphics memory.")).toBeTruthy();
    expect(p.callsOf('engine_processes')).toHaveLength(2);
  });
});
