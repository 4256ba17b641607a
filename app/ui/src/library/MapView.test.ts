import { describe, expect, it } from 'vitest';
import { countLine, pickShown, tileTemplate } from './MapView';
import type { GeoPoint } from '../ipc/types';

const pt = (i: number, lat: number): GeoPoint => ({ id: `p${i}`, filename: `f${i}.jpg`, gps_lat: lat, gps_lon: 0 } as GeoPoint);
const inside = (p: GeoPoint) => p.gps_lat >= 0;

describe('pickShown', () => {
  const many = Array.from({ length: 2500 }, (_, i) => pt(i, 1));
  const cases = [
    { name: 'nothing', items: [] as GeoPoint[], limit: 2000, shown: [] as string[], hidden: 0 },
    { name: 'outside the view counts as hidden', items: [pt(0, 1), pt(1, -1), pt(2, 2)], limit: 2000, shown: ['p0', 'p2'], hidden: 1 },
    { name: 'the newest up to the limit', items: [pt(0, 1), pt(1, 1), pt(2, 1)], limit: 2, shown: ['p0', 'p1'], hidden: 1 },
    { name: 'same position, each its own dot', items: [pt(0, 5), pt(1, 5)], limit: 2000, shown: ['p0', 'p1'], hidden: 0 },
  ];
  it.each(cases)('$name', ({ items, limit, shown, hidden }) => {
    const r = pickShown(items, inside, limit);
    expect(r.shown.map((p) => p.id)).toEqual(shown);
    expect(r.hidden).toBe(hidden);
  });
  it('draws the newest 2,000 of 2,500 inside the view', () => {
    const r = pickShown(many, inside);
    expect(r.shown.length).toBe(2000);
    expect(r.shown[1999]!.id).toBe('p1999');
    expect(r.hidden).toBe(500);
    expect(countLine(r.shown.length, r.hidden, many.length)).toBe('2,000 of 2,500 shown - zoom in for the rest');
  });
});

describe('countLine and tileTemplate', () => {
  it.each([
    { shown: 0, hidden: 0, total: 0, want: '0 geotagged' },
    { shown: 3, hidden: 0, total: 3, want: '3 geotagged' },
    { shown: 1, hidden: 2, total: 3, want: '1 of 3 shown - zoom in for the rest' },
  ])('$want', ({ shown, hidden, total, want }) => {
    expect(countLine(shown, hidden, total)).toBe(want);
  });
  it('reads the template the host wrote into the page, else the standard server', () => {
    expect(tileTemplate(document)).toBe('https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png');
    const m = document.createElement('meta');
    m.name = 'tessiva-tile-url';
    m.content = 'http://127.0.0.1:9/tiles/{z}/{x}/{y}.png';
    document.head.appendChild(m);
    expect(tileTemplate(document)).toBe('http://127.0.0.1:9/tiles/{z}/{x}/{y}.png');
    m.remove();
  });
});
