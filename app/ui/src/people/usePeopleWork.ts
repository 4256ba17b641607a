// The people page's work with the back end: loading, the scans, the quiz's
// writes in answer order, the groups, the subjects and their suggestions.
// Each reply reaches the page as one action of `peopleReducer`; nothing
// starts after the page has closed.

import { useCallback, useEffect, useMemo, useRef, type Dispatch } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { FaceCluster, FaceRecord, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { pushUndo } from '../shared/undo';
import {
  answerTarget, groupTaggedToast, lookalikeToast, photoScanToast, QUEUE_LIMIT, refreshAfter, SUGGESTION_LIMIT, tickedOf,
  videoScanToast, yesToAllTargets, type Answer, type PeopleAction, type PeopleState, type QueueItem,
} from './peopleModel';
import type { CardActions } from './SubjectCards';

export interface PeopleWorkOptions {
  onToast: (text: string) => void;
  onSelectSubject: (name: string) => void;
}

/** UI thread; the handlers it returns may be called at any time, the page open or closed. */
export function usePeopleWork(state: PeopleState, dispatch: Dispatch<PeopleAction>, { onToast, onSelectSubject }: PeopleWorkOptions) {
  const backend = useBackend();
  // Set when the page closes: replies still arriving start no further work.
  const gone = useRef(false);
  // Quiz answers are written one after another, in the order given.
  const writes = useRef<Promise<void>>(Promise.resolve());
  const toast = onToast;

  // ---- loading

  const readCounts = useCallback((which: 'both' | 'photos') => {
    backend.unscannedImageCount().then((n) => dispatch({ type: 'unscanned', photos: n }), () => undefined);
    if (which === 'both') backend.unscannedVideoCount().then((n) => dispatch({ type: 'unscanned', videos: n }), () => undefined);
  }, [backend, dispatch]);

  const refresh = useCallback(async (): Promise<void> => {
    try {
      const [subjects, clusters, q, hidden] = await Promise.all([
        backend.listSubjects(),
        backend.clusterUnassignedFaces(),
        backend.faceReviewQueue(QUEUE_LIMIT),
        backend.ignoredFaces(),
      ]);
      if (gone.current) return;
      readCounts('both');
      dispatch({ type: 'loaded', subjects, clusters, queue: q.items, queueTotal: q.total, hidden });
    } catch (e) {
      toast(errorText(e));
      if (!gone.current) readCounts('both');
    } finally {
      dispatch({ type: 'load-ended' });
    }
  }, [backend, dispatch, readCounts, toast]);

  const runVerify = useCallback(async (): Promise<void> => {
    dispatch({ type: 'scan', scan: 'verify', running: true });
    try {
      const r = await backend.verifyFaces();
      if (r.rejected > 0) {
        toast(`Dismissed ${formatCount(r.rejected)} detections that are not faces`);
        if (!gone.current) void refresh();
      }
    } catch {
      // a failed check is silent
    } finally {
      dispatch({ type: 'scan', scan: 'verify', running: false });
    }
  }, [backend, dispatch, refresh, toast]);

  // Each opening loads once, then has the detections checked.
  useEffect(() => {
    gone.current = false;
    const subs = new Subscriptions();
    subs.on(backend, 'videos:progress', (p) => dispatch({ type: 'scan-progress', scan: 'videos', done: p.done, total: p.total }));
    subs.on(backend, 'faces:progress', (p) => dispatch({ type: 'scan-progress', scan: 'photos', done: p.done, total: p.total }));
    subs.on(backend, 'faces:verify', (p) => dispatch({ type: 'scan-progress', scan: 'verify', done: p.done, total: p.total }));
    void refresh().then(() => { if (!gone.current) void runVerify(); });
    return () => {
      gone.current = true;
      subs.dispose();
    };
  }, [backend, dispatch, refresh, runVerify]);

  // ---- scans and hidden faces

  async function scan(which: 'photos' | 'videos'): Promise<void> {
    dispatch({ type: 'scan', scan: which, running: true });
    try {
      const said = which === 'photos' ? photoScanToast(await backend.detectFacesAll()) : videoScanToast(await backend.scanVideosForFaces());
      toast(said);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'scan', scan: which, running: false });
      if (which === 'photos') readCounts('photos');
    }
  }

  async function putBack(): Promise<void> {
    dispatch({ type: 'putting-back', on: true });
    try {
      toast(lookalikeToast(await backend.restoreDismissedLookalikes()));
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'putting-back', on: false });
    }
  }

  async function restoreOne(faceId: string): Promise<void> {
    dispatch({ type: 'restoring', faceId, on: true });
    try {
      await backend.restoreFaces([faceId]);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'restoring', faceId, on: false });
    }
  }

  // ---- the quiz: answers leave the queue at once and are written in answer order

  const writeAnswer = useCallback(async (x: QueueItem, answer: Answer): Promise<void> => {
    const name = async (s: SubjectRecord): Promise<void> => {
      await backend.assignFacesBulk([x.face.id], s.id);
      pushUndo({
        label: `naming that face ${s.name}`,
        run: async () => {
          await backend.unassignFace(x.face.id);
          if (!gone.current) void refresh();
        },
      });
    };
    switch (answer.kind) {
      case 'yes':
        if (x.subject) await name(x.subject);
        return;
      case 'no':
        if (x.subject) await backend.rejectSubjectForFaces([x.face.id], x.subject.id);
        return;
      case 'pick':
        if (x.subject && x.subject.id !== answer.subject.id) await backend.rejectSubjectForFaces([x.face.id], x.subject.id);
        await name(answer.subject);
        return;
      case 'skip':
        await backend.ignoreFaces([x.face.id]);
        return;
      case 'all':
        if (x.subject) await backend.assignFacesBulk([x.face.id], x.subject.id);
        return;
    }
  }, [backend, refresh]);

  // A card answered twice before the page redraws (a double click, a key
  // held down) is written once: the faces whose answer is being written.
  const writing = useRef(new Set<string>());
  const queue = state.queue;

  /** Takes the cards off the quiz at once and writes their answers after those given before. */
  const answerCards = useCallback((entries: readonly QueueItem[], answer: Answer): void => {
    const fresh = entries.filter((e) => !writing.current.has(e.face.id));
    if (fresh.length === 0) return;
    for (const e of fresh) writing.current.add(e.face.id);
    dispatch({ type: 'answered', entries: fresh });
    for (const entry of fresh) {
      writes.current = writes.current.then(() => writeAnswer(entry, answer).catch((e: unknown) => {
        toast(errorText(e));
        dispatch({ type: 'write-failed', entry });
      }).finally(() => { writing.current.delete(entry.face.id); }));
    }
    if (refreshAfter(queue, fresh)) writes.current = writes.current.then(() => (gone.current ? undefined : refresh()));
  }, [queue, dispatch, writeAnswer, refresh, toast]);

  /** Answers one card shown in the quiz. */
  const answer = useCallback((faceId: string, a: Answer): void => {
    const entry = answerTarget(queue, faceId, a);
    if (entry) answerCards([entry], a);
  }, [queue, answerCards]);

  const yesToAll = useCallback((): void => {
    const guessed = yesToAllTargets(queue);
    if (guessed.length > 0) answerCards(guessed, { kind: 'all' });
  }, [queue, answerCards]);

  // ---- groups

  async function confirmGroup(c: FaceCluster, s: SubjectRecord, limit?: readonly string[]): Promise<void> {
    const ticked = tickedOf(c, state.ticks);
    const toTag = limit ? limit.filter((id) => ticked.has(id)) : c.face_ids.filter((id) => ticked.has(id));
    if (toTag.length === 0) return;
    const rest = c.face_ids.filter((id) => !toTag.includes(id));
    dispatch({ type: 'group-busy', groupId: c.id, on: true });
    try {
      if (rest.length > 0) await backend.rejectSubjectForFaces(rest, s.id);
      const more = await backend.assignFacesBulk(toTag, s.id);
      toast(groupTaggedToast(s.name, toTag.length, more));
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'group-busy', groupId: c.id, on: false });
    }
  }

  async function rejectGroup(c: FaceCluster): Promise<void> {
    const s = c.suggested;
    if (!s) return;
    dispatch({ type: 'group-busy', groupId: c.id, on: true, rejecting: true });
    try {
      await backend.rejectSubjectForFaces(s.face_ids.length > 0 ? s.face_ids : c.face_ids, s.subject.id);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'group-busy', groupId: c.id, on: false, rejecting: true });
    }
  }

  async function hideGroup(c: FaceCluster): Promise<void> {
    const ticked = tickedOf(c, state.ticks);
    const ids = c.face_ids.filter((id) => ticked.has(id));
    if (ids.length === 0) return;
    dispatch({ type: 'group-busy', groupId: c.id, on: true });
    try {
      const n = await backend.ignoreFaces(ids);
      toast(`Hid ${countPhrase(n, 'face')}`);
      if (!gone.current) await refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'group-busy', groupId: c.id, on: false });
    }
  }

  // ---- subjects

  const cardActions = useMemo<CardActions>(() => {
    const saveRename = async (s: SubjectRecord, text: string): Promise<void> => {
      const next = text.trim();
      if (next === '') {
        dispatch({ type: 'rename-failed', error: 'Enter a name' });
        return;
      }
      dispatch({ type: 'rename-saving' });
      const old = s.name;
      try {
        await backend.renameSubject(s.id, next);
      } catch (e) {
        dispatch({ type: 'rename-failed', error: errorText(e) });
        return;
      }
      dispatch({ type: 'renamed', subjectId: s.id, name: next });
      dispatch({ type: 'rename-end' });
      pushUndo({
        label: `renaming ${old} to ${next}`,
        run: async () => {
          await backend.renameSubject(s.id, old);
          dispatch({ type: 'renamed', subjectId: s.id, name: old });
        },
      });
    };
    return {
      select: (s) => onSelectSubject(s.name),
      suggest: (s) => {
        dispatch({ type: 'suggest-open', subject: s });
        backend.suggestionsForSubject(s.id, SUGGESTION_LIMIT).then(
          (faces) => dispatch({ type: 'suggest-loaded', subjectId: s.id, faces }),
          (e: unknown) => dispatch({ type: 'suggest-failed', subjectId: s.id, error: errorText(e) }),
        );
      },
      merge: (s) => dispatch({ type: 'show', dialog: 'merging', subject: s }),
      progression: (s) => dispatch({ type: 'show', dialog: 'progressionOf', subject: s }),
      review: (s) => dispatch({ type: 'show', dialog: 'facesOf', subject: s }),
      startRename: (s) => dispatch({ type: 'rename-start', subject: s }),
      renameText: (text) => dispatch({ type: 'rename-text', text }),
      cancelRename: () => dispatch({ type: 'rename-end' }),
      saveRename: (s, rename) => { void saveRename(s, rename.text); },
      remove: (s) => dispatch({ type: 'delete-ask', subject: s }),
    };
  }, [backend, dispatch, onSelectSubject]);

  async function deleteSubject(s: SubjectRecord): Promise<void> {
    dispatch({ type: 'delete-busy' });
    try {
      await backend.deleteSubject(s.id);
      dispatch({ type: 'deleted', subjectId: s.id });
      toast(`Deleted ${s.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      dispatch({ type: 'delete-failed', error: errorText(e) });
    }
  }

  async function merge(from: SubjectRecord, into: SubjectRecord): Promise<void> {
    dispatch({ type: 'show', dialog: 'merging', subject: null });
    try {
      await backend.mergeSubjects(from.id, into.id);
      toast(`Merged ${from.name} into ${into.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    }
  }

  // ---- suggestions

  async function confirmSuggestion(f: FaceRecord): Promise<void> {
    const s = state.suggest?.subject;
    if (!s) return;
    dispatch({ type: 'suggest-tagging', faceId: f.id, on: true });
    try {
      await backend.assignFacesBulk([f.id], s.id);
      dispatch({ type: 'suggest-drop', faceId: f.id });
      toast(`Tagged ${s.name}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'suggest-tagging', faceId: f.id, on: false });
    }
  }

  async function confirmAllSuggestions(): Promise<void> {
    const v = state.suggest;
    if (!v || v.faces.length === 0) return;
    const ids = v.faces.map((f) => f.id);
    dispatch({ type: 'suggest-all', on: true });
    try {
      const more = await backend.assignFacesBulk(ids, v.subject.id);
      dispatch({ type: 'suggest-cleared' });
      toast(`Tagged ${v.subject.name} in ${countPhrase(ids.length + more, 'photo')}`);
      if (!gone.current) void refresh();
    } catch (e) {
      toast(errorText(e));
    } finally {
      dispatch({ type: 'suggest-all', on: false });
    }
  }

  /** Reloads the lists unless the page has closed. */
  const reload = useCallback(() => { if (!gone.current) void refresh(); }, [refresh]);

  return {
    refresh, reload, answer, yesToAll, scan, putBack, restoreOne, confirmGroup, rejectGroup, hideGroup, cardActions, deleteSubject, merge,
    confirmSuggestion, confirmAllSuggestions,
  };
}
