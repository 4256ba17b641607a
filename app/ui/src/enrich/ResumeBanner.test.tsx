import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ResumeBanner } from './ResumeBanner';

afterEach(cleanup);

describe('ResumeBanner', () => {
  it.each([
    [1, '1 photo waiting to be understood'],
    [3204, `${(3204).toLocaleString()} photos waiting to be understood`],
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
});
