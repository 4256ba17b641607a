import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { Footer, PERFORMANCE_EVERY_MS, perfText } from './Footer';
import { fakeClient } from '../ipc/testClient';

afterEach(() => { cleanup(); vi.useRealTimers(); });

const perf = (free: number | null, spilled: number) => ({
  gpu: free === null ? null : { name: 'card', total_mib: 8192, used_mib: 0, free_mib: free },
  speed: null,
  engine: { running: true, tier: null, device: null, on_card_mib: 0, spilled_mib: spilled },
});

function mount(answers: Array<unknown>, over: Partial<Parameters<typeof Footer>[0]> = {}) {
  const { platform, client } = fakeClient();
  platform.sequence('system_performance', answers);
  const onSharesChanged = vi.fn();
  render(
    <BackendContext.Provider value={client}>
      <Footer shareCount={0} embedAt={null} shown={1200} totalIndexed={5000} onThemeToggle={vi.fn()} onOpenAbout={vi.fn()}
        onSharesChanged={onSharesChanged} speedPanel={<p>speed panel</p>} sharedLinksPanel={<p>shared links panel</p>} {...over} />
    </BackendContext.Provider>,
  );
  return { platform, onSharesChanged };
}

describe('Footer', () => {
  it.each([[6144, false, '6.0 GB free'], [6144, true, 'AI slowed'], [1536, false, '1.5 GB free']] as const)('perfText %d %s', (mib, slowed, want) => {
    expect(perfText(mib, slowed)).toBe(want);
  });

  it('reads every 15 s: free memory, then slowed, then back; no card hides the chip', async () => {
    vi.useFakeTimers();
    mount([perf(6144, 0), perf(6144, 300), perf(6144, 0), perf(null, 0)]);
    const chip = () => document.querySelector('.foot-perf');
    await act(async () => { await Promise.resolve(); });
    expect(chip()?.textContent).toBe('6.0 GB free');
    await act(async () => { vi.advanceTimersByTime(PERFORMANCE_EVERY_MS); await Promise.resolve(); });
    expect(chip()?.textContent).toBe('AI slowed');
    expect(chip()?.classList.contains('warn')).toBe(true);
    await act(async () => { vi.advanceTimersByTime(PERFORMANCE_EVERY_MS); await Promise.resolve(); });
    expect(chip()?.textContent).toBe('6.0 GB free');
    await act(async () => { vi.advanceTimersByTime(PERFORMANCE_EVERY_MS); await Promise.resolve(); });
    expect(chip()).toBeNull();
  });

  it('shows counts and the search-improvement note', () => {
    mount(['no card'], { embedAt: { done: 3, total: 10 } });
    expect(document.querySelector('.foot-counts')?.textContent)
      .toBe(`${(1200).toLocaleString()} shown·${(5000).toLocaleString()} indexed on this device · improving search 3 of 10`);
  });

  it('opens the shared links dialog from its chip; Escape closes it and the App re-reads', () => {
    const { onSharesChanged } = mount(['no card'], { shareCount: 2 });
    fireEvent.click(screen.getByRole('button', { name: '2 shared' }));
    const dlg = screen.getByRole('dialog', { name: 'Shared links' });
    expect(dlg.textContent).toContain('shared links panel');
    fireEvent.click(dlg);
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(onSharesChanged).toHaveBeenCalledTimes(1);
  });
});
