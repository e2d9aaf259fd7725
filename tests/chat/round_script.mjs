// The scripted model of the edit review's window tests: a prompt's words tell the agent which of
// its own tools to use on which files, one tool call after another, and the model answers
// "Round done." once they are all done. And the steps those tests take in the chat.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { parentPid, procFile, processAlive } from '../desktop/harness.mjs';
import { panelState } from './harness.mjs';

// "WRITE_FILE <path>" writes one file. "ROUND" followed by "EDIT <path> <base64>" (read the file,
// then write the content), "WRITE <path> <base64>" (write only) and, last, "BASH <base64>" (run the
// command with the agent's shell tool) does those steps one tool call after another with the
// agent's own tools, then answers "Round done.". With "SAY <base64>" the first tool call comes
// after that text, as a model that says what it is about to do sends it.
function roundStep(body, text) {
  const msgs = body.messages ?? [];
  let start = msgs.length - 1;
  while (start >= 0 && !(msgs[start].role === 'user' && lastUserTurn({ messages: [msgs[start]] }).text === text)) start--;
  const used = msgs.slice(start + 1)
    .filter((m) => m.role === 'assistant' && Array.isArray(m.content))
    .flatMap((m) => m.content)
    .filter((b) => b.type === 'tool_use')
    .map((b) => `${b.name} ${b.input?.file_path ?? b.input?.command}`);
  // With the program's terminals the adapter offers its own Bash tool.
  const bash = (body.tools ?? []).map((t) => t.name).find((n) => n.endsWith('__Bash')) ?? 'Bash';
  const step = roundTool(text, used, bash);
  if (!step) return { text: 'Round done.' };
  const say = text.match(/\bSAY (\S+)/);
  return say && used.length === 0 ? { text: Buffer.from(say[1], 'base64').toString('utf8'), toolUse: step } : { toolUse: step };
}

// The round's next tool call, or none when every step is done.
function roundTool(text, used, bash) {
  for (const [, verb, arg, b64] of text.matchAll(/\b(EDIT|WRITE|BASH) (\S+)(?: (\S+))?/g)) {
    if (verb === 'BASH') {
      const command = Buffer.from(arg, 'base64').toString('utf8');
      if (!used.includes(`${bash} ${command}`)) return { name: bash, input: { command, description: 'Run a command', timeout: 60_000 } };
      continue;
    }
    const file = arg;
    if (verb === 'EDIT' && !used.includes(`Read ${file}`)) return { name: 'Read', input: { file_path: file } };
    if (!used.includes(`Write ${file}`)) return { name: 'Write', input: { file_path: file, content: Buffer.from(b64, 'base64').toString('utf8') } };
  }
  return null;
}

export function roundScript(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  const asked = (body.messages ?? []).filter((m) => m.role === 'user').map((m) => lastUserTurn({ messages: [m] }).text)
    .reverse().find((t) => /\bROUND\b|WRITE_FILE/.test(t));
  if (/\bROUND\b/.test(asked ?? '')) return roundStep(body, asked);
  const { text, toolResult } = lastUserTurn(body);
  if (toolResult) return { text: 'The file is written.' };
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolUse: { name: 'Write', input: { file_path: write[1], content: 'new content\n' } } };
  return { text: 'Hello from the scripted model.' };
}


// A prompt of one round: "ROUND" and, per file, "EDIT <path> <base64 of its new text>".
export const roundPrompt = (edits) =>
  `ROUND ${Object.entries(edits).map(([path, text]) => `EDIT ${path} ${Buffer.from(text, 'utf8').toString('base64')}`).join(' ')}`;

const P = '[data-testid=chat-panel][data-visible=true]';

export const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

// The chat's steps of the review's window tests, on the rig `rigOf()` answers (a test may start a
// program of its own).
export function chatSteps(rigOf) {
  // The summary cards of the chat: each with its message, its files' counts and whether it offers Undo.
  const cards = () => rigOf().value((sel) => [...document.querySelectorAll(`${sel} [data-testid=edit-summary]`)].map((c) => ({
    messageId: c.dataset.messageId,
    files: Object.fromEntries([...c.querySelectorAll('[data-testid=edit-summary-file]')].map((f) => [
      f.dataset.filePath, { additions: Number(f.dataset.additions), deletions: Number(f.dataset.deletions) }])),
    undo: !!c.querySelector('[data-testid=edit-summary-undo]'),
  })), P);

  async function waitCards(n) {
    const deadline = Date.now() + 60_000;
    let c;
    while ((c = await cards()).length < n) {
      assert.ok(Date.now() < deadline, `no edit summary ${n}: ${JSON.stringify(c)}`);
      await sleep(200);
    }
    return c;
  }

  // Runs one prompt to its end (the `count`th "Round done." of the chat), allowing each of the
  // agent's writes as it asks, `allowAfterMs` after the question is on screen.
  async function round(text, count, { allowAfterMs = 0 } = {}) {
    const rig = rigOf();
    await rig.type(`${P} [data-testid=composer-input]`, text, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    const deadline = Date.now() + 240_000;
    for (;;) {
      const s = await rig.value(panelState);
      if (idle(s) && s.messages.filter((m) => m.text.includes('Round done.')).length === count) return s;
      if (s.permissionCards.length > 0) {
        await sleep(allowAfterMs);
        await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option').catch(() => {});
      }
      assert.ok(Date.now() < deadline, `the round never ended: ${JSON.stringify(s)}`);
      await sleep(200);
    }
  }

  // Restore Checkpoint on the `n`th user message, confirmed (its actions show on hover; a page
  // click stands in for the pointer).
  async function restoreMessage(n) {
    const rig = rigOf();
    await rig.value((sel, i) => {
      document.querySelectorAll(sel)[i].click();
      return true;
    }, `${P} [data-testid=message][data-role=user] [data-testid=message-restore]`, n);
    await rig.click('[data-testid=restore-confirm]', 'the Continue button');
  }

  // Undo on the chat's first summary card, confirmed; resolves once `changed()` (what git says
  // changed) is empty again.
  async function undoCard(changed) {
    const rig = rigOf();
    await rig.click(`${P} [data-testid=edit-summary-undo]`, 'the Undo button');
    await rig.click('[data-testid=restore-confirm]', 'the Continue button');
    const deadline = Date.now() + 60_000;
    while (changed() !== '') {
      assert.ok(Date.now() < deadline, `Undo left changes: ${changed()}`);
      await sleep(200);
    }
  }

  // The adapter processes of this run that no other adapter process started: one per agent instance.
  function agentRoots() {
    const adapters = rigOf().sandboxPids().filter((pid) => processAlive(pid) && procFile(pid, 'cmdline').includes('claude-code-acp'));
    return adapters.filter((pid) => !adapters.includes(parentPid(pid)));
  }

  return { cards, waitCards, round, undoCard, restoreMessage, agentRoots };
}
