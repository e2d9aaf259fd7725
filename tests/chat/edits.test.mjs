// An agent's round over several large files, through the real program (its sidecar, its change
// tracking and the command bridge) into the edit review of the window: every file's backup is filed
// into the round's snapshot, the summary card and the review's multi-file diff count exactly the
// changed lines of each file. The round makes the page read and write many large texts through
// the bridge at once; the agent is edit_agent.js in place of the Claude Code adapter.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { Rig, quarnBinary } from './harness.mjs';
import { programWithBenchAgent } from './agent_program.mjs';
import { EVERY, editRound, fileName, openEditProject } from './edit_round.mjs';

const FILES = 6;
const LINES = 2000;

describe('a round of large edits', () => {
  it('reaches the summary card and the review with exact counts, twice in one session', async () => {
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
    } finally {
      await rig?.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
