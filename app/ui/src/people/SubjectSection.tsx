// The named subjects on the people page: the find box once the list is long,
// and one section of cards per kind, counted (and counted against the whole
// list while the find box filters it).

import { formatCount } from '../shared/format';
import type { SubjectRecord } from '../ipc/types';
import type { RenameState } from './peopleModel';
import { PersonCard, type CardActions } from './SubjectCards';

export function FindBox({ filter, onFilter }: { filter: string; onFilter: (text: string) => void }) {
  return (
    <div className="pv-find">
      <input type="search" placeholder="Find someone by name" aria-label="Find someone by name" value={filter}
        onChange={(e) => onFilter(e.target.value)} />
      {filter !== '' && <button type="button" className="pv-find-clear" onClick={() => onFilter('')}>Clear</button>}
    </div>
  );
}

export interface SubjectSectionProps {
  title: string;
  list: readonly SubjectRecord[];
  /** How many there are before the filter. */
  all: number;
  filtered: boolean;
  rename: RenameState | null;
  actions: CardActions;
}

export function SubjectSection({ title, list, all, filtered, rename, actions }: SubjectSectionProps) {
  return (
    <section className="sec pv-sec" aria-label={title}>
      <h2 className="sechead">{title} <span className="sechead-n">{filtered ? `${formatCount(list.length)} of ${formatCount(all)}` : formatCount(all)}</span></h2>
      <div className="pv-grid pv-grid-sm">
        {list.map((s) => <PersonCard key={s.id} subject={s} rename={rename && rename.id === s.id ? rename : null} actions={actions} />)}
      </div>
    </section>
  );
}
