// The live run panel's state and the reducer that moves it: the run as a
// whole (counts, places, years, portraits, the finish) and the item being
// read (its stream of text, probes, boxes, frames and scene). Events carry
// the item they are about; those for another item change nothing, and a new
// item starts its own part of the state afresh. The panel keeps the clock,
// the random numbers and the back end; this decides what they do.

import type { EnrichProgress, EventPayloads, FaceBox, SubjectRecord } from '../ipc/types';
import { hasReadableText, relabelCaption } from './caption';
import type { FramePair, Probe, StageLayer } from './EnrichStage';
import {
  addPlace, addPortraits, captureYear, cycleFrames, MAX_FRAMES, MAX_PROBES, MAX_RECENT, setPortraitName,
  type Place, type Portrait, type ScanFrame,
} from './panelModel';

/** Characters typed out per tick of the caption. */
export const TYPE_STEP = 160;
/** The least time between two probes on the stage. */
export const PROBE_GAP_MS = 110;
/** How long a probe stays on the stage. */
export const PROBE_LIFE_MS = 1000;

export type Scene = EventPayloads['enrich:scene'];
export type FoundBox = EventPayloads['enrich:faces']['boxes'][number];
export const NO_FRAMES: FramePair = { prev: null, cur: null, changes: 0 };

/** What the panel shows of the item being read; all of it starts afresh with each item. */
export interface ItemState {
  id: string;
  /** The text the models have written so far, raw. */
  stream: string;
  yearCounted: boolean;
  frames: readonly ScanFrame[];
  cycleIndex: number;
  /** The relabelled caption and how much of it is typed out. */
  view: { text: string; typed: number };
  probes: readonly (Probe & { bornMs: number })[];
  boxes: readonly FaceBox[];
  location: [number, number] | null;
  sightings: number;
  scene: Scene | null;
  pair: FramePair;
}

export interface EnrichState {
  progress: EnrichProgress | null;
  counts: { done: number; total: number };
  finished: boolean;
  finishedAtMs: number;
  cancelled: boolean;
  stopping: boolean;
  runStartMs: number | null;
  /** Items a second, from the panel's meter. */
  rate: number | null;
  engineStage: string | null;
  secondsOpen: number;
  subjects: SubjectRecord[];
  places: Place[];
  years: ReadonlyMap<number, number>;
  facesFound: number;
  /** Items whose closing event came without a caption: the run could not understand them. */
  failed: number;
  lastDone: number;
  withText: number;
  portraits: Portrait[];
  /** The portrait whose name is being picked. */
  picking: string | null;
  recent: { id: string; path: string }[];
  layers: StageLayer[];
  item: ItemState;
  lastProbeMs: number;
  probeKey: number;
  /** Faces left unnamed when the run ended, to ask the back end about. */
  askNames: string[] | null;
}

export type EnrichAction =
  | { type: 'progress'; p: EnrichProgress; nowMs: number; rate: number | null }
  | { type: 'faces'; id: string; boxes: readonly FoundBox[] }
  | { type: 'engine-stage'; label: string }
  | { type: 'videoscan'; frame: ScanFrame }
  | { type: 'scene'; scene: Scene }
  | { type: 'videofaces'; id: string; sightings: readonly { face_id: string; name: string | null }[] }
  /** `probe` is where a probe would go; it is shown unless motion is reduced or the last one is too recent. */
  | { type: 'stream'; id: string; delta: string; nowMs: number; probe: { size: number; x: number; y: number } | null }
  | { type: 'done'; done: number; total: number; cancelled: boolean; nowMs: number }
  | { type: 'names'; names: Readonly<Record<string, string>> }
  | { type: 'subjects'; subjects: SubjectRecord[] }
  | { type: 'second' }
  /** The typing tick: types more of the caption and lets old probes go. */
  | { type: 'tick'; nowMs: number; reducedMotion: boolean }
  | { type: 'cycle' }
  | { type: 'layer-faded' }
  | { type: 'stopping'; on: boolean }
  | { type: 'pick'; faceId: string | null }
  | { type: 'portrait-name'; faceId: string; name: string | null };

function freshItem(id: string): ItemState {
  return {
    id, stream: '', yearCounted: false, frames: [], cycleIndex: 0, view: { text: '', typed: 0 }, probes: [], boxes: [],
    location: null, sightings: 0, scene: null, pair: NO_FRAMES,
  };
}

/** The panel as it opens: waiting for the run's first event. */
export function initialEnrich(): EnrichState {
  return {
    progress: null, counts: { done: 0, total: 0 }, finished: false, finishedAtMs: 0, cancelled: false, stopping: false,
    runStartMs: null, rate: null, engineStage: null, secondsOpen: 0, subjects: [], places: [], years: new Map(),
    facesFound: 0, failed: 0, lastDone: -1, withText: 0, portraits: [], picking: null, recent: [], layers: [],
    item: freshItem(''), lastProbeMs: 0, probeKey: 0, askNames: null,
  };
}

function onProgress(s: EnrichState, p: EnrichProgress, nowMs: number, rate: number | null): EnrichState {
  // An item's closing event names it again with done advanced.
  const failed = p.id !== '' && p.id === s.item.id && p.done > s.lastDone && p.caption === null ? s.failed + 1 : s.failed;
  let { item, layers, places, withText, years, recent } = s;
  if (p.id !== item.id) {
    item = freshItem(p.id);
    layers = [...layers.slice(-1), { key: p.id, path: p.path, kind: p.kind, filename: p.filename, settled: false }];
  }
  const captioned = p.caption !== null;
  if (p.gps) {
    const [lat, lon] = p.gps;
    item = { ...item, location: [lat, lon] };
    places = addPlace(places, lat, lon, captioned);
  }
  if (p.caption !== null) {
    layers = layers.map((l, i) => (i === layers.length - 1 ? { ...l, settled: true } : l));
    if (hasReadableText(item.stream)) withText += 1;
    const text = relabelCaption(p.caption);
    item = { ...item, stream: p.caption, view: { text, typed: text.length } };
  }
  if (p.captured !== null && !item.yearCounted) {
    item = { ...item, yearCounted: true };
    const y = captureYear(p.captured, new Date(nowMs));
    if (y !== null) years = new Map(years).set(y, (years.get(y) ?? 0) + 1);
  }
  if (p.caption !== null && p.kind === 'image') recent = [...recent, { id: p.id, path: p.path }].slice(-MAX_RECENT);
  return {
    ...s, failed, lastDone: p.done, item, layers, places, withText, years, recent, rate,
    runStartMs: s.runStartMs ?? nowMs, progress: p, counts: { done: p.done, total: p.total },
  };
}

export function enrichReducer(s: EnrichState, a: EnrichAction): EnrichState {
  const ours = (id: string) => id === s.item.id;
  switch (a.type) {
    case 'progress':
      return onProgress(s, a.p, a.nowMs, a.rate);
    case 'faces':
      if (!ours(a.id)) return s;
      return {
        ...s,
        item: { ...s.item, boxes: a.boxes },
        portraits: addPortraits(s.portraits, a.boxes.map((b) => ({ faceId: b.id, name: b.name }))),
        facesFound: s.facesFound + a.boxes.length,
      };
    case 'engine-stage':
      return { ...s, engineStage: a.label === 'Ready' ? null : a.label };
    case 'videoscan': {
      if (!ours(a.frame.id) || s.item.frames.length >= MAX_FRAMES) return s;
      const frames = [...s.item.frames, a.frame];
      if (s.item.pair.cur) return { ...s, item: { ...s.item, frames } };
      const first = cycleFrames(frames)[0];
      return { ...s, item: { ...s.item, frames, cycleIndex: 0, pair: first ? { ...s.item.pair, cur: first } : s.item.pair } };
    }
    case 'scene':
      return ours(a.scene.id) ? { ...s, item: { ...s.item, scene: a.scene } } : s;
    case 'videofaces':
      if (!ours(a.id)) return s;
      return {
        ...s,
        item: { ...s.item, sightings: a.sightings.length },
        portraits: addPortraits(s.portraits, a.sightings.map((v) => ({ faceId: v.face_id, name: v.name }))),
        facesFound: s.facesFound + a.sightings.length,
      };
    case 'stream': {
      if (!ours(a.id)) return s;
      const item = { ...s.item, stream: s.item.stream + a.delta };
      if (!a.probe || a.nowMs - s.lastProbeMs < PROBE_GAP_MS) return { ...s, item };
      const key = s.probeKey + 1;
      const probes = [...item.probes, { ...a.probe, key, bornMs: a.nowMs }].slice(-MAX_PROBES);
      return { ...s, item: { ...item, probes }, lastProbeMs: a.nowMs, probeKey: key };
    }
    case 'done': {
      const unnamed = s.portraits.filter((p) => p.name === null).map((p) => p.faceId);
      return {
        ...s,
        counts: a.total > 0 ? { done: a.done, total: a.total } : s.counts,
        cancelled: a.cancelled, stopping: false, finished: true, finishedAtMs: a.nowMs,
        askNames: unnamed.length > 0 ? unnamed : null,
      };
    }
    case 'names':
      if (Object.keys(a.names).length === 0) return s;
      return {
        ...s,
        portraits: s.portraits.map((p) => (p.name === null && a.names[p.faceId] !== undefined ? { ...p, name: a.names[p.faceId] ?? null } : p)),
      };
    case 'subjects':
      return { ...s, subjects: a.subjects };
    case 'second':
      return { ...s, secondsOpen: s.secondsOpen + 1 };
    case 'tick': {
      const { item } = s;
      const text = relabelCaption(item.stream);
      const v = item.view;
      const typed = a.reducedMotion ? Math.max(v.typed, text.length) : Math.max(v.typed, Math.min(text.length, v.typed + TYPE_STEP));
      const view = v.text === text && v.typed === typed ? v : { text, typed };
      const probes = item.probes.some((p) => a.nowMs - p.bornMs >= PROBE_LIFE_MS)
        ? item.probes.filter((p) => a.nowMs - p.bornMs < PROBE_LIFE_MS)
        : item.probes;
      return view === v && probes === item.probes ? s : { ...s, item: { ...item, view, probes } };
    }
    case 'cycle': {
      const list = cycleFrames(s.item.frames);
      if (list.length < 2) return s;
      const cycleIndex = (s.item.cycleIndex + 1) % list.length;
      const { pair } = s.item;
      return { ...s, item: { ...s.item, cycleIndex, pair: { prev: pair.cur, cur: list[cycleIndex] ?? null, changes: pair.changes + 1 } } };
    }
    case 'layer-faded':
      return s.layers.length < 2 ? s : { ...s, layers: s.layers.slice(-1) };
    case 'stopping':
      return { ...s, stopping: a.on };
    case 'pick':
      // Clicking the portrait being named again closes the names.
      return { ...s, picking: a.faceId !== null && s.picking === a.faceId ? null : a.faceId };
    case 'portrait-name':
      return { ...s, portraits: setPortraitName(s.portraits, a.faceId, a.name) };
  }
}

/** The word beside the live dot. */
export function runStatus(s: EnrichState): 'stopping' | 'stopped' | 'done' | 'reading' | 'captioned' {
  const reading = s.progress !== null && s.progress.caption === null && !s.finished;
  return s.stopping ? 'stopping' : s.cancelled ? 'stopped' : s.finished ? 'done' : reading ? 'reading' : 'captioned';
}
