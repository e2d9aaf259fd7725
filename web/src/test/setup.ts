// Every test starts from empty web storage and without a native bridge.
beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  delete (window as { __QUARN__?: unknown }).__QUARN__;
  delete (window as { __QUARN_OS__?: unknown }).__QUARN_OS__;
});
