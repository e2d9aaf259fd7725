// The conversation model over recorded `session/update` sequences, as an agent sends them.
import { ConversationModel, ProcessedKeys } from '../conversation';
import { groupEntries } from '../grouping';
import type { AssistantMessageEntry, SessionUpdate, ToolCallEntry } from '../types';

const SID = 'sess-1';

function model() {
  let t = 1000;
  return new ConversationModel(SID, { processed: new ProcessedKeys(), now: () => t++, uuid: () => 'u1' });
}

const text = (t: string): SessionUpdate => ({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } });
const thought = (t: string): SessionUpdate => ({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: t } });
const feed = (m: ConversationModel, updates: SessionUpdate[]) =>
  updates.map((update) => m.intake({ agentId: 'claude-code', response: { sessionId: SID, update } }));
const tool = (m: ConversationModel, id: string) => m.entries.find((e): e is ToolCallEntry => e.type === 'tool_call' && e.id === id)!;

describe('ConversationModel', () => {
  it('joins interleaved text and thought chunks into one assistant message', () => {
    const m = model();
    feed(m, [text('Hel'), text('lo '), thought('pondering'), thought(' more'), text('world')]);
    expect(m.entries).toHaveLength(1);
    const msg = m.entries[0] as AssistantMessageEntry;
    expect(msg.id).toBe(`assistant-${SID}-mp0`);
    expect(msg.chunks).toEqual([
      { type: 'text', content: 'Hello ' },
      { type: 'thought', content: 'pondering more' },
      { type: 'text', content: 'world' },
    ]);
  });

  it('ignores updates of other sessions and updates without an update', () => {
    const m = model();
    m.intake({ response: { sessionId: 'other', update: text('x') } });
    m.intake({ response: { sessionId: SID } });
    expect(m.entries).toEqual([]);
  });

  it('follows a tool call through its later updates, content arriving late included', () => {
    const m = model();
    feed(m, [
      text('Let me edit it.'),
      { sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Edit', kind: 'edit', status: 'pending', rawInput: {} },
      {
        sessionUpdate: 'tool_call_update',
        toolCallId: 't1',
        status: 'in_progress',
        rawInput: { file_path: '/p/a.txt' },
        content: [{ type: 'diff', path: '/p/a.txt', oldText: 'a', newText: 'b' }],
        locations: [{ path: '/p/a.txt' }],
      },
    ]);
    expect(tool(m, 't1').data).toMatchObject({
      status: 'in_progress',
      rawInput: { file_path: '/p/a.txt' },
      content: [{ type: 'diff', newText: 'b' }],
    });
    feed(m, [
      { sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed', content: [{ type: 'content', content: { type: 'text', text: 'done' } }] },
      // A late report cannot move a finished call back.
      { sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'in_progress' },
    ]);
    const data = tool(m, 't1').data;
    expect(data.status).toBe('completed');
    expect(data.content[0]).toEqual({ type: 'content', content: { type: 'text', text: 'done' } });
    expect(data.content.find((c) => c.type === 'terminal')?.terminalOutput).toBe('done');
    expect(data.rawInput).toEqual({ file_path: '/p/a.txt' });
    expect(m.entries.filter((e) => e.type === 'tool_call')).toHaveLength(1);
    expect([...m.completedEditFiles.keys()]).toEqual(['/p/a.txt']);
  });

  it('appends a tool-call update without a matching entry', () => {
    const m = model();
    feed(m, [{ sessionUpdate: 'tool_call_update', toolCallId: 'lonely', status: 'in_progress', title: 'Run' }]);
    expect(tool(m, 'lonely').data).toMatchObject({ status: 'in_progress', title: 'Run', kind: 'other' });
  });

  it('drops a repeated plan and takes a replaced one', () => {
    const m = model();
    const plan = (s1: string, s2: string): SessionUpdate => ({
      sessionUpdate: 'plan',
      entries: [
        { content: 'Read', status: s1, priority: 'high' },
        { content: 'Write', status: s2 },
      ],
    });
    const results = feed(m, [plan('in_progress', 'pending'), plan('in_progress', 'pending'), plan('completed', 'in_progress')]);
    expect(results.map((r) => r.changed)).toEqual([true, false, true]);
    expect(m.entries.filter((e) => e.type === 'plan')).toHaveLength(2);
    expect(m.currentInputPlan?.entries).toEqual([
      { content: 'Read', status: 'completed', priority: 'high' },
      { content: 'Write', status: 'in_progress', priority: 'medium' },
    ]);
  });

  it('reports every mode change, back to an earlier mode included', () => {
    const m = model();
    const mode = (id: string): SessionUpdate => ({ sessionUpdate: 'current_mode_update', currentModeId: id });
    const results = feed(m, [mode('default'), mode('plan'), mode('default')]);
    expect(results.map((r) => [r.modeReported, r.modeId])).toEqual([
      [true, 'default'],
      [true, 'plan'],
      [true, 'default'],
    ]);
    expect(m.currentModeId).toBe('default');
  });

  it('replays a stored session until its available commands, closing what was left running', () => {
    const m = model();
    m.historyMode = true;
    const results = feed(m, [
      { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'Fix [@a.png](file:///p/a%20b.png) please' } },
      { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: '[Request interrupted by user]' } },
      text('On it.'),
      { sessionUpdate: 'plan', entries: [{ content: 'Fix', status: 'in_progress' }] },
      { sessionUpdate: 'tool_call', toolCallId: 'h1', title: 'ls', kind: 'execute', status: 'in_progress' },
      { sessionUpdate: 'available_commands_update', availableCommands: [{ name: 'init', description: 'Init' }] },
    ]);
    expect(results[results.length - 1]).toMatchObject({ historyEnded: true, changed: true });
    expect(m.historyMode).toBe(false);
    expect(m.entries.map((e) => e.type)).toEqual(['user_message', 'assistant_message', 'plan', 'tool_call', 'conversation_stopped']);
    const user = m.entries[0];
    expect(user).toMatchObject({ id: `user-${SID}-mp0`, content: 'Fix  please', messagePosition: 0, userRoundPosition: 0 });
    expect(user.type === 'user_message' && user.attachments?.[0]).toMatchObject({ path: '/p/a b.png', name: 'a.png', type: 'image' });
    expect(m.entries[1]).toMatchObject({ messagePosition: 1, id: `assistant-${SID}-mp1` });
    expect(tool(m, 'h1').data).toMatchObject({ status: 'cancelled', isHistoryMode: true });
    expect(m.currentInputPlan?.entries[0].status).toBe('cancelled');
    expect(m.availableCommands).toEqual([{ name: 'init', description: 'Init' }]);
    // After the replay, user chunks are the composer's business.
    feed(m, [{ sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'echo' } }]);
    expect(m.entries).toHaveLength(5);
  });

  // The agent's transcript has no note of the page (a failed prompt's error, what a review step
  // could not do): the messages after one are numbered as the replay of the stored session numbers
  // them, and the agent's next text is an answer of its own, not a piece of the note.
  it('numbers the messages as the replay of the session does, whatever notes of the page stand between them', () => {
    const positions = (m: ConversationModel) =>
      m.entries.map((e) => (e.type === 'user_message' || e.type === 'assistant_message' ? [e.type, e.messagePosition, e.id.replace(/-\d+$/, '')] : [e.type]));
    const live = model();
    live.addUserMessage('one');
    feed(live, [text('ok')]);
    live.addAssistantError('One file was not undone');
    live.addAssistantError('Failed to send');
    live.addUserMessage('two');
    live.addAssistantError('The agent stopped');
    feed(live, [text('fine')]);
    expect(positions(live)).toEqual([
      ['user_message', 0, `user-${SID}`],
      ['assistant_message', 1, `assistant-${SID}-mp1`],
      ['assistant_message', undefined, 'assistant-u1'],
      ['assistant_message', undefined, 'assistant-u1'],
      ['user_message', 2, `user-${SID}`],
      ['assistant_message', undefined, 'assistant-u1'],
      ['assistant_message', 3, `assistant-${SID}-mp3`],
    ]);
    expect((live.entries[5] as AssistantMessageEntry).chunks).toEqual([{ type: 'text', content: 'The agent stopped' }]);
    const replayed = model();
    replayed.historyMode = true;
    feed(replayed, [
      { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'one' } },
      text('ok'),
      { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'two' } },
      text('fine'),
    ]);
    const numbered = (m: ConversationModel) => m.entries.flatMap((e) => (e.type === 'user_message' || e.type === 'assistant_message') && e.messagePosition !== undefined ? [e.messagePosition] : []);
    expect(numbered(replayed)).toEqual(numbered(live));
  });

  it('after Stop shows no more text but still moves tool calls, which stay cancelled', () => {
    const m = model();
    feed(m, [
      { sessionUpdate: 'tool_call', toolCallId: 'r', title: 'Run', kind: 'execute', status: 'in_progress' },
      { sessionUpdate: 'plan', entries: [{ content: 'A', status: 'completed' }, { content: 'B', status: 'in_progress' }, { content: 'C', status: 'pending' }] },
    ]);
    m.stop(true);
    feed(m, [
      text('late'),
      { sessionUpdate: 'tool_call_update', toolCallId: 'r', status: 'completed', content: [{ type: 'content', content: { type: 'text', text: 'out' } }] },
    ]);
    expect(m.entries.map((e) => e.type)).toEqual(['tool_call', 'plan', 'conversation_stopped']);
    expect(tool(m, 'r').data.status).toBe('cancelled');
    expect(tool(m, 'r').data.content.some((c) => c.terminalOutput === 'out')).toBe(true);
    expect(m.currentInputPlan?.entries.map((e) => e.status)).toEqual(['completed', 'cancelled', 'cancelled']);
    // A new round takes updates again.
    m.beginRound();
    feed(m, [text('again')]);
    expect(m.entries[m.entries.length - 1].type).toBe('assistant_message');
  });

  it('ends a turn: open tool calls become cancelled and the running plan step completed', () => {
    const m = model();
    m.addUserMessage('go');
    feed(m, [
      { sessionUpdate: 'plan', entries: [{ content: 'A', status: 'in_progress' }, { content: 'B', status: 'pending' }] },
      { sessionUpdate: 'tool_call', toolCallId: 'x', title: 'Read', kind: 'read', status: 'in_progress' },
    ]);
    expect(m.endTurn()).toEqual({ cancelledToolCallCount: 1, updatedPlanCount: 1 });
    expect(tool(m, 'x').data.status).toBe('cancelled');
    expect(m.currentInputPlan?.entries.map((e) => e.status)).toEqual(['completed', 'pending']);
    expect(m.entries.some((e) => e.type === 'conversation_stopped')).toBe(false);
  });

  it('marks a tool call waiting with the options of its permission request', () => {
    const m = model();
    feed(m, [{ sessionUpdate: 'tool_call', toolCallId: 'w', title: 'Write', kind: 'edit', status: 'pending' }]);
    const options = [{ id: '', optionId: 'allow', name: 'Allow', kind: 'allow_once' }];
    expect(m.markWaiting('w', options)).toBe(true);
    expect(m.markWaiting('missing', options)).toBe(false);
    expect(tool(m, 'w').data).toMatchObject({ status: 'waiting_for_confirmation', permissionOptions: options });
    feed(m, [{ sessionUpdate: 'tool_call_update', toolCallId: 'w', status: 'completed' }]);
    expect(tool(m, 'w').data.status).toBe('completed');
  });

  it('rerun takes back exactly the stopped round', () => {
    const m = model();
    m.addUserMessage('first');
    feed(m, [text('answer')]);
    const second = m.addUserMessage('second', [{ id: 'a', path: '/p/x.txt', name: 'x.txt', type: 'file' }]);
    feed(m, [text('partial')]);
    m.stop(true);
    expect(m.takeBackStoppedRound()).toBe(second);
    expect(m.entries.map((e) => e.type)).toEqual(['user_message', 'assistant_message']);
    expect(m.cancelled).toBe(false);
    expect(m.takeBackStoppedRound()).toBeNull();
  });

  it('keeps untouched entries as they were while a message streams', () => {
    const m = model();
    m.addUserMessage('hi');
    feed(m, [text('a')]);
    const user = m.entries[0];
    const list = m.entries;
    feed(m, [text('b')]);
    expect(m.entries).not.toBe(list);
    expect(m.entries[0]).toBe(user);
    expect((m.entries[1] as AssistantMessageEntry).chunks[0].content).toBe('ab');
  });
});

describe('ProcessedKeys', () => {
  it('cuts to the most recent keys when it grows past its bound', () => {
    const keys = new ProcessedKeys(10, 5);
    for (let i = 0; i < 11; i++) keys.add(`k${i}`);
    expect(keys.size).toBe(5);
    expect(keys.has('k10')).toBe(true);
    expect(keys.has('k5')).toBe(false);
  });
});

describe('groupEntries', () => {
  const call = (id: string, kind = 'read'): SessionUpdate => ({ sessionUpdate: 'tool_call', toolCallId: id, title: id, kind, status: 'completed' });

  it('puts tool calls without a plan in one group until a message comes between them', () => {
    const m = model();
    m.addUserMessage('go');
    feed(m, [call('a'), call('b'), call('c'), text('so far'), call('d')]);
    const groups = groupEntries(m.entries);
    expect(groups.map((g) => [g.type, g.items.map((i) => i.id)])).toEqual([
      ['user_message', [m.entries[0].id]],
      ['tool_calls_group', ['a', 'b', 'c']],
      ['assistant_message', [`assistant-${SID}-mp1`]],
      ['tool_calls_group', ['d']],
    ]);
  });

  it('gives a switch_mode tool call its own card between other tool calls', () => {
    const m = model();
    feed(m, [call('a'), call('m', 'switch_mode'), call('b')]);
    expect(groupEntries(m.entries).map((g) => g.type)).toEqual(['tool_calls_group', 'switch_mode_group', 'tool_calls_group']);
  });

  it('titles the tool calls of a running plan step with it and moves a trailing message out when it completes', () => {
    const m = model();
    feed(m, [
      { sessionUpdate: 'plan', entries: [{ content: 'Read the code', status: 'in_progress' }, { content: 'Fix', status: 'pending' }] },
      call('a'),
      text('read it'),
    ]);
    const shown = (entries: typeof m.entries) => groupEntries(entries).filter((g) => g.type !== 'plan_group');
    let groups = shown(m.entries);
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ type: 'tool_calls_group', customTitle: 'Read the code' });
    expect(groups[0].items.map((i) => i.type)).toEqual(['tool_call', 'assistant_message']);
    feed(m, [{ sessionUpdate: 'plan', entries: [{ content: 'Read the code', status: 'completed' }, { content: 'Fix', status: 'in_progress' }] }]);
    groups = shown(m.entries);
    expect(groups.map((g) => [g.type, g.customTitle])).toEqual([
      ['tool_calls_group', 'Read the code'],
      ['assistant_message', undefined],
      ['tool_calls_group', 'Fix'],
    ]);
  });
});

// A batch of updates (one frame's queue, a replayed session) changes one copy of the list in place:
// the result must be what the same updates give one at a time, and a list handed out during the
// batch (sealed) must not change after.
describe('ConversationModel batches', () => {
  const user = (t: string): SessionUpdate => ({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text: t } });
  const call = (id: string, status: string): SessionUpdate => ({ sessionUpdate: id.endsWith('+') ? 'tool_call_update' : 'tool_call', toolCallId: id.replace('+', ''), kind: 'execute', title: 'Run', status });
  const replay: SessionUpdate[] = [];
  for (let i = 0; i < 60; i++) replay.push(user(`q${i}`), text(`a${i} `), text(`more${i}`), call(`t${i}`, 'pending'), call(`t${i}+`, 'completed'), thought(`th${i}`));

  it.each([
    ['a replay of user and agent messages with tool calls', replay],
    ['a stream of chunks', Array.from({ length: 200 }, (_, i) => text(`w${i} `))],
  ])('%s gives in one batch the list it gives update by update', (_name, updates) => {
    const one = model();
    one.historyMode = true;
    feed(one, updates);
    const batched = model();
    batched.historyMode = true;
    batched.batch(() => feed(batched, updates));
    expect(batched.entries).toEqual(one.entries);
  });

  it('leaves a list handed out within the batch as it was', () => {
    const m = model();
    m.historyMode = true;
    m.batch(() => {
      feed(m, replay.slice(0, 12));
      const handed = m.entries;
      const copy = [...handed];
      m.seal();
      feed(m, replay.slice(12, 30));
      expect(handed).toEqual(copy);
      expect(m.entries).not.toBe(handed);
    });
    const after = m.entries;
    const copy = [...after];
    feed(m, replay.slice(30, 40));
    expect(after).toEqual(copy);
  });
});
