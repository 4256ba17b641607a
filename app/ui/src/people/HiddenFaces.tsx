// The hidden faces at the foot of the people page: folded by default; each
// goes back to the quiz with a click, or is named or opened from its tools,
// and one button puts back whatever looks like somebody already named.

import type { FaceRecord } from '../ipc/types';
import { formatCount } from '../shared/format';
import { IconAddRegion, IconFaceTags } from '../shared/Icons';
import { FaceThumb } from '../shared/FaceThumb';

export interface HiddenFacesProps {
  hidden: readonly FaceRecord[];
  open: boolean;
  restoring: ReadonlySet<string>;
  puttingBack: boolean;
  onToggle: () => void;
  onPutBack: () => void;
  onRestore: (faceId: string) => void;
  onName: (faceId: string, clicked: Element) => void;
  onOpenItem: (itemId: string) => void;
}

export function HiddenFaces({ hidden, open, restoring, puttingBack, onToggle, onPutBack, onRestore, onName, onOpenItem }: HiddenFacesProps) {
  return (
    <section className="sec pv-sec pv-hidden" aria-label="Hidden faces">
      <button type="button" className={`pv-hidden-head${open ? ' open' : ''}`} aria-expanded={open} onClick={onToggle}>
        <span className="pv-caret" aria-hidden="true">▸</span>
        Hidden faces
        <span className="pv-pill">{formatCount(hidden.length)}</span>
      </button>
      {open && (
        <div className="pv-hidden-body">
          <button type="button" className="pv-pill-btn" disabled={puttingBack} onClick={onPutBack}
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
                  disabled={restoring.has(f.id)} onClick={() => onRestore(f.id)}>
                  <FaceThumb faceId={f.id} alt="Hidden face" />
                </button>
                <span className="pv-hidden-tools">
                  <button type="button" className="pv-tool" aria-label="Name this"
                    title="Say what this is - a person, a pet, or an object"
                    onClick={(e) => onName(f.id, e.currentTarget)}><IconFaceTags /></button>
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
  );
}
