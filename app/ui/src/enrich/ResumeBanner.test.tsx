import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ResumeBanner } from './ResumeBanner';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ResumeBanner', () => {
  it.each([
    [1, '1 item waiting to be understood'],
    [3204, `${(3204).toLocaleString()} items waiting to be understood`],
  ])('words %i waiting items', (count, want) => {
    const { container } = render(<ResumeBanner count={count} running={null} onResume={() => undefined} onOpen={() => undefined} />);
    expect(container.querySelector('.rb-label')?.textContent).toBe(want);
  });

  it('shows a run as done of total with a bar capped at 100 %', () => {
    const { container } = render(
      <ResumeBanner count={0} running={{ done: 12, total: 10 }} onResume={() => undefined} onOpen={() => undefined} />,
    );
    expect(container.querySelector('.rb-label')?.textContent).toBe('Understanding 12 of 10');
    expect((container.querySelector('.rb-bar > span') as HTMLElement).style.width).toBe('100%');
  });

  it('words the time left after 3 seconds of a run and starts afresh when the total changes', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    const view = (done: number, total: number) => (
      <ResumeBanner count={0} running={{ done, total }} onResume={() => undefined} onOpen={() => undefined} />
    );
    const eta = () => document.querySelector('.rb-eta')?.textContent ?? null;
    const { rerender } = render(view(0, 100));
    vi.setSystemTime(1_002_000);
    rerender(view(10, 100));
    expect(eta()).toBeNull();
    vi.setSystemTime(1_030_000);
    rerender(view(20, 100));
    expect(eta()).toBe(' - about 5 minutes left');
    rerender(view(20, 500));
    expect(eta()).toBeNull();
  });
});
