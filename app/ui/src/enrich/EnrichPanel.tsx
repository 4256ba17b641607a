// The live understanding panel: the item being read, the text the models
// write as it streams in, faces, scenes, places and years met so far, the
// progress with its time left, and Stop. When the run ends it turns into a
// summary. Closing it never stops the run, and it keeps nothing between
// openings: it fills from the events that arrive while it is open. Each
// event becomes one action of `enrichReducer`.

import { useEffect, useReducer, useRef } from 'react';
import { useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { SubjectRecord } from '../ipc/types';
import { formatCount, RateMeter } from '../shared/format';
import { IconSparkle } from '../shared/Icons';
import { pushUndo } from '../shared/undo';
import { useFocusTrap } from '../shared/useFocusTrap';
import { enrichReducer, initialEnrich, runStatus } from './enrichModel';
import { EnrichFound } from './EnrichFound';
import { PickBar, PortraitStrip } from './EnrichPortraits';
import { EnrichReadout, prefersReducedMotion } from './EnrichReadout';
import { EnrichStage } from './EnrichStage';
import { finishedTitle, runPercent, summaryLine, timeLeftLine } from './panelModel';

export interface EnrichPanelProps {
  onClose: () => void;
  onDone: () => void;
  /** Closes the panel and shows the library's failed items. */
  onShowProblems?: () => void;
}

const TYPE_TICK_MS = 33;
const CYCLE_MS = 2600;
const LAYER_FADE_MS = 1200;

export function EnrichPanel({ onClose, onDone, onShowProblems }: EnrichPanelProps) {
  const backend = useBackend();
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card);
  // The host may hand a new callback on each render; the subscriptions stay.
  const doneRef = useRef(onDone);
  doneRef.current = onDone;
  const [state, dispatch] = useReducer(enrichReducer, undefined, initialEnrich);

  useEffect(() => {
    const subs = new Subscriptions();
    const meter = new RateMeter();
    subs.on(backend, 'enrich:progress', (p) => {
      meter.sample(p.done);
      dispatch({ type: 'progress', p, nowMs: Date.now(), rate: meter.rate() });
    });
    subs.on(backend, 'enrich:faces', (f) => dispatch({ type: 'faces', id: f.id, boxes: f.boxes }));
    subs.on(backend, 'engine:stage', (s) => dispatch({ type: 'engine-stage', label: s.label }));
    subs.on(backend, 'enrich:videoscan', (v) => dispatch({ type: 'videoscan', frame: v }));
    subs.on(backend, 'enrich:scene', (s) => dispatch({ type: 'scene', scene: s }));
    subs.on(backend, 'enrich:videofaces', (v) => dispatch({ type: 'videofaces', id: v.id, sightings: v.sightings }));
    subs.on(backend, 'enrich:stream', (s) => {
      const size = 13 + 20 * Math.random();
      const probe = prefersReducedMotion() ? null : { size, x: 5 + Math.random() * (90 - size), y: 5 + Math.random() * (90 - size) };
      dispatch({ type: 'stream', id: s.id, delta: s.delta, nowMs: Date.now(), probe });
    });
    subs.on(backend, 'enrich:done', (d) => {
      dispatch({ type: 'done', done: d.done, total: d.total, cancelled: d.cancelled, nowMs: Date.now() });
      doneRef.current();
    });
    backend.listSubjects().then((s) => { if (!subs.isDisposed) dispatch({ type: 'subjects', subjects: s }); }, () => undefined);

    const clock = setInterval(() => dispatch({ type: 'second' }), 1000);
    const typing = setInterval(() => dispatch({ type: 'tick', nowMs: Date.now(), reducedMotion: prefersReducedMotion() }), TYPE_TICK_MS);
    const cycle = setInterval(() => dispatch({ type: 'cycle' }), CYCLE_MS);
    return () => {
      subs.dispose();
      clearInterval(clock);
      clearInterval(typing);
      clearInterval(cycle);
    };
  }, [backend]);

  // A finished run asks who the faces it left unnamed turned out to be.
  const { askNames } = state;
  useEffect(() => {
    if (!askNames) return undefined;
    let open = true;
    backend.faceSubjectNames(askNames).then((names) => { if (open) dispatch({ type: 'names', names }); }, () => undefined);
    return () => { open = false; };
  }, [backend, askNames]);

  // The older stage layer leaves once it has faded out.
  const { layers } = state;
  useEffect(() => {
    if (layers.length < 2) return undefined;
    const t = setTimeout(() => dispatch({ type: 'layer-faded' }), LAYER_FADE_MS);
    return () => clearTimeout(t);
  }, [layers]);

  const stop = () => {
    dispatch({ type: 'stopping', on: true });
    backend.cancelEnrichment().catch(() => dispatch({ type: 'stopping', on: false }));
  };

  const pickSubject = (faceId: string, s: SubjectRecord) => {
    dispatch({ type: 'pick', faceId: null });
    dispatch({ type: 'portrait-name', faceId, name: s.name });
    backend.assignFacesBulk([faceId], s.id).then(
      () => pushUndo({
        label: `naming that face ${s.name}`,
        run: () => backend.unassignFace(faceId).then(() => dispatch({ type: 'portrait-name', faceId, name: null })),
      }),
      () => dispatch({ type: 'portrait-name', faceId, name: null }),
    );
  };

  const unname = (faceId: string, name: string) => {
    const subject = state.subjects.find((s) => s.name === name);
    dispatch({ type: 'portrait-name', faceId, name: null });
    backend.unassignFace(faceId).then(
      () => {
        if (!subject) return;
        pushUndo({
          label: `removing ${name} from that face`,
          run: () => backend.assignFacesBulk([faceId], subject.id).then(() => dispatch({ type: 'portrait-name', faceId, name })),
        });
      },
      () => dispatch({ type: 'portrait-name', faceId, name }),
    );
  };

  const { progress, finished, cancelled, stopping, item, portraits, picking } = state;
  const { done, total } = state.counts;
  const waiting = progress === null;
  const reading = progress !== null && progress.caption === null && !finished;
  const typingOn = item.view.typed < item.view.text.length;
  const left = finished ? '' : timeLeftLine(state.rate, total, done);
  const title = finished ? (cancelled ? 'Stopped' : finishedTitle(done, state.failed)) : 'Understanding your memories';
  const line = finished
    ? cancelled
      ? `Understood ${formatCount(done)} of ${formatCount(total)}. Nothing was lost - starting again picks up from here.`
      : summaryLine(done, state.runStartMs, state.finishedAtMs, state.facesFound, state.withText, state.failed)
    : 'Reading each photo, watching each clip, and listening to each sound, on this device.';

  return (
    <div className="overlay eu-overlay">
      <div ref={card} className="enrich enrich-wide" role="dialog" aria-modal="true" aria-label="Understanding your memories">
        <button type="button" className="eu-x" aria-label="Close" onClick={onClose}>×</button>
        <div className="eu-head">
          <span className="eu-tile"><IconSparkle /></span>
          <div>
            <h2 className="eu-title">{title}</h2>
            <p className="eu-line">{line}</p>
          </div>
        </div>
        <EnrichStage
          layers={layers}
          reading={reading}
          probes={item.probes}
          frames={item.pair}
          boxes={item.boxes}
          waiting={waiting}
          engineStage={state.engineStage}
          secondsOpen={state.secondsOpen}
        />
        <EnrichReadout
          status={runStatus(state)}
          progress={progress}
          itemId={item.id}
          location={item.location}
          scene={item.scene}
          visible={item.view.text.slice(0, item.view.typed)}
          reading={reading}
          caret={!finished && (typingOn || reading)}
        />
        <EnrichFound places={state.places} portraits={portraits.length} withText={state.withText} sightings={item.sightings} years={state.years} />
        <div className="eu-foot">
          <div className="eu-bar"><span style={{ width: `${runPercent(done, total)}%` }} /></div>
          <span className="eu-count"><b>{formatCount(done)}</b>{` / ${formatCount(total)}`}</span>
          {left ? <span className="eu-left">{left}</span> : null}
        </div>
        {picking !== null ? (
          <PickBar faceId={picking} subjects={state.subjects} onPick={pickSubject} onClose={() => dispatch({ type: 'pick', faceId: null })} />
        ) : null}
        {portraits.length > 0 ? (
          <PortraitStrip portraits={portraits} picking={picking} onUnname={unname} onPick={(faceId) => dispatch({ type: 'pick', faceId })} />
        ) : null}
        {state.recent.length > 0 ? (
          <div className="eu-recent" aria-hidden="true">
            {state.recent.map((r) => <img key={r.id} src={backend.fileAddress(r.path)} alt="" />)}
          </div>
        ) : null}
        <div className="eu-actions">
          {finished ? (
            <>
              {state.failed > 0 && onShowProblems ? (
                <button type="button" className="dlg-btn" onClick={onShowProblems}>Show problems</button>
              ) : null}
              <button type="button" className="dlg-btn" onClick={onClose}>Close</button>
            </>
          ) : (
            <>
              <button type="button" className="dlg-btn" onClick={onClose}>Close (keeps running)</button>
              <button type="button" className="dlg-primary" disabled={stopping} onClick={stop}>{stopping ? 'Stopping...' : 'Stop'}</button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
