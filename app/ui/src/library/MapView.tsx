// The map of geotagged items (full-width view): one dot per item inside the
// current view, at most MAP_MARKER_LIMIT at once, newest first. Tooltips are
// text nodes so file names are never read as markup.

import { useEffect, useRef, useState } from 'react';
import L from 'leaflet';
import type { GeoPoint } from '../ipc/types';
import { formatCount } from '../shared/format';
import { useLeafletMap } from '../shared/useLeafletMap';

export { tileTemplate } from '../shared/useLeafletMap';

export const MAP_MARKER_LIMIT = 2000;

export interface MapViewProps {
  items: readonly GeoPoint[];
  focusId: string | null;
  onOpen: (p: GeoPoint) => void;
  onClose: () => void;
}

/** Which points get a dot: those inside `contains`, newest first, up to the limit. */
export function pickShown(items: readonly GeoPoint[], contains: (p: GeoPoint) => boolean, limit = MAP_MARKER_LIMIT) {
  const shown: GeoPoint[] = [];
  let hidden = 0;
  for (const p of items) {
    if (!contains(p) || shown.length >= limit) hidden++;
    else shown.push(p);
  }
  return { shown, hidden };
}

export function countLine(shown: number, hidden: number, total: number): string {
  return hidden > 0
    ? `${formatCount(shown)} of ${formatCount(total)} shown - zoom in for the rest`
    : `${formatCount(total)} geotagged`;
}

export function MapView({ items, focusId, onOpen, onClose }: MapViewProps) {
  const { box: canvas, map: mapRef, layer: layerRef } = useLeafletMap({
    options: { worldCopyJump: true },
    tiles: { maxZoom: 19, attribution: '© OpenStreetMap contributors' },
    zoom: 2,
    settleMs: 30,
  });
  const openRef = useRef(onOpen);
  openRef.current = onOpen;
  const [counts, setCounts] = useState({ shown: 0, hidden: 0 });

  useEffect(() => {
    const map = mapRef.current;
    const layer = layerRef.current;
    if (!map || !layer) return undefined;
    const draw = () => {
      layer.clearLayers();
      const bounds = map.getBounds();
      const { shown, hidden } = pickShown(items, (p) => bounds.contains([p.gps_lat, p.gps_lon]));
      for (const p of shown) {
        const tip = document.createElement('span');
        tip.textContent = p.filename;
        L.circleMarker([p.gps_lat, p.gps_lon], { radius: 7, color: '#ffffff', weight: 2, fillColor: '#e0913f', fillOpacity: 0.9 })
          .bindTooltip(tip, { direction: 'top' })
          .on('click', () => openRef.current(p))
          .addTo(layer);
      }
      setCounts({ shown: shown.length, hidden });
    };
    const focus = focusId !== null ? items.find((p) => p.id === focusId) : undefined;
    if (items.length > 0 && focusId === null) {
      const b = L.latLngBounds(items.map((p) => [p.gps_lat, p.gps_lon] as [number, number]));
      map.fitBounds(b.pad(0.25), { maxZoom: 15 });
    }
    draw();
    if (focus) map.setView([focus.gps_lat, focus.gps_lon], 16, { animate: true });
    map.on('moveend zoomend', draw);
    return () => { map.off('moveend zoomend', draw); };
  }, [items, focusId, mapRef, layerRef]);

  return (
    <main className="mapview" aria-label="Map">
      <div className="mapview-bar">
        <span className="mapview-count">{countLine(counts.shown, counts.hidden, items.length)}</span>
        <span className="mapview-privacy">
          Map images come from OpenStreetMap, so they see which areas you look at. Your photos and their locations stay on this computer.
        </span>
        <button type="button" className="mapview-close" onClick={onClose}>Close map</button>
      </div>
      <div className="mapview-canvas" ref={canvas} />
    </main>
  );
}
