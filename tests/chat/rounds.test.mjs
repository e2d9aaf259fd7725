// A round the list lets go and mounts again, in the real window, end to end with the real program,
// its sidecar and the Claude Code adapter on a scripted Anthropic endpoint: the user expands a long
// message, opens the round's thought block, its tool-call card and the step in it; 25 more turns
// while the user stays at the bottom let that round go; scrolled back up, it shows as it was left.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, scriptedProgram } from './harness.mjs';

const MORE_TURNS = 25;
// A prompt long enough to wrap past the 72 px a user message is clipped to.
const LONG = `LONG ROUND ${Array.from({ length: 120 }, (_, i) => `word${i}`).join(' ')}`;

let notes;
// The scripted model. Calls without tools are Claude Code's side calls (titles, summaries).
function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  if (toolResult) return { thinking: 'The file holds one line.', text: 'The notes say hello.' };
  if (text.includes('LONG ROUND')) return { toolUse: { name: 'Read', input: { file_path: notes } } };
  const turn = /turn (\d+)/.exec(text);
  return { text: turn ? `Answer ${turn[1]}.` : 'Hello.' };
}

let rig;
scriptedProgram(script, 'rounds', (s) => ({ rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const FIRST = `${P} [data-testid=conversation-list] .conversation-column > .round:first-child`;

// Sends `prompt` and waits for the session to be idle with `reply` in the last round.
async function turn(prompt, reply) {
  await rig.type(`${P} [data-testid=composer-input]`, `${prompt}\uE007`, 'the composer');
  await rig.waitFor(
    `() => {
      const round = document.querySelector(${JSON.stringify(`${P} [data-testid=conversation-list] .conversation-column`)})?.lastElementChild;
      return document.querySelector(${JSON.stringify(`${P} [data-testid=session-status]`)})?.dataset.status === 'available'
        && !!document.querySelector(${JSON.stringify(`${P} [data-testid=send-button]`)})
        && !!round && round.innerText.includes(${JSON.stringify(reply)});
    }`,
    `the reply to ${prompt.slice(0, 40)}`,
    { ms: 180_000 },
  );
}

// What the round of user message `id` shows of its flags (none: not on the page), and where the
// list stands.
function roundView(id) {
  const list = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list]');
  const round = list.querySelector(`[data-message-id="${id}"]`)?.closest('.round');
  const view = round && {
    expanded: !!round.querySelector('.user-text.expanded'),
    thoughts: [...round.querySelectorAll('[data-testid=thought]')].map((t) => !!t.querySelector('.thought-body')),
    card: round.querySelector('[data-testid=tool-group] .tool-group-head')?.getAttribute('aria-expanded') ?? null,
    step: round.querySelector('[data-testid=tool-call] .tool-call-summary')?.getAttribute('aria-expanded') ?? null,
    stepKind: round.querySelector('[data-testid=tool-call]')?.dataset.kind ?? null,
  };
  return { view: view ?? null, roundsAbove: Number(list.dataset.roundsAbove) };
}

describe('a round let go and mounted again', () => {
  it('shows its message, thought, card and step as the user left them', async () => {
    const project = makeProject(rig, 'rounds');
    notes = join(project, 'notes.txt');
    writeFileSync(notes, 'hello\n');
    await openProject(rig, project, 'rounds');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await rig.waitFor(
      `() => document.querySelector(${JSON.stringify(`${P} [data-testid=session-status]`)})?.dataset.status === 'available'`,
      'a ready Claude Code session',
      { ms: 180_000 },
    );

    await turn(LONG, 'The notes say hello.');
    const id = await rig.value((sel) => document.querySelector(sel)?.dataset.messageId, `${FIRST} [data-testid=message][data-role=user]`);
    assert.ok(id, 'the first round has a user message');
    const untouched = await rig.value(roundView, id);
    assert.deepEqual(untouched.view, { expanded: false, thoughts: [false], card: 'false', step: 'false', stepKind: 'read' }, JSON.stringify(untouched));
    // The user's hand, with the pointer: the message expanded, the thought, the card and its step opened.
    await rig.click(`${FIRST} [data-testid=message-expand]`, 'the Expand button of the long message');
    await rig.click(`${FIRST} [data-testid=thought] .thought-head`, 'the head of the thought block');
    await rig.click(`${FIRST} [data-testid=tool-group] .tool-group-head`, 'the head of the tool-call card');
    await rig.click(`${FIRST} [data-testid=tool-call] .tool-call-summary`, 'the summary of the read step');
    const left = { expanded: true, thoughts: [true], card: 'true', step: 'true', stepKind: 'read' };
    await rig.waitFor(`() => JSON.stringify((${roundView})(${JSON.stringify(id)}).view) === ${JSON.stringify(JSON.stringify(left))}`, 'the round as the user left it', { ms: 10_000 });
    await rig.shot('round-left');

    // More turns with the list at the bottom: the first round goes.
    for (let n = 1; n <= MORE_TURNS; n++) await turn(`Please answer turn ${n}`, `Answer ${n}.`);
    const gone = await rig.value(roundView, id);
    assert.equal(gone.view, null, JSON.stringify(gone));
    assert.ok(gone.roundsAbove > 0, JSON.stringify(gone));

    // Scrolled back up until every round is mounted again.
    await rig.value(async () => {
      const list = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list]');
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      for (let step = 0; Number(list.dataset.roundsAbove) > 0 && step < 100; step++) {
        list.scrollTop = 0;
        await frame();
      }
      return true;
    });
    const back = await rig.value(roundView, id);
    assert.equal(back.roundsAbove, 0, JSON.stringify(back));
    assert.deepEqual(back.view, left, JSON.stringify(back));
    await rig.value((sel) => {
      document.querySelector(sel)?.scrollIntoView({ block: 'start' });
      return true;
    }, `${FIRST}`);
    await rig.shot('round-back');
  });
});
