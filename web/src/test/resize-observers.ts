// A stand-in for the engine's ResizeObserver under jsdom, which lays nothing out: the test says
// when elements were laid out anew, and only the observers of those elements hear of it, each with
// an entry per element it observes, as the engine reports.
class FakeResizeObserver {
  readonly observed = new Set<Element>();
  constructor(
    readonly callback: ResizeObserverCallback,
    private readonly all: Set<FakeResizeObserver>,
  ) {
    all.add(this);
  }
  observe(el: Element) {
    this.observed.add(el);
  }
  unobserve(el: Element) {
    this.observed.delete(el);
  }
  disconnect() {
    this.observed.clear();
    this.all.delete(this);
  }
}

export interface FakeResizeObservers {
  // `el` changed its size (every observed element when none is named): answers how many
  // observers were told.
  resized(el?: Element): number;
  // Puts the page's own ResizeObserver back.
  restore(): void;
}

export function installFakeResizeObservers(): FakeResizeObservers {
  const all = new Set<FakeResizeObserver>();
  const saved = globalThis.ResizeObserver;
  globalThis.ResizeObserver = class extends FakeResizeObserver {
    constructor(callback: ResizeObserverCallback) {
      super(callback, all);
    }
  } as unknown as typeof ResizeObserver;
  return {
    resized(el) {
      let told = 0;
      for (const o of [...all]) {
        const targets = el ? (o.observed.has(el) ? [el] : []) : [...o.observed];
        if (targets.length === 0) continue;
        o.callback(targets.map((target) => ({ target }) as unknown as ResizeObserverEntry), o as unknown as ResizeObserver);
        told++;
      }
      return told;
    },
    restore() {
      globalThis.ResizeObserver = saved;
      all.clear();
    },
  };
}

// The page lays every user message's text box out at `height()` px and tells its observer at once
// (jsdom lays nothing out). Answers the function that puts the page's own layout back.
export function layOutUserTexts(height: () => number): () => void {
  const savedObserver = globalThis.ResizeObserver;
  const savedHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollHeight');
  Object.defineProperty(HTMLElement.prototype, 'scrollHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('user-text') ? height() : 0;
    },
  });
  globalThis.ResizeObserver = class {
    constructor(private callback: ResizeObserverCallback) {}
    observe() {
      this.callback([], this as unknown as ResizeObserver);
    }
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  return () => {
    globalThis.ResizeObserver = savedObserver;
    if (savedHeight) Object.defineProperty(HTMLElement.prototype, 'scrollHeight', savedHeight);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>).scrollHeight;
  };
}
