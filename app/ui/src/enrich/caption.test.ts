import { describe, expect, it } from 'vitest';
import { cleanReadableText, hasReadableText, relabelCaption, splitCaption } from './caption';

describe('caption display rules', () => {
  it.each([
    ['no text, then a description', 'TEXT: none\nDESCRIPTION: A dog on a beach.', null, 'What I see: A dog on a beach.'],
    ['a dotted none', 'TEXT: None.\nDESCRIPTION: A hall.', null, 'What I see: A hall.'],
    ['trailing dots dropped', 'TEXT: OPEN 24 HOURS...\nDESCRIPTION: A shop front.', 'OPEN 24 HOURS', 'What I see: A shop front.'],
    ['no labels at all', 'A cat asleep on a chair.', null, 'A cat asleep on a chair.'],
    ['a lower-case label after blanks', '  text: EXIT  description: A corridor.', 'EXIT', 'What I see: A corridor.'],
    ['only the text so far', 'TEXT: none', null, ''],
    ['half a label', 'TEX', null, 'TEX'],
    ['a later DESCRIPTION stays', 'TEXT: A\nDESCRIPTION: one DESCRIPTION: two', 'A', 'What I see: one DESCRIPTION: two'],
    ['TEXT: not at the start stays', 'A sign reads TEXT: hello', null, 'A sign reads TEXT: hello'],
  ])('%s', (_name, raw, readable, rest) => {
    expect(splitCaption(relabelCaption(raw))).toEqual({ readable, rest });
  });

  it('relabels with plain words and a line break before the description', () => {
    expect(relabelCaption('TEXT: STOP\nDESCRIPTION: A red sign.')).toBe('Text I can read: STOP\nWhat I see: A red sign.');
    expect(relabelCaption('\n  DESCRIPTION: x')).toBe('What I see: x');
  });

  it('splits a text cut short while typing', () => {
    const full = relabelCaption('TEXT: OPEN\nDESCRIPTION: A shop.');
    expect(splitCaption(full.slice(0, full.indexOf('\n')))).toEqual({ readable: 'OPEN', rest: '' });
    expect(splitCaption(full.slice(0, full.indexOf('What') + 4))).toEqual({ readable: 'OPEN\nWhat', rest: '' });
  });

  it('cleans the readable part', () => {
    expect(cleanReadableText('  . . ')).toBeNull();
    expect(cleanReadableText('NONE')).toBeNull();
    expect(cleanReadableText(' 3.5 km . ')).toBe('3.5 km');
    expect(hasReadableText('TEXT: 3.5 km\nDESCRIPTION: a sign')).toBe(true);
    expect(hasReadableText('TEXT: none.\nDESCRIPTION: a sign')).toBe(false);
  });
});
