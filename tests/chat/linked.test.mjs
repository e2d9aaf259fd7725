// A project opened through a symbolic link, in the real window with the real Claude Code adapter on
// the scripted endpoint: the agent's round (a file named through the link, one named by its real
// path, a new one) gets its summary card with every file below the path the window opened, and the
// card's Undo gives back the exact bytes and removes the new file, so git sees no change. A file
// reached through a link that leaves the project is left alone by the tracking.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chatSteps, idle, roundScript as script } from './round_script.mjs';
import { openProject, panelState, scriptedProgram, untilState } from './harness.mjs';

let rig;
scriptedProgram(script, 'linked', (s) => ({ rig } = s));

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const { waitCards, round, undoCard } = chatSteps(() => rig);

describe('a project opened through a symbolic link', () => {
  it("records the agent's round below the opened path and undoes it", async () => {
    const files = { 'a.txt': 'one\ntwo\nthree\n', 'sub/b.txt': 'alpha\r\nbeta\n' };
    // The project lies in one folder and is opened through a link in another.
    const real = join(rig.sandbox.home, 'work', 'real-project');
    for (const [rel, text] of Object.entries(files)) {
      mkdirSync(dirname(join(real, rel)), { recursive: true });
      writeFileSync(join(real, rel), text);
    }
    const outside = join(rig.sandbox.home, 'outside');
    mkdirSync(outside, { recursive: true });
    writeFileSync(join(outside, 'o.txt'), 'outside\n');
    symlinkSync(outside, join(real, 'escape'));
    writeFileSync(join(real, '.gitignore'), 'escape\n');
    const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { cwd: real, encoding: 'utf8' });
    git('init', '-q');
    git('add', '.');
    git('commit', '-qm', 'start');
    const changed = () => git('status', '--porcelain', '--untracked-files=all');
    mkdirSync(join(rig.sandbox.home, 'projects'), { recursive: true });
    const link = join(rig.sandbox.home, 'projects', 'linked');
    symlinkSync(real, link);

    await openProject(rig, link, 'linked');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await untilState(rig, () => rig.value(panelState), idle, 'a ready Claude Code session');
    // The watch of the session ignores what happens in its first moments.
    await sleep(1000);

    // The agent edits a file through the link, one by its real path, creates one, and writes
    // through a link that leaves the project.
    const text = `ROUND EDIT ${join(link, 'a.txt')} ${b64('one\nTWO\nthree\nfour\n')} ` +
      `EDIT ${join(real, 'sub', 'b.txt')} ${b64('alpha\r\n')} WRITE ${join(link, 'new.txt')} ${b64('x\ny\n')} ` +
      `EDIT ${join(link, 'escape', 'o.txt')} ${b64('changed outside\n')}`;
    await round(text, 1);
    assert.equal(readFileSync(join(real, 'a.txt'), 'utf8'), 'one\nTWO\nthree\nfour\n');
    assert.equal(readFileSync(join(outside, 'o.txt'), 'utf8'), 'changed outside\n');
    const [card] = await waitCards(1);
    assert.deepEqual(card.files, {
      [join(link, 'a.txt')]: { additions: 2, deletions: 1 },
      [join(link, 'sub', 'b.txt')]: { additions: 0, deletions: 1 },
      [join(link, 'new.txt')]: { additions: 2, deletions: 0 },
    });
    assert.ok(card.undo, 'the card offers Undo');
    assert.match(rig.log(), new RegExp(`\\[AcpFileWatcher\\] 🚫 Ignoring file outside the workspace ${real}: ${join(link, 'escape', 'o.txt')}\\n`));
    await rig.shot('linked-round');

    await undoCard(changed);
    assert.equal(existsSync(join(real, 'new.txt')), false);
    for (const [rel, body] of Object.entries(files)) assert.equal(readFileSync(join(real, rel), 'utf8'), body);
    // What leaves the project is not the review's to put back.
    assert.equal(readFileSync(join(outside, 'o.txt'), 'utf8'), 'changed outside\n');
    // The window paints what the page holds on its next frames.
    await sleep(500);
    await rig.shot('linked-undone');
  });
});
