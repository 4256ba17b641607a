// The dialogs the people page opens over itself: a subject's progression
// over the years, the review of one group's faces, forgetting a subject,
// the faces tagged with a subject, and merging one subject into another.

import type { FaceCluster, SubjectRecord } from '../ipc/types';
import { ClusterReviewDialog } from './FaceReview';
import { tickedOf, type PeopleAction, type PeopleState } from './peopleModel';
import { ProgressionPlayer } from './ProgressionPlayer';
import { MergeSubjectDialog, SubjectFacesDialog, UnassignSubjectDialog } from './SubjectCards';

export interface PeopleDialogsProps {
  state: Pick<PeopleState, 'progressionOf' | 'deleting' | 'facesOf' | 'merging' | 'subjects' | 'ticks' | 'busyGroups'>;
  /** The group under review, if it is still on the page. */
  reviewing: FaceCluster | null;
  dispatch: (a: PeopleAction) => void;
  onHideGroup: (c: FaceCluster) => Promise<void>;
  onTagGroup: (c: FaceCluster, s: SubjectRecord) => Promise<void>;
  onDelete: (s: SubjectRecord) => void;
  onMerge: (from: SubjectRecord, into: SubjectRecord) => void;
  onToast: (text: string) => void;
  onChanged: () => void;
}

export function PeopleDialogs({ state, reviewing, dispatch, onHideGroup, onTagGroup, onDelete, onMerge, onToast, onChanged }: PeopleDialogsProps) {
  const { progressionOf, deleting, facesOf, merging } = state;
  const endReview = () => dispatch({ type: 'review-group', groupId: null });
  return (
    <>
      {progressionOf && (
        <ProgressionPlayer subject={progressionOf} onClose={() => dispatch({ type: 'show', dialog: 'progressionOf', subject: null })} />
      )}
      {reviewing && (
        <ClusterReviewDialog
          cluster={reviewing}
          ticked={tickedOf(reviewing, state.ticks)}
          busy={state.busyGroups.has(reviewing.id)}
          onTicks={(next) => dispatch({ type: 'ticks', groupId: reviewing.id, ticks: next })}
          onClose={endReview}
          onHide={() => { void onHideGroup(reviewing).finally(endReview); }}
          onTag={() => {
            const s = reviewing.suggested;
            if (s) void onTagGroup(reviewing, s.subject).finally(endReview);
          }}
        />
      )}
      {deleting && (
        <UnassignSubjectDialog
          subject={deleting.subject}
          busy={deleting.busy}
          error={deleting.error}
          onCancel={() => dispatch({ type: 'delete-ask', subject: null })}
          onConfirm={() => onDelete(deleting.subject)}
        />
      )}
      {facesOf && (
        <SubjectFacesDialog
          subject={facesOf}
          onClose={() => dispatch({ type: 'show', dialog: 'facesOf', subject: null })}
          onToast={onToast}
          onChanged={onChanged}
        />
      )}
      {merging && (
        <MergeSubjectDialog
          subject={merging}
          others={state.subjects.filter((s) => s.id !== merging.id)}
          onClose={() => dispatch({ type: 'show', dialog: 'merging', subject: null })}
          onPick={(into) => onMerge(merging, into)}
        />
      )}
    </>
  );
}
