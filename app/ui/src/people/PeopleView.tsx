// The people page: the counts and scan controls, then the subjects, the
// review quiz, the groups of pets and objects, the hidden faces and the
// dialogs it hosts. It keeps nothing between openings: each opening loads
// afresh and then has the vision model confirm the faces not yet checked.
// The page's state moves only through `peopleReducer`; this component talks
// to the back end and hands each reply to the reducer as one action.

import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { errorText, useBackend } from '../ipc/backend';
import { Subscriptions } from '../ipc/client';
import type { FaceCluster, FaceRecord, SubjectKind, SubjectRecord } from '../ipc/types';
import { countPhrase, formatCount } from '../shared/format';
import { IconFaceTags } from '../shared/Icons';
import { pushUndo } from '../shared/undo';
import { NamePopup } from '../viewer/FacePopups';
import { QuizSection, SubjectSuggestions, type QuizActions } from './FaceReview';
import { GroupsToName, OtherGroups } from './GroupSections';
import { HiddenFaces } from './HiddenFaces';
import { PeopleBar } from './PeopleBar';
import { PeopleDialogs } from './PeopleDialogs';
import {
  anyDialog, FIND_BOX_FROM, groupTaggedToast, initialPeople, lookalikeToast, passesFilter, peopleReducer, photoScanToast,
  placePopup, QUEUE_LIMIT, SUGGESTION_LIMIT, tickedOf, videoScanToast, type Answer, type QueueItem,
} from './peopleModel';
import type { CardActions } from './SubjectCards';
import { FindBox, SubjectSection } from './SubjectSection';

export interface PeopleViewProps {
  onClose: () => void;
  onSelectSubject: (name: string) => void;
  onOpenItem: (id: string) => void;
  onToast: (text: string) => void;
}

export function PeopleView({ onClose, onSelectSubject, onOpenItem, onToast }: PeopleViewProps) {
  const backend = useBackend();
  const [state, dispatch] = useReducer(peopleReducer, undefined, initialPeople);
  // Set when the page closes: replies still arriving start no further work.
  const gone = useRef(false);
  const content = useRef<HTMLDivElement>(null);
  // Quiz answers are written one after another, in the order given.
  const writes = useRef<Promise<void>>(Promise.resolve());
  const toast = onToast;

  // ---- loading

  const readCounts = useCallback((which: 'both' | 'photos') => {
    backend.unscannedImageCount().then((n) => dispatch({ type: 'unscanned', photos: n }), () => undefined);
    if (which === 'both') backend.unscannedVideoCount().then((n) => dispatch({ type: 'unscanned', videos: n }), () => undefined);
  }, [backend]);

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
  }, [backend, readCounts, toast]);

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
  }, [backend, refresh, toast]);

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
  }, [backend, refresh, runVerify]);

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

  // ---- the naming popup

  const openNamePopup = useCallback((faceIds: string[], clicked: Element, defaultKind: SubjectKind) => {
    if (faceIds.length === 0) return;
    const box = content.current?.getBoundingClientRect();
    const r = clicked.getBoundingClientRect();
    const anchor = placePopup({ left: r.left, bottom: r.bottom }, box ?? { left: 0, top: 0, width: 0 });
    dispatch({ type: 'name-pop', pop: { faceIds, anchor, defaultKind } });
  }, []);

  // The popup opens where it was asked for, maybe near the bottom of the
  // page: bring it into sight whole. Escape closes it.
  const namePop = state.namePop;
  useEffect(() => {
    if (!namePop) return undefined;
    content.current?.querySelector('.fb-pop')?.scrollIntoView?.({ block: 'nearest' });
    const onKey = (e: KeyboardEvent): void => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      dispatch({ type: 'name-pop', pop: null });
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [namePop]);

  // ---- the quiz: answers leave the queue at once (the reducer's outbox) and are written here in order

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

  useEffect(() => {
    const batches = state.outbox;
    if (batches.length === 0) return;
    dispatch({ type: 'batches-taken', count: batches.length });
    for (const batch of batches) {
      for (const { entry, answer } of batch.answers) {
        writes.current = writes.current.then(() => writeAnswer(entry, answer).catch((e: unknown) => {
          toast(errorText(e));
          dispatch({ type: 'write-failed', entry });
        }));
      }
      if (batch.refresh) writes.current = writes.current.then(() => (gone.current ? undefined : refresh()));
    }
  }, [state.outbox, writeAnswer, refresh, toast]);

  const quizActions = useMemo<QuizActions>(() => ({
    yes: (e) => dispatch({ type: 'answer', faceId: e.face.id, answer: { kind: 'yes' } }),
    no: (e) => dispatch({ type: 'answer', faceId: e.face.id, answer: { kind: 'no' } }),
    pick: (e, s) => dispatch({ type: 'answer', faceId: e.face.id, answer: { kind: 'pick', subject: s } }),
    skip: (e) => dispatch({ type: 'answer', faceId: e.face.id, answer: { kind: 'skip' } }),
    yesToAll: () => dispatch({ type: 'yes-to-all' }),
    nameThem: (e, el) => openNamePopup([e.face.id], el, 'human'),
    openItem: (id) => onOpenItem(id),
  }), [openNamePopup, onOpenItem]);

  // Y, N and S answer the head card while no dialog is open.
  const head = state.queue[0];
  const dialogOpen = anyDialog(state);
  useEffect(() => {
    if (!head || dialogOpen) return undefined;
    const onKey = (ev: KeyboardEvent): void => {
      if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
      const t = ev.target;
      if (t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
      const key = ev.key.toLowerCase();
      const answer: Answer | null = key === 's' ? { kind: 'skip' }
        : head.subject === null ? null : key === 'y' ? { kind: 'yes' } : key === 'n' ? { kind: 'no' } : null;
      if (!answer) return;
      ev.preventDefault();
      dispatch({ type: 'answer', faceId: null, answer });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [head, dialogOpen]);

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
  }, [backend, onSelectSubject]);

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

  // ---- what is shown

  const { subjects, clusters, queue, filter } = state;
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
  const reviewing = state.reviewGroup !== null ? groups.find((c) => c.id === state.reviewGroup) ?? null : null;
  const nameAsPet = (faceIds: string[], el: Element) => openNamePopup(faceIds, el, 'pet');

  return (
    <main className="peopleview" aria-label="People">
      <PeopleBar loaded={state.loaded} subjects={subjects.length} queueTotal={state.queueTotal} scans={state.scans}
        unscanned={state.unscanned} onScan={(which) => { void scan(which); }} onClose={onClose} />
      <div className="peopleview-body">
        {!state.loaded ? (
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
            {people.length + pets.length >= FIND_BOX_FROM && <FindBox filter={filter} onFilter={(text) => dispatch({ type: 'filter', text })} />}
            {shownPeople.length > 0 && (
              <SubjectSection title="People" list={shownPeople} all={people.length} filtered={filtering} rename={state.rename} actions={cardActions} />
            )}
            {queue.length > 0 && (
              <QuizSection queue={queue} total={state.queueTotal} subjects={subjects} dialogOpen={dialogOpen} actions={quizActions} />
            )}
            {groups.length > 0 && (
              <GroupsToName
                groups={groups}
                subjects={subjects}
                ticks={state.ticks}
                busy={state.busyGroups}
                rejecting={state.rejectingGroups}
                onConfirm={(c, s, limit) => { void confirmGroup(c, s, limit); }}
                onReject={(c) => { void rejectGroup(c); }}
                onHide={(c) => { void hideGroup(c); }}
                onReview={(c) => dispatch({ type: 'review-group', groupId: c.id })}
                onNameIt={nameAsPet}
              />
            )}
            {shownPets.length > 0 && (
              <SubjectSection title="Pets" list={shownPets} all={pets.length} filtered={filtering} rename={state.rename} actions={cardActions} />
            )}
            {objects.length > 0 && (
              <SubjectSection title="Objects" list={objects} all={objects.length} filtered={false} rename={state.rename} actions={cardActions} />
            )}
            {subjects.length === 0 && queue.length === 0 && regionClusters.length === 0 && (
              <p className="peopleview-hint">Name a face, pet, or object above to start building your list.</p>
            )}
            {state.suggest && (
              <SubjectSuggestions
                state={state.suggest}
                onClose={() => dispatch({ type: 'suggest-close' })}
                onConfirm={(f) => { void confirmSuggestion(f); }}
                onDismiss={(f) => dispatch({ type: 'suggest-drop', faceId: f.id })}
                onConfirmAll={() => { void confirmAllSuggestions(); }}
              />
            )}
            {singles.length > 0 && <OtherGroups singles={singles} onNameIt={nameAsPet} />}
            {state.hidden.length > 0 && (
              <HiddenFaces
                hidden={state.hidden}
                open={state.hiddenOpen}
                restoring={state.restoring}
                puttingBack={state.puttingBack}
                onToggle={() => dispatch({ type: 'toggle-hidden' })}
                onPutBack={() => { void putBack(); }}
                onRestore={(id) => { void restoreOne(id); }}
                onName={(id, el) => openNamePopup([id], el, 'human')}
                onOpenItem={onOpenItem}
              />
            )}
            {state.namePop && (
              <NamePopup
                pop={{ kind: 'name', ...state.namePop }}
                subjects={subjects}
                onCancel={() => dispatch({ type: 'name-pop', pop: null })}
                onDone={(message) => {
                  dispatch({ type: 'name-pop', pop: null });
                  if (message !== '') toast(message);
                  void refresh();
                }}
              />
            )}
          </div>
        )}
      </div>
      <PeopleDialogs
        state={state}
        reviewing={reviewing}
        dispatch={dispatch}
        onHideGroup={hideGroup}
        onTagGroup={(c, s) => confirmGroup(c, s)}
        onDelete={(s) => { void deleteSubject(s); }}
        onMerge={(from, into) => { void merge(from, into); }}
        onToast={toast}
        onChanged={() => { if (!gone.current) void refresh(); }}
      />
    </main>
  );
}
