// Elements waiting to come near the viewport: one shared observer per margin,
// so a screenful of thumbnails costs one observer, not one each.

type Watch = { onNear: () => void; once: boolean };
type Registry = { observer: IntersectionObserver; watches: Map<Element, Watch> };

const registries = new Map<string, Registry>();

function registry(margin: string): Registry {
  const known = registries.get(margin);
  if (known) return known;
  const watches = new Map<Element, Watch>();
  const observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const w = watches.get(e.target);
      if (!w) continue;
      if (w.once) {
        watches.delete(e.target);
        observer.unobserve(e.target);
      }
      w.onNear();
    }
  }, { rootMargin: margin });
  const made = { observer, watches };
  registries.set(margin, made);
  return made;
}

/**
 * Calls `onNear` when `el` comes within `margin` of the viewport: every time
 * it does, or with `once` only the first time (it is then no longer watched).
 * Answers the undo. Without an observer in this web view everything counts as
 * near at once.
 */
export function observeNearViewport(el: Element, onNear: () => void, { margin, once = false }: { margin: string; once?: boolean }): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    let live = true;
    queueMicrotask(() => { if (live) onNear(); });
    return () => { live = false; };
  }
  const r = registry(margin);
  r.watches.set(el, { onNear, once });
  r.observer.observe(el);
  return () => {
    r.watches.delete(el);
    r.observer.unobserve(el);
  };
}

/** Drops every shared observer (tests that install their own observer class). */
export function resetNearObservers(): void {
  for (const r of registries.values()) r.observer.disconnect();
  registries.clear();
}
