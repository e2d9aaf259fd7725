import { configure } from '@testing-library/react';
import { setRenderSlice } from '../chat/views/render-slice';

// waitFor and findBy* give up after 1 s by default, which a loaded machine (the whole suite on two
// cores beside the native tests) outlasts; what they wait for still has to happen, only later.
configure({ asyncUtilTimeout: 10000 });

// Every test starts from empty web storage and without a native bridge.
beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  delete (window as { __QUARN__?: unknown }).__QUARN__;
  delete (window as { __QUARN_OS__?: unknown }).__QUARN_OS__;
});

// jsdom has no layout; panel groups only need the observer to exist.
class NoLayoutResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoLayoutResizeObserver as unknown as typeof ResizeObserver;

// Component tests see every Markdown block rendered in the render that mounts it; the tests of
// the slicing itself set a slice of their own.
setRenderSlice(Infinity);
