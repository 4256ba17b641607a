// One Leaflet map inside an element for as long as a component is mounted: the
// tile layer the host configured, a layer group for the component's markers,
// and a size kept in step with the element's box.

import L from 'leaflet';
import { useEffect, useRef, type MutableRefObject } from 'react';

const DEFAULT_TILE_URL = 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png';

/** The tile template the host wrote into the page, or the standard server. */
export function tileTemplate(doc: Document = document): string {
  const v = doc.querySelector('meta[name="tessiva-tile-url"]')?.getAttribute('content');
  return v && v.trim() !== '' ? v : DEFAULT_TILE_URL;
}

export interface LeafletMapSetup {
  options: L.MapOptions;
  tiles: L.TileLayerOptions;
  zoom: number;
  /** Delay of the first size check, once the element has its final box. */
  settleMs: number;
}

export interface LeafletMapRefs {
  box: MutableRefObject<HTMLDivElement | null>;
  map: MutableRefObject<L.Map | null>;
  layer: MutableRefObject<L.LayerGroup | null>;
}

/** Creates the map when the component mounts and removes it when it unmounts. */
export function useLeafletMap(setup: LeafletMapSetup): LeafletMapRefs {
  const box = useRef<HTMLDivElement | null>(null);
  const map = useRef<L.Map | null>(null);
  const layer = useRef<L.LayerGroup | null>(null);
  const first = useRef(setup);

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const { options, tiles, zoom, settleMs } = first.current;
    const m = L.map(el, options);
    L.tileLayer(tileTemplate(), tiles).addTo(m);
    m.setView([20, 0], zoom);
    layer.current = L.layerGroup().addTo(m);
    map.current = m;
    const t = setTimeout(() => m.invalidateSize(), settleMs);
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(() => m.invalidateSize()) : null;
    ro?.observe(el);
    return () => {
      clearTimeout(t);
      ro?.disconnect();
      m.remove();
      map.current = null;
      layer.current = null;
    };
  }, []);

  return { box, map, layer };
}
