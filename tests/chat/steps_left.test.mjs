// A turn that ends with plan steps left, in the real window, end to end with the real program, its
// sidecar and the Claude Code adapter on a scripted Anthropic endpoint: the agent writes a plan
// (first step completed, second in progress, third pending), reads a file and answers. After the
// turn no card of the round runs, the tool call stays under the step it served and the answer is
// an assistant message of its own. The next prompt (a long paragraph) shows the working indicator
// while its answer comes, then the answer as a message; the long prompt reads as one paragraph.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeProject, openProject, panelState, scriptedProgram, thisTurn, untilState } from './harness.mjs';

const STEPS = ['Read the notes', 'Check the result', 'Write it up'];
const ANSWER = 'The notes hold **one** line.';
const NEXT_ANSWER = 'The **next** answer comes word by word, slowly enough for the list to show that the agent works on it.';
// A prompt of one paragraph over 1,024 characters: the page parses it in segments.
const LONG = Array.from({ length: 24 }, (_, i) => `Sentence ${i + 1} of the next prompt asks one more thing about the notes.`).join(' ');

let notesPath = '';
function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  const { prompt, used } = thisTurn(body);
  if (prompt.includes('STEPS LEFT')) {
    const status = ['completed', 'in_progress', 'pending'];
    if (!used.includes('TodoWrite'))
      return { toolUse: { name: 'TodoWrite', input: { todos: STEPS.map((content, i) => ({ content, activeForm: content, status: status[i] })) } } };
    if (!used.includes('Read')) return { toolUse: { name: 'Read', input: { file_path: notesPath } } };
    return { text: ANSWER };
  }
  // Paced, so that the turn runs a few seconds before its answer is in.
  return { text: NEXT_ANSWER, paceMs: 250 };
}

let rig;
scriptedProgram(script, 'steps_left', (s) => ({ rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';
const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;
const until = (check, what, ms) => untilState(rig, () => rig.value(panelState), check, what, ms);

// What round `n` of the list (from 1; the last when 0) shows: its cards with their titles and
// states, its tool calls, spinners in view, its assistant messages (their text, the bold words of
// their Markdown, whether they take room on the page) and the working indicator.
function roundShows(n) {
  const column = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list] .conversation-column');
  const round = n === 0 ? column?.lastElementChild : column?.children[n - 1];
  if (!round) return null;
  const all = (css) => [...round.querySelectorAll(css)];
  const inView = (el) => el.getClientRects().length > 0;
  return {
    cards: all('[data-testid=tool-group]').map((c) => `${c.querySelector('.tool-group-title')?.textContent}: ${c.dataset.status}`),
    tools: all('[data-testid=tool-call]').map((t) => `${t.dataset.kind}:${t.dataset.status}`),
    spinners: all('.spin').filter(inView).length,
    answers: all('[data-testid=message][data-role=assistant]').map((m) => ({
      text: m.innerText.trim(),
      bold: [...m.querySelectorAll('[data-testid=markdown] strong')].map((b) => b.textContent),
      shown: inView(m) && m.getBoundingClientRect().height > 0,
    })),
    working: all('[data-testid=working-indicator]').filter(inView).length,
  };
}

// The long paragraph of the last round's user message beside one paragraph of the same text in
// the same place: the segments it is parsed in flow on as lines of one paragraph.
function paragraphLayout() {
  const column = document.querySelector('[data-testid=chat-panel][data-visible=true] [data-testid=conversation-list] .conversation-column');
  const p = column?.lastElementChild?.querySelector('[data-testid=message][data-role=user] p.paragraph-cut');
  if (!p) return null;
  const runs = [...p.querySelectorAll('.paragraph-run')];
  const whole = document.createElement('p');
  whole.textContent = p.textContent;
  p.after(whole);
  const layout = {
    runs: runs.length,
    display: [...new Set(runs.map((r) => getComputedStyle(r).display))],
    lines: Math.round(p.getBoundingClientRect().height),
    wholeLines: Math.round(whole.getBoundingClientRect().height),
    text: p.textContent === whole.textContent,
  };
  whole.remove();
  return layout;
}

async function send(text) {
  await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
  await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
}

describe('a turn that ends with plan steps left', () => {
  it('leaves no running card, shows its answer and the next one as messages, and the working indicator between', async () => {
    const project = makeProject(rig, 'steps');
    notesPath = join(project, 'notes.txt');
    writeFileSync(notesPath, 'one line\n');
    await openProject(rig, project, 'steps');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    await until((x) => x.agentId === 'claude-code' && idle(x), 'a ready Claude Code session');

    await send('Please work through STEPS LEFT');
    await until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes('line.')), 'the end of the planned turn');
    const ended = await untilState(rig, () => rig.value(roundShows, 1), (r) => r?.answers.length === 1 && r.answers[0].bold.length === 1, 'the answer rendered');
    assert.deepEqual(
      ended,
      {
        cards: ['Check the result: completed'],
        tools: ['read:completed'],
        spinners: 0,
        answers: [{ text: 'The notes hold one line.', bold: ['one'], shown: true }],
        working: 0,
      },
      JSON.stringify(ended),
    );
    // The plan above the composer has faded out with the turn.
    await rig.waitFor(() => !document.querySelector('[data-testid=plan-panel]'), 'the plan panel gone', { ms: 10_000 });
    await rig.shot('round-ended-with-a-step-left');

    await send(LONG);
    const working = await untilState(rig, () => rig.value(roundShows, 0), (r) => r?.working === 1, 'the working indicator of the next turn', 120_000);
    assert.deepEqual(working.cards, [], JSON.stringify(working));
    await rig.shot('next-turn-working');
    await until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes('works on it.')), 'the answer to the next prompt');
    const next = await untilState(rig, () => rig.value(roundShows, 0), (r) => r?.answers[0]?.bold.length === 1, 'the next answer rendered');
    assert.deepEqual(
      next,
      { cards: [], tools: [], spinners: 0, answers: [{ text: NEXT_ANSWER.replaceAll('**', ''), bold: ['next'], shown: true }], working: 0 },
      JSON.stringify(next),
    );
    // The first round stays as its turn left it.
    assert.deepEqual(await rig.value(roundShows, 1), ended);
    const layout = await rig.value(paragraphLayout);
    assert.ok(layout && layout.runs > 1, JSON.stringify(layout));
    assert.deepEqual(layout.display, ['inline'], JSON.stringify(layout));
    assert.equal(layout.lines, layout.wholeLines, JSON.stringify(layout));
    assert.equal(layout.text, true);
    await rig.shot('next-answer');
  });
});
