// The user's own EasySend key, which raises the service's limits. The back
// end only ever tells the page the key's mask (its last characters at most),
// so the field starts empty, shows the mask as its placeholder, and holds
// only a new key being typed. Saved or removed through the back end, which
// trims it.

import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { SHARE_KEY_PLACEHOLDER } from './service';
import { useUnmounted } from '../shared/useUnmounted';

/** Shown as the stored key until the back end's mask arrives. */
const SAVED_MASK = '\u2022\u2022\u2022\u2022';

export function ShareKeyPanel() {
  const backend = useBackend();
  const [field, setField] = useState('');
  // The stored key's mask; null when no key is stored (or none could be read).
  const [stored, setStored] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const gone = useUnmounted();

  const readMask = useCallback((): Promise<void> => backend.easysendKey().then(
    (mask) => { if (!gone.current) setStored(mask === '' ? null : mask); },
    // A key that cannot be read leaves the panel as if none were stored.
    () => undefined,
  ), [backend, gone]);

  useEffect(() => { void readMask(); }, [readMask]);

  const send = async (text: string): Promise<void> => {
    setBusy(true);
    setMessage(null);
    try {
      await backend.setEasysendKey(text);
      if (gone.current) return;
      const key = text.trim();
      setStored(key === '' ? null : SAVED_MASK);
      setField('');
      setMessage(key === '' ? 'Key removed.' : 'Saved. Shares now hold up to 500 files and 10 GB.');
      if (key !== '') void readMask();
    } catch (e) {
      if (!gone.current) setMessage(errorText(e));
    } finally {
      if (!gone.current) setBusy(false);
    }
  };

  const canSave = !busy && field.trim() !== '';
  const submit = (e: FormEvent): void => {
    e.preventDefault();
    if (canSave) void send(field);
  };

  const hasKey = stored !== null;
  return (
    <div className="about-panel">
      <h4>EasySend Premium key</h4>
      <p className="hint">
        {hasKey
          ? 'Your shares hold up to 500 files and 10 GB, and stay up until you delete them.'
          : 'Without a key, a share holds up to 50 files and 1 GB. A key raises that to 500 files and 10 GB.'}
      </p>
      <form className="upg-key-row" onSubmit={submit}>
        <input
          type="password"
          aria-label="EasySend Premium key"
          spellCheck={false}
          autoComplete="off"
          disabled={busy}
          placeholder={stored ?? SHARE_KEY_PLACEHOLDER}
          value={field}
          onChange={(e) => setField(e.target.value)}
        />
        <button type="submit" className="sl-btn" disabled={!canSave}>Save</button>
        {hasKey ? (
          <button type="button" className="sl-btn" disabled={busy} onClick={() => void send('')}>Remove</button>
        ) : null}
      </form>
      {message !== null ? <p className="hint key-msg">{message}</p> : null}
    </div>
  );
}
