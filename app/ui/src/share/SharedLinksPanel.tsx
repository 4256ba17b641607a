// The links shared from this library, as remembered on this computer: age,
// expiry, copy, open, manage and forget; and a form to remember a link made
// elsewhere. A record is only a record: nothing here can tell whether the
// upload still exists at the share service.

import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { countPhrase, formatBytes, shareLink } from '../shared/format';
import { IconCopy } from '../shared/Icons';
import type { ShareRow } from '../ipc/types';
import { useUnmounted } from '../shared/useUnmounted';
import { shareServiceUrl } from './service';

const DAY_MS = 86400000;
export const COPIED_MS = 1600;

/** How old a link is: today, yesterday, days ago, else its date. */
export function shareAgeText(createdUnix: number, nowMs = Date.now()): string {
  const days = Math.floor((nowMs - createdUnix * 1000) / DAY_MS);
  if (days <= 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days < 30) return `${days} days ago`;
  return new Date(createdUnix * 1000).toLocaleDateString(undefined, { dateStyle: 'short' });
}

/** When a link runs out, and whether it already has. */
export function shareExpiryText(expiresAt: string | null, nowMs = Date.now()): { text: string; gone: boolean } {
  if (expiresAt === null) return { text: 'expiry not recorded', gone: false };
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return { text: 'expiry unknown', gone: false };
  // Rounded up, so a moment a few hours past still counts as today.
  const days = Math.ceil((at - nowMs) / DAY_MS);
  if (days < 0) return { text: 'expired', gone: true };
  if (days === 0) return { text: 'expires today', gone: false };
  if (days === 1) return { text: 'expires tomorrow', gone: false };
  return { text: `expires in ${days} days`, gone: false };
}

/** The meta line of one row: files and size when known, age, expiry. */
export function shareMeta(row: ShareRow, nowMs = Date.now()): string {
  const parts: string[] = [];
  if (row.file_count > 0) parts.push(countPhrase(row.file_count, 'file'), formatBytes(row.bytes));
  parts.push(shareAgeText(row.created_unix, nowMs), shareExpiryText(row.expires_at, nowMs).text);
  return parts.join(' · ');
}

export function SharedLinksPanel() {
  const backend = useBackend();
  const [rows, setRows] = useState<ShareRow[] | null>(null);
  // The row copied last; a fresh object for every copy, so copying again restarts the time.
  const [copied, setCopied] = useState<{ code: string } | null>(null);
  const [adding, setAdding] = useState(false);
  const [link, setLink] = useState('');
  const [manage, setManage] = useState('');
  const [note, setNote] = useState('');
  const [addError, setAddError] = useState<string | null>(null);
  const gone = useUnmounted();

  const load = useCallback(() => {
    backend.listShares().then(
      (r) => { if (!gone.current) setRows(r); },
      () => { if (!gone.current) setRows([]); },
    );
  }, [backend, gone]);

  useEffect(() => { load(); }, [load]);

  useEffect(() => {
    if (copied === null) return undefined;
    const t = setTimeout(() => setCopied(null), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = (row: ShareRow): void => {
    const text = shareLink(row.url);
    const write = navigator.clipboard?.writeText(text);
    if (!write) return;
    write.then(() => { if (!gone.current) setCopied({ code: row.short_code }); }, () => undefined);
  };

  const open = (url: string): void => {
    backend.openExternal(url).catch(() => undefined);
  };

  const forget = (row: ShareRow): void => {
    backend.forgetShare(row.short_code).then(load, () => undefined);
  };

  const submit = (e: FormEvent): void => {
    e.preventDefault();
    const url = link.trim();
    if (url === '') return;
    setAddError(null);
    const m = manage.trim();
    const n = note.trim();
    backend.rememberShare(url, m === '' ? null : m, n === '' ? null : n, null).then(
      () => {
        if (gone.current) return;
        setAdding(false);
        setLink('');
        setManage('');
        setNote('');
        load();
      },
      (err: unknown) => { if (!gone.current) setAddError(errorText(err)); },
    );
  };

  if (rows === null) return <div className="about-panel"><p className="hint">Looking...</p></div>;

  const now = Date.now();
  return (
    <div className="about-panel">
      <h4>Links you have shared</h4>
      {rows.length === 0 ? (
        <p className="hint">Nothing shared from this library yet. Links you create are kept here so closing the window does not lose them.</p>
      ) : (
        <>
          <p className="hint">
            Kept on this computer so a closed window does not lose a link. This is a record of what was sent - it cannot tell whether a link has since been deleted at easysend. To take an upload down, use its management page.
          </p>
          <div className="sl-list">
            {rows.map((row) => {
              const title = row.note ?? row.short_code;
              const gone = shareExpiryText(row.expires_at, now).gone;
              return (
                <div key={row.short_code} className={`sl-row${gone ? ' gone' : ''}`}>
                  <div className="sl-desc">
                    <div className="sl-code">{title}</div>
                    <div className="sl-meta">{shareMeta(row, now)}</div>
                    <div className="sl-url">
                      <span className="sl-urltext">{shareLink(row.url)}</span>
                      <button type="button" className="sl-icon" title="Copy link" aria-label={`Copy the link for ${title}`} onClick={() => copy(row)}>
                        <IconCopy />
                      </button>
                    </div>
                  </div>
                  <div className="sl-actions">
                    <button type="button" className="sl-btn" onClick={() => copy(row)}>{copied?.code === row.short_code ? 'Copied' : 'Copy link'}</button>
                    <button type="button" className="sl-btn" onClick={() => open(shareLink(row.url))}>Open</button>
                    {row.manage_url ? (
                      <button type="button" className="sl-btn" title="Opens easysend, where this upload can be deleted" onClick={() => open(row.manage_url!)}>
                        Manage or delete
                      </button>
                    ) : null}
                    <button type="button" className="sl-btn" title="Removes this from the list. The upload stays on easysend." onClick={() => forget(row)}>Forget</button>
                  </div>
                </div>
              );
            })}
          </div>
        </>
      )}
      <div className="sl-add">
        {adding ? (
          <form className="sl-addform" onSubmit={submit}>
            <label>
              <span>The share link</span>
              <input autoFocus value={link} placeholder={`${shareServiceUrl().origin}/...`} onChange={(e) => setLink(e.target.value)} />
            </label>
            <label>
              <span>Its management page, if you have it</span>
              <input value={manage} placeholder={`${shareServiceUrl().origin}/u/...`} onChange={(e) => setManage(e.target.value)} />
            </label>
            <label>
              <span>What is in it</span>
              <input value={note} placeholder="Lisbon with Ana and Tomas" onChange={(e) => setNote(e.target.value)} />
            </label>
            {addError !== null ? <p className="sl-err">{addError}</p> : null}
            <div className="sl-formbtns">
              <button type="submit" className="sl-btn primary">Remember it</button>
              <button type="button" className="sl-btn" onClick={() => setAdding(false)}>Cancel</button>
            </div>
          </form>
        ) : (
          <button type="button" className="sl-btn" onClick={() => setAdding(true)}>Remember a link you already made</button>
        )}
      </div>
    </div>
  );
}
