// Asks for a folder's path where the host has no folder picker (the loopback
// host runs without a display). The page does not judge the path itself: the
// command that receives it checks it, and its refusal comes back here.

import { memo, useEffect, useRef, useState, type FormEvent } from 'react';
import { ErrorDetails } from '../shared/ErrorDetails';
import { useFocusTrap } from '../shared/useFocusTrap';
import { useLibrary, useLibraryContext } from '../state/context';
import { indexTypedFolder } from '../state/indexing';
import type { FolderPurpose } from '../state/reducer';

export interface FolderPathDialogProps {
  purpose: FolderPurpose;
  path: string;
  error: string | null;
  onSubmit: (path: string) => void;
  onClose: () => void;
}

const WORDING: Record<FolderPurpose, { title: string; sub: string; button: string }> = {
  index: {
    title: 'Index a folder',
    sub: 'There is no folder picker here. Type the full path of the folder to add, for example /home/you/Pictures.',
    button: 'Index this folder',
  },
  export: {
    title: 'Export to a folder',
    sub: 'There is no folder picker here. Type the full path of the folder to copy the selected files into.',
    button: 'Export here',
  },
};

export function FolderPathDialog({ purpose, path, error, onSubmit, onClose }: FolderPathDialogProps) {
  const [text, setText] = useState(path);
  const box = useRef<HTMLDivElement | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const words = WORDING[purpose];
  useFocusTrap(box);

  useEffect(() => {
    field.current?.focus();
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = text.trim();
    if (trimmed !== '') onSubmit(trimmed);
  };

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg folderpath" role="dialog" aria-modal="true" aria-label={words.title}>
        <h3>{words.title}</h3>
        <p className="dlg-sub">{words.sub}</p>
        <form onSubmit={submit}>
          <input ref={field} className="dlg-input" aria-label="Folder path" placeholder="/path/to/folder" value={text}
            spellCheck={false} autoComplete="off" onChange={(e) => setText(e.target.value)} />
          {error !== null ? <ErrorDetails className="dlg-err" role="alert" error={error} /> : null}
          <div className="dlg-actions">
            <button type="button" className="dlg-btn" onClick={onClose}>Cancel</button>
            <button type="submit" className="dlg-primary" disabled={text.trim() === ''}>{words.button}</button>
          </div>
        </form>
      </div>
    </div>
  );
}

/** The path dialog of the library screen, while the store asks for one. */
export const FolderPathHost = memo(function FolderPathHost({ onExport }: { onExport?: (path: string) => void }) {
  const ctx = useLibraryContext();
  const dialog = useLibrary((s) => s.dialog);
  if (dialog?.kind !== 'folder-path') return null;
  const close = () => ctx.store.dispatch({ type: 'dialog', dialog: null });
  return (
    <FolderPathDialog
      purpose={dialog.purpose}
      path={dialog.path}
      error={dialog.error}
      onClose={close}
      onSubmit={(path) => {
        if (dialog.purpose === 'index') void indexTypedFolder(ctx, path);
        else {
          close();
          onExport?.(path);
        }
      }}
    />
  );
});
