// One call of each kind from the page in the real window: a sync command answered inline, async
// commands answered from their tasks, argument rejections, a bytes payload, a near-miss name, and
// the last project stored across calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import * as h from '../desktop/harness.mjs';

async function withQuarn(fn) {
  const x = await h.startXvfb();
  const sandbox = h.makeSandbox();
  const env = h.sandboxEnv(sandbox, x.display, { QUARN_BINARY: h.quarnBinary });
  const driver = await h.startDriver(env);
  let session;
  try {
    session = await h.Session.create(driver.base, h.quarnBinary, ['--automation']);
    await session.waitFor(() => document.body.dataset.ready === 'true');
    await fn({ session, sandbox, env, driver });
  } finally {
    if (session) await session.delete();
    driver.stop();
    x.stop();
    await h.cleanup(sandbox);
  }
}

// Closes the open native dialogs as their close button would; the titles of those it closed.
// A file chooser's first appearance can take many seconds on a loaded machine (icon themes,
// the recent-files store), so the wait is generous but still bounded. When none appears, the
// error says what the display and the program showed, so the cause can be read off the run.
async function closeDialogs({ env, session, sandbox, driver }) {
  for (let i = 0; i < 600; i++) {
    const r = spawnSync(process.env.QUARN_CLOSE_DIALOG, [], { env });
    if (r.status === 0) return r.stdout.toString().split('\n').slice(0, -1);
    assert.equal(r.status, 1, r.stderr.toString());
    await sleep(100);
  }
  const windows = spawnSync(process.env.QUARN_CLOSE_DIALOG, ['--list'], { env }).stdout.toString();
  let page;
  try {
    page = JSON.stringify(await session.run(() => ({ state: document.readyState, settled: window.__settled ?? null })));
  } catch (e) {
    page = `no answer: ${e.message}`;
  }
  const tail = (text) => text.split('\n').slice(-40).join('\n');
  throw new Error(
    `no dialog appeared\n-- windows:\n${windows}-- page: ${page}\n-- program log:\n${tail(h.readLog(sandbox))}\n` +
      `-- driver and program output:\n${tail(driver.output())}`,
  );
}

const invoke = (cmd, args) => `() => window.__QUARN__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`;

test('page calls reach the command handlers with their argument rules', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const dir = join(sandbox.root, 'tree');
    mkdirSync(dir);
    const file = join(dir, 'bytes.bin');
    writeFileSync(file, Buffer.from([0, 1, 2, 250, 255, 0x41]));

    // Sync: read inline on the main thread.
    assert.deepEqual(await session.run(invoke('read_file_as_base64', { filePath: file })), {
      ok: execFileSync('base64', ['-w0', file]).toString(),
    });

    // Async: each answered from its task.
    const written = join(dir, 'written.txt');
    // The answer is the stamp of the file written, as get_file_stamp tells it.
    const stamp = await session.run(invoke('write_file', { filePath: written, content: 'héllo\n' }));
    assert.equal(readFileSync(written, 'utf8'), 'héllo\n');
    assert.equal(typeof stamp.ok, 'string', JSON.stringify(stamp));
    assert.deepEqual(await session.run(invoke('get_file_stamp', { filePath: written })), stamp);
    assert.deepEqual(await session.run(invoke('read_file', { filePath: written })), { ok: 'héllo\n' });
    assert.deepEqual(await session.run(invoke('read_file', { filePath: file })), {
      err: `Failed to read file ${file}: stream did not contain valid UTF-8`,
    });
    const listed = await session.run(invoke('read_directory_async', { dirPath: dir }));
    assert.deepEqual(listed.ok.sort(), ['bytes.bin', 'written.txt']);
    // The record's keys in their declared order, as the page sees them.
    const keys = await session.run(
      `() => window.__QUARN__.invoke('get_file_metadata', { filePath: ${JSON.stringify(dir)} }).then((m) => Object.keys(m))`,
    );
    assert.deepEqual(keys, { ok: ['mtime', 'size', 'is_file', 'is_dir'] });

    // Argument rules: a missing key, a wrong type, extra keys, a bytes payload.
    assert.deepEqual(await session.run(invoke('read_file', {})), {
      err: 'invalid args `filePath` for command `read_file`: command read_file missing required key filePath',
    });
    assert.deepEqual(await session.run(invoke('read_file_as_base64', { filePath: 7 })), {
      err: 'invalid args `filePath` for command `read_file_as_base64`: invalid type: integer `7`, expected a string',
    });
    assert.deepEqual(await session.run(invoke('file_exists', { path: dir, extra: [1], Path: 3 })), { ok: true });
    assert.deepEqual(
      await session.run(() => window.__QUARN__.invoke('read_file_as_base64', new Uint8Array([1, 2, 3]))),
      { err: 'invalid args `filePath` for command `read_file_as_base64`: command read_file_as_base64 expected a value for key filePath but the IPC call used a bytes payload' },
    );
    // A command that reads no key takes a bytes payload too.
    const cwd = await session.run(() => window.__QUARN__.invoke('get_current_workspace', new Uint8Array([1])));
    assert.equal(typeof cwd.ok, 'string');
    assert.deepEqual(await session.run(invoke('show_message_dialog', { title: 't', message: 'm' })), {
      err: 'invalid args `dialogType` for command `show_message_dialog`: command show_message_dialog missing required key dialogType',
    });

    // Names are exact.
    for (const name of ['Read_file', 'read_file ', 'read'])
      assert.deepEqual(await session.run(invoke(name, { filePath: file })), { err: `Command ${name} not found` });
  });
});

test('the last project is kept in the application data folder', async () => {
  await withQuarn(async ({ session, sandbox }) => {
    const stored = join(sandbox.data, 'dev.quarn.app', 'last-project-storage.txt');
    assert.deepEqual(await session.run(invoke('get_last_project')), { ok: null });
    assert.deepEqual(await session.run(invoke('save_last_project', { workspace: '/home/u/a project' })), { ok: null });
    assert.equal(readFileSync(stored, 'utf8'), '/home/u/a project');
    assert.deepEqual(await session.run(invoke('save_last_project', { workspace: '' })), { ok: null });
    assert.deepEqual(await session.run(invoke('get_last_project')), { ok: '/home/u/a project' });
    assert.ok(existsSync(stored));
  });
});

// Opens one native dialog from the page, checks the page is still answered while it is open,
// closes it from outside and checks the call's answer.
async function dialogRoundTrip(ctx, file, cmd, args, title) {
  const { session } = ctx;
  await session.run(`() => {
    window.__settled = undefined;
    window.__pending = window.__QUARN__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
      .then((v) => ({ ok: v }), (e) => ({ err: String(e) }))
      .then((r) => (window.__settled = r));
    return true;
  }`);
  // While the dialog is open, the page still reaches the native side and is answered.
  assert.deepEqual(await session.run(invoke('read_file_as_base64', { filePath: file })), { ok: 'YWJj' }, cmd);
  const closed = await closeDialogs(ctx);
  assert.equal(closed.length, 1, cmd);
  if (title !== null) assert.equal(closed[0], title, cmd);
  // Closed without a choice: the message box answers null, the pickers null as cancelled.
  assert.deepEqual(await session.run(() => window.__pending), { ok: { ok: null } }, cmd);
}

test('a native dialog holds its own call, not the window', async () => {
  await withQuarn(async (ctx) => {
    const file = join(ctx.sandbox.root, 'f');
    writeFileSync(file, 'abc');
    // The pickers have no title of their own: the toolkit shows its default caption.
    const calls = [
      ['show_message_dialog', { title: 'E2E box', message: 'hello', dialogType: 'error' }, 'E2E box'],
      ['open_file_dialog', {}, null],
      ['open_folder_dialog', {}, null],
    ];
    for (const [cmd, args, title] of calls) await dialogRoundTrip(ctx, file, cmd, args, title);
  });
});
