// The map of geotagged items (full-width view). The map itself arrives with
// the map work; this frame holds its place in the view switch.

import type { GeoPoint } from './types';

export interface MapViewProps {
  items: GeoPoint[];
  focusId: string | null;
  onOpen: (p: GeoPoint) => void;
  onClose: () => void;
}

export function MapView(_props: MapViewProps) {
  return <main className="mapview" aria-label="Map" />;
}
