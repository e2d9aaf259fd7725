// The native commands behind the workspace panel, called from the page in the real window: a
// terminal's shell, programs run for the page, the clipboard as another X client (xclip) fills
// it, hand-offs to the desktop recorded by a stand-in `xdg-open`, and the output styles in the
// sandbox's home folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { join } from 'node:path';
import * as h from '../desktop/harness.mjs';

async function withQuarn(fn, extraEnv = (sandbox) => ({})) {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const env = h.sandboxEnv(sandbox, x.display, { QUARN_BINARY: h.quarnBinary, ...extraEnv(sandbox) });
  const driver = await h.startDriver(env);
  let session;
  try {
    session = await h.Session.create(driver.base, h.quarnBinary, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    await fn({ session, sandbox, env });
  } finally {
    if (session) await session.delete();
    driver.stop();
    x.stop();
    await h.cleanup(sandbox);
  }
}

const invoke = (cmd, args) => `() => window.__QUARN__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`;

// The text of every recorded event named `name`.
const outputOf = (name) => `() => window.__events.filter((e) => e.event === ${JSON.stringify(name)}).map((e) => e.payload).join('')`;

async function waitUntil(check, what) {
  for (let i = 0; i < 300; i++) {
    const v = check();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`never happened: ${what}`);
}

// A PNG of width x height pixels, each pixel's red value its column.
function png(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push(x, y, 200);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Puts `data` on the display's clipboard as `type`; xclip stays to serve it until the display ends.
function clip(env, type, data) {
  // Its serving half keeps running in the background: it must not hold our pipes.
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-t', type, '-i'], { env, input: data, stdio: ['pipe', 'ignore', 'ignore'] });
  assert.equal(r.status, 0);
}

test('a terminal runs the shell in its folder, follows resizes and reports its end once', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const folder = join(sandbox.root, 'project dir');
    mkdirSync(folder);
    await session.run(() => window.__listen('pty-output-panel-1'));
    await session.run(() => window.__listen('pty-exit-panel-1'));
    assert.deepEqual(await session.run(invoke('pty_create_terminal', { terminalId: 'panel-1', cwd: folder, rows: 24, cols: 80 })), { ok: null });
    await session.run(invoke('pty_write_to_terminal', { terminalId: 'panel-1', data: 'echo hi; pwd\n' }));
    await session.waitFor(`() => (${outputOf('pty-output-panel-1')})().includes('hi\\r\\n${folder}\\r\\n')`);

    assert.deepEqual(await session.run(invoke('pty_resize_terminal', { terminalId: 'panel-1', rows: 33, cols: 101 })), { ok: null });
    await session.run(invoke('pty_write_to_terminal', { terminalId: 'panel-1', data: 'stty size\n' }));
    await session.waitFor(`() => (${outputOf('pty-output-panel-1')})().includes('33 101\\r\\n')`);

    assert.deepEqual(await session.run(invoke('pty_create_terminal', { terminalId: 'bad id' })), { err: 'Invalid terminal id: bad id' });
    assert.deepEqual(await session.run(invoke('pty_write_to_terminal', { terminalId: 'gone', data: 'x' })), { err: 'Terminal gone not found' });
    assert.deepEqual(await session.run(invoke('pty_resize_terminal', { terminalId: 'panel-1', rows: 1 })), {
      err: 'invalid args `cols` for command `pty_resize_terminal`: command pty_resize_terminal missing required key cols',
    });

    assert.deepEqual(await session.run(invoke('pty_close_terminal', { terminalId: 'panel-1' })), { ok: null });
    await session.waitFor(() => window.__events.some((e) => e.event === 'pty-exit-panel-1'));
    await sleep(500);
    const exits = await session.run(() => window.__events.filter((e) => e.event === 'pty-exit-panel-1'));
    assert.deepEqual(exits.ok, [{ event: 'pty-exit-panel-1', payload: null }]);
  });
});

test('a terminal held back for a page that reloads without closing it runs on', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const done = join(sandbox.root, 'flood-done');
    assert.deepEqual(await session.run(invoke('pty_create_terminal', { terminalId: 'held', cwd: sandbox.root })), { ok: null });
    // The page switches flow control on and takes nothing: the flood stops at the window.
    assert.deepEqual(await session.run(invoke('pty_ack_output', { terminalId: 'held', chars: 0 })), { ok: null });
    await session.run(invoke('pty_write_to_terminal', { terminalId: 'held', data: `seq 1 3000000; touch '${done}'\n` }));
    await sleep(1500);
    assert.ok(!existsSync(done), 'held back while its page is there');
    // The page reloads without closing the terminal: nobody holds it back any more.
    await session.run(() => {
      window.__beforeReload = true;
      location.reload();
    });
    await session.waitFor(() => !window.__beforeReload && document.body.dataset.ready === 'true');
    await waitUntil(() => existsSync(done), 'the flood ran to its end');
    assert.deepEqual(await session.run(invoke('pty_close_terminal', { terminalId: 'held' })), { ok: null });
  });
});

test('exec_command off the main thread: real programs, their exit codes and streams, and the time limit', async () => {
  await withQuarn(
    async ({ session, sandbox }) => {
      const sh = (script) => ({ command: 'sh', args: ['-c', script] });
      // The child holds the program's output open; the answer comes when the program ends.
      const leftPid = join(sandbox.root, 'left.pid');
      const cases = [
        ['a program that leaves a child running', sh(`sleep 300 & echo $! > '${leftPid}'; printf started`), { ok: 'started' }],
        ['output of a success', sh('printf "out"; printf "warn" >&2'), { ok: 'out' }],
        ['standard error of a failure', sh('printf "lost"; printf "broken" >&2; exit 3'), { err: 'Command failed: broken' }],
        ['a failure that says nothing', sh('exit 1'), { err: 'Command failed: ' }],
        ['bytes that are not UTF-8', sh("printf 'caf\\351'"), { ok: 'caf\uFFFD' }],
        ['the working folder', { command: 'pwd', args: [], cwd: sandbox.root }, { ok: `${sandbox.root}\n` }],
        ['a program past the time limit', { command: 'sleep', args: ['30'] }, { err: 'Command timed out after 1500 ms: sleep' }],
        ['no such program', { command: 'no-such-program-here', args: [] }, { err: 'Failed to execute command: execve: No such file or directory' }],
      ];
      for (const [label, args, expected] of cases) assert.deepEqual(await session.run(invoke('exec_command', args)), expected, label);
      // What it left running lives on.
      const left = Number(readFileSync(leftPid, 'utf8'));
      try {
        assert.doesNotThrow(() => process.kill(left, 0), 'the background child lives on');
      } finally {
        try {
          process.kill(left, 'SIGKILL');
        } catch {}
      }

      // Two megabytes on standard error before anything on standard output: both pipes are read.
      const chatty = await session.run(invoke('exec_command', sh('head -c 2000000 /dev/zero | tr "\\0" e >&2; head -c 3000000 /dev/zero | tr "\\0" o')));
      assert.equal(chatty.ok?.length, 3000000);
      assert.match(chatty.ok, /^o+$/);
      assert.deepEqual(await session.run(invoke('exec_command', { command: 'true' })), {
        err: 'invalid args `args` for command `exec_command`: command exec_command missing required key args',
      });

      // While a program runs the window still answers: a later call comes back first.
      const order = await session.run(() => (async () => {
        const q = window.__QUARN__;
        const seen = [];
        const slow = q.invoke('exec_command', { command: 'sh', args: ['-c', 'sleep 1; echo done'] }).then((v) => seen.push(v));
        await q.invoke('get_current_workspace');
        seen.push('quick');
        await slow;
        return seen;
      })());
      assert.deepEqual(order, { ok: ['quick', 'done\n'] });
    },
    () => ({ QUARN_EXEC_COMMAND_TIMEOUT_MS: '1500' }),
  );
});

test('the clipboard as xclip fills it: files, a PNG that is not square, text', async () => {
  await withQuarn(async ({ session, sandbox, env }) => {
    const a = join(sandbox.root, 'a b.txt');
    const b = join(sandbox.root, 'ünï.md');
    writeFileSync(a, 'a');
    writeFileSync(b, 'b');
    clip(env, 'text/uri-list', `file://${encodeURI(a)}\r\nfile://${encodeURI(b)}\r\n`);
    assert.deepEqual(await session.run(invoke('get_clipboard_files')), { ok: [a, b] });
    assert.deepEqual(await session.run(invoke('get_clipboard_image')), { ok: null });

    clip(env, 'image/png', png(7, 3));
    const image = (await session.run(invoke('get_clipboard_image'))).ok;
    assert.equal(image.width, 7);
    assert.equal(image.height, 3);
    const bytes = Buffer.from(image.png, 'base64');
    assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
    assert.equal(bytes.readUInt32BE(16), 7);
    assert.equal(bytes.readUInt32BE(20), 3);
    assert.deepEqual(await session.run(invoke('get_clipboard_files')), { ok: [] });

    clip(env, 'UTF8_STRING', 'Grüße from the clipboard');
    assert.deepEqual(await session.run(invoke('get_clipboard_text')), { ok: 'Grüße from the clipboard' });
    assert.deepEqual(await session.run(invoke('get_clipboard_image')), { ok: null });
  });
});

test('hand-offs reach xdg-open as file URIs, and the window close handler is installed', async () => {
  await withQuarn(
    async ({ session, sandbox }) => {
      const record = join(sandbox.root, 'xdg-open.log');
      const lines = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
      const dir = join(sandbox.root, 'some folder');
      const file = join(dir, '-n #1.txt');
      mkdirSync(dir);
      writeFileSync(file, 'x');
      const url = (p) => `file://${p.split('/').map(encodeURIComponent).join('/')}`;

      const calls = [
        ['open_in_finder', { path: dir }, url(dir)],
        ['open_in_finder', { path: file }, url(file)],
        ['reveal_file_in_folder', { filePath: file }, url(dir)],
        ['reveal_file_in_folder', { filePath: join(dir, 'missing.txt') }, url(dir)],
        ['reveal_file_in_folder', { filePath: dir }, url(sandbox.root)],
      ];
      for (const [cmd, args] of calls) assert.deepEqual(await session.run(invoke(cmd, args)), { ok: null }, cmd);
      await waitUntil(() => lines().length >= calls.length, 'every hand-off recorded');
      assert.deepEqual(lines().sort(), calls.map(([, , arg]) => `[${arg}]`).sort());

      for (const [filePath, err] of [
        [join(sandbox.root, 'none/x.txt'), `File and parent folder do not exist: ${join(sandbox.root, 'none/x.txt')}`],
        ['bare-name.txt', 'File and parent folder do not exist: bare-name.txt'],
      ])
        assert.deepEqual(await session.run(invoke('reveal_file_in_folder', { filePath })), { err });

      assert.deepEqual(await session.run(invoke('register_window_close_handler', { windowLabel: 'main' })), { ok: null });
      assert.deepEqual(await session.run(invoke('register_window_close_handler', { windowLabel: 'nope' })), {
        err: "Window 'nope' not found",
      });
    },
    (sandbox) => {
      // A stand-in xdg-open ahead of everything else on PATH: one line per call, its arguments in brackets.
      const bin = join(sandbox.root, 'bin');
      mkdirSync(bin);
      writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '[%s]' "$@" >> "${join(sandbox.root, 'xdg-open.log')}"\necho >> "${join(sandbox.root, 'xdg-open.log')}"\n`);
      chmodSync(join(bin, 'xdg-open'), 0o755);
      return { PATH: `${bin}:${process.env.PATH}` };
    },
  );
});

test('output styles: samples installed at start, saved, listed and deleted in the home folder', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const styles = join(sandbox.home, '.claude/output-styles');
    const shipped = (await session.run(invoke('get_custom_config_files'))).ok.map((f) => f.name).sort();
    assert.ok(shipped.length > 0);
    assert.deepEqual(readdirSync(styles).sort(), shipped);
    assert.ok(existsSync(join(sandbox.home, '.tarvel/output-styles-initialized')));

    assert.deepEqual(await session.run(invoke('save_output_style', { filename: 'mine.md', content: '# Mine\n' })), { ok: null });
    const listed = (await session.run(invoke('get_output_styles_from_home'))).ok;
    assert.deepEqual(listed.find((f) => f.name === 'mine.md'), { name: 'mine.md', content: '# Mine\n' });
    assert.deepEqual(Object.keys(listed[0]), ['name', 'content']);

    for (const filename of ['../escape.md', '../../.bashrc', 'sub/dir.md', 'plain.txt'])
      assert.deepEqual(await session.run(invoke('save_output_style', { filename, content: 'x' })), {
        err: `Invalid output style name: ${filename}`,
      });
    assert.ok(!existsSync(join(sandbox.home, '.claude/escape.md')));

    assert.deepEqual(await session.run(invoke('delete_output_style', { filename: 'mine.md' })), { ok: null });
    assert.ok(!existsSync(join(styles, 'mine.md')));
    assert.deepEqual(await session.run(invoke('copy_sample_output_styles')), { ok: null });
  });
});

test('fs watch: a folder tree on inotify, within the scope, until unwatched', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const home = sandbox.home;
    const proj = join(home, 'proj');
    mkdirSync(join(proj, 'a/b'), { recursive: true });
    mkdirSync(join(home, '.ssh'), { recursive: true });
    await session.run(() => window.__listen('fs-watch'));
    const watch = async (paths, options) => (await session.run(invoke('plugin:fs|watch', { paths, options }))).ok;
    const events = async (rid) =>
      (await session.run(() => window.__events.filter((e) => e.event === 'fs-watch').map((e) => e.payload))).ok.filter((p) => p.rid === rid);
    const waitFor = async (rid, kind, path) => {
      for (let i = 0; i < 300; i++) {
        const seen = await events(rid);
        if (seen.some((e) => e.kind === kind && e.paths.includes(path))) return seen;
        await sleep(100);
      }
      throw new Error(`no ${kind} of ${path} for watch ${rid}: ${JSON.stringify(await events(rid))}`);
    };

    const tree = await watch([proj], { recursive: true });
    const flat = await watch([proj], { recursive: false });
    const whole = await watch([home], { recursive: true });
    assert.ok(Number.isInteger(tree) && Number.isInteger(flat) && Number.isInteger(whole));

    writeFileSync(join(proj, 'a/b/deep.txt'), 'x');
    writeFileSync(join(proj, 'top.txt'), 'x');
    writeFileSync(join(home, '.ssh/key'), 'secret');
    writeFileSync(join(home, 'after.txt'), 'x');
    await waitFor(tree, 'create', join(proj, 'a/b/deep.txt'));
    const flatSeen = await waitFor(flat, 'create', join(proj, 'top.txt'));
    assert.ok(!flatSeen.some((e) => e.paths.includes(join(proj, 'a/b/deep.txt'))), 'a flat watch saw below its folder');
    const wholeSeen = await waitFor(whole, 'create', join(home, 'after.txt'));
    assert.ok(!wholeSeen.some((e) => e.paths.some((p) => p.includes('/.ssh'))), 'an event named a denied path');

    spawnSync('mv', [join(proj, 'a/b/deep.txt'), join(proj, 'a/moved.txt')]);
    const renamed = await waitFor(tree, 'rename', join(proj, 'a/moved.txt'));
    assert.deepEqual(renamed.find((e) => e.kind === 'rename').paths, [join(proj, 'a/b/deep.txt'), join(proj, 'a/moved.txt')]);

    assert.deepEqual(await session.run(invoke('plugin:fs|unwatch', { rid: tree })), { ok: null });
    const before = (await events(tree)).length;
    writeFileSync(join(proj, 'later.txt'), 'x');
    await waitFor(flat, 'create', join(proj, 'later.txt'));
    assert.equal((await events(tree)).length, before, 'an unwatched watch still reported');
    assert.deepEqual(await session.run(invoke('plugin:fs|watch', { paths: ['/etc'] })), { err: 'forbidden path: /etc' });
  });
});
