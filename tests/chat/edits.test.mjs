// An agent's round over several large files, through the real program (its sidecar, its change
// tracking and the command bridge) into the edit review of the window: every file's backup is filed
// into the round's snapshot, the summary card and the review's multi-file diff count exactly the
// changed lines of each file. The round makes the page read and write many large texts through
// the bridge at once; the agent is edit_agent.js in place of the Claude Code adapter. A third round
// deletes one file with the agent's own delete tool: the card lists it as deleted (its whole text
// removed, none added) and Undo brings back its exact bytes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, quarnBinary } from './harness.mjs';
import { programWithBenchAgent } from './agent_program.mjs';
import { EVERY, editRound, fileName, openEditProject } from './edit_round.mjs';

const FILES = 6;
const LINES = 2000;
const P = '[data-testid=chat-panel][data-visible=true]';

// Deletes `name` in one round of the agent's delete tool and answers the round's summary card.
async function deleteRound(rig, project, name) {
  const cards = (sel) => [...document.querySelectorAll(`${sel} [data-testid=edit-summary]`)].map((c) => ({
    undo: !!c.querySelector('[data-testid=edit-summary-undo]'),
    files: [...c.querySelectorAll('[data-testid=edit-summary-file]')].map((f) => ({
      path: f.dataset.filePath, additions: Number(f.dataset.additions), deletions: Number(f.dataset.deletions) })),
  }));
  const before = (await rig.value(cards, P)).length;
  await rig.waitFor(() => {
    const s = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=session-status]');
    return s?.dataset.status === 'available';
  }, 'an idle chat session', { ms: 300_000 });
  await rig.type(`${P} [data-testid=composer-input]`, `delete ${name}\uE007`, 'the composer');
  const deadline = Date.now() + 120_000;
  for (;;) {
    const all = await rig.value(cards, P);
    if (all.length > before) return all[all.length - 1];
    assert.ok(Date.now() < deadline, `no summary card for the deletion of ${name}; ${existsSync(path.join(project, name)) ? 'the file is still there' : 'the file is gone'}`);
    await sleep(200);
  }
}

describe('a round of large edits', () => {
  it('reaches the summary card and the review with exact counts, twice in one session, and undoes a deleted file', async () => {
    const build = path.dirname(path.dirname(quarnBinary));
    const { root, program } = programWithBenchAgent(build, path.join(import.meta.dirname, 'edit_agent.js'), 'edits-e2e-');
    let rig;
    try {
      rig = await Rig.start({ binary: program, name: 'edits' });
      const project = await openEditProject(rig, FILES, LINES);
      for (let round = 1; round <= 2; round++) {
        await editRound(rig, FILES, LINES);
        const text = readFileSync(path.join(project, fileName(FILES - 1)), 'utf8').split('\n');
        assert.equal(text[0].endsWith(' (edited)'.repeat(round)), true, text[0]);
        assert.equal(text[EVERY + 1].includes('(edited)'), false, text[EVERY + 1]);
      }
      await rig.shot('review');

      // The agent's delete tool removes one file: the card lists it with every line deleted, counted
      // as the store counts a removed file everywhere (its pieces at line breaks: a text that ends
      // in one counts one more than its lines).
      const gone = fileName(1);
      const bytes = new Map(Array.from({ length: FILES }, (_, i) => [fileName(i), readFileSync(path.join(project, fileName(i)))]));
      const card = await deleteRound(rig, project, gone);
      assert.equal(existsSync(path.join(project, gone)), false, 'the agent deleted the file');
      assert.deepEqual(card.files, [{ path: path.join(project, gone), additions: 0, deletions: LINES + 1 }]);
      assert.ok(card.undo, 'the card of the deletion offers Undo');
      await rig.shot('deleted-summary');
      // Undo on that card (the newest), confirmed: the file is back with its exact bytes.
      await rig.value((sel) => {
        const all = document.querySelectorAll(`${sel} [data-testid=edit-summary]`);
        all[all.length - 1].querySelector('[data-testid=edit-summary-undo]').dataset.e2eUndo = 'newest';
        return true;
      }, P);
      await rig.click(`${P} [data-testid=edit-summary-undo][data-e2e-undo=newest]`, 'the Undo button of the deletion');
      await rig.click('[data-testid=restore-confirm]', 'the Continue button');
      const deadline = Date.now() + 60_000;
      while (!existsSync(path.join(project, gone))) {
        assert.ok(Date.now() < deadline, `Undo did not bring back ${gone}`);
        await sleep(200);
      }
      await sleep(500);
      for (const [name, was] of bytes) assert.ok(readFileSync(path.join(project, name)).equals(was), `${name} differs from before the deletion`);
    } finally {
      await rig?.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
