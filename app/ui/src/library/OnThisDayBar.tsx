// Says what the grid lists while "On this day" is open.

import { formatCount } from '../shared/format';

export function yearsPhrase(years: string[]): string {
  if (years.length === 0) return '';
  if (years.length === 1) return years[0] ?? '';
  if (years.length === 2) return `${years[0] ?? ''} and ${years[1] ?? ''}`;
  if (years.length <= 4) return `${years.slice(0, -1).join(', ')} and ${years[years.length - 1] ?? ''}`;
  return `${years.length} different years, back to ${years[years.length - 1] ?? ''}`;
}

export interface OnThisDayBarProps {
  years: Array<[string, number]>;
  count: number;
  onClear: () => void;
}

export function OnThisDayBar({ years, count, onClear }: OnThisDayBarProps) {
  const sum = years.reduce((n, [, c]) => n + c, 0);
  let line = 'Nothing from earlier years today.';
  if (years.length > 0) {
    line = `${formatCount(sum)} from ${yearsPhrase(years.map(([y]) => y))}`;
    if (count < sum) line += ` - showing the most recent ${formatCount(count)}`;
  }
  return (
    <div className="simbar" role="status">
      <span className="otd-mark" aria-hidden="true" />
      <div className="simbar-text">
        <b>On this day</b>
        <span>{line}</span>
      </div>
      <button type="button" className="simbar-back" onClick={onClear}>Back to everything</button>
    </div>
  );
}
