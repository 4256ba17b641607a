import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

function Boom({ what }: { what: unknown }): never {
  throw what;
}

afterEach(cleanup);

describe('ErrorBoundary', () => {
  it('shows the crash screen and reports the message with the component stack', () => {
    const reports: [string, string | null][] = [];
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary onReport={(m, s) => reports.push([m, s])} onOpenLogs={async () => null}>
        <Boom what={new Error('cannot read x')} />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('Something broke');
    expect(document.querySelector('.crash-msg')?.textContent).toBe('cannot read x');
    expect(document.querySelector('.crash-stack')?.textContent).toContain('Boom');
    expect(reports).toHaveLength(1);
    expect(reports[0]?.[0]).toBe('cannot read x');
    expect(reports[0]?.[1]).toContain('Boom');
  });

  it('shows a thrown text as the message and opens the logs on request', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const openLogs = vi.fn(async () => null);
    render(
      <ErrorBoundary onReport={() => undefined} onOpenLogs={openLogs}>
        <Boom what="plain failure" />
      </ErrorBoundary>,
    );
    expect(document.querySelector('.crash-msg')?.textContent).toBe('plain failure');
    await act(async () => {
      fireEvent.click(screen.getByText('Open logs'));
    });
    expect(openLogs).toHaveBeenCalledTimes(1);
  });
});
