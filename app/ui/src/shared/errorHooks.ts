// The page's global error hooks: uncaught errors and unhandled rejections go
// to the application log through log_ui_error, each distinct report at most
// once per 30 seconds and at most 50 distinct reports per page.

export const REPORT_INTERVAL_MS = 30_000;
export const REPORT_KEYS_MAX = 50;

export interface ErrorDetails {
  message: string;
  stack: string | null;
}

/** The message and stack of a thrown or rejected value. */
export function errorDetails(value: unknown): ErrorDetails {
  if (value instanceof Error) {
    return { message: value.message !== '' ? value.message : String(value), stack: value.stack ?? null };
  }
  if (typeof value === 'string') return { message: value, stack: null };
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  return { message: text ?? String(value), stack: null };
}

export type ReportSink = (message: string, stack: string | null) => void;

/** The throttle in front of the log: one per key per interval, a bounded set of keys. */
export class PageErrorReporter {
  private readonly reportedAt = new Map<string, number>();

  constructor(
    private readonly sink: ReportSink,
    private readonly now: () => number = Date.now,
  ) {}

  /** Sends kind + ": " + message unless the throttle drops it; returns whether it was sent. */
  report(kind: string, message: string, stack: string | null): boolean {
    const key = `${kind}:${message}`;
    const now = this.now();
    const last = this.reportedAt.get(key);
    if (last !== undefined && now - last < REPORT_INTERVAL_MS) return false;
    if (last === undefined && this.reportedAt.size >= REPORT_KEYS_MAX) return false;
    this.reportedAt.set(key, now);
    this.sink(`${kind}: ${message}`, stack);
    return true;
  }
}

/** Registers the two window-level hooks. Called once, before anything renders. */
export function installErrorHooks(target: Window, reporter: PageErrorReporter): void {
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    const d = errorDetails(ev.reason);
    reporter.report('unhandled rejection', d.message, d.stack);
  });
  target.addEventListener('error', (ev: ErrorEvent) => {
    // An event without an error object (details withheld by the browser) says nothing useful.
    if (ev.error === undefined || ev.error === null) return;
    const d = errorDetails(ev.error);
    reporter.report('uncaught error', d.message, d.stack);
  });
}
