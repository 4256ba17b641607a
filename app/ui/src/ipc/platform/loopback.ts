// The loopback host's transport (`tessiva --serve`): commands and host
// operations are POSTs carrying the per-launch token, events arrive over one
// shared EventSource, local files load from /asset. The viewer is a second
// browser window opened by this page.
import {
  errorText,
  type EventMessage,
  type Platform,
  type Unsubscribe,
  type WindowHandle,
  type WindowOptions,
  unwrapReply,
} from './platform';
import { HostOperations } from './transport';

/** How often a closed viewer window is looked for; browsers give no notice. */
const WINDOW_POLL_MS = 400;

export interface LoopbackDeps {
  fetch: typeof fetch;
  eventSource: (url: string) => EventSource;
  location: { href: string };
  open: (url: string, target: string, features: string) => Window | null;
  close: () => void;
}

function browserDeps(): LoopbackDeps {
  return {
    fetch: (input, init) => globalThis.fetch(input, init),
    eventSource: (url) => new EventSource(url),
    location: globalThis.location,
    open: (url, target, features) => globalThis.open(url, target, features),
    close: () => globalThis.close(),
  };
}

export class LoopbackPlatform extends HostOperations implements Platform {
  private readonly token: string;
  private readonly sourceEvents = new Set<string>();
  private source: EventSource | null = null;
  private opened: Promise<void> | null = null;
  private readonly windows = new Map<string, Window>();

  constructor(
    readonly windowLabel: string,
    private readonly deps: LoopbackDeps = browserDeps(),
  ) {
    super();
    this.token = new URL(deps.location.href).searchParams.get('token') ?? '';
  }

  private async post(path: string, body: unknown): Promise<unknown> {
    let res: Response;
    try {
      res = await this.deps.fetch(path, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          'X-Tessiva-Token': this.token,
          'X-Tessiva-Window': this.windowLabel,
        },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      });
    } catch (e) {
      throw `could not reach the host: ${errorText(e)}`;
    }
    if (!res.ok) throw `the host refused the request (HTTP ${res.status})`;
    let reply: unknown;
    try {
      reply = await res.json();
    } catch {
      throw 'the host sent an unreadable reply';
    }
    return unwrapReply(reply);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post(`/ipc/invoke/${encodeURIComponent(command)}`, args);
  }

  /** The one event stream of this page, opened on first use. */
  private stream(): Promise<void> {
    if (this.opened) return this.opened;
    const src = this.deps.eventSource(`/ipc/events?window=${encodeURIComponent(this.windowLabel)}`);
    this.source = src;
    this.opened = new Promise<void>((resolve) => {
      // The host writes a comment line at once, so "open" fires as soon as
      // the stream is registered; a reconnect fires it again harmlessly.
      src.addEventListener('open', () => resolve());
    });
    return this.opened;
  }

  private deliver(event: string, data: string): void {
    let payload: unknown = null;
    try {
      payload = data === '' ? null : JSON.parse(data);
    } catch {
      return;
    }
    this.handlers.deliver(event, payload);
  }

  async listen(event: string, handler: (msg: EventMessage) => void): Promise<Unsubscribe> {
    const ready = this.stream();
    if (!this.sourceEvents.has(event) && this.source) {
      this.sourceEvents.add(event);
      this.source.addEventListener(event, (e) => this.deliver(event, String((e as MessageEvent).data ?? '')));
    }
    await ready;
    return this.handlers.add(event, handler);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.post(`/ipc/emit/${encodeURIComponent(event)}`, payload === undefined ? null : payload);
  }

  protected hostCall(operation: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post(`/ipc/host/${operation}`, args);
  }

  fileAddress(path: string): string {
    return `/asset?path=${encodeURIComponent(path)}`;
  }

  async windowByLabel(label: string): Promise<WindowHandle | null> {
    if (label === this.windowLabel) return { label };
    const w = this.windows.get(label);
    return w && !w.closed ? { label } : null;
  }

  createWindow(label: string, options: WindowOptions): WindowHandle {
    const url = new URL(options.url, this.deps.location.href);
    if (this.token) url.searchParams.set('token', this.token);
    const features = `popup,width=${options.width},height=${options.height}`;
    const w = this.deps.open(url.toString(), `tessiva-${label}`, features);
    if (w) this.windows.set(label, w);
    return { label };
  }

  async focusWindow(handle: WindowHandle): Promise<void> {
    const w = this.windows.get(handle.label);
    if (!w || w.closed) throw `no window labelled ${handle.label}`;
    w.focus();
  }

  async onceWindowDestroyed(handle: WindowHandle, handler: () => void): Promise<Unsubscribe> {
    const w = this.windows.get(handle.label);
    if (!w) return () => undefined;
    const timer = setInterval(() => {
      if (!w.closed) return;
      clearInterval(timer);
      handler();
    }, WINDOW_POLL_MS);
    return () => clearInterval(timer);
  }

  async closeThisWindow(): Promise<void> {
    this.deps.close();
  }
}
