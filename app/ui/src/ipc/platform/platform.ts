// The page's view of its host: the one interface both transports implement.
// The native window answers through WebKit's script message handler; the
// loopback host (`tessiva --serve`) answers over HTTP and Server-Sent Events.
// Only the ipc folder knows which one is in use.

/** A named event with its JSON payload, as every subscriber receives it. */
export interface EventMessage<P = unknown> {
  event: string;
  payload: P;
}

export type Unsubscribe = () => void;

/** The window's drag-and-drop notices; `paths` is filled only for "drop". */
export interface DragDropEvent {
  kind: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

/** A window known by its label ("main" or "viewer"). */
export interface WindowHandle {
  label: string;
}

export interface WindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

/** What the folder dialog answered: one path, a list, or nothing (cancelled). */
export type PickAnswer = string | string[] | null;

export interface Platform {
  /** The label of the window showing this page. */
  readonly windowLabel: string;
  /** Runs one back-end command; rejects with the command's error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the handler is registered; events before that are not seen. */
  listen(event: string, handler: (msg: EventMessage) => void): Promise<Unsubscribe>;
  /** Sends an event to every window (this one included). */
  emit(event: string, payload: unknown): Promise<void>;
  pickFolder(): Promise<PickAnswer>;
  openUrl(url: string): Promise<void>;
  reveal(paths: string[]): Promise<void>;
  /** An address that img, video and audio elements can load for a local file. */
  fileAddress(path: string): string;
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe>;
  windowByLabel(label: string): Promise<WindowHandle | null>;
  /** Starts creating the window and returns at once; creation is not watched. */
  createWindow(label: string, options: WindowOptions): WindowHandle;
  focusWindow(handle: WindowHandle): Promise<void>;
  /** Runs the handler once, when the window has been destroyed. */
  onceWindowDestroyed(handle: WindowHandle, handler: () => void): Promise<Unsubscribe>;
  closeThisWindow(): Promise<void>;
}

/** Event names the hosts themselves send to pages (not back-end events). */
export const HOST_EVENT_DRAG_DROP = 'window:drag-drop';
export const HOST_EVENT_DESTROYED = 'window:destroyed';

/** The text form of a rejection value: error texts pass unchanged, never "Error: …". */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e === undefined) return 'undefined';
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

/** Reads the host's envelope: {"ok": value} resolves, {"error": text} rejects. */
export function unwrapReply(reply: unknown): unknown {
  if (reply !== null && typeof reply === 'object') {
    const r = reply as Record<string, unknown>;
    if ('error' in r) throw errorText(r.error);
    if ('ok' in r) return r.ok === undefined ? null : r.ok;
  }
  throw 'the host sent an unreadable reply';
}
