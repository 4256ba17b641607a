// One failure as a person reads it: the plain sentence, and under a "Details"
// disclosure the raw text the back end gave. The raw text also goes to the
// application log once per shown error, so a report can quote it.

import { useEffect } from 'react';
import { useBackend } from '../ipc/backend';
import { explainError } from './userError';

export interface ErrorDetailsProps {
  /** The raw error text of a command. */
  error: string;
  /** Class of the sentence line (each view keeps its own error style). */
  className?: string;
  role?: 'alert' | 'status';
  /** Words in bold before a raw text that needed no rewording. */
  lead?: string;
}

/** The disclosure alone, for a sentence a view words itself. */
export function DetailsDisclosure({ details }: { details: string }) {
  return (
    <details className="err-details">
      <summary>Details</summary>
      <pre>{details}</pre>
    </details>
  );
}

/** Logs a reworded raw error once for each time it is shown. */
export function useLoggedError(raw: string | null): void {
  const backend = useBackend();
  useEffect(() => {
    if (raw === null) return;
    if (explainError(raw).details === null) return;
    void backend.logUiError(`shown to the user: ${raw}`);
  }, [backend, raw]);
}

export function ErrorDetails({ error, className, role, lead }: ErrorDetailsProps) {
  const shown = explainError(error);
  useLoggedError(error);
  return (
    <div className="err-block">
      <div className={className} role={role}>
        {lead !== undefined && shown.details === null ? <><b>{lead}</b>{' '}</> : null}
        {shown.text}
      </div>
      {shown.details !== null ? <DetailsDisclosure details={shown.details} /> : null}
    </div>
  );
}
