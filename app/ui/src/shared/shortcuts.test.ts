import { describe, expect, it } from 'vitest';
import { appKeyAction, isTyping, SHORTCUTS, type KeyContext, type KeyInput } from './shortcuts';

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput =>
  ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

const idle: KeyContext = { typing: false, undoCount: 0, geotagged: 0, selectMode: false, selectBlocked: false };

describe('App key handlers', () => {
  const cases: Array<[string, KeyInput, Partial<KeyContext>, ReturnType<typeof appKeyAction>]> = [
    ['? opens the list', key('?', { shiftKey: true }), {}, { kind: 'toggle-overlay' }],
    ['? while typing types a character', key('?', { shiftKey: true }), { typing: true }, null],
    ['Ctrl+? is not the toggle', key('?', { ctrlKey: true }), {}, null],
    ['Alt+? is not the toggle', key('?', { altKey: true }), {}, null],
    ['Ctrl+Z on an empty stack', key('z', { ctrlKey: true }), {}, { kind: 'nothing-to-undo' }],
    ['Meta+Z with entries', key('z', { metaKey: true }), { undoCount: 2 }, { kind: 'undo' }],
    ['Ctrl+Z with caps lock', key('Z', { ctrlKey: true }), { undoCount: 1 }, { kind: 'undo' }],
    ['Ctrl+Shift+Z does nothing', key('Z', { ctrlKey: true, shiftKey: true }), { undoCount: 1 }, null],
    ['Ctrl+Z in a text field keeps its own undo', key('z', { ctrlKey: true }), { typing: true, undoCount: 1 }, null],
    ['Ctrl+1 is the library', key('1', { ctrlKey: true }), {}, { kind: 'view', view: 'grid' }],
    ['Ctrl+3 works while typing', key('3', { ctrlKey: true }), { typing: true }, { kind: 'view', view: 'people' }],
    ['Ctrl+3 works while a dialog blocks select', key('3', { ctrlKey: true }), { selectBlocked: true }, { kind: 'view', view: 'people' }],
    ['Ctrl+4 without geotagged items', key('4', { ctrlKey: true }), {}, null],
    ['Ctrl+4 with geotagged items', key('4', { ctrlKey: true }), { geotagged: 3 }, { kind: 'view', view: 'map' }],
    ['Ctrl+Alt+2 is not a view key', key('2', { ctrlKey: true, altKey: true }), {}, null],
    ['Ctrl+Shift+2 is not a view key', key('2', { ctrlKey: true, shiftKey: true }), {}, null],
    ['plain 2 is nothing', key('2'), {}, null],
    ['Ctrl+A selects', key('a', { ctrlKey: true }), {}, { kind: 'select-all' }],
    ['Ctrl+A while typing selects text', key('a', { ctrlKey: true }), { typing: true }, null],
    ['Ctrl+A while the lightbox is open', key('a', { ctrlKey: true }), { selectBlocked: true }, null],
    ['Escape leaves select mode', key('Escape'), { selectMode: true }, { kind: 'leave-select' }],
    ['Escape outside select mode', key('Escape'), {}, null],
    ['Escape in select mode with the overlay open', key('Escape'), { selectMode: true, selectBlocked: true }, null],
  ];
  it.each(cases)('%s', (_n, input, ctx, want) => {
    expect(appKeyAction(input, { ...idle, ...ctx })).toStrictEqual(want);
  });
});

describe('isTyping', () => {
  it('knows text fields, text areas and editable elements', () => {
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    document.body.append(editable);
    expect(isTyping(document.createElement('input'))).toBe(true);
    expect(isTyping(document.createElement('textarea'))).toBe(true);
    expect(isTyping(editable)).toBe(true);
    expect(isTyping(document.createElement('button'))).toBe(false);
    expect(isTyping(null)).toBe(false);
    editable.remove();
  });
});

describe('shortcut list', () => {
  it('never repeats a key inside one group', () => {
    for (const g of SHORTCUTS) {
      const keys = g.rows.map(([k]) => k);
      expect(new Set(keys).size, g.where).toBe(keys.length);
    }
  });
});
