// The people page's bar: how many names and faces to name, the check of the
// detections while it runs, the scans for faces not yet looked for, and Close.

import type { ScanName, ScanState } from './peopleModel';
import { barCount } from './peopleModel';
import { countPhrase, formatCount } from '../shared/format';
import { IconSearch } from '../shared/Icons';

export interface PeopleBarProps {
  loaded: boolean;
  subjects: number;
  queueTotal: number;
  scans: Readonly<Record<ScanName, ScanState>>;
  unscanned: { photos: number; videos: number };
  onScan: (which: 'photos' | 'videos') => void;
  onClose: () => void;
}

function scanLabel(s: ScanState, before: string): string {
  return s.progress ? `Scanning ${formatCount(s.progress.done)} / ${formatCount(s.progress.total)}` : before;
}

export function PeopleBar({ loaded, subjects, queueTotal, scans, unscanned, onScan, onClose }: PeopleBarProps) {
  const { photos, videos, verify } = scans;
  return (
    <div className="peopleview-bar">
      <span className="peopleview-count">{barCount(loaded, subjects, queueTotal)}</span>
      <span className="peopleview-tools">
        {verify.running && (
          <span className="peopleview-verify" title="Asking the AI to confirm each detection really is a human face">
            <span className="spin" aria-hidden="true" />
            {verify.progress ? `Checking faces ${formatCount(verify.progress.done)} / ${formatCount(verify.progress.total)}` : 'Checking faces...'}
          </span>
        )}
        {unscanned.photos > 0 && (
          <button type="button" className="peopleview-scan" disabled={photos.running} onClick={() => onScan('photos')}
            title="Look for faces in photos where the face pass did not succeed - usually because face detection was unavailable when they were processed. Captions are not touched.">
            {photos.running
              ? <><span className="spin" aria-hidden="true" />{scanLabel(photos, 'Scanning photos...')}</>
              : <><IconSearch />Find faces in {countPhrase(unscanned.photos, 'photo')}</>}
          </button>
        )}
        {unscanned.videos > 0 && (
          <button type="button" className="peopleview-scan" disabled={videos.running} onClick={() => onScan('videos')}
            title="Look for faces in videos that were understood before video face detection existed. Captions and transcripts are not touched.">
            {videos.running
              ? <><span className="spin" aria-hidden="true" />{scanLabel(videos, 'Scanning videos...')}</>
              : <><IconSearch />Find faces in {countPhrase(unscanned.videos, 'video')}</>}
          </button>
        )}
        <button type="button" className="mapview-close peopleview-close" onClick={onClose}>Close</button>
      </span>
    </div>
  );
}
