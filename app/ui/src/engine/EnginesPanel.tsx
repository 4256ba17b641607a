// Every running language-model server on this computer: Tessiva's own, those
// of other programs, and those whose program has gone. A foreign one holds
// graphics memory our engine then lacks, so the user may end it here.
// Loaded at mount, on Refresh and after an end; never polled.

import { useCallback, useEffect, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { countPhrase, formatCount } from '../shared/format';
import type { EngineProcess } from '../ipc/types';
import { useUnmounted } from '../shared/useUnmounted';

/** The hint over the list, chosen by whose engines are running. */
export function enginesHint(rows: EngineProcess[]): string {
  if (rows.length === 0) return 'No engine is running. Tessiva starts one when it needs it.';
  const foreign = rows.filter((r) => !r.ours).length;
  if (foreign === 0) return "Only Tessiva's own engine is running. Nothing is competing for your graphics memory.";
  return `${countPhrase(foreign, 'engine')} here belong to another program that is still running, so Tessiva leaves them alone. They hold graphics memory it cannot use, which makes descriptions slower. End one only if you know you are done with the program that started it.`;
}

/** Foreign rows first, then our own, each group in reply order. */
export function engineOrder(rows: EngineProcess[]): EngineProcess[] {
  return [...rows.filter((r) => !r.ours), ...rows.filter((r) => r.ours)];
}

export function EnginesPanel() {
  const backend = useBackend();
  const [rows, setRows] = useState<EngineProcess[] | null>(null);
  const [ending, setEnding] = useState<number | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const gone = useUnmounted();

  const load = useCallback(async (): Promise<void> => {
    setRefreshing(true);
    try {
      const list = await backend.engineProcesses();
      if (!gone.current) setRows(list);
    } catch (e) {
      if (gone.current) return;
      setMessage(errorText(e));
      setRows([]);
    } finally {
      if (!gone.current) setRefreshing(false);
    }
  }, [backend, gone]);

  useEffect(() => { void load(); }, [load]);

  const end = async (row: EngineProcess): Promise<void> => {
    setEnding(row.pid);
    setMessage(null);
    try {
      await backend.killEngineProcess(row.pid);
      if (gone.current) return;
      setMessage(`Ended PID ${row.pid}, freeing ${formatCount(row.mem_mb)} MB. Restart Tessiva to let its engine take that memory - until it reloads it will stay as slow as it is now.`);
      void load();
    } catch (e) {
      if (!gone.current) setMessage(errorText(e));
    } finally {
      if (!gone.current) setEnding(null);
    }
  };

  if (rows === null) return <div className="about-panel engines"><p className="hint">Looking...</p></div>;

  return (
    <div className="about-panel engines">
      <h4>AI engines running</h4>
      <p className="hint">{enginesHint(rows)}</p>
      <p className="hint">Engines left behind by a program that has closed are cleared away automatically, each time Tessiva starts its own.</p>
      {rows.length > 0 ? (
        <ul className="engine-list">
          {engineOrder(rows).map((row) => (
            <li key={row.pid} className={`engine-row${row.ours ? ' ours' : ''}`}>
              <div className="engine-top">
                <span className={`engine-tag${row.ours ? '' : ' foreign'}`}>
                  {row.ours ? 'Tessiva' : row.orphan ? 'Abandoned' : 'Another program'}
                </span>
                <span className="engine-mem">{`${formatCount(row.mem_mb)} MB`}</span>
              </div>
              <div className="engine-path" title={row.image}>{row.image}</div>
              <div className="engine-foot">
                <span className="engine-pid">{`PID ${row.pid}`}</span>
                {row.ours ? (
                  <span className="engine-own">Close Tessiva to stop this one.</span>
                ) : (
                  <button type="button" className="sl-btn danger" disabled={ending !== null} onClick={() => void end(row)}>
                    {ending === row.pid ? 'Ending...' : 'End it'}
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="engine-actions">
        <button type="button" className="sl-btn" disabled={refreshing} onClick={() => void load()}>{refreshing ? 'Reading...' : 'Refresh'}</button>
      </div>
      {message !== null ? <p className="hint engine-msg">{message}</p> : null}
    </div>
  );
}
