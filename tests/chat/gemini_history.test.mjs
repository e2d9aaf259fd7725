// A Gemini CLI chat kept across restarts of the program, in the real window: the real Gemini CLI
// from the shipped agent archive, its model calls answered by a scripted Gemini endpoint on
// loopback. Two turns, then the program quits and starts again on the same home folder, ten
// times: each time the chat is listed in the Chat history with its title, and loads with both
// turns in order. A third turn then continues the loaded chat with the earlier turns in its
// context.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { geminiEnv, lastUserText, startGeminiScript, userTexts } from '../hub/gemini_script.mjs';
import { Rig, makeProject, openProject, panelState, untilState } from './harness.mjs';

const TURNS = [
  { prompt: 'First GEMINI turn about lists', reply: 'The first answer, about lists.' },
  { prompt: 'Second GEMINI turn about maps', reply: 'The second answer, about maps.' },
];
const THIRD = { prompt: 'Third GEMINI turn continuing', reply: 'The third answer continues.' };
const LOADS = 10;

function script(body) {
  const asked = lastUserText(body);
  const turn = [...TURNS, THIRD].find((t) => asked.includes(t.prompt));
  return turn ? turn.reply : 'Side answer.';
}

const P = '[data-testid=chat-panel][data-visible=true]';
const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

describe('a Gemini CLI chat across restarts of the program', () => {
  let model;
  let rig;

  const until = (check, what, ms) => untilState(rig, () => rig.value(panelState), check, what, ms);

  async function send(text, reply) {
    await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    return until((x) => idle(x) && x.messages.some((m) => m.role === 'assistant' && m.text.includes(reply)), `the reply to "${text}"`);
  }

  it('two turns, ten restarts each listing and loading them, and a third turn', async (t) => {
    model = await startGeminiScript(script);
    t.after(async () => {
      try {
        await rig?.stop();
      } finally {
        await model.close();
      }
    });
    rig = await Rig.start({ env: geminiEnv(model.url), name: 'gemini-history' });
    // The composer offers its sign-in widget until the agent's own credential file holds a token;
    // the agent itself talks to the scripted endpoint with its key either way.
    mkdirSync(join(rig.sandbox.home, '.gemini'), { recursive: true });
    writeFileSync(join(rig.sandbox.home, '.gemini', 'oauth_creds.json'), JSON.stringify({ access_token: 'test-dummy' }));
    const project = makeProject(rig, 'gemini-history');
    await openProject(rig, project, 'gemini-history');
    await rig.click('[data-testid=agent-option][data-agent-id=gemini-cli]', 'the Gemini CLI worker');
    const started = (await until((x) => x.agentId === 'gemini-cli' && idle(x), 'a ready Gemini CLI session')).sessionId;
    // A session that started before the project was open belongs to the folder it started in.
    await rig.click('[data-testid=conversation-header] .conversation-header-right .button.small', 'New Chat');
    const chat = (await until((x) => idle(x) && x.sessionId !== started, 'a session of the project')).sessionId;
    for (const turn of TURNS) await send(turn.prompt, turn.reply);
    await rig.shot('two-turns');
    const stored = join(rig.sandbox.home, '.gemini', 'tmp', 'gemini-history', 'chats');
    const file = readdirSync(stored).find((n) => n.endsWith(`-${chat.slice(0, 8)}.jsonl`));
    assert.ok(file && readFileSync(join(stored, file), 'utf8').includes(TURNS[1].reply), `the chat's file in ${stored}`);

    for (let run = 1; run <= LOADS; run++) {
      await rig.restart();
      // The program opens the last project again by itself; else it is opened from the recent list.
      const reopened = await rig
        .waitFor(() => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', 'the project opened again', { ms: 20_000 })
        .then(() => true, () => false);
      if (!reopened) await openProject(rig, project, 'gemini-history');
      await rig.click('[data-testid=agent-option][data-agent-id=gemini-cli]', 'the Gemini CLI worker');
      await until((x) => x.agentId === 'gemini-cli' && idle(x), `a ready Gemini CLI worker (run ${run})`);
      // The listing names the chat's agent and its first message.
      const rows = await rig.value((path) => window.__QUARN__.invoke('service_list_sessions_for_project', { projectPath: path, agentType: 'gemini-cli' }), project);
      const row = (rows?.sessions ?? rows ?? []).find((r) => r.session_id === chat);
      assert.ok(row, `run ${run}: the chat in the listing ${JSON.stringify(rows)}`);
      assert.equal(row.agent_type, 'gemini-cli');
      assert.equal(row.first_message, TURNS[0].prompt);
      await rig.click('[data-testid=chat-history-button]', 'the Chat history button');
      const menu = await until((x) => x.items.some((i) => i.sessionId === chat), `the chat in the Chat history (run ${run})`);
      assert.equal(menu.items.find((i) => i.sessionId === chat).title, TURNS[0].prompt);
      await rig.click(`[data-testid=chat-history-item][data-session-id="${chat}"]`, 'the stored chat');
      const loaded = await until((x) => x.sessionId === chat && idle(x) && x.messages.length >= 4, `the loaded chat (run ${run})`);
      // The agent replays the context it keeps at the start of every chat as a message of the
      // user's; the chat shows only what the user typed, from the first prompt on.
      assert.deepEqual([loaded.messages[0]?.role, loaded.messages[0]?.text], ['user', TURNS[0].prompt], `run ${run}: the first message`);
      assert.deepEqual(
        loaded.messages.map((m) => [m.role, m.text]),
        TURNS.flatMap((turn) => [['user', turn.prompt], ['assistant', turn.reply]]),
        `run ${run}`,
      );
      if (run === 1 || run === LOADS) await rig.shot(`loaded-${run}`);
    }

    const before = model.requests.length;
    await send(THIRD.prompt, THIRD.reply);
    const turnCall = model.requests.slice(before).find((body) => lastUserText(body).includes(THIRD.prompt));
    assert.ok(turnCall, 'the model was asked the third turn');
    const context = userTexts(turnCall).join('\n');
    for (const turn of TURNS) assert.ok(context.includes(turn.prompt), `the third turn's context holds "${turn.prompt}"`);
    const shown = (await rig.value(panelState)).messages;
    assert.deepEqual(shown.map((m) => m.text), [...TURNS, THIRD].flatMap((turn) => [turn.prompt, turn.reply]));
    await rig.shot('third-turn');
    assert.ok(existsSync(join(stored, file)));
  });
});
