// The live understanding panel: the item being read, the text the models
// write as it streams in, faces, scenes, places and years met so far, the
// progress with its time left, and Stop. When the run ends it turns into a
// summary. Closing it never stops the run, and it keeps nothing between
// openings: it fills from the events that arrive while it is open.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EnrichProgress, EventPayloads, FaceBox, SubjectRecord } from '../ipc/types';
import { formatCount, RateMeter } from '../shared/format';
import { IconSparkle } from '../shared/Icons';
import { pushUndo } from '../shared/undo';
import { useFocusTrap } from '../shared/useFocusTrap';
import { hasReadableText, relabelCaption, splitCaption } from './caption';
import { EnrichStage, type FramePair, type Probe, type StageLayer } from './EnrichStage';
import { LiveMap, YearsCard } from './LiveCards';
import {
  addPlace, addPortraits, captureYear, cycleFrames, MAX_FRAMES, MAX_PORTRAITS, MAX_PROBES, MAX_RECENT,
  finishedTitle, runPercent, setPortraitName, summaryLine, timeLeftLine, videoTime, type Place, type Portrait, type ScanFrame,
} from './panelModel';
import { Portrait as PortraitPicture } from './Portrait';

export interface EnrichPanelProps {
  onClose: () => void;
  onDone: () => void;
  /** Closes the panel and shows the library's failed items. */
  onShowProblems?: () => void;
}

const TYPE_TICK_MS = 33;
const TYPE_STEP = 160;
const PROBE_GAP_MS = 110;
const PROBE_LIFE_MS = 1000;
const CYCLE_MS = 2600;
const LAYER_FADE_MS = 1200;
const LOOKING = 'Looking closely...';

function prefersReducedMotion(): boolean {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

type Scene = EventPayloads['enrich:scene'];
type Box = EventPayloads['enrich:faces']['boxes'][number];
const NO_FRAMES: FramePair = { prev: null, cur: null, changes: 0 };

/** "Looking closely..." typed out over 750 ms, at once under reduced motion. */
function TypedText({ text }: { text: string }) {
  const [n, setN] = useState(() => (prefersReducedMotion() ? text.length : 0));
  useEffect(() => {
    if (n >= text.length) return undefined;
    const t = setTimeout(() => setN((v) => v + 1), Math.max(16, 750 / text.length));
    return () => clearTimeout(t);
  }, [n, text]);
  return <>{text.slice(0, n)}</>;
}

export function EnrichPanel({ onClose, onDone, onShowProblems }: EnrichPanelProps) {
  const backend = useBackend();
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;

  // Run state.
  const [progress, setProgress] = useState<EnrichProgress | null>(null);
  const [counts, setCounts] = useState({ done: 0, total: 0 });
  const [finished, setFinished] = useState(false);
  const [finishedAt, setFinishedAt] = useState(0);
  const [cancelled, setCancelled] = useState(false);
  const [stopping, setStopping] = useState(false);
  const runStart = useRef<number | null>(null);
  const meter = useRef(new RateMeter());
  const [rate, setRate] = useState<number | null>(null);
  const [engineStage, setEngineStage] = useState<string | null>(null);
  const [secondsOpen, setSecondsOpen] = useState(0);
  const [subjects, setSubjects] = useState<SubjectRecord[]>([]);
  const [places, setPlaces] = useState<Place[]>([]);
  const [years, setYears] = useState<ReadonlyMap<number, number>>(new Map());
  const [facesFound, setFacesFound] = useState(0);
  // Items whose closing event came without a caption: the run could not understand them.
  const [failed, setFailed] = useState(0);
  const lastDone = useRef(-1);
  const [withText, setWithText] = useState(0);
  const [portraits, setPortraits] = useState<Portrait[]>([]);
  const portraitsRef = useRef<Portrait[]>([]);
  const [picking, setPicking] = useState<string | null>(null);
  const [recent, setRecent] = useState<{ id: string; path: string }[]>([]);
  const [layers, setLayers] = useState<StageLayer[]>([]);

  // Item state.
  const itemId = useRef('');
  const stream = useRef('');
  const yearCounted = useRef(false);
  const frames = useRef<ScanFrame[]>([]);
  const cycleIndex = useRef(0);
  const lastProbeAt = useRef(0);
  const probeKey = useRef(0);
  const [view, setView] = useState({ text: '', typed: 0 });
  const [probes, setProbes] = useState<Probe[]>([]);
  const [boxes, setBoxes] = useState<readonly FaceBox[]>([]);
  const [location, setLocation] = useState<[number, number] | null>(null);
  const [sightings, setSightings] = useState(0);
  const [scene, setScene] = useState<Scene | null>(null);
  const [pair, setPair] = useState<FramePair>(NO_FRAMES);

  const updatePortraits = useCallback((fn: (l: Portrait[]) => Portrait[]) => {
    portraitsRef.current = fn(portraitsRef.current);
    setPortraits(portraitsRef.current);
  }, []);

  useEffect(() => {
    const subs = new Subscriptions();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (fn: () => void, ms: number) => {
      const t = setTimeout(() => { timers.delete(t); fn(); }, ms);
      timers.add(t);
    };
    const ours = (id: string) => id === itemId.current;

    subs.on(backend, 'enrich:progress', (p) => {
      const now = Date.now();
      // An item's closing event names it again with done advanced.
      if (p.id !== '' && p.id === itemId.current && p.done > lastDone.current && p.caption === null) setFailed((n) => n + 1);
      lastDone.current = p.done;
      if (p.id !== itemId.current) {
        itemId.current = p.id;
        stream.current = '';
        yearCounted.current = false;
        frames.current = [];
        cycleIndex.current = 0;
        setView({ text: '', typed: 0 });
        setProbes([]);
        setBoxes([]);
        setLocation(null);
        setSightings(0);
        setScene(null);
        setPair(NO_FRAMES);
        setLayers((ls) => [...ls.slice(-1), { key: p.id, path: p.path, kind: p.kind, filename: p.filename, settled: false }]);
      }
      const captioned = p.caption !== null;
      if (p.gps) {
        const [lat, lon] = p.gps;
        setLocation([lat, lon]);
        setPlaces((pl) => addPlace(pl, lat, lon, captioned));
      }
      if (p.caption !== null) {
        setLayers((ls) => ls.map((l, i) => (i === ls.length - 1 ? { ...l, settled: true } : l)));
        if (hasReadableText(stream.current)) setWithText((n) => n + 1);
        stream.current = p.caption;
        const text = relabelCaption(p.caption);
        setView({ text, typed: text.length });
      }
      meter.current.sample(p.done);
      setRate(meter.current.rate());
      if (runStart.current === null) runStart.current = now;
      if (p.captured !== null && !yearCounted.current) {
        yearCounted.current = true;
        const y = captureYear(p.captured);
        if (y !== null) setYears((m) => new Map(m).set(y, (m.get(y) ?? 0) + 1));
      }
      if (p.caption !== null && p.kind === 'image') {
        const path = p.path;
        const id = p.id;
        setRecent((r) => [...r, { id, path }].slice(-MAX_RECENT));
      }
      setProgress(p);
      setCounts({ done: p.done, total: p.total });
    });
    subs.on(backend, 'enrich:faces', (f) => {
      if (!ours(f.id)) return;
      setBoxes(f.boxes);
      updatePortraits((l) => addPortraits(l, f.boxes.map((b: Box) => ({ faceId: b.id, name: b.name }))));
      setFacesFound((n) => n + f.boxes.length);
    });
    subs.on(backend, 'engine:stage', (s) => setEngineStage(s.label === 'Ready' ? null : s.label));
    subs.on(backend, 'enrich:videoscan', (v) => {
      if (!ours(v.id) || frames.current.length >= MAX_FRAMES) return;
      frames.current = [...frames.current, v];
      setPair((pr) => {
        if (pr.cur) return pr;
        const first = cycleFrames(frames.current)[0];
        cycleIndex.current = 0;
        return first ? { ...pr, cur: first } : pr;
      });
    });
    subs.on(backend, 'enrich:scene', (s) => { if (ours(s.id)) setScene(s); });
    subs.on(backend, 'enrich:videofaces', (v) => {
      if (!ours(v.id)) return;
      updatePortraits((l) => addPortraits(l, v.sightings.map((s) => ({ faceId: s.face_id, name: s.name }))));
      setFacesFound((n) => n + v.sightings.length);
      setSightings(v.sightings.length);
    });
    subs.on(backend, 'enrich:stream', (s) => {
      if (!ours(s.id)) return;
      stream.current += s.delta;
      const now = Date.now();
      if (prefersReducedMotion() || now - lastProbeAt.current < PROBE_GAP_MS) return;
      lastProbeAt.current = now;
      const size = 13 + 20 * Math.random();
      const probe = { key: ++probeKey.current, size, x: 5 + Math.random() * (90 - size), y: 5 + Math.random() * (90 - size) };
      setProbes((ps) => [...ps, probe].slice(-MAX_PROBES));
      later(() => setProbes((ps) => ps.filter((q) => q.key !== probe.key)), PROBE_LIFE_MS);
    });
    subs.on(backend, 'enrich:done', (d) => {
      if (d.total > 0) setCounts({ done: d.done, total: d.total });
      setCancelled(d.cancelled);
      setStopping(false);
      setFinished(true);
      setFinishedAt(Date.now());
      doneRef.current();
      const unnamed = portraitsRef.current.filter((p) => p.name === null).map((p) => p.faceId);
      if (unnamed.length === 0) return;
      backend.faceSubjectNames(unnamed).then((names) => {
        if (subs.isDisposed || Object.keys(names).length === 0) return;
        updatePortraits((l) => l.map((p) => (p.name === null && names[p.faceId] !== undefined ? { ...p, name: names[p.faceId] ?? null } : p)));
      }, () => undefined);
    });
    backend.listSubjects().then((s) => { if (!subs.isDisposed) setSubjects(s); }, () => undefined);

    const clock = setInterval(() => setSecondsOpen((s) => s + 1), 1000);
    const typing = setInterval(() => {
      const text = relabelCaption(stream.current);
      setView((v) => {
        const typed = prefersReducedMotion() ? Math.max(v.typed, text.length) : Math.max(v.typed, Math.min(text.length, v.typed + TYPE_STEP));
        return v.text === text && v.typed === typed ? v : { text, typed };
      });
    }, TYPE_TICK_MS);
    const cycle = setInterval(() => {
      const list = cycleFrames(frames.current);
      if (list.length < 2) return;
      cycleIndex.current = (cycleIndex.current + 1) % list.length;
      const next = list[cycleIndex.current] ?? null;
      setPair((pr) => ({ prev: pr.cur, cur: next, changes: pr.changes + 1 }));
    }, CYCLE_MS);
    return () => {
      subs.dispose();
      clearInterval(clock);
      clearInterval(typing);
      clearInterval(cycle);
      for (const t of timers) clearTimeout(t);
    };
  }, [backend, updatePortraits]);

  // The older stage layer leaves once it has faded out.
  useEffect(() => {
    if (layers.length < 2) return undefined;
    const t = setTimeout(() => setLayers((ls) => ls.slice(-1)), LAYER_FADE_MS);
    return () => clearTimeout(t);
  }, [layers]);

  const visible = view.text.slice(0, view.typed);
  const parts = splitCaption(visible);
  const captionBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = captionBox.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [visible]);

  const stop = () => {
    setStopping(true);
    backend.cancelEnrichment().catch(() => setStopping(false));
  };

  const pickSubject = (faceId: string, s: SubjectRecord) => {
    setPicking(null);
    updatePortraits((l) => setPortraitName(l, faceId, s.name));
    backend.assignFacesBulk([faceId], s.id).then(
      () => pushUndo({
        label: `naming that face ${s.name}`,
        run: () => backend.unassignFace(faceId).then(() => updatePortraits((l) => setPortraitName(l, faceId, null))),
      }),
      () => updatePortraits((l) => setPortraitName(l, faceId, null)),
    );
  };

  const unname = (faceId: string, name: string) => {
    const subject = subjects.find((s) => s.name === name);
    updatePortraits((l) => setPortraitName(l, faceId, null));
    backend.unassignFace(faceId).then(
      () => {
        if (!subject) return;
        pushUndo({
          label: `removing ${name} from that face`,
          run: () => backend.assignFacesBulk([faceId], subject.id).then(() => updatePortraits((l) => setPortraitName(l, faceId, name))),
        });
      },
      () => updatePortraits((l) => setPortraitName(l, faceId, name)),
    );
  };

  const waiting = progress === null;
  const reading = progress !== null && progress.caption === null && !finished;
  const typingOn = view.typed < view.text.length;
  const status = stopping ? 'stopping' : cancelled ? 'stopped' : finished ? 'done' : reading ? 'reading' : 'captioned';
  const { done, total } = counts;
  const left = finished ? '' : timeLeftLine(rate, total, done);
  const title = finished ? (cancelled ? 'Stopped' : finishedTitle(done, failed)) : 'Understanding your memories';
  const line = finished
    ? cancelled
      ? `Understood ${formatCount(done)} of ${formatCount(total)}. Nothing was lost - starting again picks up from here.`
      : summaryLine(done, runStart.current, finishedAt, facesFound, withText, failed)
    : 'Reading each photo, watching each clip, and listening to each sound, on this device.';
  const pickedFace = picking;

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
          probes={probes}
          frames={pair}
          boxes={boxes}
          waiting={waiting}
          engineStage={engineStage}
          secondsOpen={secondsOpen}
        />
        <div className="enrich-readout">
          <div className="eu-status"><span className={`eu-dot-live ${status}`} aria-hidden="true" />{status}</div>
          <div className="eu-file">
            <span className="eu-filename">{progress?.filename ?? ''}</span>
            {location ? (
              <span className="eu-loc" title="Location recorded in this photo">{`${location[0].toFixed(5)}, ${location[1].toFixed(5)}`}</span>
            ) : null}
          </div>
          {scene ? (
            <div className="eu-scene" role="status">
              <span>{videoTime(scene.ts_secs)}</span>
              {scene.duration_secs !== null && scene.duration_secs > 0 ? (
                <>
                  <span>{`of ${videoTime(scene.duration_secs)}`}</span>
                  <span className="eu-scene-bar"><span style={{ width: `${Math.min(100, (scene.ts_secs / scene.duration_secs) * 100)}%` }} /></span>
                </>
              ) : null}
              <span className="eu-scene-n">
                {`scene ${scene.index}`}
                {scene.skipped > 0 ? ` · ${formatCount(scene.skipped)} same-shot frame${scene.skipped === 1 ? '' : 's'} skipped` : ''}
              </span>
            </div>
          ) : null}
          <div ref={captionBox} className="enrich-caption" aria-live="polite">
            {parts.readable !== null ? (
              <div className="eu-read"><span className="eu-read-label">Text</span><mark>{parts.readable}</mark></div>
            ) : null}
            {parts.rest}
            {visible === '' && reading ? <TypedText key={itemId.current} text={LOOKING} /> : null}
            {!finished && (typingOn || reading) ? <span className="eu-caret" aria-hidden="true" /> : null}
          </div>
        </div>
        <div className={`eu-panels${places.length > 0 ? '' : ' no-map'}`}>
          {places.length > 0 ? <LiveMap places={places} /> : null}
          <div className="eu-card eu-found">
            <div className="eu-card-title">Found</div>
            <dl>
              <div><dt>Faces</dt><dd>{portraits.length >= MAX_PORTRAITS ? `${MAX_PORTRAITS}+` : formatCount(portraits.length)}</dd></div>
              <div><dt>Places</dt><dd>{formatCount(places.length)}</dd></div>
              <div><dt>With text</dt><dd>{formatCount(withText)}</dd></div>
              {sightings > 0 ? <div><dt>In this video</dt><dd>{formatCount(sightings)}</dd></div> : null}
            </dl>
          </div>
          <YearsCard years={years} />
        </div>
        <div className="eu-foot">
          <div className="eu-bar"><span style={{ width: `${runPercent(done, total)}%` }} /></div>
          <span className="eu-count"><b>{formatCount(done)}</b>{` / ${formatCount(total)}`}</span>
          {left ? <span className="eu-left">{left}</span> : null}
        </div>
        {pickedFace !== null ? (
          <div className="eu-tagbar">
            <PortraitPicture faceId={pickedFace} size={38} />
            {subjects.length === 0 ? (
              <span className="eu-tag-hint">Nobody is named yet - name someone in People first.</span>
            ) : (
              <>
                <span className="eu-tag-hint">Who is this?</span>
                <div className="eu-chips">
                  {subjects.map((s) => (
                    <button key={s.id} type="button" className="eu-chip" onClick={() => pickSubject(pickedFace, s)}>{s.name}</button>
                  ))}
                </div>
              </>
            )}
            <button type="button" className="eu-tag-x" aria-label="Close" onClick={() => setPicking(null)}>×</button>
          </div>
        ) : null}
        {portraits.length > 0 ? (
          <div className="eu-portraits">
            {portraits.map((p) => (
              p.name !== null ? (
                <button key={p.faceId} type="button" className="eu-portrait named" title={`${p.name} - click to remove`}
                  aria-label={`Remove ${p.name} from this face`} onClick={() => unname(p.faceId, p.name ?? '')}>
                  <PortraitPicture faceId={p.faceId} size={50} />
                  <span className="eu-portrait-name">{p.name}</span>
                </button>
              ) : (
                <button key={p.faceId} type="button" className={`eu-portrait${picking === p.faceId ? ' picked' : ''}`}
                  title="Click to say who this is" aria-label="Name this face"
                  onClick={() => setPicking((cur) => (cur === p.faceId ? null : p.faceId))}>
                  <PortraitPicture faceId={p.faceId} size={50} />
                </button>
              )
            ))}
          </div>
        ) : null}
        {recent.length > 0 ? (
          <div className="eu-recent" aria-hidden="true">
            {recent.map((r) => <img key={r.id} src={backend.fileAddress(r.path)} alt="" />)}
          </div>
        ) : null}
        <div className="eu-actions">
          {finished ? (
            <>
              {failed > 0 && onShowProblems ? (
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
