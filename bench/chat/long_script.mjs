// The scripted turns of the long-session benchmark, shared by the session in the window
// (long_session.mjs) and the same turns without the window (agent_alone.mjs). The scripted agent of
// the window's second session (stream_agent.js) answers the same prompts with its own copies of the
// texts below, which long_session.mjs checks against these.
//
// The turns go by threes: a plain Markdown reply, a new file written with the agent's Write tool,
// an existing file (e<i>.txt of the project, "line one\nline two\nline three\n") edited with its
// Read and Edit tools.
import path from 'node:path';
import { lastUserTurn } from '../../tests/hub/anthropic_script.mjs';

export const KINDS = ['PLAIN', 'WRITE', 'EDIT'];
export const kindOf = (i) => KINDS[(i - 1) % 3];
export const EDITED_FILE = 'line one\nline two\nline three\n';

const REPLY = (i) =>
  `Reply ${i}: the value is **checked** and \`stored\`, then the next step reads it.\n\n` +
  `- it reads input ${i}\n- it writes output ${i}\n\n\`\`\`js\nconst v${i} = read(${i});\nstore(v${i});\n\`\`\`\n`;

// The text of turn i's last reply, the content of the file a write turn makes and the strings of an
// edit turn's replacement, as the scripted model has them.
export function lastReply(i) {
  const kind = kindOf(i);
  return kind === 'PLAIN' ? REPLY(i) : kind === 'WRITE' ? `Written ${i}.` : `Edited ${i}.`;
}
export const writtenText = (i) => `file of turn ${i}\n`;
export const editOf = (i) => ({ old_string: 'line two', new_string: `line two (turn ${i})` });

// Turn i's prompt in `project`, and the text its last reply holds.
export function turnOf(i, project) {
  const kind = kindOf(i);
  const prompt = kind === 'PLAIN' ? `TURN ${i} PLAIN` : kind === 'WRITE' ? `TURN ${i} WRITE ${path.join(project, `w${i}.txt`)}` : `TURN ${i} EDIT ${path.join(project, `e${i}.txt`)}`;
  const done = kind === 'PLAIN' ? `Reply ${i}:` : kind === 'WRITE' ? `Written ${i}.` : `Edited ${i}.`;
  return { kind, prompt, done };
}

// The tool calls already made in the turn asked by `text`, as "Tool path".
function usedTools(body, text) {
  const msgs = body.messages ?? [];
  let start = msgs.length - 1;
  while (start >= 0 && !(msgs[start].role === 'user' && lastUserTurn({ messages: [msgs[start]] }).text.includes(text))) start--;
  return msgs.slice(start + 1)
    .filter((m) => m.role === 'assistant' && Array.isArray(m.content))
    .flatMap((m) => m.content)
    .filter((b) => b.type === 'tool_use')
    .map((b) => `${b.name} ${b.input?.file_path}`);
}

// The model's side of the turns, for startAnthropicScript. `served` (a Map) gets, by turn number,
// the wall-clock time of each of the agent's requests of the turn as it arrived (its reply goes
// out at once, in the same task).
export function makeScript(served) {
  return (body) => {
    if (!(body.tools ?? []).length) return { text: 'Side answer.' };
    const asked = (body.messages ?? []).filter((m) => m.role === 'user').map((m) => lastUserTurn({ messages: [m] }).text)
      .reverse().find((t) => /TURN \d+ /.test(t)) ?? '';
    const m = /TURN (\d+) (PLAIN|WRITE|EDIT)(?: (\S+))?/.exec(asked);
    if (!m) return { text: 'ok' };
    const [, i, verb, file] = m;
    served.set(Number(i), [...(served.get(Number(i)) ?? []), Date.now()]);
    if (verb === 'PLAIN') return { text: lastReply(i) };
    const used = usedTools(body, `TURN ${i} `);
    if (verb === 'WRITE') {
      if (!used.includes(`Write ${file}`)) return { toolUse: { name: 'Write', input: { file_path: file, content: writtenText(i) } } };
      return { text: lastReply(i) };
    }
    if (!used.includes(`Read ${file}`)) return { toolUse: { name: 'Read', input: { file_path: file } } };
    if (!used.includes(`Edit ${file}`)) return { toolUse: { name: 'Edit', input: { file_path: file, ...editOf(i) } } };
    return { text: lastReply(i) };
  };
}

// The median of values.
export function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

// Turn n's time of a run: over the window of the `window` turns up to n (a third of each kind),
// the mean of the three kinds' medians. A kind's median passes over a busy machine's stall on
// single turns, and the three kinds weigh the same whichever of them is slow.
export function turnTime(times, n, window = 12) {
  const from = Math.max(0, n - window);
  const medians = KINDS.map((kind) => times.slice(from, n).filter((_, k) => kindOf(from + k + 1) === kind))
    .filter((v) => v.length > 0)
    .map(median);
  return medians.reduce((a, b) => a + b, 0) / medians.length;
}
