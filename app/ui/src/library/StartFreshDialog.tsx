// "Start fresh": forget every face and person, or erase the whole library.
// Neither touches a media file. Erasing asks for a typed word first.

import { useEffect, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { countPhrase, formatCount } from '../shared/format';
import type { ResetCounts } from '../ipc/types';
import { useFocusTrap } from '../shared/useFocusTrap';

export const CONFIRM_WORD = 'ERASE';

export function confirmWordMatches(typed: string): boolean {
  return typed.trim().toUpperCase() === CONFIRM_WORD;
}

export interface StartFreshDialogProps {
  onClose: () => void;
  onReset: (all: boolean) => void;
  onToast: (text: string) => void;
}

export function StartFreshDialog({ onClose, onReset, onToast }: StartFreshDialogProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(box);
  const [counts, setCounts] = useState<ResetCounts | null>(null);
  const [confirmPeople, setConfirmPeople] = useState(false);
  const [typedWord, setTypedWord] = useState('');
  const [busyReset, setBusyReset] = useState<'people' | 'all' | null>(null);
  const [resetError, setResetError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let live = true;
    backend.resetCounts().then(
      (c) => { if (live) setCounts(c); },
      () => undefined,
    );
    return () => {
      live = false;
      mounted.current = false;
    };
  }, [backend]);

  const busy = busyReset !== null;

  async function reset(kind: 'people' | 'all'): Promise<void> {
    setBusyReset(kind);
    setResetError(null);
    try {
      if (kind === 'people') {
        await backend.resetPeople();
        onToast('Every face and person forgotten. Scan for faces to start over.');
      } else {
        await backend.resetLibrary();
        onToast('Library forgotten. Your photo files were not touched.');
      }
    } catch (e) {
      if (mounted.current) {
        setResetError(errorText(e));
        setBusyReset(null);
      }
      return;
    }
    onReset(kind === 'all');
    onClose();
  }

  const close = (): void => {
    if (!busy) onClose();
  };

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div ref={box} className="dlg reset-dlg" role="dialog" aria-modal="true" aria-label="Start fresh">
        <button type="button" className="xbtn dlg-close" aria-label="Close" disabled={busy} onClick={close}>×</button>
        <h3>Start fresh</h3>
        <p className="dlg-sub">
          Neither of these touches a single photo on your disk. They only change what Tessiva remembers about them.
        </p>

        <section className="reset-opt">
          <h4>Forget people</h4>
          <p>
            Deletes every detected face, every box you drew, and everyone you have named. Your photos, captions,
            transcripts and search all stay exactly as they are. Scanning for faces again rebuilds this from scratch
            in minutes - the right choice when recognition has gone wrong and unpicking it one tag at a time is not
            worth it.
          </p>
          {counts ? (
            <p className="reset-scale">
              {`Right now: ${countPhrase(counts.faces, 'face')} and ${countPhrase(counts.people, 'named person', 'named people')}.`}
            </p>
          ) : null}
          {confirmPeople ? (
            <div className="reset-confirm-row">
              <button type="button" className="dlg-btn" disabled={busy} onClick={() => setConfirmPeople(false)}>Cancel</button>
              <button type="button" className="dlg-btn reset-go" disabled={busy} onClick={() => void reset('people')}>
                {busyReset === 'people' ? 'Forgetting...' : 'Yes, forget every face and person'}
              </button>
            </div>
          ) : (
            <button type="button" className="dlg-btn" disabled={busy} onClick={() => setConfirmPeople(true)}>
              Forget people and faces
            </button>
          )}
        </section>

        <section className="reset-opt danger">
          <h4>Forget everything</h4>
          <p>
            Empties the whole library: every indexed photo and video, every caption and transcript, all search, all
            people. The files themselves are untouched, so pointing Tessiva at the same folder re-indexes them - but
            the AI has to read all of it again, which is the slow part.
          </p>
          {counts ? (
            <p className="reset-scale danger-text">
              {`Right now: ${countPhrase(counts.items, 'item')}, of which ${formatCount(counts.described)} have been read by the AI. That reading is what has to happen again.`}
            </p>
          ) : null}
          <label className="reset-type-label" htmlFor="reset-word">
            Type <b>{CONFIRM_WORD}</b> to confirm
          </label>
          <input
            id="reset-word"
            className="dlg-input"
            placeholder={CONFIRM_WORD}
            spellCheck={false}
            autoComplete="off"
            value={typedWord}
            disabled={busy}
            onChange={(e) => setTypedWord(e.target.value)}
          />
          <button
            type="button"
            className="dlg-btn reset-go"
            disabled={busy || !confirmWordMatches(typedWord)}
            onClick={() => void reset('all')}
          >
            {busyReset === 'all' ? 'Erasing...' : 'Erase the whole library'}
          </button>
        </section>

        {resetError ? <p className="dlg-err">{resetError}</p> : null}
      </div>
    </div>
  );
}
