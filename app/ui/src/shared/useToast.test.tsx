import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toast } from './Toast';
import { clearUndo, pushUndo, undoCount } from './undo';
import { useToast } from './useToast';

let show: (text: string) => void = () => undefined;

function Harness() {
  const t = useToast();
  show = t.showToast;
  return t.toastMessage !== null
    ? <Toast message={t.toastMessage} details={t.toastDetails} onUndo={t.undoWindowOpen ? () => void t.runUndo() : undefined} />
    : null;
}

const undoButton = () => screen.queryByRole('button', { name: /Undo/ });
const advance = async (ms: number) => { await act(async () => { vi.advanceTimersByTime(ms); }); };

beforeEach(() => {
  vi.useFakeTimers();
  clearUndo();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('toast and undo window', () => {
  it('shows a raw command error as a sentence with its details, for 7 s', async () => {
    render(<Harness />);
    act(() => show('spawn llama-server: No such file or directory'));
    expect(screen.getByText('The AI engine program is missing - run ./run once to set it up.')).toBeTruthy();
    expect(screen.getByText('spawn llama-server: No such file or directory').closest('details')).not.toBeNull();
    await advance(6999);
    expect(screen.queryByText('The AI engine program is missing - run ./run once to set it up.')).not.toBeNull();
    await advance(1);
    expect(screen.queryByText('The AI engine program is missing - run ./run once to set it up.')).toBeNull();
  });

  it('hides a plain message after 3 s', async () => {
    render(<Harness />);
    act(() => show('Nothing to undo'));
    await advance(2999);
    expect(screen.getByText('Nothing to undo')).toBeTruthy();
    expect(undoButton()).toBeNull();
    await advance(1);
    expect(screen.queryByText('Nothing to undo')).toBeNull();
  });

  it('offers Undo for 7 s after a push, and a later message outlives the window by 3 s', async () => {
    render(<Harness />);
    act(() => {
      show('Removed from Tessiva. The file is untouched.');
      pushUndo({ label: 'removing a.jpg', run: () => Promise.resolve() });
    });
    await advance(2000);
    act(() => show('Saved'));
    await advance(4999);
    expect(undoButton()).toBeTruthy();
    await advance(1);
    // The undo window closed first: the button goes, the message stays 3 s more.
    expect(undoButton()).toBeNull();
    expect(screen.getByText('Saved')).toBeTruthy();
    await advance(2999);
    expect(screen.getByText('Saved')).toBeTruthy();
    await advance(1);
    expect(screen.queryByText('Saved')).toBeNull();
  });

  it('restarts the undo window with every push', async () => {
    render(<Harness />);
    act(() => {
      pushUndo({ label: 'removing a.jpg', run: () => Promise.resolve() });
      show('first');
    });
    await advance(5000);
    act(() => {
      pushUndo({ label: 'removing b.jpg', run: () => Promise.resolve() });
      show('second');
    });
    expect(screen.queryByText('first')).toBeNull();
    await advance(6999);
    expect(undoButton()).toBeTruthy();
    await advance(1);
    expect(undoButton()).toBeNull();
  });

  it('reports each undo outcome and offers the next older entry while the window is open', async () => {
    render(<Harness />);
    act(() => {
      pushUndo({ label: 'that caption edit', run: () => Promise.resolve() });
      pushUndo({ label: 'renaming Ann to Anna', run: () => Promise.reject(new Error('gone')) });
      show('Saved');
    });
    fireEvent.click(undoButton() as HTMLElement);
    await advance(0);
    expect(screen.getByText('Could not undo renaming Ann to Anna')).toBeTruthy();
    fireEvent.click(undoButton() as HTMLElement);
    await advance(0);
    expect(screen.getByText('Undid that caption edit')).toBeTruthy();
    expect(undoCount()).toBe(0);
  });
});
