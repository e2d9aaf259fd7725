// Test page: records what the native side sends so that end-to-end tests can read it back.
(function () {
  'use strict';
  const events = [];
  window.__events = events;
  // The colour scheme the page's first script sees (the window "main" asks for the dark theme).
  window.__darkAtStart = window.matchMedia('(prefers-color-scheme: dark)').matches;
  const status = document.getElementById('status');
  const show = () => { status.textContent = JSON.stringify(events, null, 1); };
  const bridge = window.__QUARN__;
  if (!bridge) {
    status.textContent = 'no bridge';
    return;
  }
  // Records every event of `name` from now on.
  const listen = (name) => bridge.listen(name, (e) => {
    events.push({ event: e.event, payload: e.payload });
    show();
    if (name === 'save-last-project-request') {
      // Leaves a trace in the log file, which outlives the process.
      bridge.invoke('plugin:log|log', { level: 2, message: 'test page: save-last-project-request received' });
    }
  });
  // The tests start listening to the others themselves, when they choose.
  window.__listen = (name) => listen(name).then(() => true);
  const names = ['deep-link-received', 'save-last-project-request', 'page-echo', 'global-shortcut'];
  window.__listening = Promise.all(names.map(listen));
  window.__listening.then(() => { document.body.dataset.ready = 'true'; show(); });
})();
