// Sharing a set of files as a link: the only place the application sends
// photos off the computer. The form names the share and may set a password;
// the upload shows its progress and can be stopped; a share over the free
// limits turns into the offer of a key; the result is a link to copy, mail,
// message or hand to the system's share sheet. Closing the dialog never stops
// an upload: the back end finishes it and remembers the link.

import { ErrorDetails } from '../shared/ErrorDetails';
import { useEffect, useRef, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { errorText, isShareCancelled, parseShareOverLimit, Subscriptions } from '../ipc/client';
import type { ShareOverLimit, ShareResult } from '../ipc/types';
import { formatBytes, RateMeter, shareLink } from '../shared/format';
import { useFocusTrap } from '../shared/useFocusTrap';
import { useUnmounted } from '../shared/useUnmounted';
import { OverLimitPanel } from './OverLimitPanel';
import { SHARE_TITLE, shareHost } from './service';
import { UploadProgress } from './UploadProgress';

export interface ShareDialogProps {
  paths: string[];
  bytes: number;
  /** The name offered for the share; empty for none. */
  suggestedName: string;
  albumId: string | null;
  onClose: () => void;
}

export const COPIED_MS = 1600;

/** What one press of "Create link" sends, kept for a retry after a key is saved. */
interface ShareRequest {
  password: string | null;
  note: string | null;
}

/** The password sent: the typed one when the box is ticked and it is not empty. */
export function sharePassword(ticked: boolean, typed: string): string | null {
  return ticked && typed !== '' ? typed : null;
}

/** The share's name as sent: trimmed, or null when nothing is left. */
export function shareNote(name: string): string | null {
  const t = name.trim();
  return t === '' ? null : t;
}

/** A mail draft holding the link. */
export function mailAddress(link: string): string {
  return `mailto:?subject=${encodeURIComponent(SHARE_TITLE)}&body=${encodeURIComponent(link)}`;
}

/** A text message holding the link. */
export function messageAddress(link: string): string {
  return `sms:?&body=${encodeURIComponent(link)}`;
}

/** The expiry as a local date and time: midnight UTC is the evening before in the west. */
export function expiryText(expiresAt: string): string {
  const at = new Date(expiresAt);
  if (Number.isNaN(at.getTime())) return `Link expires ${expiresAt}.`;
  return `Link expires ${at.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}.`;
}

function canUseShareSheet(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.share === 'function';
}

export function ShareDialog({ paths, bytes, suggestedName, albumId, onClose }: ShareDialogProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  const gone = useUnmounted();
  useFocusTrap(box);

  const [protect, setProtect] = useState(false);
  const [password, setPassword] = useState('');
  const [name, setName] = useState(suggestedName);
  const [uploading, setUploading] = useState(false);
  const [result, setResult] = useState<ShareResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // When the link was copied last (a count, so copying again restarts the time).
  const [copied, setCopied] = useState(0);
  const [sent, setSent] = useState(0);
  const [rate, setRate] = useState<number | null>(null);
  const [stopping, setStopping] = useState(false);
  const [over, setOver] = useState<ShareOverLimit | null>(null);
  const meter = useRef(new RateMeter());
  const lastRequest = useRef<ShareRequest>({ password: null, note: null });

  // Every share:progress event is this dialog's own: the events name no upload.
  useEffect(() => {
    const subs = new Subscriptions();
    subs.on(backend, 'share:progress', (p) => {
      setSent(p.sent);
      meter.current.sample(p.sent);
      setRate(meter.current.rate());
    });
    return () => subs.dispose();
  }, [backend]);

  useEffect(() => {
    if (copied === 0) return undefined;
    const t = setTimeout(() => setCopied(0), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const upload = async (req: ShareRequest): Promise<void> => {
    lastRequest.current = req;
    setSent(0);
    setRate(null);
    meter.current = new RateMeter();
    setStopping(false);
    setOver(null);
    setError(null);
    setUploading(true);
    try {
      const reply = await backend.shareBundle(paths, req.password, req.note, albumId);
      if (!gone.current) setResult(reply);
    } catch (e) {
      if (gone.current) return;
      const limits = parseShareOverLimit(e);
      if (limits) setOver(limits);
      else if (!isShareCancelled(e)) setError(errorText(e));
    } finally {
      if (!gone.current) setUploading(false);
    }
  };

  const createLink = (): void => {
    void upload({ password: sharePassword(protect, password), note: shareNote(name) });
  };

  const stop = (): void => {
    setStopping(true);
    // A stop that does not arrive lets the upload run on.
    backend.cancelShare().catch(() => undefined);
  };

  const link = result ? shareLink(result.url) : '';

  const copy = (): void => {
    const write = navigator.clipboard?.writeText(link);
    if (!write) return;
    write.then(() => { if (!gone.current) setCopied((n) => n + 1); }, () => undefined);
  };

  const shareSheet = (): void => {
    navigator.share({ title: SHARE_TITLE, url: link }).catch(() => undefined);
  };

  const count = paths.length;

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg share-dlg" role="dialog" aria-modal="true" aria-label="Share link">
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <h3>Share link</h3>
        <p className="dlg-sub share-intro">
          <b>{`${count} file${count === 1 ? '' : 's'} will be uploaded off this computer`}</b>
          {` to ${shareHost()}, which hosts the link. Anyone who has the link can view them unless you set a password. The upload is deleted after about a week.`}
          {bytes > 0 ? (
            <>
              {' That is '}
              <b>{formatBytes(bytes)}</b>
              {' to send.'}
            </>
          ) : null}
        </p>
        <p className="dlg-note share-only">
          This is the only part of Tessiva that sends your photos anywhere. Your library, captions and faces stay on this machine.
        </p>

        {result === null && over === null ? (
          <form className="share-form" onSubmit={(e) => { e.preventDefault(); if (!uploading) createLink(); }}>
            <label className="dlg-field">
              <span>Name this share (optional)</span>
              <input value={name} placeholder="Iceland 2021" maxLength={80} onChange={(e) => setName(e.target.value)} />
            </label>
            <label className="dlg-check share-check">
              <input type="checkbox" checked={protect} onChange={(e) => setProtect(e.target.checked)} />
              <span>Password-protect this link</span>
            </label>
            {protect ? (
              <input
                className="dlg-input share-password"
                type="password"
                aria-label="Password"
                placeholder="Password"
                autoComplete="new-password"
                autoFocus
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            ) : null}
            {error !== null ? <ErrorDetails className="dlg-err" role="alert" error={error} /> : null}
            {uploading ? (
              <UploadProgress sent={sent} total={bytes} rate={rate} count={count} stopping={stopping} onStop={stop} />
            ) : (
              <button type="submit" className="dlg-primary share-go">Create link</button>
            )}
          </form>
        ) : null}

        {over !== null ? (
          <OverLimitPanel
            over={over}
            onSaved={() => { void upload(lastRequest.current); }}
            onBack={() => setOver(null)}
          />
        ) : null}

        {result !== null ? (
          <div className="share-result">
            <div className="dlg-row">
              <input
                className="dlg-input share-link"
                readOnly
                aria-label="Share link"
                value={link}
                autoFocus
                onFocus={(e) => e.currentTarget.select()}
              />
              <button type="button" className="dlg-btn share-copy" onClick={copy}>{copied > 0 ? 'Copied' : 'Copy'}</button>
            </div>
            <div className="dlg-share-row">
              {canUseShareSheet() ? (
                <button type="button" className="dlg-btn" onClick={shareSheet}>Share</button>
              ) : (
                <>
                  <a className="dlg-btn" href={mailAddress(link)}>Email</a>
                  <a className="dlg-btn" href={messageAddress(link)}>Message</a>
                </>
              )}
            </div>
            {result.manage_url !== null ? (
              <div className="dlg-share-row">
                <button
                  type="button"
                  className="dlg-btn"
                  title={`Opens ${shareHost()} - the only place a hosted upload can be removed`}
                  onClick={() => { backend.openExternal(result.manage_url!).catch(() => undefined); }}
                >
                  Manage or delete
                </button>
              </div>
            ) : null}
            {result.expires_at !== null ? <p className="share-expiry">{expiryText(result.expires_at)}</p> : null}
            {result.record_error !== null ? (
              <p className="dlg-err share-unkept" role="alert">
                {`Keep this link somewhere: Tessiva could not add it to your shared links (${result.record_error}).`}
              </p>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
