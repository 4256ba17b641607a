// The bar across the top of the gallery: brand, search box and tools.
// The query lives in the App; this bar only reports changes. The suggestions
// drop-down and recent searches arrive with the search box's own work.

import { useEffect, useRef } from 'react';
import { BrandMark, IconAddFolder, IconSearch, IconTrash } from './Icons';
import { isTyping } from './shortcuts';

export const THUMBNAIL_SIZES: Array<[number, string]> = [[104, 'S'], [140, 'M'], [192, 'L']];

export interface HeaderProps {
  query: string;
  onQueryChange: (text: string) => void;
  density: number;
  onDensityChange: (size: number) => void;
  onReset: () => void;
  onIndexFolder: () => void;
  scopeName: string | null;
}

export function Header({ query, onQueryChange, density, onDensityChange, onReset, onIndexFolder, scopeName }: HeaderProps) {
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      const slash = e.key === '/' && !e.ctrlKey && !e.metaKey && !e.altKey && !isTyping(document.activeElement);
      const ctrlK = (e.key === 'k' || e.key === 'K') && (e.ctrlKey || e.metaKey);
      if (!slash && !ctrlK) return;
      e.preventDefault();
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <header className="top">
      <div className="brand">
        <BrandMark />
        <b>Tessiva</b>
        <span className="brand-org">by Quarrow</span>
        <span className="brand-local">local</span>
      </div>
      <form className={`search${query !== '' ? ' has' : ''}`} autoComplete="off" onSubmit={(e) => e.preventDefault()}>
        <IconSearch />
        <input
          ref={input}
          type="text"
          aria-label="Search"
          placeholder={scopeName ? `Search ${scopeName}` : 'Search everything. Try: us driving ferraris in vegas'}
          value={query}
          onChange={(e) => onQueryChange(e.target.value)}
        />
        <button type="button" className="search-clear" aria-label="Clear" onClick={() => onQueryChange('')}>×</button>
      </form>
      <div className="tools">
        <button type="button" className="top-cta" aria-label="Index a folder" title="Index a folder" onClick={onIndexFolder}>
          <IconAddFolder />
          <span>Index a folder</span>
        </button>
        <div className="seg" role="group" aria-label="Thumbnail size">
          {THUMBNAIL_SIZES.map(([size, label]) => (
            <button type="button" key={size} className={size === density ? 'on' : undefined} onClick={() => onDensityChange(size)}>
              {label}
            </button>
          ))}
        </div>
        <button type="button" className="iconbtn" title="Start fresh" aria-label="Start fresh" onClick={onReset}>
          <IconTrash />
        </button>
      </div>
    </header>
  );
}
