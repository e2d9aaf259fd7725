// End-to-end tests of the desktop program: the real window under Xvfb, driven over WebDriver.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, statSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import * as h from './harness.mjs';

const failingContext = process.env.QUARN_FAILING_CONTEXT;
const recordExit = process.env.QUARN_RECORD_EXIT;

// One X server, sandbox and driver per test; the session's browser is quarn itself.
async function withQuarn(fn, { args = ['--automation'], env: extra = {}, binary = h.quarnBinary, keep = false } = {}) {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const env = h.sandboxEnv(sandbox, x.display, { QUARN_BINARY: h.quarnBinary, ...extra });
  const driver = await h.startDriver(env);
  let session;
  try {
    session = await h.Session.create(driver.base, binary, args);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    await fn({ session, sandbox, env });
  } finally {
    if (session) await session.delete();
    driver.stop();
    x.stop();
    if (!keep) await h.cleanup(sandbox);
  }
  return sandbox;
}

const invoke = (cmd, args) =>
  `() => window.__QUARN__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`;

test('the window "main" shows the embedded page, and the bridge answers', async () => {
  await withQuarn(async ({ session }) => {
    assert.equal(await session.url(), 'quarn-app://localhost/index.html');
    assert.equal(await session.title(), 'Quarn test page');
    assert.equal((await session.run(() => window.__QUARN__.windowLabel)).ok, 'main');
    // The page's inline script ran under the page's Content-Security-Policy.
    assert.equal((await session.run(() => window.__inlineRan === true)).ok, true);

    const png = await session.screenshot();
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 1280);
    assert.equal(png.readUInt32BE(20), 800);

    // A call through the bridge resolves with the native reply.
    assert.deepEqual(await session.run(invoke('plugin:app|version')), { ok: '0.11.1' });
    assert.deepEqual(await session.run(invoke('plugin:app|name')), { ok: 'Quarn' });

    // An event emitted by the native side reaches the page's listener.
    await session.run(invoke('plugin:event|emit', { event: 'page-echo', payload: { n: 1 } }));
    const events = await session.waitFor(() => window.__events.length > 0 && window.__events);
    assert.deepEqual(events, [{ event: 'page-echo', payload: { n: 1 } }]);

    // Operations outside the grants are refused with the permission system's text.
    for (const cmd of ['plugin:fs|stat', 'plugin:secret-store|remove_store_record', 'plugin:os|platform'])
      assert.deepEqual(await session.run(invoke(cmd)), { err: `Command ${cmd} not allowed by ACL` });
    assert.deepEqual(await session.run(invoke('plugin:nothing|here')), { err: 'Command plugin:nothing|here not found' });
    assert.deepEqual(await session.run(invoke('no_such_command')), { err: 'Command no_such_command not found' });
    // A scope inside a granted operation.
    assert.deepEqual(await session.run(invoke('plugin:opener|open_url', { url: 'ftp://example.com/' })), {
      err: 'Not allowed to open url ftp://example.com/',
    });
  });
});

// The settings take any http address (a usage-report collector, an account service) and the page
// asks it itself: the page's policy lets it reach a plain-http server on another address than
// the loopback names, while a script from that server still does not run.
test('the page reaches a plain-http server at any address, and runs no script from it', async () => {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    res.writeHead(200, {
      'content-type': req.url === '/x.js' ? 'text/javascript' : 'application/json',
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'content-type',
    });
    res.end(req.url === '/x.js' ? 'window.__fromHttp = true;' : '{"taken":true}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.2', r));
  const base = `http://127.0.0.2:${server.address().port}`;
  try {
    await withQuarn(async ({ session }) => {
      const reply = await session.run(async (url) => {
        const response = await fetch(`${url}/api/v1/event/report`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"element_name":"probe"}' });
        return response.json();
      }, base);
      assert.deepEqual(reply, { ok: { taken: true } });
      assert.ok(asked.includes('POST /api/v1/event/report'), asked.join(', '));
      const script = await session.run(
        (url) =>
          new Promise((resolve) => {
            const s = document.createElement('script');
            s.src = `${url}/x.js`;
            s.onload = () => resolve('loaded');
            s.onerror = () => resolve('refused');
            document.head.appendChild(s);
          }).then((outcome) => ({ outcome, ran: window.__fromHttp === true })),
        base,
      );
      assert.deepEqual(script, { ok: { outcome: 'refused', ran: false } });
      assert.ok(!asked.includes('GET /x.js'), asked.join(', '));
    });
  } finally {
    await new Promise((r) => server.close(r));
  }
});

// The window "main" asks for the dark theme: the page is in the dark scheme from its first script
// on, and stays in it.
test('the page of the window "main" is in the dark colour scheme from its first script', async () => {
  await withQuarn(async ({ session }) => {
    assert.equal((await session.run(() => window.__darkAtStart)).ok, true);
    assert.equal((await session.run(() => window.matchMedia('(prefers-color-scheme: dark)').matches)).ok, true);
  });
});

// Native events reach the page as the payload's JSON text handed to a function, never as script
// text: every character survives, large payloads too, and the order of the events is kept.
test('events reach the page in their order and intact, with every kind of character', async () => {
  await withQuarn(async ({ session }) => {
    const r = await session.run(async () => {
      const q = window.__QUARN__;
      const seen = [];
      const off = await q.listen('bridge-check', (e) => seen.push(e.payload));
      // Every character of the basic plane (NUL, controls, U+2028 and U+2029 among them) and some
      // beyond it; a piece of script and of markup for good measure.
      let every = '</script><!-- ${x} `"\'\\';
      for (let c = 0; c < 0x10000; c++) if (c < 0xd800 || c > 0xdfff) every += String.fromCharCode(c);
      every += '\u{10000}\u{1F600}\u{10FFFF}';
      const big = every.repeat(6);  // about 400,000 characters, more than 1 MB as UTF-8
      const sent = [];
      for (let i = 0; i < 200; i++)
        sent.push(i % 40 === 7 ? { i, big, [every.slice(0, 40)]: [every.slice(0x2020, 0x2030), null, -0.5, true] } : { i, s: String.fromCharCode(i) });
      // Lone surrogates have no UTF-8 form: they arrive as U+FFFD, and the call is still answered.
      sent.push({ i: 200, lone: 'a\ud800b\udc00c\udbff' });
      // A payload nested deeper than the native side's reader takes is read another way: it too
      // comes back whole.
      let deep = 'end';
      for (let d = 0; d < 300; d++) deep = d % 2 ? [deep] : { d: deep };
      sent.push({ i: 201, deep });
      await Promise.all(sent.map((payload) => q.invoke('plugin:event|emit', { event: 'bridge-check', payload })));
      for (let t = 0; t < 400 && seen.length < sent.length; t++) await new Promise((ok) => setTimeout(ok, 25));
      off();
      // An answer goes the same way: a refusal repeats the address it was given.
      const url = `ftp://${every}`;
      const refusal = await q.invoke('plugin:opener|open_url', { url }).then(() => 'opened', (e) => e);
      // The native side keeps an object's keys in its own order.
      const sorted = (k, v) => (v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : v);
      const canon = (p) => JSON.stringify(p, sorted);
      const expected = sent.slice(0, 200).map(canon);
      return {
        count: seen.length,
        order: seen.map((p) => p.i).join(','),
        damaged: seen.slice(0, 200).map((p, n) => (canon(p) === expected[n] ? -1 : n)).filter((n) => n >= 0),
        lone: seen[200]?.lone,
        deepIntact: canon(seen[201]) === canon(sent[201]),
        answerIntact: refusal === `Not allowed to open url ${url}`,
      };
    });
    assert.ok(r.ok, JSON.stringify(r));
    assert.equal(r.ok.count, 202);
    assert.equal(r.ok.order, Array.from({ length: 202 }, (_, i) => i).join(','));
    assert.deepEqual(r.ok.damaged, []);
    assert.equal(r.ok.lone, 'a\ufffdb\ufffdc\ufffd');
    assert.equal(r.ok.answerIntact, true);
    assert.equal(r.ok.deepIntact, true);
  });
});

test('events on their way to a window being destroyed are dropped; the other window gets all of its own', async () => {
  await withQuarn(async ({ session }) => {
    assert.deepEqual(await session.run(invoke('plugin:webview|create_webview_window', { options: { label: 'second' } })), { ok: null });
    // The second window's page listens to "page-echo" once it has loaded.
    await sleep(2000);
    // Large events queued for the second window, which is destroyed while they are on their way;
    // the first window's own events, between them, all arrive, in order.
    const r = await session.run(async () => {
      const q = window.__QUARN__;
      const big = 'x\u2028\u00e9\u{1F600}'.repeat(50000);
      const calls = [];
      const burst = (from, to) => {
        for (let i = from; i < to; i++) {
          calls.push(q.invoke('plugin:event|emit_to', { target: 'second', event: 'page-echo', payload: { i, big } }));
          calls.push(q.invoke('plugin:event|emit_to', { target: 'main', event: 'page-echo', payload: { i } }));
        }
      };
      burst(0, 20);
      calls.push(q.invoke('plugin:window|destroy', { label: 'second' }));
      burst(20, 40);
      await Promise.all(calls);
      for (let t = 0; t < 400 && window.__events.filter((e) => e.event === 'page-echo').length < 40; t++)
        await new Promise((ok) => setTimeout(ok, 25));
      const windows = await q.invoke('plugin:window|get_all_windows');
      return { mine: window.__events.filter((e) => e.event === 'page-echo').map((e) => e.payload.i).join(','), windows };
    });
    assert.ok(r.ok, JSON.stringify(r));
    assert.equal(r.ok.mine, Array.from({ length: 40 }, (_, i) => i).join(','));
    assert.deepEqual(r.ok.windows, ['main']);
  });
});

// A reloaded page numbers its calls from the start again. Answers to the calls of the page before
// the reload, still on their way, settle none of the new page's calls, whose numbers they share.
test('answers to the page before a reload settle none of the reloaded page\'s calls', async () => {
  await withQuarn(async ({ session }) => {
    // A command that answers after `seconds`, with `text` as its output (four such run at a time).
    const slow = (seconds, text) => ({ program: 'git', args: ['-c', `alias.later=!sleep ${seconds}; echo ${text}`, 'later'] });
    await session.run((calls) => {
      window.__beforeReload = true;
      for (const args of calls) window.__QUARN__.invoke('plugin:shell|execute', args).catch(() => {});
      location.reload();
    }, Array.from({ length: 8 }, (_, i) => slow(1, `old-${i}`)));
    await session.waitFor(() => !window.__beforeReload && document.body.dataset.ready === 'true');
    const r = await session.run((calls) => Promise.all(calls.map((args) =>
      window.__QUARN__.invoke('plugin:shell|execute', args).then((v) => v.stdout.trim(), (e) => `failed: ${e}`))),
    Array.from({ length: 12 }, (_, i) => slow(0.5, `new-${i}`)));
    assert.deepEqual(r.ok, Array.from({ length: 12 }, (_, i) => `new-${i}`));
  });
});

test('pages from elsewhere reach no native command', async () => {
  await withQuarn(async ({ session }) => {
    await fetch(`${session.base}/session/${session.id}/url`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ url: 'data:text/html,<p>outside</p>' }),
    });
    // The message channel exists in every page of the view, but a call from elsewhere is refused
    // and its answer goes nowhere: the page only gets the channel's empty acknowledgement.
    const r = await session.run(() => Promise.all([
      typeof window.__QUARN__,
      window.webkit.messageHandlers.quarn.postMessage(JSON.stringify({ token: '', id: 1, cmd: 'plugin:app|version', args: {} })),
    ]));
    assert.deepEqual(r.ok, ['undefined', null]);
  });
});

// What start-up does with the arguments; the addresses the page then gets are the next test's.
test('command-line arguments: missing files are reported, the program keeps running', async () => {
  const x = await h.startXvfb();
  try {
    const sandbox = h.makeSandbox();
    const file = join(sandbox.root, 'notes with space.txt');
    writeFileSync(file, 'x');
    const env = h.sandboxEnv(sandbox, x.display);
    const driver = await h.startDriver(env);
    const session = await h.Session.create(driver.base, h.quarnBinary, [
      '--automation', '-', 'https://example.com/a?b=1', file, join(sandbox.root, 'missing.txt'), 'quarn://x?token=secret',
    ]);
    try {
      await session.waitFor(() => document.body.dataset.ready === 'true');
      const log = h.readLog(sandbox);
      assert.match(log, /\]\[tarvel_lib\]\[WARN\] \[INIT\] File does not exist: .*missing\.txt$/m);
      // A link given to a first start is a path that names nothing; its query is not logged.
      assert.match(log, /\[INIT\] File does not exist: quarn:\/\/x\?…$/m);
      assert.doesNotMatch(log, /secret/);
      assert.doesNotMatch(log, /notes with space|example\.com/);
    } finally {
      await session.delete();
      driver.stop();
    }
  } finally {
    x.stop();
  }
});

// The page of a cold start loads well after set-up; what the command line names waits for the
// page's listener instead of being sent into a page that does not listen yet.
test('command-line addresses reach the page once it listens, however late, each once and in order', async () => {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  try {
    const file = join(sandbox.root, 'notes with space.txt');
    writeFileSync(file, 'x');
    const env = h.sandboxEnv(sandbox, x.display);
    const driver = await h.startDriver(env);
    const session = await h.Session.create(driver.base, h.quarnBinary, ['--automation', 'https://example.com/a?b=1', file]);
    try {
      await session.waitFor(() => document.body.dataset.ready === 'true');
      // Later than any fixed delay after set-up would wait.
      await sleep(3000);
      assert.deepEqual(await session.run(() => window.__events.filter((e) => e.event === 'open-browser-url')), { ok: [] });
      assert.deepEqual(await session.run(() => window.__listen('open-browser-url')), { ok: true });
      const got = await session.waitFor(() => {
        const urls = window.__events.filter((e) => e.event === 'open-browser-url').map((e) => e.payload);
        return urls.length >= 2 && urls;
      });
      assert.deepEqual(got, ['https://example.com/a?b=1', `file://${sandbox.root}/notes%20with%20space.txt`]);
      // A second listener gets nothing more: each address is handed over once.
      await session.run(() => window.__QUARN__.listen('open-browser-url', () => window.__events.push({ event: 'again' })));
      await session.run(invoke('plugin:event|emit', { event: 'page-echo', payload: 'fence' }));
      await session.waitFor(() => window.__events.some((e) => e.event === 'page-echo'));
      const after = await session.run(() => window.__events.filter((e) => e.event !== 'page-echo'));
      assert.equal(after.ok.length, 2, JSON.stringify(after));
    } finally {
      await session.delete();
      driver.stop();
    }
  } finally {
    x.stop();
    await h.cleanup(sandbox);
  }
});

// The program's two shortcuts are the window's own accelerators: other programs on the display can
// still take the same keys, and the page hears them when they are pressed in its window.
test('shortcuts are accelerators of the window, not keys taken from the whole display', async () => {
  const keys = (args, env) => spawnSync(process.env.QUARN_X11_KEYS, args, { env, encoding: 'utf8' });
  await withQuarn(async ({ session, env }) => {
    assert.equal(keys(['grab'], env).stdout.trim(), 'free', 'the keys are free before registration');
    const shortcuts = ['CommandOrControl+Shift+N', 'CommandOrControl+O'];
    assert.deepEqual(await session.run(invoke('plugin:global-shortcut|register', { shortcuts })), { ok: null });
    assert.deepEqual(await session.run(invoke('plugin:global-shortcut|is_registered', { shortcut: 'CommandOrControl+O' })), { ok: true });
    // Another program takes the same keys on the root window, as it could before.
    const grabbed = keys(['grab'], env);
    assert.equal(grabbed.stdout.trim(), 'free', `another client could not take the keys: ${grabbed.stderr}`);
    // Pressed in the window, each reaches the page as a press and a release.
    const typed = keys(['press', 'quarn', 'ctrl+o', 'ctrl+shift+n'], env);
    assert.equal(typed.status, 0, typed.stderr);
    const got = await session.waitFor(() => {
      const e = window.__events.filter((v) => v.event === 'global-shortcut').map((v) => v.payload);
      return e.length >= 4 && e;
    });
    assert.deepEqual(got, [
      { shortcut: 'CommandOrControl+O', state: 'Pressed' },
      { shortcut: 'CommandOrControl+O', state: 'Released' },
      { shortcut: 'CommandOrControl+Shift+N', state: 'Pressed' },
      { shortcut: 'CommandOrControl+Shift+N', state: 'Released' },
    ]);
    // Once unregistered, the keys are the page's again: Ctrl+O reaches it as a key press.
    assert.deepEqual(await session.run(invoke('plugin:global-shortcut|unregister_all')), { ok: null });
    await session.run(() => {
      window.__keys = [];
      window.addEventListener('keydown', (e) => window.__keys.push(`${e.ctrlKey ? 'ctrl+' : ''}${e.key}`));
      return true;
    });
    assert.equal(keys(['press', 'quarn', 'ctrl+o'], env).status, 0);
    assert.deepEqual(await session.waitFor(() => window.__keys.includes('ctrl+o') && window.__keys), ['ctrl+Control', 'ctrl+o']);
    const events = await session.run(() => window.__events.filter((v) => v.event === 'global-shortcut').length);
    assert.equal(events.ok, 4);
  });
});

test('a second start hands quarn://a quarn://b to the first instance and ends', async () => {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const out = join(sandbox.root, 'first-stdout');
  const env = h.sandboxEnv(sandbox, x.display, {
    QUARN_BINARY: h.quarnBinary, QUARN_EXIT_FILE: join(sandbox.root, 'exit-code'), QUARN_STDOUT_FILE: out,
  });
  const driver = await h.startDriver(env);
  try {
    const session = await h.Session.create(driver.base, recordExit, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    const second = await h.runQuarn(['quarn://a', 'quarn://b'], env);
    assert.equal(second.code, 0);
    const events = await session.waitFor(
      () => window.__events.filter((e) => e.event === 'deep-link-received').length >= 2 && window.__events,
    );
    assert.deepEqual(
      events.filter((e) => e.event === 'deep-link-received').map((e) => e.payload),
      ['quarn://a', 'quarn://b'],
    );
    // The first process wrote the hand-over to its standard output, not to its log.
    assert.match(readFileSync(out, 'utf8'), /^Second instance args: \[".*quarn[^"]*", "quarn:\/\/a", "quarn:\/\/b"\], cwd: \//m);
    assert.doesNotMatch(h.readLog(sandbox), /Second instance/);
    // The scheme was registered for the user at set-up.
    const mime = readFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
    assert.match(mime, /x-scheme-handler\/quarn=dev\.quarn\.app\.desktop/);
    const entry = readFileSync(join(env.XDG_DATA_HOME, 'applications/dev.quarn.app.desktop'), 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/quarn;$/m);
    await session.delete();
  } finally {
    driver.stop();
    x.stop();
  }
});

test('closing the last window saves, shuts down and exits 0, also when closed twice', async () => {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const exitFile = join(sandbox.root, 'exit-code');
  const env = h.sandboxEnv(sandbox, x.display, { QUARN_BINARY: h.quarnBinary, QUARN_EXIT_FILE: exitFile });
  const driver = await h.startDriver(env);
  try {
    const session = await h.Session.create(driver.base, recordExit, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    // The second close arrives while the first one's clean-up runs.
    session.run(() => {
      window.__QUARN__.invoke('plugin:window|close');
      setTimeout(() => window.__QUARN__.invoke('plugin:window|close'), 50);
    }).catch(() => {});
    for (let i = 0; i < 100 && !existsSync(exitFile); i++) await sleep(100);
    assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
    const log = h.readLog(sandbox);
    assert.equal(log.match(/\[webview\]\[WARN\] test page: save-last-project-request received/g)?.length, 1);
    // One clean-up only: one save request above, and the exit event found the clean-up done. Its
    // shutdown step found the agent service (only a missing one is written at these log settings);
    // the order of the steps and their waits are in the unit tests.
    assert.doesNotMatch(log, /\[CLEANUP\] Service not found in app state/);
    assert.doesNotMatch(log, /fallback cleanup/);
  } finally {
    driver.stop();
    x.stop();
  }
});

// A zone whose daylight-saving time begins a few seconds from now (offsets +01:00, then +02:00).
function zoneWithDstStartingIn(seconds) {
  const t = new Date(Date.now() + seconds * 1000 + 3600 * 1000);  // in UTC+1 standard time
  const y = t.getUTCFullYear();
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  let day = Math.floor((Date.UTC(y, t.getUTCMonth(), t.getUTCDate()) - Date.UTC(y, 0, 1)) / 86400000) + 1;
  if (leap && t.getUTCMonth() >= 2) day -= 1;  // J days never count February 29
  const end = ((day - 1 + 150) % 365) + 1;
  const two = (n) => String(n).padStart(2, '0');
  const at = `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}:${two(t.getUTCSeconds())}`;
  return `QST-1QDT,J${day}/${at},J${end}/03:00:00`;
}

// One run of the program in a zone whose daylight-saving time begins `lead` seconds after the
// start: a line before the change, the filtered ones, a line after it, then enough to rotate the
// file. Answers the sandbox, or undefined when the page was not ready to log the first line well
// before the change (a slow start, as under ASan on a loaded machine), so that the run shows
// nothing about the change.
async function logAcrossDaylightSavingChange(lead) {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const exitFile = join(sandbox.root, 'exit-code');
  const changeAt = Date.now() + lead * 1000;
  const env = h.sandboxEnv(sandbox, x.display, {
    QUARN_BINARY: h.quarnBinary, QUARN_EXIT_FILE: exitFile, TZ: zoneWithDstStartingIn(lead),
  });
  const driver = await h.startDriver(env);
  let inTime = false;
  try {
    const session = await h.Session.create(driver.base, recordExit, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    const log = (level, message) => session.run(invoke('plugin:log|log', { level, message }));
    await log(2, 'before the change');
    inTime = Date.now() < changeAt - 2000;
    if (inTime) {
      await log(3, 'an info line is dropped');
      await log(4, 'a debug line is dropped');
      await log(1, 'an error is kept');
      await sleep(Math.max(0, changeAt + 2000 - Date.now()));
      await log(2, 'after the change');
      await session.run(() => {
        const filler = 'x'.repeat(100);
        const all = [];
        for (let i = 0; i < 450; i++) all.push(window.__QUARN__.invoke('plugin:log|log', { level: 2, message: `filler ${i} ${filler}` }));
        return Promise.all(all).then(() => true);
      });
    }
    session.run(invoke('plugin:window|close')).catch(() => {});
    for (let i = 0; i < 100 && !existsSync(exitFile); i++) await sleep(100);
  } finally {
    driver.stop();
    x.stop();
  }
  if (inTime) return sandbox;
  await h.cleanup(sandbox);
  return undefined;
}

test('log lines: format, filter, a daylight-saving change, rotation at 40,000 bytes', async () => {
  const line = /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d\]\[[^\]]+\]\[(ERROR|WARN)\] .*$/;
  // The change comes 12 s after the start; a start too slow for that is made again with more time.
  let sandbox;
  for (const lead of [12, 30, 60]) {
    sandbox = await logAcrossDaylightSavingChange(lead);
    if (sandbox) break;
    console.log(`the page logged its first line less than 2 s before a change ${lead} s after the start; again with more time`);
  }
  assert.ok(sandbox, 'in no run was the page ready well before the daylight-saving change');
  const file = h.logFile(sandbox);
  const kept = `${file}.1`;
  assert.ok(existsSync(kept), 'the full file was kept as Quarn.log.1');
  assert.ok(statSync(file).size <= 40000 && statSync(kept).size <= 40000);
  const lines = (readFileSync(kept, 'utf8') + readFileSync(file, 'utf8')).split('\n').filter(Boolean);
  for (const l of lines) assert.match(l, line);
  assert.ok(!lines.some((l) => l.includes('dropped')));
  const before = lines.find((l) => l.includes('before the change'));
  const after = lines.find((l) => l.includes('after the change'));
  assert.match(before, /^\[[^\]]+\+01:00\]\[webview\]\[WARN\] before the change$/);
  assert.match(after, /^\[[^\]]+\+02:00\]\[webview\]\[WARN\] after the change$/);
  assert.ok(lines.some((l) => /\]\[webview\]\[ERROR\] an error is kept$/.test(l)));
  // Every filler line is in one of the two files, in order.
  const fillers = lines.filter((l) => l.includes('filler')).map((l) => Number(l.match(/filler (\d+)/)[1]));
  assert.ok(fillers.length > 300);
  assert.deepEqual(fillers, [...fillers].sort((a, b) => a - b));
});

test('a failing application context ends the program with exit code 101 and no window', async () => {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  try {
    const env = h.sandboxEnv(sandbox, x.display);
    const r = await new Promise((resolve) => {
      import('node:child_process').then(({ spawn }) => {
        const p = spawn(failingContext, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        let stderr = '';
        p.stderr.on('data', (d) => (stderr += d));
        p.once('exit', (code) => resolve({ code, stderr }));
      });
    });
    assert.equal(r.code, 101);
    assert.match(r.stderr, /generated application context failed during its creation/);
    // Nothing of the application ran: no log folder, no single-instance socket.
    assert.ok(!existsSync(join(sandbox.state, 'dev.quarn.app')));
    assert.ok(!existsSync(join(sandbox.runtime, 'dev.quarn.app.sock')));
  } finally {
    x.stop();
    await h.cleanup(sandbox);
  }
});

test('plugins through the bridge: key-value store, file-system scope, secret store', async () => {
  let sandboxRoot;
  const sandbox = await withQuarn(async ({ session, sandbox: sb }) => {
    sandboxRoot = sb;
    const home = sb.home;
    mkdirSync(join(home, '.ssh'), { recursive: true });
    writeFileSync(join(home, '.ssh/id_test'), 'private');
    writeFileSync(join(home, 'notes.txt'), 'hello\nworld\n');

    // Records of two clients, written before the restart below.
    const records = [['keys', 'second', 'two'], ['more', 'a', 'alpha'], ['more', 'b', 'beta'], ['more', 'c', 'gamma'], ['more', 'empty', '']];
    const r = await session.run((homeDir, records) => (async () => {
      const q = window.__QUARN__;
      const out = {};
      const rid = await q.invoke('plugin:store|load', { path: 'store.json', options: { autoSave: false } });
      await q.invoke('plugin:store|set', { rid, key: 'ui', value: { theme: 'dark' } });
      out.get = await q.invoke('plugin:store|get', { rid, key: 'ui' });
      out.missing = await q.invoke('plugin:store|get', { rid, key: 'nope' });
      await q.invoke('plugin:store|save', { rid });
      out.sameStore = (await q.invoke('plugin:store|get_store', { path: 'store.json' })) !== null;

      out.text = await q.invoke('plugin:fs|read_text_file', { path: `${homeDir}/notes.txt` });
      out.ssh = await q.invoke('plugin:fs|read_text_file', { path: `${homeDir}/.ssh/id_test` }).catch((e) => e);
      out.sneaky = await q.invoke('plugin:fs|read_text_file', { path: `${homeDir}/x/../.ssh/id_test` }).catch((e) => e);
      out.etc = await q.invoke('plugin:fs|exists', { path: '/etc/passwd' }).catch((e) => e);
      await q.invoke('plugin:fs|write_text_file', { path: `${homeDir}/.config/quarn-test/out.txt`, data: 'written' })
        .catch((e) => (out.writeNoDir = e));
      await q.invoke('plugin:fs|mkdir', { path: `${homeDir}/.config/quarn-test`, options: { recursive: true } });
      await q.invoke('plugin:fs|write_text_file', { path: `${homeDir}/.config/quarn-test/out.txt`, data: 'written' });
      out.dir = (await q.invoke('plugin:fs|read_dir', { path: `${homeDir}/.config/quarn-test` })).map((e) => e.name);

      const snapshotPath = `${homeDir}/vault.hold`;
      await q.invoke('plugin:secret-store|initialize', { snapshotPath });
      out.noClient = await q.invoke('plugin:secret-store|load_client', { snapshotPath, client: 'keys' }).catch((e) => e);
      await q.invoke('plugin:secret-store|create_client', { snapshotPath, client: 'keys' });
      const value = Array.from(new TextEncoder().encode('sk-test-123'));
      await q.invoke('plugin:secret-store|save_store_record', { snapshotPath, client: 'keys', key: 'apiKeys', value });
      await q.invoke('plugin:secret-store|save', { snapshotPath });
      const back = await q.invoke('plugin:secret-store|get_store_record', { snapshotPath, client: 'keys', key: 'apiKeys' });
      out.secret = new TextDecoder().decode(new Uint8Array(back));
      await q.invoke('plugin:secret-store|create_client', { snapshotPath, client: 'more' });
      for (const [client, key, text] of records) {
        await q.invoke('plugin:secret-store|save_store_record', { snapshotPath, client, key, value: Array.from(new TextEncoder().encode(text)) });
      }
      await q.invoke('plugin:secret-store|save', { snapshotPath });
      return out;
    })(), home, records);
    assert.ok(r.ok, JSON.stringify(r));
    const out = r.ok;
    assert.deepEqual(out.get, [{ theme: 'dark' }, true]);
    assert.deepEqual(out.missing, [null, false]);
    assert.equal(out.sameStore, true);
    assert.equal(out.text, 'hello\nworld\n');
    assert.equal(out.ssh, `forbidden path: ${home}/.ssh/id_test`);
    assert.equal(out.sneaky, `forbidden path: ${home}/x/../.ssh/id_test`);
    assert.equal(out.etc, 'forbidden path: /etc/passwd');
    assert.match(out.writeNoDir, /failed to write file/);
    assert.deepEqual(out.dir, ['out.txt']);
    assert.equal(out.noClient, 'client keys not found');
    assert.equal(out.secret, 'sk-test-123');

    // The next start opens the vault from its file: every record of every client comes back.
    await session.delete();
    await sleep(1000);
    const again = await h.Session.create(session.base, h.quarnBinary);
    try {
      await again.waitFor(() => document.body.dataset.ready === 'true');
      const reopened = await again.run(async (homeDir, list) => {
        const q = window.__QUARN__;
        const snapshotPath = `${homeDir}/vault.hold`;
        await q.invoke('plugin:secret-store|initialize', { snapshotPath });
        const texts = [];
        for (const [client, key] of [['keys', 'apiKeys'], ...list]) {
          const bytes = await q.invoke('plugin:secret-store|get_store_record', { snapshotPath, client, key });
          texts.push(new TextDecoder().decode(new Uint8Array(bytes)));
        }
        return texts;
      }, home, records);
      assert.deepEqual(reopened, { ok: ['sk-test-123', 'two', 'alpha', 'beta', 'gamma', ''] });
    } finally {
      await again.delete();
    }
  }, { keep: true });
  const home = sandbox.home;
  assert.deepEqual(JSON.parse(readFileSync(join(sandbox.data, 'dev.quarn.app/store.json'), 'utf8')), { ui: { theme: 'dark' } });
  // The vault holds the key sealed; the salt and the generated password are private files.
  const vault = readFileSync(join(home, 'vault.hold'));
  assert.equal(vault.subarray(0, 4).toString(), 'QVLT');
  assert.ok(!vault.includes(Buffer.from('sk-test-123')));
  assert.equal(statSync(join(home, 'vault.hold')).mode & 0o077, 0);
  assert.equal(statSync(join(sandbox.data, 'dev.quarn.app/salt.txt')).mode & 0o077, 0);
  assert.equal(statSync(join(sandbox.config, 'dev.quarn.app/vault-password')).mode & 0o077, 0);
  assert.ok(sandboxRoot);
  await h.cleanup(sandbox);
});
