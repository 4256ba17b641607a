// The pet and object boxes not yet named on the people page: groups of
// similar boxes, each a card to tag at once, and the single boxes in a strip
// to name one by one.

import type { FaceCluster, SubjectRecord } from '../ipc/types';
import { formatCount } from '../shared/format';
import { ClusterCard } from './FaceReview';
import { FaceThumb } from '../shared/FaceThumb';
import { tickedOf } from './peopleModel';

export interface GroupsToNameProps {
  groups: readonly FaceCluster[];
  subjects: readonly SubjectRecord[];
  ticks: ReadonlyMap<string, ReadonlySet<string>>;
  busy: ReadonlySet<string>;
  rejecting: ReadonlySet<string>;
  onConfirm: (c: FaceCluster, s: SubjectRecord, limit?: readonly string[]) => void;
  onReject: (c: FaceCluster) => void;
  onHide: (c: FaceCluster) => void;
  onReview: (c: FaceCluster) => void;
  onNameIt: (faceIds: string[], clicked: Element) => void;
}

export function GroupsToName({ groups, subjects, ticks, busy, rejecting, onConfirm, onReject, onHide, onReview, onNameIt }: GroupsToNameProps) {
  return (
    <section className="sec pv-sec pv-clusters" aria-label="Pets & objects to name">
      <h2 className="sechead">Pets &amp; objects to name <span className="sechead-n">{formatCount(groups.length)}</span></h2>
      <p className="pv-lead">Name a pet or object once, then run Find more matches to tag the rest of their photos automatically.</p>
      <div className="pv-grid">
        {groups.map((c) => {
          const ticked = tickedOf(c, ticks);
          return (
            <ClusterCard
              key={c.id}
              cluster={c}
              subjects={subjects}
              ticked={ticked}
              busy={busy.has(c.id)}
              rejecting={rejecting.has(c.id)}
              onConfirm={(s, limit) => onConfirm(c, s, limit)}
              onReject={() => onReject(c)}
              onHide={() => onHide(c)}
              onReview={() => onReview(c)}
              onNameIt={(el) => onNameIt(c.face_ids.filter((id) => ticked.has(id)), el)}
            />
          );
        })}
      </div>
    </section>
  );
}

export function OtherGroups({ singles, onNameIt }: { singles: readonly FaceCluster[]; onNameIt: (faceIds: string[], clicked: Element) => void }) {
  return (
    <section className="sec pv-sec peopleview-other" aria-label="Other pets & objects">
      <h2 className="sechead">Other pets &amp; objects <span className="sechead-n">{formatCount(singles.length)}</span></h2>
      <div className="pv-other-strip">
        {singles.map((c) => (
          <button key={c.id} type="button" className="pv-other-face" title="Tap to name"
            onClick={(e) => onNameIt(c.face_ids, e.currentTarget)}>
            <FaceThumb faceId={c.representative.id} alt="Unnamed pet or object" />
          </button>
        ))}
      </div>
    </section>
  );
}
