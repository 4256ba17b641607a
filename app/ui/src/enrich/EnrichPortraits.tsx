// The faces met during the run, under the panel's foot: a named one loses
// its name with a click, an unnamed one opens the bar of names to pick from.

import type { SubjectRecord } from '../ipc/types';
import type { Portrait } from './panelModel';
import { Portrait as PortraitPicture } from './Portrait';

export interface PickBarProps {
  faceId: string;
  subjects: readonly SubjectRecord[];
  onPick: (faceId: string, s: SubjectRecord) => void;
  onClose: () => void;
}

/** "Who is this?" with a chip per named subject, for the picked portrait. */
export function PickBar({ faceId, subjects, onPick, onClose }: PickBarProps) {
  return (
    <div className="eu-tagbar">
      <PortraitPicture faceId={faceId} size={38} />
      {subjects.length === 0 ? (
        <span className="eu-tag-hint">Nobody is named yet - name someone in People first.</span>
      ) : (
        <>
          <span className="eu-tag-hint">Who is this?</span>
          <div className="eu-chips">
            {subjects.map((s) => (
              <button key={s.id} type="button" className="eu-chip" onClick={() => onPick(faceId, s)}>{s.name}</button>
            ))}
          </div>
        </>
      )}
      <button type="button" className="eu-tag-x" aria-label="Close" onClick={onClose}>×</button>
    </div>
  );
}

export interface PortraitStripProps {
  portraits: readonly Portrait[];
  picking: string | null;
  onUnname: (faceId: string, name: string) => void;
  onPick: (faceId: string) => void;
}

export function PortraitStrip({ portraits, picking, onUnname, onPick }: PortraitStripProps) {
  return (
    <div className="eu-portraits">
      {portraits.map((p) => (
        p.name !== null ? (
          <button key={p.faceId} type="button" className="eu-portrait named" title={`${p.name} - click to remove`}
            aria-label={`Remove ${p.name} from this face`} onClick={() => onUnname(p.faceId, p.name ?? '')}>
            <PortraitPicture faceId={p.faceId} size={50} />
            <span className="eu-portrait-name">{p.name}</span>
          </button>
        ) : (
          <button key={p.faceId} type="button" className={`eu-portrait${picking === p.faceId ? ' picked' : ''}`}
            title="Click to say who this is" aria-label="Name this face"
            onClick={() => onPick(p.faceId)}>
            <PortraitPicture faceId={p.faceId} size={50} />
          </button>
        )
      ))}
    </div>
  );
}
