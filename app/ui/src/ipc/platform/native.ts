// The native window's transport. Every call is one message to the host's
// "invoke" script message handler, which replies with {"ok": value} or
// {"error": text}. The host delivers events by calling the global function
// installed here with the event's name and its payload as values.
import {
  errorText,
  HOST_EVENT_DESTROYED,
  type EventMessage,
  type Platform,
  type Unsubscribe,
  type WindowHandle,
  type WindowOptions,
  unwrapReply,
} from './platform';
import { HostOperations } from './transport';

interface InvokeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface WebkitWindow {
  webkit?: { messageHandlers?: { invoke?: InvokeHandler } };
  __tessivaEvent?: (event: string, payload: unknown) => void;
}

/** The native message handler, when this page runs in the native window. */
export function nativeHandler(w: unknown = globalThis): InvokeHandler | null {
  const h = (w as WebkitWindow).webkit?.messageHandlers?.invoke;
  return h && typeof h.postMessage === 'function' ? h : null;
}

/**
 * A message to the host: a command, or one of the host's own operations. The
 * arguments travel as JSON text, so their key order and null values arrive as
 * written.
 */
export interface NativeMessage {
  kind: 'command' | 'host';
  name: string;
  args: string;
}

export class NativePlatform extends HostOperations implements Platform {
  constructor(
    private readonly handler: InvokeHandler,
    readonly windowLabel: string,
    target: unknown = globalThis,
  ) {
    super();
    (target as WebkitWindow).__tessivaEvent = (event: string, payload: unknown) => this.handlers.deliver(event, payload);
  }

  private async post(kind: NativeMessage['kind'], name: string, args: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await this.handler.postMessage({ kind, name, args: JSON.stringify(args) } satisfies NativeMessage);
    } catch (e) {
      throw errorText(e);
    }
    if (typeof reply === 'string') {
      try {
        reply = JSON.parse(reply);
      } catch {
        throw 'the host sent an unreadable reply';
      }
    }
    return unwrapReply(reply);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post('command', command, args);
  }

  async listen(event: string, handler: (msg: EventMessage) => void): Promise<Unsubscribe> {
    return this.handlers.add(event, handler);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.post('host', 'emit', { event, payload: payload === undefined ? null : payload });
  }

  protected hostCall(operation: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post('host', operation, args);
  }

  fileAddress(path: string): string {
    return `tessiva://asset/?path=${encodeURIComponent(path)}`;
  }

  async windowByLabel(label: string): Promise<WindowHandle | null> {
    const exists = await this.post('host', 'window_exists', { label });
    return exists === true ? { label } : null;
  }

  createWindow(label: string, options: WindowOptions): WindowHandle {
    this.post('host', 'window_create', { label, ...options }).catch(() => undefined);
    return { label };
  }

  async focusWindow(handle: WindowHandle): Promise<void> {
    await this.post('host', 'window_focus', { label: handle.label });
  }

  async onceWindowDestroyed(handle: WindowHandle, handler: () => void): Promise<Unsubscribe> {
    let done = false;
    const off = await this.listen(HOST_EVENT_DESTROYED, (msg) => {
      const label = (msg.payload as { label?: unknown } | null)?.label;
      if (done || label !== handle.label) return;
      done = true;
      off();
      handler();
    });
    return off;
  }

  async closeThisWindow(): Promise<void> {
    await this.post('host', 'window_close', {});
  }
}
