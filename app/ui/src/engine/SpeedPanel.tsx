// Whether the AI model fits on the graphics card, in plain words: a verdict,
// the card's memory, the speed of the last descriptions, where the model is
// loaded and what else uses the card. Read again every 4 s while shown.

import { useCallback, useEffect, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { formatCount, formatMiB } from '../shared/format';
import type { GpuUser, SystemPerformance } from '../ipc/types';
import { useUnmounted } from '../shared/useUnmounted';

export const SPEED_POLL_MS = 4000;
/** Below this many tokens a second the description is written slowly. */
export const SLOW_EVAL_TPS = 25;
/** Card use above this share is drawn in the accent colour. */
export const HOT_CARD_USE = 85;

export interface SpeedVerdict {
  spilled: boolean;
  slow: boolean;
  title: string;
  text: string;
}

export function speedVerdict(r: SystemPerformance): SpeedVerdict {
  const spilled = r.engine.spilled_mib > 0;
  const slow = r.speed !== null && r.speed.eval_tps < SLOW_EVAL_TPS;
  if (spilled) {
    return {
      spilled,
      slow,
      title: 'The AI model does not fit on your graphics card',
      text: `${formatMiB(r.engine.spilled_mib)} of it is being read from ordinary memory instead, which is many times slower. Close whatever else is using the graphics card, then restart Tessiva so the model can load onto it.`,
    };
  }
  // Without a card (the engine chose the processor, or no card could be read)
  // the model is not on a card, whatever the speed.
  const onProcessor = r.engine.tier === 'cpu' || r.gpu === null;
  if (slow) {
    return {
      spilled, slow, title: 'Descriptions are being written slowly',
      text: onProcessor
        ? 'The model is running on the processor, so this is the speed of the processor itself.'
        : 'The model is on your graphics card, so this is the speed of the card itself.',
    };
  }
  return {
    spilled, slow, title: 'Everything is running normally',
    text: onProcessor
      ? 'The AI model is running on the processor, as well as it can without a graphics card.'
      : 'The AI model is on your graphics card and running at full speed.',
  };
}

/** Used share of the card's memory, whole percent, at most 100. */
export function cardUse(gpu: NonNullable<SystemPerformance['gpu']>): number {
  if (gpu.total_mib <= 0) return 0;
  return Math.min(100, Math.round((gpu.used_mib / gpu.total_mib) * 100));
}

/** Share of the loaded model that sits on the card, whole percent. */
export function modelOnCard(e: SystemPerformance['engine']): number {
  const total = e.on_card_mib + e.spilled_mib;
  return total > 0 ? Math.round((e.on_card_mib / total) * 100) : 0;
}

export function tierNote(tier: string | null): string {
  if (tier === 'high') return 'The larger model, which writes the most detailed descriptions.';
  if (tier === 'low') {
    return 'The smaller model. Tessiva chose it because that is what fits in the graphics memory available - descriptions are quicker but a little less detailed.';
  }
  return 'No graphics card was found, so the AI is running on the processor. This works but is much slower.';
}

export function updatedText(ageMs: number): string {
  if (ageMs < 3000) return 'Updated just now';
  return `Updated ${Math.max(0, Math.round(ageMs / 1000))}s ago`;
}

export function SpeedPanel() {
  const backend = useBackend();
  const [reading, setReading] = useState<SystemPerformance | null>(null);
  const [failed, setFailed] = useState(false);
  const [reloading, setReloading] = useState(false);
  const [users, setUsers] = useState<GpuUser[] | null>(null);
  const [updatedAt, setUpdatedAt] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const gone = useUnmounted();

  const read = useCallback(() => {
    backend.systemPerformance().then(
      (r) => {
        if (gone.current) return;
        setReading(r);
        setFailed(false);
        setUpdatedAt(Date.now());
        setNow(Date.now());
      },
      () => { if (!gone.current) setFailed(true); },
    );
  }, [backend, gone]);

  const readUsers = useCallback(async () => {
    const list = await backend.gpuUsers().catch(() => [] as GpuUser[]);
    if (!gone.current) setUsers(list);
  }, [backend, gone]);

  useEffect(() => {
    read();
    void readUsers();
    const poll = setInterval(read, SPEED_POLL_MS);
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearInterval(poll);
      clearInterval(clock);
    };
  }, [read, readUsers]);

  const refresh = async (): Promise<void> => {
    setRefreshing(true);
    read();
    await readUsers();
    if (!gone.current) setRefreshing(false);
  };

  const reload = async (): Promise<void> => {
    setReloading(true);
    try {
      // A failed reload shows no message of its own; the page's handler for
      // unhandled failures records it.
      await backend.reloadEngine();
    } finally {
      if (!gone.current) setReloading(false);
      read();
    }
  };

  if (failed) return <div className="sysperf"><p className="sp-line">Could not read this machine&apos;s performance.</p></div>;
  if (reading === null) return <div className="sysperf"><p className="sp-line">Looking...</p></div>;

  const v = speedVerdict(reading);
  const { gpu, speed, engine } = reading;
  const use = gpu ? cardUse(gpu) : 0;
  const onCard = modelOnCard(engine);
  const loaded = engine.on_card_mib + engine.spilled_mib;

  return (
    <div className="sysperf">
      <div className={`sp-verdict${v.spilled || v.slow ? ' warn' : ''}`}>
        <b>{v.title}</b>
        <p>{v.text}</p>
        {v.spilled && engine.running ? (
          <button type="button" className="sp-btn" disabled={reloading} onClick={() => void reload()}>
            {reloading ? 'Reloading the AI - this takes a minute...' : 'Reload the AI now'}
          </button>
        ) : null}
      </div>

      {gpu ? (
        <section className="sp-block">
          <h4>Graphics card</h4>
          <div className="sp-row"><span>{gpu.name}</span><span>{`${formatMiB(gpu.total_mib)} total`}</span></div>
          <div className="sp-bar" role="img" aria-label={`${use}% of graphics memory in use`}>
            <i className={use > HOT_CARD_USE ? 'hot' : ''} style={{ width: `${use}%` }} />
          </div>
          <div className="sp-row sp-dim"><span>{`${formatMiB(gpu.used_mib)} in use`}</span><span>{`${formatMiB(gpu.free_mib)} free`}</span></div>
        </section>
      ) : null}

      {speed ? (
        <section className="sp-block">
          <h4>AI speed</h4>
          <div className="sp-row"><span>Reading the photo</span><span>{`${Math.round(speed.prompt_tps)} /sec`}</span></div>
          <div className="sp-row"><span>Writing the description</span><span className={v.slow ? 'sp-hot' : ''}>{`${Math.round(speed.eval_tps)} /sec`}</span></div>
        </section>
      ) : null}

      <section className="sp-block">
        <h4>AI model</h4>
        <div className="sp-row"><span>{engine.running ? 'Loaded' : 'Not started yet'}</span>{engine.device ? <span className="sp-dim">{engine.device}</span> : null}</div>
        {engine.running && loaded > 0 ? (
          <>
            <div className="sp-bar sp-split" role="img" aria-label={`${onCard}% of the AI model on the graphics card`}>
              <i className="on" style={{ width: `${onCard}%` }} />
              <i className="off" style={{ width: `${100 - onCard}%` }} />
            </div>
            <div className="sp-row sp-dim">
              <span>{`${formatCount(engine.on_card_mib)} MB on the graphics card`}</span>
              <span className={v.spilled ? 'sp-hot' : ''}>{`${formatCount(engine.spilled_mib)} MB in ordinary memory`}</span>
            </div>
          </>
        ) : null}
        {engine.running ? <p className="sp-note">{tierNote(engine.tier)}</p> : null}
      </section>

      {users && users.length > 0 ? (
        <section className="sp-block">
          <h4>What is using the graphics card</h4>
          {users.map((u) => (
            <div className="sp-row" key={`${u.pid}-${u.name}`}><span>{u.name}</span><span>{`${formatCount(u.mib)} MB`}</span></div>
          ))}
          <p className="sp-note">Approximate. Your desktop draws every window on the graphics card, so programs you would not think of as demanding still appear here.</p>
        </section>
      ) : null}

      <div className="sp-foot">
        <button type="button" className="sp-btn" disabled={refreshing} onClick={() => void refresh()}>{refreshing ? 'Reading...' : 'Refresh'}</button>
        {updatedAt > 0 ? <span className="sp-dim">{updatedText(now - updatedAt)}</span> : null}
      </div>
    </div>
  );
}
