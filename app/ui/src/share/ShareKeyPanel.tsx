// The user's own EasySend key, which raises the service's limits. Read when
// the panel mounts; saved or removed through the back end, which trims it.

import { useEffect, useState, type FormEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { useUnmounted } from '../shared/useUnmounted';

export function ShareKeyPanel() {
  const backend = useBackend();
  const [field, setField] = useState('');
  const [stored, setStored] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const gone = useUnmounted();

  useEffect(() => {
    // A key that cannot be read leaves the panel as if none were stored.
    backend.easysendKey().then(
      (k) => {
        if (gone.current) return;
        setStored(k);
        setField(k ?? '');
      },
      () => undefined,
    );
  }, [backend, gone]);

  const send = async (text: string): Promise<void> => {
    setBusy(true);
    setMessage(null);
    try {
      await backend.setEasysendKey(text);
      if (gone.current) return;
      const key = text.trim();
      setStored(key === '' ? null : key);
      setField(key);
      setMessage(key === '' ? 'Key removed.' : 'Saved. Shares now hold up to 500 files and 10 GB.');
    } catch (e) {
      if (!gone.current) setMessage(errorText(e));
    } finally {
      if (!gone.current) setBusy(false);
    }
  };

  const submit = (e: FormEvent): void => {
    e.preventDefault();
    if (!busy && field.trim() !== (stored ?? '')) void send(field);
  };

  const hasKey = stored !== null && stored !== '';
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
          placeholder="esk_..."
          value={field}
          onChange={(e) => setField(e.target.value)}
        />
        <button type="submit" className="sl-btn" disabled={busy || field.trim() === (stored ?? '')}>Save</button>
        {hasKey ? (
          <button type="button" className="sl-btn" disabled={busy} onClick={() => void send('')}>Remove</button>
        ) : null}
      </form>
      {message !== null ? <p className="hint key-msg">{message}</p> : null}
    </div>
  );
}
