// Tidying the catalog without touching files on disk: records whose file has
// gone, and items catalogued more than once (same name, same size). Shown in
// the About dialog and beside a lightbox video whose file is missing; the
// window that shows them says how its library follows a removal.

import { createContext, useContext, useState } from 'react';
import type { DuplicateReport, MissingFilesReport } from '../ipc/types';
import { errorText, useBackend } from '../ipc/backend';
import { formatCount } from './format';

/** Called after missing files were removed from the catalog, so the open
 *  library reloads its counts and grid. The main window provides it; the
 *  detached viewer has no library and provides none. */
export const CatalogChanged = createContext<(() => void) | null>(null);

export function MissingFilesPanel() {
  const backend = useBackend();
  const catalogChanged = useContext(CatalogChanged);
  const [phase, setPhase] = useState<'idle' | 'checking' | 'done' | 'removing'>('idle');
  const [report, setReport] = useState<MissingFilesReport | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const check = () => {
    setPhase('checking');
    setNote(null);
    backend.findMissingFiles().then(
      (r) => { setReport(r); setPhase('done'); },
      (e: unknown) => { setNote(errorText(e)); setPhase('idle'); },
    );
  };
  const remove = (r: MissingFilesReport) => {
    setPhase('removing');
    backend.removeMissing(r.ids).then(
      (n) => {
        setNote(`Removed ${formatCount(n)}. Your photo files were not touched.`);
        setReport(null);
        setPhase('idle');
        // The open page's counts and grid lose the removed items at once.
        if (catalogChanged && n > 0) catalogChanged();
      },
      (e: unknown) => { setNote(errorText(e)); setPhase('done'); },
    );
  };

  let body;
  if (report === null) {
    body = (
      <>
        <span>Files can also go missing if they were moved or deleted outside Tessiva.</span>
        <button type="button" className="dlg-btn" disabled={phase === 'checking'} onClick={check}>
          {phase === 'checking' ? 'Checking...' : 'Check for missing files'}
        </button>
      </>
    );
  } else if (report.ids.length === 0) {
    body = <span>All {formatCount(report.checked)} files are where Tessiva expects them.</span>;
  } else if (report.all_gone) {
    body = (
      <span className="gal-missing-stop">
        None of your {formatCount(report.checked)} files could be found. That usually means the drive or folder holding
        them is not connected - reconnect it and check again. Nothing has been changed.
      </span>
    );
  } else {
    body = (
      <>
        <span>
          <b>{formatCount(report.ids.length)}</b> of {formatCount(report.checked)} files are no longer where they were - for
          example <code>{report.examples[0] ?? ''}</code>. Removing them clears their captions and faces from Tessiva. If
          they come back, they are indexed again.
        </span>
        <button type="button" className="dlg-btn" disabled={phase === 'removing'} onClick={() => remove(report)}>
          {phase === 'removing' ? 'Removing...' : `Remove ${formatCount(report.ids.length)}`}
        </button>
      </>
    );
  }
  return (
    <div className="gal-missing" aria-label="Missing files">
      {body}
      {note !== null ? <div className="gal-missing-note">{note}</div> : null}
    </div>
  );
}

export function DuplicatesPanel() {
  const backend = useBackend();
  const [phase, setPhase] = useState<'idle' | 'checking' | 'removing'>('idle');
  const [report, setReport] = useState<DuplicateReport | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const check = () => {
    setPhase('checking');
    setNote(null);
    backend.findDuplicates().then(
      (r) => { setReport(r); setPhase('idle'); },
      (e: unknown) => { setNote(errorText(e)); setPhase('idle'); },
    );
  };

  let body;
  if (report === null) {
    body = (
      <>
        <span>The same photo can end up indexed more than once after a backup or a re-import.</span>
        <button type="button" className="dlg-btn" disabled={phase === 'checking'} onClick={check}>
          {phase === 'checking' ? 'Checking...' : 'Check for duplicates'}
        </button>
      </>
    );
  } else if (report.sets.length === 0) {
    body = <span>No duplicates found.</span>;
  } else {
    const sets = report.sets;
    const ids = sets.flatMap((s) => s.extra_ids);
    const extra = ids.length;
    const partial = report.total_sets > sets.length;
    const cop = extra === 1 ? 'y' : 'ies';
    const first = sets[0]!;
    const remove = () => {
      setPhase('removing');
      backend.forgetItems(ids).then(
        (n) => {
          const failed = ids.length - n;
          setReport(null);
          setPhase('idle');
          setNote(failed > 0
            ? `Removed ${formatCount(n)}, but ${formatCount(failed)} could not be removed.`
            : `Removed ${formatCount(n)} extra copies. Your photo files were not touched.`);
        },
        (e: unknown) => { setReport(null); setPhase('idle'); setNote(errorText(e)); },
      );
    };
    body = (
      <>
        <span>
          {partial ? (
            <><b>{formatCount(report.total_sets)}</b> sets of duplicates. Showing the first {formatCount(sets.length)}, which hold {formatCount(extra)} extra cop{cop}</>
          ) : (
            <><b>{formatCount(extra)}</b> extra cop{cop} across {formatCount(sets.length)} set{sets.length === 1 ? '' : 's'}</>
          )}
          {' - for example '}<code>{first.filename}</code> appears {first.paths.length} times. Removing keeps the first copy of
          each by path and clears the rest from Tessiva. The files stay on disk.{partial ? ' Check again afterwards for the rest.' : ''}
        </span>
        <button type="button" className="dlg-btn" disabled={phase === 'removing'} onClick={remove}>
          {phase === 'removing' ? 'Removing...' : `Remove ${formatCount(extra)} extra${partial ? ' shown' : ''}`}
        </button>
      </>
    );
  }
  return (
    <div className="gal-missing" aria-label="Duplicates">
      {body}
      {note !== null ? <div className="gal-missing-note">{note}</div> : null}
    </div>
  );
}
