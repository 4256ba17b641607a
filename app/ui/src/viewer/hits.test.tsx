import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { hasHit, markHits, parseSegments, searchTerms, termPattern } from './hits';

describe('parseSegments', () => {
  const cases: { name: string; input: string | null; want: unknown }[] = [
    { name: 'empty text', input: '', want: null },
    { name: 'null', input: null, want: null },
    { name: 'not JSON', input: 'hello [', want: null },
    { name: 'not an array', input: '{"start":0,"end":1,"text":"a"}', want: null },
    { name: 'empty array', input: '[]', want: null },
    { name: 'one element lacks a numeric end', input: '[{"start":0,"end":1,"text":"a"},{"start":1,"end":"2","text":"b"}]', want: null },
    { name: 'text not a string', input: '[{"start":0,"end":1,"text":5}]', want: null },
    { name: 'element not an object', input: '[3]', want: null },
    {
      name: 'valid list keeps only the three fields',
      input: '[{"start":0,"end":1.5,"text":"hi there","speaker":"x"},{"start":1.5,"end":3,"text":"bye"}]',
      want: [{ start: 0, end: 1.5, text: 'hi there' }, { start: 1.5, end: 3, text: 'bye' }],
    },
  ];
  it.each(cases)('$name', ({ input, want }) => {
    expect(parseSegments(input)).toEqual(want);
  });
});

describe('searchTerms', () => {
  const cases = [
    { input: 'The cat and the dog!', want: ['cat', 'dog'] },
    { input: 'a 4k', want: ['4k'] },
    { input: 'café', want: ['caf'] },
    { input: 'dog dog-house', want: ['dog', 'dog', 'house'] },
    { input: 'WITH that For', want: [] },
    { input: '', want: [] },
  ];
  it.each(cases)('$input', ({ input, want }) => {
    expect(searchTerms(input)).toEqual(want);
  });
});

describe('termPattern and hasHit', () => {
  it('gives no pattern and no hit without terms', () => {
    expect(termPattern([])).toBeNull();
    expect(hasHit('anything', [])).toBe(false);
  });
  const cases = [
    { text: 'Dogs in the park', terms: ['dog'], want: true },
    { text: 'a doghouse', terms: ['dog'], want: true },
    { text: 'one hotdog', terms: ['dog'], want: false },
    { text: 'aaab here', terms: ['a+b'], want: false }, // escaped literally, no regex meaning
    { text: 'a+b here', terms: ['a+b'], want: true },
    { text: 'price (x) here', terms: ['(x'], want: false },
    { text: 'CAT nap', terms: ['cat'], want: true },
  ];
  it.each(cases)('$terms in "$text"', ({ text, terms, want }) => {
    expect(hasHit(text, terms)).toBe(want);
    // A global pattern reused must not carry state between calls.
    expect(hasHit(text, terms)).toBe(want);
  });
});

describe('markHits', () => {
  const cases: { name: string; text: string; terms: string[]; want: string }[] = [
    { name: 'whole word from prefix', text: 'two cats here', terms: ['ca'], want: 'two <mark class="lb-hit">cats</mark> here' },
    { name: 'overlapping terms mark once', text: 'cats', terms: ['ca', 'cat'], want: '<mark class="lb-hit">cats</mark>' },
    { name: 'no hits is one plain piece', text: 'nothing here', terms: ['dog'], want: 'nothing here' },
    { name: 'no terms returns the text', text: 'a <b>x</b>', terms: [], want: 'a &lt;b&gt;x&lt;/b&gt;' },
    { name: 'markup in the text stays text', text: '<b>dog</b>', terms: ['dog'], want: '&lt;b&gt;<mark class="lb-hit">dog</mark>&lt;/b&gt;' },
    { name: 'hits at both ends', text: 'Dog and doghouse', terms: ['dog'], want: '<mark class="lb-hit">Dog</mark> and <mark class="lb-hit">doghouse</mark>' },
  ];
  it.each(cases)('$name', ({ text, terms, want }) => {
    const { container } = render(<p>{markHits(text, terms)}</p>);
    expect(container.querySelector('p')!.innerHTML).toBe(want);
  });
  it('returns the text itself without terms', () => {
    expect(markHits('plain', [])).toBe('plain');
  });
});
