// The one error boundary at the root: a render failure replaces the whole
// window with the crash screen until the page is reloaded, and is logged
// directly (no throttle, no kind prefix).
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { CrashScreen } from './CrashScreen';
import { errorDetails } from './errorHooks';

interface Props {
  children: ReactNode;
  /** Where the render failure is reported (log_ui_error). */
  onReport: (message: string, stack: string | null) => void;
  /** "Open logs" on the crash screen; its failure is left to the rejection hook. */
  onOpenLogs: () => Promise<unknown>;
}

interface State {
  error: unknown;
  failed: boolean;
  stack: string | null;
}

export class ErrorBoundary extends Component<Props, State> {
  override state: State = { error: null, failed: false, stack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const stack = info.componentStack ?? null;
    this.setState({ stack });
    console.error('render error', error, stack);
    this.props.onReport(errorDetails(error).message, stack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <CrashScreen error={this.state.error} stack={this.state.stack} onOpenLogs={this.props.onOpenLogs} />;
  }
}
