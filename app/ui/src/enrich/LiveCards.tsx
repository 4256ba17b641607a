// The small cards under the live run panel's readout: the map of the places
// met so far, and the years the items were taken in.

import L from 'leaflet';
import { useEffect } from 'react';
import { formatCount } from '../shared/format';
import { useLeafletMap } from '../shared/useLeafletMap';
import type { Place } from './panelModel';

export function LiveMap({ places }: { places: readonly Place[] }) {
  const { box, map: mapRef, layer: layerRef } = useLeafletMap({
    options: {
      zoomControl: false, attributionControl: false, dragging: false, scrollWheelZoom: false,
      doubleClickZoom: false, boxZoom: false, keyboard: false, touchZoom: false,
    },
    tiles: { maxZoom: 19 },
    zoom: 1,
    settleMs: 40,
  });

  useEffect(() => {
    const map = mapRef.current;
    const layer = layerRef.current;
    if (!map || !layer || places.length === 0) return;
    layer.clearLayers();
    for (const p of places) {
      const style = p.done
        ? { color: '#35d17a', fillColor: '#35d17a', radius: 4, weight: 1, opacity: 0.65, fillOpacity: 0.4 }
        : { color: '#ef4444', fillColor: '#ef4444', radius: 8, weight: 3, opacity: 1, fillOpacity: 0.85, className: 'geo-live' };
      L.circleMarker([p.lat, p.lon], { ...style, interactive: false }).addTo(layer);
    }
    const first = places[0];
    if (places.length === 1 && first) map.setView([first.lat, first.lon], 15, { animate: true });
    else map.fitBounds(L.latLngBounds(places.map((p) => [p.lat, p.lon] as [number, number])), { padding: [18, 18], maxZoom: 15, animate: true });
  }, [places, mapRef, layerRef]);

  return <div className="eu-card eu-mapcard"><div ref={box} className="eu-map" /></div>;
}

export function YearsCard({ years }: { years: ReadonlyMap<number, number> }) {
  if (years.size === 0) return null;
  const list = [...years.entries()].sort((a, b) => a[0] - b[0]);
  const most = Math.max(...list.map(([, c]) => c));
  const first = list[0]?.[0];
  const last = list[list.length - 1]?.[0];
  return (
    <div className="eu-card eu-years">
      <div className="eu-card-title">When</div>
      <div className="eu-bars">
        {list.map(([y, c]) => (
          <span key={y} title={`${y}: ${formatCount(c)}`} style={{ height: `${Math.max(6, (c / most) * 100)}%` }} />
        ))}
      </div>
      <div className="eu-years-ends">
        <span>{first}</span>
        {last !== first ? <span>{last}</span> : null}
      </div>
    </div>
  );
}
