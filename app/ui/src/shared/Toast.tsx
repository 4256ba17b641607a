// The one message line at the bottom of the main window; while an undoable
// action is fresh it also offers Undo.

export interface ToastProps {
  message: string;
  onUndo?: (() => void) | undefined;
}

export function Toast({ message, onUndo }: ToastProps) {
  return (
    <div className="toast" role="status">
      <span>{message}</span>
      {onUndo ? (
        <button type="button" className="toast-undo" onClick={onUndo}>
          Undo <kbd>Ctrl+Z</kbd>
        </button>
      ) : null}
    </div>
  );
}
