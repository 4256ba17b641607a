// The App's toast and undo window: one message at a time (a new one replaces
// the shown one), 3 s for a plain message, 7 s while an undo entry is fresh;
// every push on the undo stack restarts the 7 s undo window.

import { useCallback, useEffect, useRef, useState } from 'react';
import { setUndoListener, undoLast } from './undo';
import { explainError } from './userError';

export const UNDO_WINDOW_MS = 7000;
export const PLAIN_TOAST_MS = 3000;

export interface ToastState {
  toastMessage: string | null;
  /** The raw error behind a reworded message, for its Details disclosure. */
  toastDetails: string | null;
  undoWindowOpen: boolean;
  showToast: (text: string) => void;
  runUndo: () => Promise<void>;
}

export function useToast(): ToastState {
  const [toastMessage, setToastMessage] = useState<string | null>(null);
  const [toastDetails, setToastDetails] = useState<string | null>(null);
  const [undoWindowOpen, setUndoWindowOpen] = useState(false);
  // A counter so that showing the same text again still restarts the hide timer.
  const [shownAt, setShownAt] = useState(0);
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Command errors reach the toast as raw text; a person reads the sentence.
  const showToast = useCallback((text: string) => {
    const shown = explainError(text);
    setToastMessage(shown.text);
    setToastDetails(shown.details);
    setShownAt((n) => n + 1);
  }, []);

  useEffect(() => {
    setUndoListener(() => {
      setUndoWindowOpen(true);
      if (undoTimer.current) clearTimeout(undoTimer.current);
      undoTimer.current = setTimeout(() => {
        undoTimer.current = null;
        setUndoWindowOpen(false);
      }, UNDO_WINDOW_MS);
    });
    return () => {
      setUndoListener(null);
      if (undoTimer.current) clearTimeout(undoTimer.current);
    };
  }, []);

  useEffect(() => {
    if (toastMessage === null) return undefined;
    // A message with details stays as long as an undo window, so they can be opened.
    const ms = undoWindowOpen || toastDetails !== null ? UNDO_WINDOW_MS : PLAIN_TOAST_MS;
    const t = setTimeout(() => setToastMessage(null), ms);
    return () => clearTimeout(t);
  }, [toastMessage, toastDetails, undoWindowOpen, shownAt]);

  const runUndo = useCallback(async () => {
    const result = await undoLast();
    if (!result) return;
    if (!result.ok) showToast(`Could not undo ${result.label}`);
    else showToast(result.done ?? `Undid ${result.label}`);
  }, [showToast]);

  return { toastMessage, toastDetails, undoWindowOpen, showToast, runUndo };
}
