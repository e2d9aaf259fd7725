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

// How the page draws the clip of user message `id`: its box, its fading edge, the Expand button
// and the hover actions beside it.
function clipStyle(id) {
  const message = document.querySelector(`[data-message-id="${id}"]`);
  const text = message.querySelector('.user-text');
  const expand = message.querySelector('[data-testid=message-expand]');
  const actions = message.querySelector('.message-actions');
  const t = getComputedStyle(text);
  const e = expand && getComputedStyle(expand);
  return {
    hovered: message.matches(':hover'),
    maxHeight: t.maxHeight,
    overflow: t.overflowY,
    height: Math.round(text.getBoundingClientRect().height),
    fade: /linear-gradient/.test(t.maskImage || t.webkitMaskImage || ''),
    expand: e && { display: e.display, visibility: e.visibility, opacity: e.opacity, drawn: expand.getBoundingClientRect().height > 0 },
    actionsOpacity: actions && getComputedStyle(actions).opacity,
  };
}

// Lays the text of user message `id` out `px` high (none: as it is), and answers once the
// message has taken it in as `clipped`.
async function clipAt(id, px, clipped) {
  await rig.value(
    (messageId, h) => {
      const box = document.querySelector(`[data-message-id="${messageId}"] .user-text`).firstElementChild;
      if (h === null) box.removeAttribute('style');
      else box.style.cssText = `display: flow-root; height: ${h}px; overflow: hidden`;
      return true;
    },
    id,
    px,
  );
  return rig.waitForValue(
    `() => {
      const message = document.querySelector(${JSON.stringify(`[data-message-id="${id}"]`)});
      const text = message.querySelector('.user-text');
      const shows = text.classList.contains('clipped') && !!message.querySelector('[data-testid=message-expand]');
      return shows === ${clipped} && { scrollHeight: text.scrollHeight, clipped: shows };
    }`,
    `the message laid out ${px ?? 'as it is'} px high, clipped: ${clipped}`,
    { ms: 10_000 },
  );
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
    // The clip as drawn, with the pointer away from the message: 72 px high with a fading edge, and
    // the round Expand button in view while the hover actions are not.
    await rig.wd('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', x: 1, y: 1, origin: 'viewport' }] }],
    });
    const clip = await rig.value(clipStyle, id);
    assert.deepEqual(
      clip,
      {
        hovered: false,
        maxHeight: '72px',
        overflow: 'hidden',
        height: 72,
        fade: true,
        // (a flex item's inline-flex box is laid out as a block: "flex")
        expand: { display: 'flex', visibility: 'visible', opacity: '1', drawn: true },
        actionsOpacity: '0',
      },
      JSON.stringify(clip),
    );
    // The edge of the clip: a text of 72 px fits, one of 73 px is clipped.
    assert.deepEqual(await clipAt(id, 72, false), { scrollHeight: 72, clipped: false });
    assert.deepEqual(await clipAt(id, 73, true), { scrollHeight: 73, clipped: true });
    await clipAt(id, null, true);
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
