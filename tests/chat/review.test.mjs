// The edit review in the real window: the snapshot store of the page works on the desktop's
// own file commands (its index appears under the sandbox's ~/.quarn), and Restore Checkpoint on
// the first message cuts the conversation, puts the message back into the composer and sends
// the sidecar the request to cut the agent's stored session at that position. Then, on a program of
// its own and a temp git repository, the review of the agent's own edits (its Read and Write tools,
// backed up by the desktop's tracking): the summary card counts what git counts, Undo gives back
// the exact bytes, the review tab shows every file of a later round, and Restore Checkpoint on the
// first message gives back the first commit's tree. Last, on a program of its own, the Files view
// shown throughout a round follows the agent: its created file marked, its deleted file gone, its
// modified file marked with a dot on the folder, "Show only changed files" listing exactly the
// round's files, and a file's counts opening its diff. And, on a program of its own, an agent
// killed between two rounds of one chat: the next message starts it again with a session of its
// own, whose round goes into its own snapshot index (another window's round is written into the
// first session's meanwhile, and kept), and Restore Checkpoint on the first message gives back
// every file of the three. Last, a round after a restore that could not put a file back (its folder
// made immutable): the message sent again, answered at the position the cut answer had, is a round
// of its own, whose card lists only its file and whose Undo removes it, and a second restore, once
// the folder is writable again, puts the kept file back. And a round that created a file in a folder
// then made immutable, or then left without search permission (the program started as a user that
// the permission holds against): its card's Undo puts the other file back, names the created file
// at the end of the chat with the reason, keeps Undo on the card, and, once the folder lets go,
// removes it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { chatSteps, idle, roundScript as script } from './round_script.mjs';
import { Rig, claudeEnv, makeProject, openProject, panelState, scriptedProgram, untilState, trafficRecords } from './harness.mjs';
import { lockFor } from './folder_locks.mjs';

// A small TypeScript file the second round edits: a line changed into two, one changed in place.
const CALC_OLD = `// Sums and labels.
export function add(a: number, b: number): number {
  return a + b;
}

export const label = 'sum';

export function twice(n: number): number {
  return n * 2;
}
`;
const CALC_NEW = CALC_OLD.replace('export function add(a: number, b: number): number {\n  return a + b;\n', 'export function add(a: number, b: number, c = 0): number {\n  const total = a + b + c;\n  return total;\n').replace("'sum'", '"total"');

let rig;
let model;
const setup = scriptedProgram(script, 'review', (s) => ({ rig, model } = s));

const P = '[data-testid=chat-panel][data-visible=true]';

// Waits until `check` holds for the panel's state.
const until = (check, what, ms) => untilState(rig, () => rig.value(panelState), check, what, ms);

const traffic = () => trafficRecords(rig);

const { cards, waitCards, round, undoCard, restoreMessage, agentRoots } = chatSteps(() => rig);
const restoreFirstMessage = () => restoreMessage(0);

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// A project of the rig's with `files` (relative path: text; folders made as needed), committed to a
// git repository of its own: its `git` and what `git status` says changed since.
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
  return { project, git, changed: () => git('status', '--porcelain', '--untracked-files=all') };
}

// A program of its own with a Claude Code chat on a committed project of `files`, whose folder
// `folder` the test can close to the program (`immutable(true)`) the way `kind` of folder_locks.mjs
// names (made immutable by default): null, the test skipped, where this machine cannot. Answers
// the project, what git says changed, the folder, the switch, what the program is told when it
// removes a file there, and the chat session's snapshot index as it is on disk.
async function lockableChat(t, name, files, folder, kind = 'immutable') {
  const lock = lockFor(kind);
  if (lock.why) {
    t.skip(lock.why);
    return null;
  }
  await rig.stop();
  setup.rig = rig = await Rig.start({ binary: lock.program, env: claudeEnv(model.url), name: `review-${name}` });
  const { project, changed } = gitProject(name, files);
  const locked = join(project, folder);
  const immutable = (on) => (on ? lock.close(locked) : lock.open(locked));
  await openProject(rig, project, name);
  await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
  const ready = await until(idle, 'a ready Claude Code session');
  await sleep(1000);
  const index = () => JSON.parse(readFileSync(join(rig.sandbox.home, '.quarn', 'projects', createHash('sha256').update(project).digest('hex').slice(0, 32), 'snapshots', ready.sessionId, 'index.json'), 'utf8'));
  return { project, changed, folder: locked, immutable, reason: lock.reason, index };
}

describe('the edit review in the window', () => {
  it('keeps its snapshot index beside the desktop backups and restores the first checkpoint', async () => {
    const { project } = gitProject('review', { 'a.txt': 'a\n' });
    await openProject(rig, project, 'review');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const ready = await until(idle, 'a ready Claude Code session');

    const prompt = `Please WRITE_FILE ${join(project, 'new.txt')}`;
    await rig.type(`${P} [data-testid=composer-input]`, prompt, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    await until((x) => x.permissionCards.length === 1, 'the permission card');
    await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option');
    await until((x) => idle(x) && x.messages.some((m) => m.text.includes('The file is written.')), 'the end of the turn');
    assert.equal(readFileSync(join(project, 'new.txt'), 'utf8'), 'new content\n');

    // The store hashes with the page's own SHA-256 and writes through the native commands.
    assert.equal(await rig.value(() => window.isSecureContext && typeof crypto.subtle?.digest === 'function'), true);
    const projectId = createHash('sha256').update(project).digest('hex').slice(0, 32);
    const index = join(rig.sandbox.home, '.quarn', 'projects', projectId, 'snapshots', ready.sessionId, 'index.json');
    // The round's snapshot is filed once the turn's reports are handled; that save writes the index.
    const filed = () => existsSync(index) && JSON.parse(readFileSync(index, 'utf8')).snapshots.length > 0;
    for (let waited = Date.now(); !filed() && Date.now() - waited < 30_000; ) await sleep(50);
    assert.deepEqual(JSON.parse(readFileSync(index, 'utf8')).sessionId, ready.sessionId);
    await rig.shot('round-done');

    // Restore Checkpoint on the first message.
    await restoreFirstMessage();
    const restored = await until((x) => x.messages.length === 0 && x.composer === prompt, 'the restored checkpoint');
    assert.equal(restored.composer, prompt);
    await rig.shot('checkpoint-restored');
    const deadline = Date.now() + 60_000;
    let revert;
    // The request reaches the sidecar; whether the sidecar can cut the agent's stored session is
    // its own matter (the page relies on neither its answer nor its failure).
    while (!(revert = traffic().find((l) => l.kind === 'request' && /quarn\/session\/revertToMessage$/.test(l.method ?? '')))) {
      assert.ok(Date.now() < deadline, 'the revert never reached the sidecar');
      await sleep(200);
    }
    assert.equal(revert.params?.messagePosition, 0, JSON.stringify(revert));
  });

  it("reviews the agent's own edits: the summary, Undo, the review tab and Restore Checkpoint", async () => {
    // A program of its own: the first one reopens its last project.
    await rig.stop();
    setup.rig = rig = await Rig.start({ env: claudeEnv(model.url), name: 'review-rounds' });
    const files = {
      'a.txt': 'one\ntwo\nthree\nfour\n',
      'b.txt': 'alpha\r\nbeta\r\n\tgamma\n',
      'calc.ts': CALC_OLD,
    };
    const { project, git, changed } = gitProject('rounds', files);
    const clean = () => assert.equal(changed(), '');
    const lines = (text) => text.split('\n').length - (text.endsWith('\n') ? 1 : 0);
    // What git counts for the round: the tracked files' numstat, and a new file's lines as added.
    const numstat = (created) => {
      const out = {};
      for (const row of git('diff', '--numstat').trim().split('\n').filter(Boolean)) {
        const [add, del, name] = row.split('\t');
        out[join(project, name)] = { additions: Number(add), deletions: Number(del) };
      }
      for (const name of created) out[join(project, name)] = { additions: lines(readFileSync(join(project, name), 'utf8')), deletions: 0 };
      return out;
    };

    await openProject(rig, project, 'rounds');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await until(idle, 'a ready Claude Code session');
    // The watch of the session ignores what happens in its first moments.
    await sleep(1000);


    // First round: one file edited, one created, each with the agent's own tools.
    const first = `ROUND EDIT ${join(project, 'a.txt')} ${b64('one\nTWO\nthree\nfour\nfive\n')} WRITE ${join(project, 'new.txt')} ${b64('x\ny\nz\n')}`;
    await round(first, 1);
    assert.equal(readFileSync(join(project, 'new.txt'), 'utf8'), 'x\ny\nz\n');
    const [card] = await waitCards(1);
    assert.deepEqual(card.files, numstat(['new.txt']));
    assert.deepEqual(card.files[join(project, 'a.txt')], { additions: 2, deletions: 1 });
    assert.ok(card.undo, 'the card offers Undo');
    await rig.shot('edit-summary');

    // Undo puts back the exact bytes and removes the created file.
    await undoCard(changed);
    clean();
    assert.equal(existsSync(join(project, 'new.txt')), false);
    for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(project, name), 'utf8'), text);

    // Second round: both files edited again and another one created.
    const second = `ROUND EDIT ${join(project, 'calc.ts')} ${b64(CALC_NEW)} EDIT ${join(project, 'a.txt')} ${b64('zero\none\ntwo\nthree\n')} EDIT ${join(project, 'b.txt')} ${b64('alpha\r\n\tgamma\ndelta\n')} WRITE ${join(project, 'sub', 'c.txt')} ${b64('c\n')}`;
    await round(second, 2);
    const later = await waitCards(2);
    const expected = numstat(['sub/c.txt']);
    assert.deepEqual(later[1].files, expected);
    assert.equal(Object.keys(expected).length, 4);

    // The review tab of the round: every file with its counts.
    await rig.value((sel) => {
      const all = document.querySelectorAll(`${sel} [data-testid=edit-summary-review]`);
      all[all.length - 1].click();
      return true;
    }, P);
    const tab = await rig.waitFor(() => {
      const d = document.querySelector('[data-testid=multi-diff][data-file-count]');
      if (!d) return null;
      return [...d.querySelectorAll('[data-testid=multi-diff-file]')].map((f) => [
        f.dataset.filePath, { additions: Number(f.dataset.additions), deletions: Number(f.dataset.deletions) }]);
    }, 'the review tab');
    assert.deepEqual(Object.fromEntries(tab), expected);
    // The diffs are the code view's: highlighted by the path's language, far context folded, and
    // in split mode the removed and added lines of a change side by side in the same rows.
    const calc = `[data-testid=multi-diff-file][data-file-path="${join(project, 'calc.ts')}"]`;
    const inPage = (fn) => `() => (${fn})(${JSON.stringify(calc)})`;
    const unified = await rig.waitFor(inPage((sel) => {
      const body = document.querySelector(`${sel} [data-testid=diff-body]`);
      return body && {
        keywords: [...body.querySelectorAll('.hljs-keyword')].map((k) => k.textContent),
        kinds: [...body.querySelectorAll('[data-kind]')].map((r) => r.dataset.kind),
      };
    }), 'the diff of calc.ts');
    assert.ok(unified.keywords.includes('export') && unified.keywords.includes('const'), JSON.stringify(unified));
    // Bodies begin a frame after the headers: the picture once the first one is drawn.
    await rig.shot('review-tab');
    assert.deepEqual(unified.kinds, ['context', 'removed', 'removed', 'added', 'added', 'added', 'context', 'context', 'removed', 'added', 'context', 'context', 'omitted']);
    await rig.click('[data-testid=multi-diff] button[aria-label="Split view"]', 'the split view button');
    const split = await rig.waitFor(inPage((sel) => {
      const body = document.querySelector(`${sel} [data-testid=diff-body][data-mode=split]`);
      const side = (s) => [...(body?.querySelectorAll(`[data-side=${s}] [data-kind]`) ?? [])];
      const [left, right] = [side('left'), side('right')];
      if (!left.length) return null;
      return {
        left: left.map((r) => r.dataset.kind),
        right: right.map((r) => r.dataset.kind),
        // Each row's halves at the same height.
        level: left.every((r, i) => Math.abs(r.getBoundingClientRect().top - right[i].getBoundingClientRect().top) < 1),
      };
    }), 'the split diff of calc.ts');
    assert.deepEqual(split.left, ['context', 'removed', 'removed', 'blank', 'context', 'context', 'removed', 'context', 'context', 'omitted']);
    assert.deepEqual(split.right, ['context', 'added', 'added', 'added', 'context', 'context', 'added', 'context', 'context', 'omitted']);
    assert.ok(split.level, 'the two columns are level');
    // The window paints what the page holds on its next frames.
    await sleep(500);
    await rig.shot('review-split');
    await rig.click('[data-testid=multi-diff] button[aria-pressed]', 'the Word Wrap switch');
    const wrapped = await rig.waitFor(inPage((sel) => {
      const rows = document.querySelectorAll(`${sel} .split-row`);
      return rows.length ? [...rows].every((r) => { const [a, b] = r.querySelectorAll('.split-half'); return !b || Math.abs(a.getBoundingClientRect().height - b.getBoundingClientRect().height) < 1; }) : null;
    }), 'the wrapped split diff');
    assert.ok(wrapped, 'the halves of every wrapped row are as high as each other');
    // The window paints what the page holds on its next frames.
    await sleep(500);
    await rig.shot('review-split-wrap');

    // The next send keeps what is still pending: the index names the second round's snapshot as
    // the last accepted one, and every entry of it is accepted.
    const sessionId = (await rig.value(panelState)).sessionId;
    const projectId = createHash('sha256').update(project).digest('hex').slice(0, 32);
    const indexFile = join(rig.sandbox.home, '.quarn', 'projects', projectId, 'snapshots', sessionId, 'index.json');
    const before = JSON.parse(readFileSync(indexFile, 'utf8'));
    const pendingIds = before.snapshots.filter((x) => !x.accepted && !x.rejected).map((x) => x.id);
    assert.equal(pendingIds.length, 1, JSON.stringify(before.snapshots.map((x) => [x.id, x.accepted, x.rejected])));
    await round('Anything else?', 3);
    const after = JSON.parse(readFileSync(indexFile, 'utf8'));
    assert.equal(after.lastAcceptedSnapshotId, pendingIds[0]);
    const kept = after.snapshots.find((x) => x.id === pendingIds[0]);
    assert.equal(kept.accepted, true);
    assert.deepEqual(Object.values(kept.files).map((f) => f.state), Object.values(kept.files).map(() => 'ACCEPTED'));
    // One keep-all action, for the round that was pending (the first round was undone).
    const keeps = after.snapshots.flatMap((x) => (x.actionLog ?? []).filter((a) => a.type === 'accept-all').map((a) => [x.id, a.files.length]));
    assert.deepEqual(keeps, [[pendingIds[0], Object.keys(kept.files).length]]);
    assert.deepEqual(numstat(['sub/c.txt']), expected, 'keeping writes no workspace file');

    // Restore Checkpoint on the first message: the tree of the first commit, and the text back.
    await restoreFirstMessage();
    await until((x) => x.messages.length === 0 && x.composer === first, 'the restored checkpoint');
    const back = Date.now() + 60_000;
    while (changed() !== '') {
      assert.ok(Date.now() < back, `the restore left changes: ${changed()}`);
      await sleep(200);
    }
    for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(project, name), 'utf8'), text);
    assert.equal(existsSync(join(project, 'sub', 'c.txt')), false);
    await rig.shot('rounds-restored');
  });

  it('the Files view follows the round: marks, a created row, a deleted row gone, the filter and the diff', async () => {
    await rig.stop();
    setup.rig = rig = await Rig.start({ env: claudeEnv(model.url), name: 'review-tree' });
    const { project } = gitProject('tree', { 'keep.txt': 'keep\n', 'gone.txt': 'g1\ng2\n', 'sub/m.txt': 'one\ntwo\n' });
    await openProject(rig, project, 'tree');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await until(idle, 'a ready Claude Code session');

    // The Files view, shown from here on, with the folder open.
    if (!(await rig.value(() => !!document.querySelector('[data-testid=preview-side]')))) await rig.click('[title="Toggle Preview"]', 'the preview toggle');
    await rig.click('[title="Show File Tree"]', 'the file tree button');
    const row = (path) => `[data-testid=files-tab] [data-testid=tree-row][data-path="${path}"]`;
    await rig.click(row(join(project, 'sub')), 'the sub folder');
    await rig.waitFor(`() => !!document.querySelector(${JSON.stringify(row(join(project, 'sub', 'm.txt')))})`, 'the folder open');
    // The rows of the tree (the repository's own folder aside: the tree hides nothing).
    const tree = async () => (await rig.value(() => [...document.querySelectorAll('[data-testid=files-tab] [data-testid=tree-row]')].map((r) => ({
      path: r.dataset.path,
      status: [...r.classList].find((c) => c.startsWith('status-'))?.slice(7) ?? '',
      dot: !!r.querySelector('.tree-dot'),
      stats: r.querySelector('.tree-stats')?.textContent ?? '',
    })))).filter((r) => r.path !== join(project, '.git'));
    assert.deepEqual((await tree()).map((r) => r.path), ['sub', 'sub/m.txt', 'gone.txt', 'keep.txt'].map((p) => join(project, p)));
    // The watch of the session ignores what happens in its first moments.
    await sleep(1000);
    await rig.shot('tree-before');

    // The round: a modified file, a created one, and a deletion through the agent's shell tool.
    const text = `ROUND EDIT ${join(project, 'sub', 'm.txt')} ${b64('one\nTWO\nthree\n')} WRITE ${join(project, 'made.txt')} ${b64('m1\nm2\n')} BASH ${b64(`rm ${join(project, 'gone.txt')}`)}`;
    await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    const deadline = Date.now() + 240_000;
    for (;;) {
      const s = await rig.value(panelState);
      if (idle(s) && s.messages.some((m) => m.text.includes('Round done.'))) break;
      if (s.permissionCards.length > 0)
        await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option').catch(() => {});
      assert.ok(Date.now() < deadline, `the round never ended: ${JSON.stringify(s)}`);
      await sleep(100);
    }
    const ended = Date.now();
    assert.equal(existsSync(join(project, 'gone.txt')), false);
    // Without a click: the created row with its mark, the deleted row gone, the modified file
    // marked and its folder with a dot.
    const want = [
      { path: join(project, 'sub'), status: 'modified', dot: true, stats: '' },
      { path: join(project, 'sub', 'm.txt'), status: 'modified', dot: false, stats: '+2-1' },
      { path: join(project, 'keep.txt'), status: '', dot: false, stats: '' },
      { path: join(project, 'made.txt'), status: 'created', dot: false, stats: '+2' },
    ];
    let rows;
    while (!isDeepStrictEqual(rows = await tree(), want)) {
      assert.ok(Date.now() - ended < 60_000, `the tree never followed the round: ${JSON.stringify(rows)}`);
      await sleep(50);
    }
    console.log(`the tree followed the round ${Date.now() - ended} ms after its end`);
    await rig.shot('tree-after-round');

    // Only the changed files: exactly the round's (the deleted one is gone from the disk).
    await rig.click('[data-testid=files-tab] [title="Show only changed files"]', 'the filter button');
    await rig.waitFor(() => !!document.querySelector('[data-testid=files-tab] [title="Show all files"]'), 'the filter on');
    assert.deepEqual((await tree()).map((r) => r.path), ['sub', 'sub/m.txt', 'made.txt'].map((p) => join(project, p)));
    await rig.shot('tree-changed-only');

    // The counts of the modified file open its diff of the round.
    await rig.click(`${row(join(project, 'sub', 'm.txt'))} .tree-stats`, 'the counts of m.txt');
    const diffTab = await rig.waitFor(() => {
      const tab = document.querySelector('[data-testid=panel-tab][data-active=true]');
      const view = document.querySelector('[data-testid=tab-view]:not([hidden])');
      return tab && tab.dataset.tabId.endsWith('-diff') ? { id: tab.dataset.tabId, text: view?.innerText ?? '' } : null;
    }, 'the diff tab of m.txt');
    assert.match(diffTab.id, /m\.txt-diff$/);
    await rig.waitFor(() => /TWO/.test(document.querySelector('[data-testid=tab-view]:not([hidden])')?.innerText ?? ''), 'the diff of m.txt');
    await rig.shot('round-diff-of-file');

    // The round's review, opened from its summary card, beside the tree.
    await rig.waitFor(`() => !!document.querySelector(${JSON.stringify(`${P} [data-testid=edit-summary-review]`)})`, 'the summary card');
    await rig.value((sel) => {
      const all = document.querySelectorAll(`${sel} [data-testid=edit-summary-review]`);
      all[all.length - 1].click();
      return true;
    }, P);
    const files = await rig.waitFor(() => {
      const d = document.querySelector('[data-testid=multi-diff][data-file-count]');
      return d ? [...d.querySelectorAll('[data-testid=multi-diff-file]')].map((f) => f.dataset.filePath).sort() : null;
    }, 'the review tab');
    assert.deepEqual(files, [join(project, 'made.txt'), join(project, 'sub', 'm.txt')]);
    await sleep(500);
    await rig.shot('round-review');

    // A collapsed panel keeps its tabs' views: the same elements when it opens again.
    await rig.value(() => {
      for (const v of document.querySelectorAll('[data-testid=tab-view]')) v.__kept = true;
      return true;
    });
    await rig.click('[title="Toggle Preview"]', 'the preview toggle');
    await rig.waitFor(() => !document.querySelector('[data-testid=preview-side]'), 'the collapsed preview');
    await rig.click('[title="Toggle Preview"]', 'the preview toggle');
    await rig.waitFor(() => !!document.querySelector('[data-testid=preview-side]'), 'the preview open again');
    assert.deepEqual(await rig.value(() => [...document.querySelectorAll('[data-testid=tab-view]')].map((v) => v.__kept === true)), [true, true]);
    await rig.shot('preview-reopened');
  });
  it('restores the rounds of before and after an agent killed between them, and keeps what another window wrote into an index', async () => {
    await rig.stop();
    setup.rig = rig = await Rig.start({ env: claudeEnv(model.url), name: 'review-restart' });
    const files = { 'a.txt': 'a one\na two\n', 'b.txt': 'b one\n', 'c.txt': 'c one\n' };
    const { project, changed } = gitProject('restart', files);
    await openProject(rig, project, 'restart');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const ready = await until(idle, 'a ready Claude Code session');
    // The watch of the session ignores what happens in its first moments.
    await sleep(1000);
    const snapshots = join(rig.sandbox.home, '.quarn', 'projects', createHash('sha256').update(project).digest('hex').slice(0, 32), 'snapshots');
    const indexFile = join(snapshots, ready.sessionId, 'index.json');
    const index = () => JSON.parse(readFileSync(indexFile, 'utf8'));
    const filesOf = (i) => i.snapshots.map((x) => Object.keys(x.files).map((f) => basename(f)));

    // Round one edits a.txt.
    const first = `ROUND EDIT ${join(project, 'a.txt')} ${b64('a one\nA TWO\n')}`;
    await round(first, 1);
    await waitCards(1);
    assert.deepEqual(filesOf(index()), [['a.txt']]);

    // The agent dies between the rounds; the chat says so.
    const agents = agentRoots();
    assert.equal(agents.length, 1, `agent processes: ${agents}`);
    process.kill(agents[0], 'SIGKILL');
    await until((x) => idle(x) && x.messages.some((m) => /The agent stopped \(exit code 137\)/.test(m.text)), "the agent's exit in the chat");
    await rig.shot('agent-killed-between-rounds');

    // Another window with this session loaded from the history files its agent's change of c.txt
    // into the same index: the copies in the session's content folder, the snapshot in the index,
    // written as that window's page writes them, under the answer to its own next message (the
    // session's transcript there: the first round's two messages, then its own). (The harness
    // drives the first window only, so the other window's write is made here.)
    const content = join(dirname(indexFile), 'content');
    const C_NEW = 'c one\nC TWO\n';
    for (const text of [files['c.txt'], C_NEW]) writeFileSync(join(content, `${sha256(text)}.backup`), text);
    writeFileSync(join(project, 'c.txt'), C_NEW);
    const other = index();
    const at = Date.now();
    other.snapshots.push({
      id: `snapshot_${at}_otherwind`,
      sessionId: ready.sessionId,
      messageId: `assistant-${ready.sessionId}-mp3`,
      timestamp: at,
      messagePosition: 3,
      accepted: false,
      source: 'assistant',
      files: {
        [join(project, 'c.txt')]: {
          backupPath: join(content, `${sha256(C_NEW)}.backup`),
          previousBackupPath: join(content, `${sha256(files['c.txt'])}.backup`),
          contentHash: sha256(C_NEW),
          size: C_NEW.length,
          modifiedTime: at,
          state: 'PENDING',
          operationType: 'MODIFIED',
        },
      },
    });
    writeFileSync(indexFile, JSON.stringify(other, null, 2));

    // Round two edits b.txt: the message starts the agent again under the same chat, with a
    // session of its own, whose round goes into its own index at its own positions (its first
    // message is the chat's third, after the first round's two: the note of the agent's end takes
    // no position). The
    // keep-all before it kept the first session's rounds without losing the other window's.
    // (The desktop's watch of the new session ignores edits completed in its first moments, as at
    // every session's start: the scripted model asks for the write at once, so it is allowed a
    // moment later.)
    const second = `ROUND EDIT ${join(project, 'b.txt')} ${b64('b one\nB TWO\n')}`;
    const after = await round(second, 2, { allowAfterMs: 1000 });
    assert.notEqual(after.sessionId, ready.sessionId);
    await waitCards(2);
    const laterIndex = () => JSON.parse(readFileSync(join(snapshots, after.sessionId, 'index.json'), 'utf8'));
    assert.deepEqual(filesOf(index()), [['a.txt'], ['c.txt']]);
    assert.deepEqual(index().snapshots.map((x) => x.accepted), [true, true]);
    assert.deepEqual(laterIndex().snapshots.map((x) => [x.messagePosition, ...Object.keys(x.files).map((f) => basename(f))]), [[1, 'b.txt']]);
    assert.equal(changed(), ' M a.txt\n M b.txt\n M c.txt\n');
    await rig.shot('second-round-after-restart');

    // Restore Checkpoint on the first message: every file back, the chat cut, the text back.
    await restoreFirstMessage();
    await until((x) => x.messages.length === 0 && x.composer === first, 'the restored checkpoint');
    const back = Date.now() + 60_000;
    while (changed() !== '') {
      assert.ok(Date.now() < back, `the restore left changes: ${changed()}`);
      await sleep(200);
    }
    for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(project, name), 'utf8'), text);
    assert.deepEqual([index().snapshots, laterIndex().snapshots], [[], []]);
    // The window paints what the page holds on its next frames.
    await sleep(500);
    await rig.shot('restored-after-restart');
  });

  it('a round sent again after a restore that could not put a file back is its own, and a second restore puts the file back', async (t) => {
    const files = { 'a.txt': 'a one\n', 'locked/f.txt': 'f one\n' };
    const chat = await lockableChat(t, 'unrestored', files, 'locked');
    if (!chat) return;
    const { project, changed, immutable, index } = chat;
    const locked = chat.folder;

    await round(`ROUND EDIT ${join(project, 'a.txt')} ${b64('a one\nA TWO\n')}`, 1);
    await waitCards(1);
    // Round two's edit goes under its answer, at position 3.
    const two = `ROUND EDIT ${join(locked, 'f.txt')} ${b64('f one\nF TWO\n')}`;
    await round(two, 2);
    await waitCards(2);
    // The next prompt keeps round two.
    await round('ROUND', 3);
    try {
      immutable(true);
      await restoreMessage(1);
      await until((x) => x.composer === two && x.messages.some((m) => /One file was not restored to the checkpoint/.test(m.text)), 'the restore and its note');
      assert.equal(readFileSync(join(locked, 'f.txt'), 'utf8'), 'f one\nF TWO\n');
      await rig.shot('restore-could-not-put-back');
      // Sent again, the agent creates g.txt this time: its answer takes the position, and the
      // message id, of the answer the restore cut (the note of the restore takes no position).
      await rig.type(`${P} [data-testid=composer-input]`, '\uE009a\uE009\uE003', 'the composer');
      await until((x) => x.composer === '', 'an empty composer');
      await round(`ROUND WRITE ${join(project, 'g.txt')} ${b64('g\n')}`, 2);
      const after = await waitCards(2);
      assert.deepEqual(Object.keys(after[1].files).map((f) => basename(f)), ['g.txt']);
      const held = index().snapshots;
      const answer = held[held.length - 1];
      assert.equal(held.filter((x) => x.messageId === answer.messageId).length, 2, JSON.stringify(held));
      assert.deepEqual([answer.accepted, Object.keys(answer.files).map((f) => basename(f))], [false, ['g.txt']]);
      await rig.shot('round-sent-again');
      // Undo on its card removes g.txt and leaves f.txt as the restore could not but leave it.
      await rig.value((sel) => {
        const all = document.querySelectorAll(sel);
        all[all.length - 1].click();
        return true;
      }, `${P} [data-testid=edit-summary] [data-testid=edit-summary-undo]`);
      await rig.click('[data-testid=restore-confirm]', 'the Continue button');
      const gone = Date.now() + 60_000;
      while (existsSync(join(project, 'g.txt'))) {
        assert.ok(Date.now() < gone, 'Undo left g.txt');
        await sleep(200);
      }
      await rig.waitFor(() => document.body.innerText.includes('Files restored successfully'), "Undo's toast");
      await rig.shot('round-sent-again-undone');
    } finally {
      immutable(false);
    }
    // Once the folder can be written again, Restore Checkpoint on the message puts f.txt back.
    await restoreMessage(1);
    const back = Date.now() + 60_000;
    while (changed() !== ' M a.txt\n') {
      assert.ok(Date.now() < back, `the second restore left: ${changed()}`);
      await sleep(200);
    }
    assert.equal(readFileSync(join(locked, 'f.txt'), 'utf8'), files['locked/f.txt']);
    await sleep(500);
    await rig.shot('second-restore');
  });

  // The folder made immutable refuses the deletion; one without search permission (which any user
  // may do to a folder of their own) hides the file from `file_exists` as well, so only the
  // deletion's own answer tells that the file is still there.
  for (const [kind, folder] of [['immutable', 'an immutable folder'], ['unsearchable', 'a folder that cannot be searched']]) {
    it(`an Undo that cannot remove the file its round created in ${folder} says so, and the next Undo removes it`, async (t) => {
      const files = { 'a.txt': 'a one\n', 'sub/keep.txt': 'keep\n' };
      const chat = await lockableChat(t, `undeletable-${kind}`, files, 'sub', kind);
      if (!chat) return;
      const { project, changed, immutable, reason, index } = chat;
      const created = join(chat.folder, 'h.txt');
      const pending = () => index().snapshots.flatMap((x) => Object.entries(x.files).filter(([, e]) => e.state === 'PENDING').map(([f]) => basename(f)));
      const undo = async () => {
        await rig.click(`${P} [data-testid=edit-summary] [data-testid=edit-summary-undo]`, "the card's Undo");
        await rig.click('[data-testid=restore-confirm]', 'the Continue button');
      };

      await round(`ROUND EDIT ${join(project, 'a.txt')} ${b64('a one\nA TWO\n')} WRITE ${created} ${b64('h\n')}`, 1);
      await waitCards(1);
      assert.deepEqual(pending().sort(), ['a.txt', 'h.txt']);
      try {
        immutable(true);
        await undo();
        const told = await until((x) => x.messages.some((m) => /One file was not undone/.test(m.text)), 'the note naming h.txt');
        assert.match(told.messages.at(-1).text, new RegExp(`^One file was not undone:\\s*sub/h\\.txt: Failed to delete file \\S+/sub/h\\.txt: ${reason} \\(os error \\d+\\)`));
        await rig.waitFor(() => document.body.innerText.includes('1 of 2 files restored; one file could not be put back'), "Undo's toast");
        assert.equal(readFileSync(join(project, 'a.txt'), 'utf8'), files['a.txt']);
        assert.ok(existsSync(created), 'h.txt went');
        assert.deepEqual(pending(), ['h.txt']);
        assert.deepEqual((await cards()).map((c) => c.undo), [true]);
        await rig.shot('undo-could-not-remove');
      } finally {
        immutable(false);
      }
      // The folder lets go: the card's Undo, still there, removes h.txt.
      await undo();
      const gone = Date.now() + 60_000;
      while (existsSync(created)) {
        assert.ok(Date.now() < gone, 'the second Undo left h.txt');
        await sleep(200);
      }
      assert.equal(changed(), '');
      assert.deepEqual(pending(), []);
      const settled = Date.now() + 30_000;
      while ((await cards())[0]?.undo) {
        assert.ok(Date.now() < settled, 'Undo stayed on the card after it removed every file');
        await sleep(200);
      }
      await sleep(500);
      await rig.shot('undo-removed');
    });
  }
});
