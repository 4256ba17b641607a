// The page's one undo stack: views push entries that know how to revert their
// action; the App runs the newest one on Ctrl+Z or the toast's Undo button.
// The stack knows nothing about what its entries do and is never saved.

export interface UndoEntry {
  /** Reads after "Undid " and "Could not undo ". */
  label: string;
  /** Reverts the action; a rejection means the undo failed. */
  run: () => Promise<unknown>;
  /** Shown instead of the standard success message. */
  done?: string;
}

export interface UndoResult {
  label: string;
  ok: boolean;
  done?: string;
}

export const UNDO_LIMIT = 50;

const stack: UndoEntry[] = [];
let listener: ((label: string) => void) | null = null;

export function pushUndo(entry: UndoEntry): void {
  stack.push(entry);
  if (stack.length > UNDO_LIMIT) stack.shift();
  if (listener) listener(entry.label);
}

/** Takes the newest entry off before running it, so a second undo started
 *  meanwhile takes the next one; a failed entry is not put back. */
export async function undoLast(): Promise<UndoResult | null> {
  const entry = stack.pop();
  if (!entry) return null;
  try {
    await entry.run();
  } catch {
    return { label: entry.label, ok: false };
  }
  return entry.done !== undefined
    ? { label: entry.label, ok: true, done: entry.done }
    : { label: entry.label, ok: true };
}

export function undoCount(): number {
  return stack.length;
}

export function clearUndo(): void {
  stack.length = 0;
}

export function setUndoListener(fn: ((label: string) => void) | null): void {
  listener = fn;
}
