import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { useRef, useState, type ReactNode } from 'react';
import { focusableWithin, useFocusTrap } from './useFocusTrap';

// jsdom does no layout, so offsetParent is always null; treat an element as
// displayed unless it or an ancestor is marked hidden.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, 'offsetParent', {
    configurable: true,
    get(this: HTMLElement) {
      return this.closest('[hidden]') ? null : this.parentElement;
    },
  });
});
afterEach(cleanup);

function Dialog({ children, on = true }: { children: ReactNode; on?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, on);
  return <div ref={ref} data-testid="dlg">{children}</div>;
}

function tab(shift = false): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

const label = () => (document.activeElement as HTMLElement | null)?.getAttribute('aria-label') ?? document.activeElement?.tagName;

describe('focus trap', () => {
  it('skips disabled, tabindex -1 and hidden controls', () => {
    const { getByTestId } = render(
      <Dialog>
        <button aria-label="a">a</button>
        <button disabled>b</button>
        <input aria-label="c" tabIndex={-1} />
        <div hidden><button>d</button></div>
        <a href="#x" aria-label="e">e</a>
        <a aria-label="no-href">f</a>
        <div tabIndex={0} aria-label="g">g</div>
      </Dialog>,
    );
    const names = focusableWithin(getByTestId('dlg')).map((el) => el.getAttribute('aria-label'));
    expect(names).toStrictEqual(['a', 'e', 'g']);
  });

  it('focuses the first control, wraps Tab and Shift+Tab, and lets the middle through', () => {
    render(
      <Dialog>
        <button aria-label="first">1</button>
        <button aria-label="middle">2</button>
        <button aria-label="last">3</button>
      </Dialog>,
    );
    expect(label()).toBe('first');
    const back = tab(true);
    expect(back.defaultPrevented).toBe(true);
    expect(label()).toBe('last');
    const forward = tab();
    expect(forward.defaultPrevented).toBe(true);
    expect(label()).toBe('first');
    (document.querySelector('[aria-label="middle"]') as HTMLElement).focus();
    expect(tab().defaultPrevented).toBe(false);
  });

  it('focuses the box itself when it has no control, and Tab does nothing', () => {
    const { getByTestId } = render(<Dialog><p>nothing to press</p></Dialog>);
    const box = getByTestId('dlg');
    expect(document.activeElement).toBe(box);
    expect(box.tabIndex).toBe(-1);
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(box);
  });

  it('brings focus back to the first control when it has left the dialog', () => {
    render(
      <>
        <button aria-label="outside">o</button>
        <Dialog>
          <button aria-label="first">1</button>
          <button aria-label="last">2</button>
        </Dialog>
      </>,
    );
    for (const shift of [false, true]) {
      (document.querySelector('[aria-label="outside"]') as HTMLElement).focus();
      expect(tab(shift).defaultPrevented).toBe(true);
      expect(label()).toBe('first');
    }
  });

  it('returns focus to the opener on close, unless focus moved elsewhere or the opener is gone', () => {
    function Harness({ keepOpener = true, moveAway = false }: { keepOpener?: boolean; moveAway?: boolean }) {
      const [open, setOpen] = useState(false);
      return (
        <>
          {keepOpener || !open ? <button aria-label="opener" onClick={() => setOpen(true)}>open</button> : null}
          <button aria-label="elsewhere">x</button>
          {open ? (
            <Dialog>
              <button aria-label="close" onClick={() => {
                if (moveAway) (document.querySelector('[aria-label="elsewhere"]') as HTMLElement).focus();
                setOpen(false);
              }}>close</button>
            </Dialog>
          ) : null}
        </>
      );
    }
    const cases = [
      { name: 'plain close', keepOpener: true, moveAway: false, want: 'opener' },
      { name: 'focus moved outside first', keepOpener: true, moveAway: true, want: 'elsewhere' },
      { name: 'opener left the document', keepOpener: false, moveAway: false, want: 'BODY' },
    ];
    for (const c of cases) {
      const { unmount } = render(<Harness keepOpener={c.keepOpener} moveAway={c.moveAway} />);
      const opener = document.querySelector('[aria-label="opener"]') as HTMLElement;
      opener.focus();
      fireEvent.click(opener);
      expect(label(), c.name).toBe('close');
      fireEvent.click(document.querySelector('[aria-label="close"]') as HTMLElement);
      expect(label(), c.name).toBe(c.want);
      unmount();
    }
  });

  it('re-focuses the first control each time the switch turns on again', () => {
    const { rerender } = render(
      <>
        <button aria-label="page">p</button>
        <Dialog on={false}><button aria-label="first">1</button></Dialog>
      </>,
    );
    for (let i = 0; i < 2; i++) {
      (document.querySelector('[aria-label="page"]') as HTMLElement).focus();
      rerender(<><button aria-label="page">p</button><Dialog on><button aria-label="first">1</button></Dialog></>);
      expect(label()).toBe('first');
      rerender(<><button aria-label="page">p</button><Dialog on={false}><button aria-label="first">1</button></Dialog></>);
      expect(label()).toBe('page');
      expect(tab().defaultPrevented).toBe(false);
    }
  });
});
