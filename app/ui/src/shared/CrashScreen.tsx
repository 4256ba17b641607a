// The crash screen shown in place of a window whose rendering failed.
import { errorDetails } from './errorHooks';
import './crash.css';

interface Props {
  error: unknown;
  stack: string | null;
  onOpenLogs: () => Promise<unknown>;
  onReload?: () => void;
}

export function CrashScreen({ error, stack, onOpenLogs, onReload }: Props) {
  const message = errorDetails(error).message;
  const trimmed = stack?.trim() ?? '';
  return (
    <div className="crash">
      <div className="crash-inner">
        <h1>Something broke</h1>
        <p className="sub-copy">Your library is untouched - this is a display error. Reloading usually clears it.</p>
        <pre className="crash-msg">{message}</pre>
        {stack !== null && <pre className="crash-stack">{trimmed}</pre>}
        <div className="crash-actions">
          <button type="button" className="fab" onClick={onReload ?? (() => window.location.reload())}>
            Reload
          </button>
          <button
            type="button"
            className="dlg-btn"
            onClick={() => {
              // Not caught here: a failure reaches the unhandled-rejection hook.
              void onOpenLogs();
            }}
          >
            Open logs
          </button>
        </div>
      </div>
    </div>
  );
}
