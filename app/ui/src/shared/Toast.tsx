// The one message line at the bottom of the main window; while an undoable
// action is fresh it also offers Undo. A reworded error keeps its raw text
// under "Details" and in the log.

import { DetailsDisclosure, useLoggedError } from './ErrorDetails';

export interface ToastProps {
  message: string;
  onUndo?: (() => void) | undefined;
  details?: string | null;
}

export function Toast({ message, onUndo, details = null }: ToastProps) {
  useLoggedError(details);
  return (
    <div className="toast" role="status">
      <span>{message}</span>
      {details !== null ? <DetailsDisclosure details={details} /> : null}
      {onUndo ? (
        <button type="button" className="toast-undo" onClick={onUndo}>
          Undo <kbd>Ctrl+Z</kbd>
        </button>
      ) : null}
    </div>
  );
}
