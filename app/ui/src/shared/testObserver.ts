// A stand-in IntersectionObserver for tests: the test says which element came
// near the view (or went away), and can look at what is being watched.
export class FakeObserver {
  static all: FakeObserver[] = [];
  readonly targets = new Set<Element>();
  constructor(readonly cb: IntersectionObserverCallback, readonly opts: IntersectionObserverInit = {}) { FakeObserver.all.push(this); }
  observe(el: Element): void { this.targets.add(el); }
  unobserve(el: Element): void { this.targets.delete(el); }
  disconnect(): void { this.targets.clear(); }
  near(...els: Element[]): void {
    this.cb(els.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry), this as unknown as IntersectionObserver);
  }
  far(el: Element): void {
    this.cb([{ target: el, isIntersecting: false } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}
