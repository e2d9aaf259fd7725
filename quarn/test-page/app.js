// Test page: records what the native side sends so that end-to-end tests can read it back.
(function () {
  'use strict';
  const events = [];
  window.__events = events;
  const status = document.getElementById('status');
  const show = () => { status.textContent = JSON.stringify(events, null, 1); };
  const bridge = window.__QUARN__;
  if (!bridge) {
    status.textContent = 'no bridge';
    return;
  }
  const names = ['deep-link-received', 'open-browser-url', 'save-last-project-request', 'page-echo'];
  window.__listening = Promise.all(names.map((name) => bridge.listen(name, (e) => {
    events.push({ event: e.event, payload: e.payload });
    show();
    if (name === 'save-last-project-request') {
      // Leaves a trace in the log file, which outlives the process.
      bridge.invoke('plugin:log|log', { level: 2, message: 'test page: save-last-project-request received' });
    }
  })));
  window.__listening.then(() => { document.body.dataset.ready = 'true'; show(); });
})();
