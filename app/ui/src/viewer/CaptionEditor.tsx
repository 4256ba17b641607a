// The lightbox's text editing: the caption editor (description and text in
// the image, saved with undo) and the relearn box (understand the item again,
// with an optional hint). useCaptionEditing keeps their state, which the
// lightbox's keys read too; replies for an item no longer shown are dropped.

import { ErrorDetails } from '../shared/ErrorDetails';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../ipc/backend';
import type { MediaCard } from '../ipc/types';
import { pushUndo } from '../shared/undo';

export function blankToNull(s: string): string | null {
  return s.trim() === '' ? null : s;
}

export interface Draft {
  desc: string;
  trans: string;
  saving: boolean;
  error: string | null;
}

export interface CaptionEditing {
  /** The open caption editor, or null. */
  editor: Draft | null;
  setEditor: (d: Draft | null) => void;
  /** The relearn box's hint while the box is open, else null. */
  context: string | null;
  setContext: (c: string | null) => void;
  /** An understanding of the shown item is running. */
  running: boolean;
  runError: string | null;
  setRunError: (e: string | null) => void;
  /** Opens the editor on the card's texts. */
  edit: () => void;
  save: () => Promise<void>;
  /** Understands the item again; `closeBox` closes the relearn box on success. */
  relearn: (ctx: string | null, closeBox: boolean) => Promise<void>;
}

export function useCaptionEditing(
  card: MediaCard,
  onSaveText?: (id: string, description: string | null, transcript: string | null) => Promise<unknown>,
  onRelearn?: (id: string, context: string | null) => Promise<unknown>,
): CaptionEditing {
  const [editor, setEditor] = useState<Draft | null>(null);
  const [context, setContext] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [runError, setRunError] = useState<string | null>(null);
  const runFor = useRef(card.id);

  // Everything here belongs to the item shown.
  useEffect(() => {
    runFor.current = card.id;
    setEditor(null);
    setContext(null);
    setRunning(false);
    setRunError(null);
  }, [card.id]);

  const relearn = async (ctx: string | null, closeBox: boolean) => {
    if (!onRelearn) return;
    const forId = card.id;
    setRunning(true);
    setRunError(null);
    try {
      await onRelearn(forId, ctx);
      if (runFor.current === forId && closeBox) setContext(null);
    } catch (e) {
      if (runFor.current === forId) setRunError(errorText(e));
    } finally {
      if (runFor.current === forId) setRunning(false);
    }
  };

  const save = async () => {
    if (!editor || !onSaveText) return;
    const before = { description: card.description, transcript: card.transcript };
    const id = card.id;
    setEditor({ ...editor, saving: true, error: null });
    try {
      await onSaveText(id, blankToNull(editor.desc), blankToNull(editor.trans));
      setEditor(null);
      pushUndo({ label: 'that caption edit', run: () => onSaveText(id, before.description, before.transcript) });
    } catch (e) {
      setEditor((ed) => (ed ? { ...ed, saving: false, error: errorText(e) } : ed));
    }
  };

  const edit = () => setEditor({ desc: card.description ?? '', trans: card.transcript ?? '', saving: false, error: null });

  return { editor, setEditor, context, setContext, running, runError, setRunError, edit, save, relearn };
}

export interface CaptionEditorProps {
  draft: Draft;
  onChange: (d: Draft) => void;
  onCancel: () => void;
  onSave: () => void;
}

/** The two text fields of the caption with Cancel and Save. */
export function CaptionEditor({ draft, onChange, onCancel, onSave }: CaptionEditorProps) {
  return (
    <div className="lb-editor">
      <label className="lb-editor-field">
        <span className="lb-section-label">Description</span>
        <textarea rows={3} autoFocus placeholder="What's in this photo..." value={draft.desc}
          onChange={(e) => onChange({ ...draft, desc: e.target.value })} />
      </label>
      <label className="lb-editor-field">
        <span className="lb-section-label">Text in image</span>
        <textarea rows={2} placeholder="Text or speech found in it..." value={draft.trans}
          onChange={(e) => onChange({ ...draft, trans: e.target.value })} />
      </label>
      {draft.error ? <ErrorDetails className="lb-edit-err" error={draft.error} /> : null}
      <div className="lb-editor-actions">
        <button type="button" className="lb-edit-cancel" disabled={draft.saving} onClick={onCancel}>Cancel</button>
        <button type="button" className="lb-edit-save" disabled={draft.saving} onClick={onSave}>{draft.saving ? 'Saving...' : 'Save'}</button>
      </div>
    </div>
  );
}
