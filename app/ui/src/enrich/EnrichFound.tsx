// The cards under the run panel's readout: the map of the places met so
// far (left out until there is one), what has been found, and the years.

import { formatCount } from '../shared/format';
import { LiveMap, YearsCard } from './LiveCards';
import { MAX_PORTRAITS, type Place } from './panelModel';

export interface EnrichFoundProps {
  places: readonly Place[];
  portraits: number;
  withText: number;
  /** Faces seen in the video being read. */
  sightings: number;
  years: ReadonlyMap<number, number>;
}

export function EnrichFound({ places, portraits, withText, sightings, years }: EnrichFoundProps) {
  return (
    <div className={`eu-panels${places.length > 0 ? '' : ' no-map'}`}>
      {places.length > 0 ? <LiveMap places={places} /> : null}
      <div className="eu-card eu-found">
        <div className="eu-card-title">Found</div>
        <dl>
          <div><dt>Faces</dt><dd>{portraits >= MAX_PORTRAITS ? `${MAX_PORTRAITS}+` : formatCount(portraits)}</dd></div>
          <div><dt>Places</dt><dd>{formatCount(places.length)}</dd></div>
          <div><dt>With text</dt><dd>{formatCount(withText)}</dd></div>
          {sightings > 0 ? <div><dt>In this video</dt><dd>{formatCount(sightings)}</dd></div> : null}
        </dl>
      </div>
      <YearsCard years={years} />
    </div>
  );
}
