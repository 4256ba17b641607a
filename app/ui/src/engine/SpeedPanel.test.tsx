import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import type { SystemPerformance } from '../ipc/types';
import { cardUse, SPEED_POLL_MS, SpeedPanel, speedVerdict, updatedText } from './SpeedPanel';
import { fakeClient } from '../ipc/testClient';

afterEach(() => { cleanup(); vi.useRealTimers(); });

function reading(over: {
  gpu?: SystemPerformance['gpu'];
  speed?: SystemPerformance['speed'];
  engine?: Partial<SystemPerformance['engine']>;
} = {}): SystemPerformance {
  return {
    gpu: over.gpu === undefined ? { name: 'Card 8G', total_mib: 8192, used_mib: 4096, free_mib: 4096 } : over.gpu,
    speed: over.speed === undefined ? null : over.speed,
    engine: { running: true, tier: 'high', device: 'CUDA0', on_card_mib: 3000, spilled_mib: 0, ...over.engine },
  };
}

describe('speed wording', () => {
  it.each([
    { name: '24.9 is slow', r: reading({ speed: { prompt_tps: 300, eval_tps: 24.9 } }), title: 'Descriptions are being written slowly' },
    { name: '25 is normal', r: reading({ speed: { prompt_tps: 300, eval_tps: 25 } }), title: 'Everything is running normally' },
    { name: 'no speed is never slow', r: reading(), title: 'Everything is running normally' },
    { name: 'spilled wins over slow', r: reading({ speed: { prompt_tps: 1, eval_tps: 1 }, engine: { spilled_mib: 512 } }), title: 'The AI model does not fit on your graphics card' },
  ])('$name', ({ r, title }) => {
    expect(speedVerdict(r).title).toBe(title);
  });

  it.each([
    { name: 'on a card at speed', r: reading(), text: 'The AI model is on your graphics card and running at full speed.' },
    { name: 'on a card, slow', r: reading({ speed: { prompt_tps: 9, eval_tps: 9 } }), text: 'The model is on your graphics card, so this is the speed of the card itself.' },
    { name: 'processor tier, no card', r: reading({ gpu: null, engine: { tier: 'cpu', device: null, on_card_mib: 0 } }), text: 'The AI model is running on the processor, as well as it can without a graphics card.' },
    { name: 'processor tier, slow', r: reading({ gpu: null, speed: { prompt_tps: 9, eval_tps: 9 }, engine: { tier: 'cpu' } }), text: 'The model is running on the processor, so this is the speed of the processor itself.' },
    { name: 'nothing loaded and no card', r: reading({ gpu: null, engine: { running: false, tier: null, device: null, on_card_mib: 0 } }), text: 'The AI model is running on the processor, as well as it can without a graphics card.' },
  ])('never places the model on a card that is not there: $name', ({ r, text }) => {
    expect(speedVerdict(r).text).toBe(text);
  });

  it('words the spilled amount and rounds card use', () => {
    expect(speedVerdict(reading({ engine: { spilled_mib: 512 } })).text.startsWith('512 MB of it is being read from ordinary memory instead')).toBe(true);
    expect(cardUse({ name: '', total_mib: 1000, used_mib: 850, free_mib: 150 })).toBe(85);
    expect(cardUse({ name: '', total_mib: 1000, used_mib: 1200, free_mib: 0 })).toBe(100);
    expect([updatedText(2999), updatedText(3000), updatedText(12400)]).toStrictEqual(['Updated just now', 'Updated 3s ago', 'Updated 12s ago']);
  });
});

function mount(answers: Array<SystemPerformance | string>, users: unknown = []) {
  const { platform, client } = fakeClient();
  platform.sequence('system_performance', answers);
  platform.on('gpu_users', () => {
    if (typeof users === 'string') throw users;
    return users;
  });
  render(<BackendContext.Provider value={client}><SpeedPanel /></BackendContext.Provider>);
  return platform;
}

const flush = () => act(async () => { await Promise.resolve(); await Promise.resolve(); });

describe('SpeedPanel', () => {
  it('draws a spilled, running engine with its reload, the card, the split and the users', async () => {
    vi.useFakeTimers();
    const p = mount([reading({ gpu: { name: 'Card 8G', total_mib: 8192, used_mib: 7045, free_mib: 1147 }, engine: { on_card_mib: 3000, spilled_mib: 1000 } })],
      [{ pid: 7, name: 'compositor', mib: 300 }]);
    expect(screen.getByText('Looking...')).toBeTruthy();
    await flush();
    expect(screen.getByText('The AI model does not fit on your graphics card')).toBeTruthy();
    expect(screen.getByRole('img', { name: '86% of graphics memory in use' }).querySelector('i')?.className).toBe('hot');
    expect(screen.getByRole('img', { name: '75% of the AI model on the graphics card' })).toBeTruthy();
    expect(screen.getByText(`${(1000).toLocaleString()} MB in ordinary memory`).className).toBe('sp-hot');
    expect(screen.getByText('compositor')).toBeTruthy();
    expect(screen.getByText('Updated just now')).toBeTruthy();

    p.on('reload_engine', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Reload the AI now' }));
    expect(screen.getByRole('button', { name: 'Reloading the AI - this takes a minute...' })).toHaveProperty('disabled', true);
    await flush();
    expect(p.callsOf('reload_engine')).toHaveLength(1);
    expect(p.callsOf('system_performance')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Reload the AI now' })).toBeTruthy();
  });

  it('offers no reload when nothing runs, and shows neither card nor speed without them', async () => {
    mount([reading({ gpu: null, engine: { running: false, spilled_mib: 200 } })], 'no tool');
    await flush();
    expect(screen.getByText('The AI model does not fit on your graphics card')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Reload the AI now' })).toBeNull();
    expect(screen.queryByText('Graphics card')).toBeNull();
    expect(screen.queryByText('AI speed')).toBeNull();
    expect(screen.getByText('Not started yet')).toBeTruthy();
    expect(screen.queryByText('What is using the graphics card')).toBeNull();
  });

  it('replaces the panel by the failure line until the next good reading, and stops polling when gone', async () => {
    vi.useFakeTimers();
    const p = mount([reading(), 'counters unreadable', reading({ engine: { tier: 'cpu', device: null } })]);
    await flush();
    expect(screen.getByText('Everything is running normally')).toBeTruthy();
    await act(async () => { vi.advanceTimersByTime(SPEED_POLL_MS); await Promise.resolve(); });
    expect(document.querySelector('.sysperf')?.textContent).toBe("Could not read this machine's performance.");
    await act(async () => { vi.advanceTimersByTime(SPEED_POLL_MS); await Promise.resolve(); });
    expect(screen.getByText('No graphics card was found, so the AI is running on the processor. This works but is much slower.')).toBeTruthy();
    cleanup();
    const calls = p.callsOf('system_performance').length;
    vi.advanceTimersByTime(SPEED_POLL_MS * 3);
    expect(p.callsOf('system_performance')).toHaveLength(calls);
  });
});
