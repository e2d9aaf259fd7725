// Restore Checkpoint on a chat loaded from the history after the program was closed and started
// again, in the real window with the real Claude Code adapter on a scripted model endpoint. A
// loaded session runs the operating-system watcher, which reports a restore's own writes like any
// change: two restores one after the other put back exactly the files of their rounds, and the
// second never writes the agent's text back. Then a chat whose agent was killed between its two
// rounds (each round in a session of its own, each session listed in the history on its own):
// the older session loaded and continued with a third round, restored to that round, puts back
// only that round's file and keeps the newer session's change; the newer session loaded alone,
// restored to its first message, puts its own file back. And a chat in which two notes of the
// review stand before a round (an Undo that could not write its file, made immutable, twice): the
// notes hold no place in the agent's transcript, so the chat loaded from the history and restored
// to the message after that round puts back only the round after it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chatSteps, idle, roundPrompt, roundScript } from './round_script.mjs';
import { Rig, claudeEnv, makeProject, openProject, panelState, scriptedProgram, untilState } from './harness.mjs';
import { lockFor } from './folder_locks.mjs';

let rig;
let model;
const setup = scriptedProgram(roundScript, 'reopen', (s) => ({ rig, model } = s));

const until = (check, what, ms) => untilState(rig, () => rig.value(panelState), check, what, ms);
const { cards, waitCards, round, restoreMessage, agentRoots } = chatSteps(() => rig);
const P = '[data-testid=chat-panel][data-visible=true]';
const encode = (p) => p.replace(/[^A-Za-z0-9]/g, '-');

// A project folder of the sandbox with `files`, committed, and a reader of its files.
function gitProject(name, files) {
  const project = makeProject(rig, name);
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(project, rel)), { recursive: true });
    writeFileSync(join(project, rel), text);
  }
  const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { cwd: project, encoding: 'utf8' });
  git('init', '-q');
  git('add', '.');
  git('commit', '-qm', 'start');
  const tree = () => Object.fromEntries(Object.keys(files).map((rel) => [rel, readFileSync(join(project, rel), 'utf8')]));
  return { project, tree };
}

// Waits until the workspace holds `want` (the restore writes through the desktop's commands).
async function untilTree(tree, want, what) {
  const deadline = Date.now() + 60_000;
  while (JSON.stringify(tree()) !== JSON.stringify(want)) {
    assert.ok(Date.now() < deadline, `${what}: ${JSON.stringify(tree())}`);
    await sleep(200);
  }
}

// The project open with a Claude Code session of its own (one started before the project was open
// keeps its transcript where it started), its watch past its first moments.
async function projectSession(project, name) {
  await openProject(rig, project, name);
  await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
  const started = (await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code session')).sessionId;
  await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
  const own = (await until((x) => idle(x) && x.sessionId !== started && x.messages.length === 0, 'a session of the project')).sessionId;
  await sleep(1000);
  return own;
}

// Waits until the agent's transcript of `sessionId` holds `rounds` finished rounds.
async function untilTranscript(project, sessionId, rounds) {
  const file = join(rig.sandbox.home, '.claude', 'projects', encode(project), `${sessionId}.jsonl`);
  const done = () => existsSync(file) && readFileSync(file, 'utf8').split('Round done.').length - 1 >= rounds;
  for (let i = 0; i < 1200 && !done(); i++) await sleep(100);
  assert.ok(done(), `the transcript ${file} with ${rounds} rounds`);
}

// The program closed and started again on the same home, the project open again.
async function reopen(project, name) {
  await rig.restart();
  const opened = await rig
    .waitFor(() => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', 'the project opened again', { ms: 20_000 })
    .then(() => true, () => false);
  if (!opened) await openProject(rig, project, name);
  await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
  await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code worker after the restart');
}

// Loads `sessionId` from the chat history menu; answers the panel once the replay showed `users`
// user messages and the session is ready, its watch past its first moments.
async function load(sessionId, users) {
  await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
  await until((x) => x.items.some((i) => i.sessionId === sessionId), `the session ${sessionId} in the history`);
  await rig.click(`[data-testid=chat-history-item][data-session-id="${sessionId}"]`, 'the stored session');
  const loaded = await until(
    (x) => x.sessionId === sessionId && idle(x) && x.messages.filter((m) => m.role === 'user').length === users &&
      x.messages.filter((m) => m.text.includes('Round done.')).length === users,
    `the loaded session ${sessionId}`,
  );
  await sleep(1500);
  return loaded;
}

// Restore Checkpoint on the `n`th user message, done once the chat is cut before it.
async function restoreTo(n) {
  await restoreMessage(n);
  await until((x) => x.messages.filter((m) => m.role === 'user').length === n && idle(x), `the chat cut before user message ${n}`);
}

describe('Restore Checkpoint after the program was closed and started again', () => {
  it('a chat of two rounds loaded from the history: restored to message two, then to message one, each round comes back alone', async () => {
    const start = { 'a.txt': 'a one\n', 'b.txt': 'b one\n' };
    const { project, tree } = gitProject('reopen', start);
    const sessionId = await projectSession(project, 'reopen');
    const A = 'a one\nA TWO\n';
    const B = 'b one\nB TWO\n';
    await round(roundPrompt({ [join(project, 'a.txt')]: A }), 1);
    await round(roundPrompt({ [join(project, 'b.txt')]: B }), 2);
    await waitCards(2);
    await untilTranscript(project, sessionId, 2);

    await reopen(project, 'reopen');
    const loaded = await load(sessionId, 2);
    assert.deepEqual(loaded.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
    await rig.shot('loaded-after-reopen');

    await restoreTo(1);
    await untilTree(tree, { 'a.txt': A, 'b.txt': start['b.txt'] }, 'message two restored');
    // The watcher's report of the restore's write comes and goes by now.
    await sleep(3000);
    await restoreTo(0);
    await untilTree(tree, start, 'message one restored');
    await sleep(3000);
    assert.deepEqual(tree(), start, 'nothing written back after the restore');
    await rig.shot('reopened-chat-restored');
  });

  it('a chat the agent was started again in: the older session continued and restored to its new round, the newer restored to its first message', async () => {
    await rig.stop();
    setup.rig = rig = await Rig.start({ env: claudeEnv(model.url), name: 'reopen-restarted' });
    const start = { 'a.txt': 'a one\n', 'b.txt': 'b one\n', 'c.txt': 'c one\n' };
    const { project, tree } = gitProject('restarted', start);
    const older = await projectSession(project, 'restarted');
    const A = 'a one\nA TWO\n';
    const B = 'b one\nB TWO\n';
    const C = 'c one\nC TWO\n';
    await round(roundPrompt({ [join(project, 'a.txt')]: A }), 1);
    await waitCards(1);
    const agents = agentRoots();
    assert.equal(agents.length, 1, `agent processes: ${agents}`);
    process.kill(agents[0], 'SIGKILL');
    await until((x) => idle(x) && x.messages.some((m) => /The agent stopped \(exit code 137\)/.test(m.text)), "the agent's exit in the chat");
    // The next message starts the agent again, with a session of its own (its watch ignores the
    // first moments of the session: the write is allowed a moment later).
    const newer = (await round(roundPrompt({ [join(project, 'b.txt')]: B }), 2, { allowAfterMs: 1000 })).sessionId;
    assert.notEqual(newer, older);
    await waitCards(2);
    await untilTranscript(project, older, 1);
    await untilTranscript(project, newer, 1);

    await reopen(project, 'restarted');
    await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
    const listed = await until((x) => [older, newer].every((id) => x.items.some((i) => i.sessionId === id)), 'both sessions in the history');
    await rig.shot('both-sessions-listed');
    await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
    assert.ok(listed.items.length >= 2);

    // The older session, loaded and continued: its third round restored puts back c.txt alone.
    await load(older, 1);
    await round(roundPrompt({ [join(project, 'c.txt')]: C }), 2);
    await waitCards(1);
    assert.deepEqual(tree(), { 'a.txt': A, 'b.txt': B, 'c.txt': C });
    await restoreTo(1);
    await untilTree(tree, { 'a.txt': A, 'b.txt': B, 'c.txt': start['c.txt'] }, "the older session's new round restored");
    await rig.shot('older-continued-restored');

    // The newer session, loaded alone: restored to its first message, its own file comes back.
    await load(newer, 1);
    await restoreTo(0);
    await untilTree(tree, { 'a.txt': A, 'b.txt': start['b.txt'], 'c.txt': start['c.txt'] }, 'the newer session restored to its first message');
    await sleep(3000);
    assert.deepEqual(tree(), { 'a.txt': A, 'b.txt': start['b.txt'], 'c.txt': start['c.txt'] });
    await rig.shot('newer-restored');
  });
  it('a chat with two notes of the review before a round, loaded from the history: restored to the message after it, only the later round comes back', async (t) => {
    const lock = lockFor('immutable');
    if (lock.why) {
      t.skip(lock.why);
      return;
    }
    await rig.stop();
    setup.rig = rig = await Rig.start({ env: claudeEnv(model.url), name: 'reopen-notes' });
    const start = { 'locked/f.txt': 'f one\n', 'b.txt': 'b one\n', 'c.txt': 'c one\n' };
    const { project, tree } = gitProject('notes', start);
    const locked = join(project, 'locked');
    const sessionId = await projectSession(project, 'notes');
    const F = 'f one\nF TWO\n';
    const B = 'b one\nB TWO\n';
    const C = 'c one\nC TWO\n';
    await round(roundPrompt({ [join(locked, 'f.txt')]: F }), 1);
    await waitCards(1);
    // Undo cannot write f.txt back into the immutable folder: twice, a note at the end of the chat.
    try {
      lock.close(locked);
      for (const n of [1, 2]) {
        await rig.click(`${P} [data-testid=edit-summary] [data-testid=edit-summary-undo]`, "the card's Undo");
        await rig.click('[data-testid=restore-confirm]', 'the Continue button');
        await until((x) => x.messages.filter((m) => /^One file was not undone/.test(m.text)).length === n, `note ${n}`);
        // Undo stays on the card for the file it could not put back.
        for (let i = 0; i < 100 && !(await cards())[0]?.undo; i++) await sleep(100);
      }
      assert.equal(readFileSync(join(locked, 'f.txt'), 'utf8'), F);
    } finally {
      lock.open(locked);
    }
    await rig.shot('two-notes');
    await round(roundPrompt({ [join(project, 'b.txt')]: B }), 2);
    await round(roundPrompt({ [join(project, 'c.txt')]: C }), 3);
    await waitCards(3);
    await untilTranscript(project, sessionId, 3);

    await reopen(project, 'notes');
    const loaded = await load(sessionId, 3);
    assert.deepEqual(loaded.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
    await restoreTo(2);
    await untilTree(tree, { 'locked/f.txt': F, 'b.txt': B, 'c.txt': start['c.txt'] }, 'message three restored');
    await sleep(3000);
    assert.deepEqual(tree(), { 'locked/f.txt': F, 'b.txt': B, 'c.txt': start['c.txt'] });
    await rig.shot('notes-chat-restored');
  });
});
