// About Tessiva: what the app is and what it sends, updates and the launch
// check, logs and shortcuts; the library checks, shared links and the share
// key; speed and engines; and one feedback form worded as a feature request
// or a problem report. Always opens on the About tab with an empty form.
// Escape does not close it: a half-written report is easy to lose. The
// shared links and the share key belong to sharing: the App hands them in.

import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { EnginesPanel } from './EnginesPanel';
import { IconSparkle } from '../shared/Icons';
import { DuplicatesPanel, MissingFilesPanel } from '../shared/LibraryCheck';
import { SpeedPanel } from './SpeedPanel';
import { useFocusTrap } from '../shared/useFocusTrap';
import { useUnmounted } from '../shared/useUnmounted';

export const APP_VERSION = '1.1.0';
export const MAKER_DOMAIN = 'www.quarrow.example';
export const PRODUCT_PAGE_URL = `https://${MAKER_DOMAIN}/pages/tessiva.html`;
export const EMAIL_PLACEHOLDER = 'you@mail.example';

export type AboutTab = 'about' | 'library' | 'speed' | 'feature' | 'bug';

const TABS: Array<{ id: AboutTab; label: string }> = [
  { id: 'about', label: 'About' },
  { id: 'library', label: 'Library' },
  { id: 'speed', label: 'Speed' },
  { id: 'feature', label: 'Request a feature' },
  { id: 'bug', label: 'Report a problem' },
];

/** The note of a finished update check: a newer version, none, or no answer. */
export function updateNote(reply: string | null | Error): string {
  if (reply instanceof Error) return 'Could not reach the update server.';
  return reply === null ? 'You are on the latest version.' : `Version ${reply} is available.`;
}

interface Note {
  text: string;
  ok: boolean;
}

export interface AboutDialogProps {
  onClose: () => void;
  onShowShortcuts: () => void;
  /** The sharing panels of the Library tab (shared links, share key), mounted with that tab. */
  sharing: ReactNode;
}

export function AboutDialog({ onClose, onShowShortcuts, sharing }: AboutDialogProps) {
  const backend = useBackend();
  const box = useRef<HTMLDivElement>(null);
  const message = useRef<HTMLTextAreaElement>(null);
  const gone = useUnmounted();
  const boxTouched = useRef(false);
  const ids = useId();
  useFocusTrap(box);

  const [tab, setTab] = useState<AboutTab>('about');
  const [checking, setChecking] = useState(false);
  const [launchCheck, setLaunchCheck] = useState(true);
  const [updateResult, setUpdateResult] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [sendNote, setSendNote] = useState<Note | null>(null);

  useEffect(() => {
    backend.updateCheckEnabled().then(
      (on) => { if (!gone.current && !boxTouched.current) setLaunchCheck(on); },
      () => undefined, // the launch check's default: on
    );
  }, [backend, gone]);

  useEffect(() => {
    if (tab === 'feature' || tab === 'bug') message.current?.focus();
  }, [tab]);

  const checkForUpdate = async (): Promise<void> => {
    setUpdateResult(null);
    setChecking(true);
    let note: string;
    try {
      note = updateNote(await backend.checkForUpdate());
    } catch {
      note = updateNote(new Error());
    }
    if (gone.current) return;
    setUpdateResult(note);
    setChecking(false);
  };

  const flipLaunchCheck = (on: boolean): void => {
    boxTouched.current = true;
    setLaunchCheck(on);
    backend.setUpdateCheckEnabled(on).catch(() => { if (!gone.current) setLaunchCheck(!on); });
  };

  const send = async (e: FormEvent): Promise<void> => {
    e.preventDefault();
    const body = text.trim();
    if (body === '' || sending) return;
    const kind = tab === 'bug' ? 'bug' : 'feature';
    setSending(true);
    setSendNote(null);
    try {
      await backend.sendFeedback(kind, email.trim(), body);
      if (gone.current) return;
      setText('');
      setSendNote({ text: 'Sent - thank you.', ok: true });
    } catch (err) {
      if (!gone.current) setSendNote({ text: errorText(err), ok: false });
    } finally {
      if (!gone.current) setSending(false);
    }
  };

  const feedback = tab === 'feature' || tab === 'bug';

  return (
    <div className="dlg-scrim" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="dlg about" role="dialog" aria-modal="true" aria-label="About Tessiva">
        <button type="button" className="xbtn dlg-close" aria-label="Close" onClick={onClose}>×</button>
        <div className="about-head">
          <span className="about-mark"><IconSparkle /></span>
          <div>
            <h3>{`Tessiva ${APP_VERSION}`}</h3>
            <p className="about-maker">by Quarrow</p>
          </div>
        </div>

        <div className="about-tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`${ids}-tab-${t.id}`}
              aria-selected={tab === t.id}
              aria-controls={`${ids}-panel`}
              className={tab === t.id ? 'on' : undefined}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>

        <div className="about-body" role="tabpanel" id={`${ids}-panel`} aria-labelledby={`${ids}-tab-${tab}`}>
          {tab === 'about' ? (
            <>
              <p>
                Tessiva searches your photos and videos by what is in them. All of that runs on this computer: nothing is uploaded to do it, there is no account, and nothing is reported back. The only thing that ever sends a photo anywhere is Share link, and only the ones you pick.
              </p>
              <div className="about-row about-actions">
                <button type="button" className="dlg-btn" disabled={checking} onClick={() => void checkForUpdate()}>
                  {checking ? 'Checking...' : 'Check for updates'}
                </button>
                <button type="button" className="dlg-btn" onClick={() => { backend.openExternal(PRODUCT_PAGE_URL).catch(() => undefined); }}>
                  Visit the website
                </button>
                {/* A failure here reaches the page's handler for unhandled failures. */}
                <button type="button" className="dlg-btn" onClick={() => void backend.openLogs()}>Open logs</button>
                <button type="button" className="dlg-btn" onClick={onShowShortcuts}>Keyboard shortcuts</button>
              </div>
              <label className="about-check">
                <input type="checkbox" checked={launchCheck} onChange={(e) => flipLaunchCheck(e.target.checked)} />
                <span>Look for a new version when Tessiva starts</span>
              </label>
              <p className="about-privacy">
                Asks <b>{MAKER_DOMAIN}</b> for the current version number, once per launch. It sends nothing else - no identifier, no account, nothing about your library - and it never downloads or installs anything by itself.
              </p>
              {updateResult !== null ? <p className="about-note" role="status">{updateResult}</p> : null}
            </>
          ) : null}

          {tab === 'library' ? (
            <>
              <p className="about-lead">
                Checks over what Tessiva has indexed. Both look at your catalog, not at your photos - nothing here deletes a file from your disk.
              </p>
              <MissingFilesPanel />
              <DuplicatesPanel />
              {sharing}
            </>
          ) : null}

          {tab === 'speed' ? (
            <>
              <p className="about-lead">
                Descriptions are written by an AI engine that needs your graphics memory. If another program is holding that memory, the engine falls back on the processor and every description takes far longer.
              </p>
              <SpeedPanel />
              <EnginesPanel />
            </>
          ) : null}

          {feedback ? (
            <form className="about-form" onSubmit={(e) => void send(e)}>
              <p className="about-lead">
                {tab === 'feature'
                  ? 'What would make this more useful to you?'
                  : 'What went wrong? What were you doing at the time? If it froze or failed, the log helps - Open logs is on the About tab.'}
              </p>
              <label className="about-field">
                <span>Your email (optional - only so we can reply)</span>
                <input type="email" value={email} placeholder={EMAIL_PLACEHOLDER} onChange={(e) => setEmail(e.target.value)} />
              </label>
              <label className="about-field">
                <span>{tab === 'feature' ? 'Your idea' : 'What happened'}</span>
                <textarea ref={message} rows={5} value={text} onChange={(e) => setText(e.target.value)} />
              </label>
              <p className="about-privacy">
                Only this text, your email if you gave one, and the app version are sent. Nothing about your photos, filenames or folders.
              </p>
              <div className="about-row">
                <button type="submit" className="dlg-primary" disabled={sending || text.trim() === ''}>
                  {sending ? 'Sending...' : 'Send'}
                </button>
                {sendNote !== null ? (
                  <span className={`about-sent${sendNote.ok ? ' ok' : ' bad'}`} role="status">{sendNote.text}</span>
                ) : null}
              </div>
            </form>
          ) : null}
        </div>
      </div>
    </div>
  );
}
