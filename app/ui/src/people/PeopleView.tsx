// The people page: the counts and scan controls, then the subjects, the
// review quiz, the groups of pets and objects, the hidden faces and the
// dialogs it hosts. It keeps nothing between openings: each opening loads
// afresh and then has the vision model confirm the faces not yet checked.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { EventPayloads, FaceCluster, FaceRecord, SubjectKind, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { IconAddRegion, IconFaceTags, IconSearch } from '../shared/Icons';
import { pushUndo } from '../shared/undo';
import { NamePopup, type NamePop } from '../shared/FacePopups';
import {
  ClusterCard, ClusterReviewDialog, QuizSection, SubjectSuggestions, type QuizActions, type SuggestionsState,
} from './FaceReview';
import { FaceThumb } from '../shared/FaceThumb';
import {
  barCount, clusterOrder, FIND_BOX_FROM, groupTaggedToast, initialTicks, lookalikeToast, passesFilter, photoScanToast,
  placePopup, QUEUE_LIMIT, QUIZ_VISIBLE, SUGGESTION_LIMIT, tickedOf, videoScanToast, type QueueItem,
} from './peopleModel';
import { ProgressionPlayer } from './ProgressionPlayer';
import {
  MergeSubjectDialog, PersonCard, SubjectFacesDialog, UnassignSubjectDialog, type CardActions, type RenameState,
} from './SubjectCards';

export interface PeopleViewProps {
  onClose: () => void;
  onSelectSubject: (name: string) => void;
  onOpenItem: (id: string) => void;
  onToast: (text: string) => void;
}

type Progress = { done: number; total: number };

export function PeopleView({ onClose, onSelectSubject, onOpenItem, onToast }: PeopleViewProps) {
  const backend = useBackend();
  const gone = useRef(false);

  const [subjects, setSubjects] = useState<SubjectRecord[]>([]);
  const [clusters, setClusters] = useState<FaceCluster[]>([]);
  const [ticks, setTicks] = useState<Map<string, Set<string>>>(() => new Map());
  const [queue, setQueueState] = useState<QueueItem[]>([]);
  const queueRef = useRef<QueueItem[]>([]);
  const [queueTotal, setQueueTotal] = useState(0);
  const [hidden, setHidden] = useState<FaceRecord[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [unscannedPhotos, setUnscannedPhotos] = useState(0);
  const [unscannedVideos, setUnscannedVideos] = useState(0);
  const [photoScan, setPhotoScan] = useState<{ running: boolean; progress: Progress | null }>({ running: false, progress: null });
  const [videoScan, setVideoScan] = useState<{ running: boolean; progress: Progress | null }>({ running: false, progress: null });
  const [verify, setVerify] = useState<{ running: boolean; progress: Progress | null }>({ running: false, progress: null });
  const [filter, setFilter] = useState('');
  const [hiddenOpen, setHiddenOpen] = useState(false);
  const [restoring, setRestoring] = useState<ReadonlySet<string>>(new Set());
  const [puttingBack, setPuttingBack] = useState(false);
  const [namePop, setNamePop] = useState<NamePop | null>(null);
  // dialogs
  const [reviewCluster, setReviewCluster] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SubjectRecord | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [facesOf, setFacesOf] = useState<SubjectRecord | null>(null);
  const [suggest, setSuggest] = useState<SuggestionsState | null>(null);
  const [progressionOf, setProgressionOf] = useState<SubjectRecord | null>(null);
  const [merging, setMerging] = useState<SubjectRecord | null>(null);
  const [rename, setRename] = useState<RenameState | null>(null);
  // groups
  const [busyCluster, setBusyCluster] = useState<ReadonlySet<string>>(new Set());
  const [rejectingCluster, setRejectingCluster] = useState<ReadonlySet<string>>(new Set());

  const content = useRef<HTMLDivElement>(null);
  const writes = useRef<Promise<void>>(Promise.resolve());

  const toast = onToast;
  const setQueue = useCallback((next: QueueItem[]) => {
    queueRef.current = next;
    if (!gone.current) setQueueState(next);
  }, []);

  // ---- loading

  const readCounts = useCallback((which: 'both' | 'photos') => {
    backend.unscannedImageCount().then((n) => { if (!gone.current) setUnscannedPhotos(n); }, () => undefined);
    if (which === 'both') {
      backend.unscannedVideoCount().then((n) => { if (!gone.current) setUnscannedVideos(n); }, () => undefined);
    }
  }, [backend]);

  const refresh = useCallback(async (): Promise<void> => {
    try {
      const [subs, cls, q, hid] = await Promise.all([
        backend.listSubjects(),
        backend.clusterUnassignedFaces(),
        backend.faceReviewQueue(QUEUE_LIMIT),
        backend.ignoredFaces(),
      ]);
      if (gone.current) return;
      readCounts('both');
      setQueue(q.items);
      setQueueTotal(q.total);
      setHidden(hid);
      const ordered = clusterOrder(cls);
      setClusters(ordered);
      setTicks(initialTicks(ordered));
      setSubjects(subs);
    } catch (e) {
      toast(errorText(e));
      if (!gone.current) readCounts('both');
    } finally {
      if (!gone.current) setLoaded(true);
    }
  }, [backend, readCounts, setQueue, toast]);

  const runVerify = useCallback(async (): Promise<void> => {
    setVerify({ running: true, progress: null });
    try {
      const r = await backend.verifyFaces();
      if (r.rejected > 0) {
        toast(`Dismissed ${formatCount(r.rejected)} detections that are not faces`);
        if (!gone.current) void refresh();
      }
    } catch {
      // a failed check is silent
    } finally {
      if (!gone.current) setVerify({ running: false, progress: null });
    }
  }, [backend, refresh, toast]);

  useEffect(() => {
    gone.current = false;
    const subs = new Subscriptions();
    subs.on(backend, 'videos:progress', (p: EventPayloads['videos:progress']) => {
      setVideoScan((s) => ({ ...s, progress: { done: p.done, total: p.total } }));
    });
    subs.on(backend, 'faces:progress', (p: EventPayloads['faces:progress']) => {
      setPhotoScan((s) => ({ ...s, progress: { done: p.done, total: p.total } }));
    });
    subs.on(backend, 'faces:verify', (p: EventPayloads['faces:verify']) => {
      setVerify((s) => ({ ...s, progress: { done: p.done, total: p.total } }));
    });
    void refresh().then(() => { if (!gone.current) void runVerify(); });
    return () => {
      gone.current = true;
      subs.dispose();
    };
    // Runs once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backend]);

  // ---- scans

  async function scanPhotos(): Promise<void> {
    setPhotoScan({ running: true, progress: null });
    try {
      const n = await backend.detectFacesAll();
      toast(photoScanToast(n));
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      if (!gone.current) setPhotoScan({ running: false, progress: null });
      readCounts('photos');
    }
  }

  async function scanVideos(): Promise<void> {
    setVideoScan({ running: true, progress: null });
    try {
      const r = await backend.scanVideosForFaces();
      toast(videoScanToast(r));
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      if (!gone.current) setVideoScan({ running: false, progress: null });
    }
  }

  async function putBack(): Promise<void> {
    setPuttingBack(true);
    try {
      const n = await backend.restoreDismissedLookalikes();
      toast(lookalikeToast(n));
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      if (!gone.current) setPuttingBack(false);
    }
  }

  async function restoreOne(id: string): Promise<void> {
    setRestoring((s) => new Set(s).add(id));
    try {
      await backend.restoreFaces([id]);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      if (!gone.current) {
        setRestoring((s) => {
          const n = new Set(s);
          n.delete(id);
          return n;
        });
      }
    }
  }

  // ---- the naming popup

  const openNamePopup = useCallback((faceIds: string[], clicked: Element, defaultKind: SubjectKind) => {
    if (faceIds.length === 0) return;
    const box = content.current?.getBoundingClientRect();
    const r = clicked.getBoundingClientRect();
    const anchor = placePopup({ left: r.left, bottom: r.bottom }, box ?? { left: 0, top: 0, width: 0 });
    setNamePop({ kind: 'name', faceIds, anchor, defaultKind });
  }, []);

  // The popup opens where it was asked for, maybe near the bottom of the
  // page: bring it into sight whole. Escape closes it.
  useEffect(() => {
    if (!namePop) return undefined;
    content.current?.querySelector('.fb-pop')?.scrollIntoView?.({ block: 'nearest' });
    const onKey = (e: KeyboardEvent): void => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      setNamePop(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [namePop]);

  // ---- the quiz

  const anyDialog = namePop !== null || reviewCluster !== null || deleting !== null || facesOf !== null
    || suggest !== null || progressionOf !== null || merging !== null;

  const queueWrite = useCallback((entries: QueueItem[], write: (e: QueueItem) => Promise<void>) => {
    const left = queueRef.current.filter((q) => !entries.includes(q));
    setQueue(left);
    setQueueTotal((t) => Math.max(0, t - entries.length));
    for (const entry of entries) {
      writes.current = writes.current.then(() => write(entry).catch((e: unknown) => {
        toast(errorText(e));
        if (!queueRef.current.includes(entry)) setQueue([entry, ...queueRef.current]);
        if (!gone.current) setQueueTotal((t) => t + 1);
      }));
    }
    if (left.length <= QUIZ_VISIBLE) {
      writes.current = writes.current.then(() => (gone.current ? undefined : refresh()));
    }
  }, [refresh, setQueue, toast]);

  const answer = useCallback((faceId: string, action: (e: QueueItem) => Promise<void>) => {
    const entry = queueRef.current.find((q) => q.face.id === faceId);
    if (!entry) return;
    queueWrite([entry], action);
  }, [queueWrite]);

  const name = useCallback((e: QueueItem, subject: SubjectRecord) => async () => {
    await backend.assignFacesBulk([e.face.id], subject.id);
    pushUndo({
      label: `naming that face ${subject.name}`,
      run: async () => {
        await backend.unassignFace(e.face.id);
        if (!gone.current) void refresh();
      },
    });
  }, [backend, refresh]);

  const quiz = {
    yes: (e: QueueItem) => {
      const guess = e.subject;
      if (guess) answer(e.face.id, (x) => name(x, guess)());
    },
    no: (e: QueueItem) => {
      const guess = e.subject;
      if (guess) answer(e.face.id, async (x) => { await backend.rejectSubjectForFaces([x.face.id], guess.id); });
    },
    pick: (e: QueueItem, p: SubjectRecord) => {
      answer(e.face.id, async (x) => {
        if (x.subject && x.subject.id !== p.id) await backend.rejectSubjectForFaces([x.face.id], x.subject.id);
        await name(x, p)();
      });
    },
    skip: (e: QueueItem) => {
      answer(e.face.id, async (x) => { await backend.ignoreFaces([x.face.id]); });
    },
    yesToAll: () => {
      const guessed = queueRef.current.slice(0, QUIZ_VISIBLE).filter((q) => q.subject !== null);
      if (guessed.length === 0) return;
      queueWrite(guessed, async (x) => {
        if (x.subject) await backend.assignFacesBulk([x.face.id], x.subject.id);
      });
    },
  };
  const quizRef = useRef(quiz);
  quizRef.current = quiz;
  const openNameRef = useRef(openNamePopup);
  openNameRef.current = openNamePopup;
  const openItemRef = useRef(onOpenItem);
  openItemRef.current = onOpenItem;
  const quizActions = useMemo<QuizActions>(() => ({
    yes: (e) => quizRef.current.yes(e),
    no: (e) => quizRef.current.no(e),
    pick: (e, s) => quizRef.current.pick(e, s),
    skip: (e) => quizRef.current.skip(e),
    yesToAll: () => quizRef.current.yesToAll(),
    nameThem: (e, el) => openNameRef.current([e.face.id], el, 'human'),
    openItem: (id) => openItemRef.current(id),
  }), []);

  // Y, N and S answer the head card while no dialog is open.
  const head = queue[0];
  useEffect(() => {
    if (!head || anyDialog) return undefined;
    const onKey = (ev: KeyboardEvent): void => {
      if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
      const t = ev.target;
      if (t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
      const key = ev.key.toLowerCase();
      const first = queueRef.current[0];
      if (!first) return;
      if (key === 'y' && first.subject) {
        ev.preventDefault();
        quizRef.current.yes(first);
      } else if (key === 'n' && first.subject) {
        ev.preventDefault();
        quizRef.current.no(first);
      } else if (key === 's') {
        ev.preventDefault();
        quizRef.current.skip(first);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [head, anyDialog]);

  // ---- groups

  const mark = (set: typeof setBusyCluster, id: string, on: boolean): void => {
    if (gone.current) return;
    set((s) => {
      const n = new Set(s);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
  };

  async function confirmGroup(c: FaceCluster, s: SubjectRecord, limit?: readonly string[]): Promise<void> {
    const ticked = tickedOf(c, ticks);
    const toTag = limit ? limit.filter((id) => ticked.has(id)) : c.face_ids.filter((id) => ticked.has(id));
    if (toTag.length === 0) return;
    const rest = c.face_ids.filter((id) => !toTag.includes(id));
    mark(setBusyCluster, c.id, true);
    try {
      if (rest.length > 0) await backend.rejectSubjectForFaces(rest, s.id);
      const more = await backend.assignFacesBulk(toTag, s.id);
      toast(groupTaggedToast(s.name, toTag.length, more));
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      mark(setBusyCluster, c.id, false);
    }
  }

  async function rejectGroup(c: FaceCluster): Promise<void> {
    const s = c.suggested;
    if (!s) return;
    mark(setRejectingCluster, c.id, true);
    try {
      await backend.rejectSubjectForFaces(s.face_ids.length > 0 ? s.face_ids : c.face_ids, s.subject.id);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      mark(setRejectingCluster, c.id, false);
    }
  }

  async function hideGroup(c: FaceCluster): Promise<void> {
    const ids = c.face_ids.filter((id) => tickedOf(c, ticks).has(id));
    if (ids.length === 0) return;
    mark(setBusyCluster, c.id, true);
    try {
      const n = await backend.ignoreFaces(ids);
      toast(`Hid ${countPhrase(n, 'face')}`);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      mark(setBusyCluster, c.id, false);
    }
  }

  const setTicksOf = (c: FaceCluster, next: Set<string>): void => {
    setTicks((m) => new Map(m).set(c.id, next));
  };

  // ---- suggestions

  const openSuggestions = (s: SubjectRecord): void => {
    setSuggest({ subject: s, faces: [], loading: true, error: null, tagging: new Set(), confirmingAll: false });
    backend.suggestionsForSubject(s.id, SUGGESTION_LIMIT).then(
      (faces) => { if (!gone.current) setSuggest((v) => (v && v.subject.id === s.id ? { ...v, faces, loading: false } : v)); },
      (e: unknown) => {
        if (!gone.current) setSuggest((v) => (v && v.subject.id === s.id ? { ...v, error: errorText(e), loading: false } : v));
      },
    );
  };

  // ---- subjects

  async function saveRename(s: SubjectRecord): Promise<void> {
    if (!rename) return;
    const next = rename.text.trim();
    if (next === '') {
      setRename({ ...rename, error: 'Enter a name' });
      return;
    }
    setRename({ ...rename, saving: true, error: null });
    const old = s.name;
    const setName = (id: string, n: string): void => {
      if (!gone.current) setSubjects((l) => l.map((x) => (x.id === id ? { ...x, name: n } : x)));
    };
    try {
      await backend.renameSubject(s.id, next);
    } catch (e) {
      if (!gone.current) setRename((r) => (r ? { ...r, saving: false, error: errorText(e) } : r));
      return;
    }
    setName(s.id, next);
    if (!gone.current) setRename(null);
    pushUndo({
      label: `renaming ${old} to ${next}`,
      run: async () => {
        await backend.renameSubject(s.id, old);
        setName(s.id, old);
      },
    });
  }

  async function deleteSubject(s: SubjectRecord): Promise<void> {
    setDeleteBusy(true);
    setDeleteError(null);
    try {
      await backend.deleteSubject(s.id);
      if (!gone.current) {
        setSubjects((l) => l.filter((x) => x.id !== s.id));
        setDeleting(null);
      }
      toast(`Deleted ${s.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      if (!gone.current) setDeleteError(errorText(e));
    } finally {
      if (!gone.current) setDeleteBusy(false);
    }
  }

  async function merge(from: SubjectRecord, into: SubjectRecord): Promise<void> {
    setMerging(null);
    try {
      await backend.mergeSubjects(from.id, into.id);
      toast(`Merged ${from.name} into ${into.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    }
  }

  // ---- what is shown

  const people = useMemo(() => subjects.filter((s) => s.kind === 'human'), [subjects]);
  const pets = useMemo(() => subjects.filter((s) => s.kind === 'pet'), [subjects]);
  const objects = useMemo(() => subjects.filter((s) => s.kind === 'object'), [subjects]);
  const filtering = filter !== '';
  const shownPeople = useMemo(() => people.filter((s) => passesFilter(s.name, filter)), [people, filter]);
  const shownPets = useMemo(() => pets.filter((s) => passesFilter(s.name, filter)), [pets, filter]);
  const regionClusters = clusters.filter((c) => c.kind === 'region');
  const groups = regionClusters.filter((c) => c.size >= 2);
  const singles = regionClusters.filter((c) => c.size === 1);
  const faceClusters = clusters.filter((c) => c.kind === 'face');
  const empty = subjects.length === 0 && regionClusters.length === 0 && faceClusters.length === 0 && queue.length === 0;
  const reviewing = reviewCluster !== null ? groups.find((c) => c.id === reviewCluster) ?? null : null;

  const latest = {
    select: (s: SubjectRecord) => onSelectSubject(s.name),
    suggest: openSuggestions,
    merge: (s: SubjectRecord) => setMerging(s),
    progression: (s: SubjectRecord) => setProgressionOf(s),
    review: (s: SubjectRecord) => setFacesOf(s),
    startRename: (s: SubjectRecord) => setRename({ id: s.id, text: s.name, saving: false, error: null }),
    renameText: (text: string) => setRename((r) => (r ? { ...r, text } : r)),
    cancelRename: () => setRename(null),
    saveRename: (s: SubjectRecord) => { void saveRename(s); },
    remove: (s: SubjectRecord) => { setDeleteError(null); setDeleting(s); },
  };
  const latestRef = useRef(latest);
  latestRef.current = latest;
  const cardActions = useMemo<CardActions>(() => ({
    select: (s) => latestRef.current.select(s),
    suggest: (s) => latestRef.current.suggest(s),
    merge: (s) => latestRef.current.merge(s),
    progression: (s) => latestRef.current.progression(s),
    review: (s) => latestRef.current.review(s),
    startRename: (s) => latestRef.current.startRename(s),
    renameText: (t) => latestRef.current.renameText(t),
    cancelRename: () => latestRef.current.cancelRename(),
    saveRename: (s) => latestRef.current.saveRename(s),
    remove: (s) => latestRef.current.remove(s),
  }), []);

  const subjectSection = (title: string, list: SubjectRecord[], all: number, filtered: boolean) => (
    <section className="sec pv-sec" aria-label={title}>
      <h2 className="sechead">{title} <span className="sechead-n">{filtered ? `${formatCount(list.length)} of ${formatCount(all)}` : formatCount(all)}</span></h2>
      <div className="pv-grid pv-grid-sm">
        {list.map((s) => <PersonCard key={s.id} subject={s} rename={rename && rename.id === s.id ? rename : null} actions={cardActions} />)}
      </div>
    </section>
  );

  const scanLabel = (p: Progress | null, before: string) => (p ? `Scanning ${formatCount(p.done)} / ${formatCount(p.total)}` : before);

  return (
    <main className="peopleview" aria-label="People">
      <div className="peopleview-bar">
        <span className="peopleview-count">{barCount(loaded, subjects.length, queueTotal)}</span>
        <span className="peopleview-tools">
          {verify.running && (
            <span className="peopleview-verify" title="Asking the AI to confirm each detection really is a human face">
              <span className="spin" aria-hidden="true" />
              {verify.progress ? `Checking faces ${formatCount(verify.progress.done)} / ${formatCount(verify.progress.total)}` : 'Checking faces...'}
            </span>
          )}
          {unscannedPhotos > 0 && (
            <button type="button" className="peopleview-scan" disabled={photoScan.running} onClick={() => { void scanPhotos(); }}
              title="Look for faces in photos where the face pass did not succeed - usually because face detection was unavailable when they were processed. Captions are not touched.">
              {photoScan.running
                ? <><span className="spin" aria-hidden="true" />{scanLabel(photoScan.progress, 'Scanning photos...')}</>
                : <><IconSearch />Find faces in {countPhrase(unscannedPhotos, 'photo')}</>}
            </button>
          )}
          {unscannedVideos > 0 && (
            <button type="button" className="peopleview-scan" disabled={videoScan.running} onClick={() => { void scanVideos(); }}
              title="Look for faces in videos that were understood before video face detection existed. Captions and transcripts are not touched.">
              {videoScan.running
                ? <><span className="spin" aria-hidden="true" />{scanLabel(videoScan.progress, 'Scanning videos...')}</>
                : <><IconSearch />Find faces in {countPhrase(unscannedVideos, 'video')}</>}
            </button>
          )}
          <button type="button" className="mapview-close peopleview-close" onClick={onClose}>Close</button>
        </span>
      </div>
      <div className="peopleview-body">
        {!loaded ? (
          <div className="empty peopleview-empty peopleview-loading">
            <div className="empty-inner"><span className="spin" aria-hidden="true" /><p className="sub-copy">Loading people...</p></div>
          </div>
        ) : empty ? (
          <div className="empty peopleview-empty">
            <div className="empty-inner">
              <div className="empty-icon"><IconFaceTags /></div>
              <h1>No faces yet</h1>
              <p className="sub-copy">
                Faces are found automatically while your photos are being understood - index a folder and they will appear here
                to name. You can also draw a box around a pet or a specific object in any open photo and name that. Everything
                stays on this device.
              </p>
            </div>
          </div>
        ) : (
          <div className="peopleview-content" ref={content}>
            {people.length + pets.length >= FIND_BOX_FROM && (
              <div className="pv-find">
                <input type="search" placeholder="Find someone by name" aria-label="Find someone by name" value={filter}
                  onChange={(e) => setFilter(e.target.value)} />
                {filter !== '' && <button type="button" className="pv-find-clear" onClick={() => setFilter('')}>Clear</button>}
              </div>
            )}
            {shownPeople.length > 0 && subjectSection('People', shownPeople, people.length, filtering)}
            {queue.length > 0 && (
              <QuizSection
                queue={queue}
                total={queueTotal}
                subjects={subjects}
                dialogOpen={anyDialog}
                actions={quizActions}
              />
            )}
            {groups.length > 0 && (
              <section className="sec pv-sec pv-clusters" aria-label="Pets & objects to name">
                <h2 className="sechead">Pets &amp; objects to name <span className="sechead-n">{formatCount(groups.length)}</span></h2>
                <p className="pv-lead">Name a pet or object once, then run Find more matches to tag the rest of their photos automatically.</p>
                <div className="pv-grid">
                  {groups.map((c) => (
                    <ClusterCard
                      key={c.id}
                      cluster={c}
                      subjects={subjects}
                      ticked={tickedOf(c, ticks)}
                      busy={busyCluster.has(c.id)}
                      rejecting={rejectingCluster.has(c.id)}
                      onConfirm={(s, limit) => { void confirmGroup(c, s, limit); }}
                      onReject={() => { void rejectGroup(c); }}
                      onHide={() => { void hideGroup(c); }}
                      onReview={() => setReviewCluster(c.id)}
                      onNameIt={(el) => openNamePopup(c.face_ids.filter((id) => tickedOf(c, ticks).has(id)), el, 'pet')}
                    />
                  ))}
                </div>
              </section>
            )}
            {shownPets.length > 0 && subjectSection('Pets', shownPets, pets.length, filtering)}
            {objects.length > 0 && subjectSection('Objects', objects, objects.length, false)}
            {subjects.length === 0 && queue.length === 0 && regionClusters.length === 0 && (
              <p className="peopleview-hint">Name a face, pet, or object above to start building your list.</p>
            )}
            {suggest && (
              <SubjectSuggestions
                state={suggest}
                onClose={() => setSuggest(null)}
                onConfirm={(f) => { void confirmSuggestion(f); }}
                onDismiss={(f) => setSuggest((v) => (v ? { ...v, faces: v.faces.filter((x) => x.id !== f.id) } : v))}
                onConfirmAll={() => { void confirmAllSuggestions(); }}
              />
            )}
            {singles.length > 0 && (
              <section className="sec pv-sec peopleview-other" aria-label="Other pets & objects">
                <h2 className="sechead">Other pets &amp; objects <span className="sechead-n">{formatCount(singles.length)}</span></h2>
                <div className="pv-other-strip">
                  {singles.map((c) => (
                    <button key={c.id} type="button" className="pv-other-face" title="Tap to name"
                      onClick={(e) => openNamePopup(c.face_ids, e.currentTarget, 'pet')}>
                      <FaceThumb faceId={c.representative.id} alt="Unnamed pet or object" />
                    </button>
                  ))}
                </div>
              </section>
            )}
            {hidden.length > 0 && (
              <section className="sec pv-sec pv-hidden" aria-label="Hidden faces">
                <button type="button" className={`pv-hidden-head${hiddenOpen ? ' open' : ''}`} aria-expanded={hiddenOpen}
                  onClick={() => setHiddenOpen((o) => !o)}>
                  <span className="pv-caret" aria-hidden="true">▸</span>
                  Hidden faces
                  <span className="pv-pill">{formatCount(hidden.length)}</span>
                </button>
                {hiddenOpen && (
                  <div className="pv-hidden-body">
                    <button type="button" className="pv-pill-btn" disabled={puttingBack} onClick={() => { void putBack(); }}
                      title="Anything dismissed that the matcher thinks looks like somebody you have named goes back in the queue">
                      {puttingBack ? 'Restoring...' : 'Put back anyone I have named'}
                    </button>
                    <p className="pv-lead">
                      Click one to put it back. Hover for tools: name it - &quot;Cats&quot; is fine for two - or open its photo to box each thing in it.
                    </p>
                    <div className="pv-hidden-strip">
                      {hidden.map((f) => (
                        <div key={f.id} className="pv-hidden-tile">
                          <button type="button" className="pv-hidden-face" title="Put this back in the queue"
                            disabled={restoring.has(f.id)} onClick={() => { void restoreOne(f.id); }}>
                            <FaceThumb faceId={f.id} alt="Hidden face" />
                          </button>
                          <span className="pv-hidden-tools">
                            <button type="button" className="pv-tool" aria-label="Name this"
                              title="Say what this is - a person, a pet, or an object"
                              onClick={(e) => openNamePopup([f.id], e.currentTarget, 'human')}><IconFaceTags /></button>
                            <button type="button" className="pv-tool" aria-label="Open the photo this came from"
                              title="Open the photo - draw a box around each pet or object to name them"
                              onClick={() => onOpenItem(f.item_id)}><IconAddRegion /></button>
                          </span>
                        </div>
                      ))}
                    </div>
                  </div>
                )}
              </section>
            )}
            {namePop && (
              <NamePopup
                pop={namePop}
                subjects={subjects}
                onCancel={() => setNamePop(null)}
                onDone={(message) => {
                  setNamePop(null);
                  if (message !== '') toast(message);
                  void refresh();
                }}
              />
            )}
          </div>
        )}
      </div>
      {progressionOf && <ProgressionPlayer subject={progressionOf} onClose={() => setProgressionOf(null)} />}
      {reviewing && (
        <ClusterReviewDialog
          cluster={reviewing}
          ticked={tickedOf(reviewing, ticks)}
          busy={busyCluster.has(reviewing.id)}
          onTicks={(next) => setTicksOf(reviewing, next)}
          onClose={() => setReviewCluster(null)}
          onHide={() => { void hideGroup(reviewing).finally(() => { if (!gone.current) setReviewCluster(null); }); }}
          onTag={() => {
            const s = reviewing.suggested;
            if (s) void confirmGroup(reviewing, s.subject).finally(() => { if (!gone.current) setReviewCluster(null); });
          }}
        />
      )}
      {deleting && (
        <UnassignSubjectDialog
          subject={deleting}
          busy={deleteBusy}
          error={deleteError}
          onCancel={() => setDeleting(null)}
          onConfirm={() => { void deleteSubject(deleting); }}
        />
      )}
      {facesOf && (
        <SubjectFacesDialog
          subject={facesOf}
          onClose={() => setFacesOf(null)}
          onToast={toast}
          onChanged={() => { if (!gone.current) void refresh(); }}
        />
      )}
      {merging && (
        <MergeSubjectDialog
          subject={merging}
          others={subjects.filter((s) => s.id !== merging.id)}
          onClose={() => setMerging(null)}
          onPick={(into) => { void merge(merging, into); }}
        />
      )}
    </main>
  );

  async function confirmSuggestion(f: FaceRecord): Promise<void> {
    const s = suggest?.subject;
    if (!s) return;
    const setTagging = (on: boolean): void => {
      if (gone.current) return;
      setSuggest((v) => {
        if (!v) return v;
        const t = new Set(v.tagging);
        if (on) t.add(f.id);
        else t.delete(f.id);
        return { ...v, tagging: t };
      });
    };
    setTagging(true);
    try {
      await backend.assignFacesBulk([f.id], s.id);
      if (!gone.current) setSuggest((v) => (v ? { ...v, faces: v.faces.filter((x) => x.id !== f.id) } : v));
      toast(`Tagged ${s.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setTagging(false);
    }
  }

  async function confirmAllSuggestions(): Promise<void> {
    const v = suggest;
    if (!v || v.faces.length === 0) return;
    const ids = v.faces.map((f) => f.id);
    setSuggest({ ...v, confirmingAll: true });
    try {
      const more = await backend.assignFacesBulk(ids, v.subject.id);
      if (!gone.current) setSuggest((x) => (x ? { ...x, faces: [] } : x));
      toast(`Tagged ${v.subject.name} in ${countPhrase(ids.length + more, 'photo')}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      if (!gone.current) setSuggest((x) => (x ? { ...x, confirmingAll: false } : x));
    }
  }
}

