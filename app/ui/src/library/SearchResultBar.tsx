// Says what the grid lists while a search is typed.

import { formatCount } from '../shared/format';

export interface SearchResultBarProps {
  count: number;
  query: string;
  loading: boolean;
  contentSearch: boolean;
  capped: boolean;
  pending: number;
  onClear: () => void;
}

export function SearchResultBar({ count, query, loading, contentSearch, capped, pending, onClear }: SearchResultBarProps) {
  let body;
  if (loading) {
    body = <span>{`Searching “${query}”...`}</span>;
  } else if (contentSearch) {
    const more = pending > 0 ? ` ${formatCount(pending)} not read yet, so there may be more.` : '';
    body = (
      <span>
        <b className="rc-n">{`${formatCount(count)}${capped ? '+' : ''}`}</b>
        {` result${count === 1 ? '' : 's'} for “${query}” `}
        <span className="rc-dim">
          {capped
            ? 'showing the closest matches - narrow the search to see fewer, better ones.'
            : 'matched on dates, filenames, captions, text in photos, and location.'}
          {more}
        </span>
      </span>
    );
  } else {
    body = <span className="rc-dim">Keep typing - search kicks in at 3 characters.</span>;
  }
  return (
    <div className="rc">
      {body}
      <button type="button" className="rc-clear" onClick={onClear}>Clear search</button>
    </div>
  );
}
