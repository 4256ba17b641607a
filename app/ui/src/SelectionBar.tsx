// The bulk actions bar of select mode. Its actions arrive with the item
// actions work; this frame only counts the selection.

import { formatCount } from './format';
import type { ExportProgress } from './types';

export function SelectionBar({ count }: { count: number; exportAt: ExportProgress | null }) {
  return (
    <div className="selbar" role="toolbar" aria-label="Selection actions">
      <span className="selbar-count">{count === 0 ? 'Nothing selected' : `${formatCount(count)} selected`}</span>
    </div>
  );
}
