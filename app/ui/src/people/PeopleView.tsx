// The people page: the counts and scan controls, then the subjects, the
// review quiz, the groups of pets and objects, the hidden faces and the
// dialogs it hosts. It keeps nothing between openings: each opening loads
// afresh and then has the vision model confirm the faces not yet checked.
// The page's state moves only through `peopleReducer`; `usePeopleWork` talks
// to the back end, and this component composes the sections by concern.

import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import type { SubjectKind } from '../ipc/types';
import { IconFaceTags } from '../shared/Icons';
import { NamePopup } from '../shared/FacePopups';
import { QuizSection, SubjectSuggestions, type QuizActions } from './FaceReview';
import { GroupsToName, OtherGroups } from './GroupSections';
import { HiddenFaces } from './HiddenFaces';
import { PeopleBar } from './PeopleBar';
import { PeopleDialogs } from './PeopleDialogs';
import { anyDialog, FIND_BOX_FROM, initialPeople, passesFilter, peopleReducer, placePopup, type Answer } from './peopleModel';
import { FindBox, SubjectSection } from './SubjectSection';
import { usePeopleWork } from './usePeopleWork';

export interface PeopleViewProps {
  onClose: () => void;
  onSelectSubject: (name: string) => void;
  onOpenItem: (id: string) => void;
  onToast: (text: string) => void;
}

export function PeopleView({ onClose, onSelectSubject, onOpenItem, onToast }: PeopleViewProps) {
  const [state, dispatch] = useReducer(peopleReducer, undefined, initialPeople);
  const content = useRef<HTMLDivElement>(null);
  const work = usePeopleWork(state, dispatch, { onToast, onSelectSubject });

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

  const { answer, yesToAll } = work;
  const quizActions = useMemo<QuizActions>(() => ({
    yes: (e) => answer(e.face.id, { kind: 'yes' }),
    no: (e) => answer(e.face.id, { kind: 'no' }),
    pick: (e, s) => answer(e.face.id, { kind: 'pick', subject: s }),
    skip: (e) => answer(e.face.id, { kind: 'skip' }),
    yesToAll,
    nameThem: (e, el) => openNamePopup([e.face.id], el, 'human'),
    openItem: (id) => onOpenItem(id),
  }), [answer, yesToAll, openNamePopup, onOpenItem]);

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
      const a: Answer | null = key === 's' ? { kind: 'skip' }
        : head.subject === null ? null : key === 'y' ? { kind: 'yes' } : key === 'n' ? { kind: 'no' } : null;
      if (!a) return;
      ev.preventDefault();
      answer(head.face.id, a);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [head, dialogOpen, answer]);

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
        unscanned={state.unscanned} onScan={(which) => { void work.scan(which); }} onClose={onClose} />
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
              <SubjectSection title="People" list={shownPeople} all={people.length} filtered={filtering} rename={state.rename} actions={work.cardActions} />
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
                onConfirm={(c, s, limit) => { void work.confirmGroup(c, s, limit); }}
                onReject={(c) => { void work.rejectGroup(c); }}
                onHide={(c) => { void work.hideGroup(c); }}
                onReview={(c) => dispatch({ type: 'review-group', groupId: c.id })}
                onNameIt={nameAsPet}
              />
            )}
            {shownPets.length > 0 && (
              <SubjectSection title="Pets" list={shownPets} all={pets.length} filtered={filtering} rename={state.rename} actions={work.cardActions} />
            )}
            {objects.length > 0 && (
              <SubjectSection title="Objects" list={objects} all={objects.length} filtered={false} rename={state.rename} actions={work.cardActions} />
            )}
            {subjects.length === 0 && queue.length === 0 && regionClusters.length === 0 && (
              <p className="peopleview-hint">Name a face, pet, or object above to start building your list.</p>
            )}
            {state.suggest && (
              <SubjectSuggestions
                state={state.suggest}
                onClose={() => dispatch({ type: 'suggest-close' })}
                onConfirm={(f) => { void work.confirmSuggestion(f); }}
                onDismiss={(f) => dispatch({ type: 'suggest-drop', faceId: f.id })}
                onConfirmAll={() => { void work.confirmAllSuggestions(); }}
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
                onPutBack={() => { void work.putBack(); }}
                onRestore={(id) => { void work.restoreOne(id); }}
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
                  if (message !== '') onToast(message);
                  void work.refresh();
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
        onHideGroup={work.hideGroup}
        onTagGroup={(c, s) => work.confirmGroup(c, s)}
        onDelete={(s) => { void work.deleteSubject(s); }}
        onMerge={(from, into) => { void work.merge(from, into); }}
        onToast={onToast}
        onChanged={work.reload}
      />
    </main>
  );
}
