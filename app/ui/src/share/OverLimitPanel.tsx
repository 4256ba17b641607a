// Shown instead of the share form when a share is over the service's free
// limits: what went over, the paid plan (opened in the browser), and a field
// for a key the user already has. Saving the key hands back to the dialog,
// which tries the same share again at once.

import { useState, type FormEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import type { ShareOverLimit } from '../ipc/types';
import { formatBytes, formatCount } from '../shared/format';
import { SHARE_KEY_PLACEHOLDER, shareHost, sharePremiumUrl } from './service';
import { useUnmounted } from '../shared/useUnmounted';

export interface OverLimitPanelProps {
  over: ShareOverLimit;
  onSaved: () => void;
  onBack: () => void;
}

/** The panel's title for what went over. */
export function overLimitTitle(over: ShareOverLimit): string {
  const tooManyFiles = over.files > over.maxFiles;
  const tooLarge = over.bytes > over.maxBytes;
  if (tooManyFiles && tooLarge) return 'This share is over the free limit';
  if (tooManyFiles) return 'That is more files than a free share holds';
  return 'That is larger than a free share holds';
}

export function OverLimitPanel({ over, onSaved, onBack }: OverLimitPanelProps) {
  const backend = useBackend();
  const gone = useUnmounted();
  const [key, setKey] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const tooManyFiles = over.files > over.maxFiles;
  const tooLarge = over.bytes > over.maxBytes;

  const save = async (e: FormEvent): Promise<void> => {
    e.preventDefault();
    const trimmed = key.trim();
    if (saving || trimmed === '') return;
    setSaving(true);
    setError(null);
    try {
      await backend.setEasysendKey(trimmed);
    } catch (err) {
      if (!gone.current) {
        setError(errorText(err));
        setSaving(false);
      }
      return;
    }
    if (!gone.current) onSaved();
  };

  return (
    <div className="upg">
      <div className="upg-head">
        <h4>{overLimitTitle(over)}</h4>
        <p>
          {tooManyFiles ? (
            <>
              You selected <b>{`${formatCount(over.files)} files`}</b>; a free share holds <b>{formatCount(over.maxFiles)}</b>.{' '}
            </>
          ) : null}
          {tooLarge ? (
            <>
              That comes to <b>{formatBytes(over.bytes)}</b>; a free share holds <b>{formatBytes(over.maxBytes)}</b>.{' '}
            </>
          ) : null}
          Send fewer at a time, or lift the limit.
        </p>
      </div>

      <div className="upg-offer">
        <div className="upg-offer-top">
          <span className="upg-badge">EasySend Premium</span>
          <span className="upg-valid">One key, valid for a year</span>
        </div>
        <ul className="upg-points">
          <li><b>500 files</b> per share, instead of 50</li>
          <li><b>10 GB</b> per share, instead of 1 GB</li>
          <li>Shares stay up until you delete them</li>
        </ul>
        <button type="button" className="upg-cta" onClick={() => { backend.openExternal(sharePremiumUrl()).catch(() => undefined); }}>
          Get Premium
        </button>
        <p className="upg-fine">
          {`Opens ${shareHost()} in your browser. Payment is handled by Stripe - Tessiva never sees your card, and your photos still only leave this computer when you share them.`}
        </p>
      </div>

      <form className="upg-key" onSubmit={(e) => void save(e)}>
        <label htmlFor="upg-key-field">Already have a key?</label>
        <div className="upg-key-row">
          <input
            id="upg-key-field"
            type="password"
            spellCheck={false}
            autoComplete="off"
            disabled={saving}
            placeholder={SHARE_KEY_PLACEHOLDER}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <button type="submit" className="dlg-btn" disabled={saving || key.trim() === ''}>
            {saving ? 'Saving...' : 'Save key'}
          </button>
        </div>
        {error !== null ? <p className="dlg-err upg-err">{error}</p> : null}
      </form>

      <div className="upg-foot">
        <button type="button" className="upg-back" onClick={onBack}>Back</button>
      </div>
    </div>
  );
}
