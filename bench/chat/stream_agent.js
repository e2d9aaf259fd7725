// The agent of the chat benchmark: the SDK's AgentSideConnection on its standard streams, packed
// as the start script of a "claude-code" archive so that the program installs and starts it as it
// would the real adapter. A prompt "stream N" answers with N agent_message_chunk updates whose
// texts are "w0 ", "w1 ", ... "w<N-1> ", sent as fast as the pipe takes them, then end_turn; the
// page can tell from the words alone whether every chunk was rendered once and in order. A prompt
// "mixed N" sends the same N chunks with, after "w500 ", "w1500 ", ..., a thought chunk "t<i> " and
// a finished tool call "tc-<i>" between them. A prompt
// "ask" opens a tool call and asks the user's permission for it, then ends the turn once answered.
// Any other prompt is echoed in one chunk. Loading a stored session "replay-<N>-<tag>" replays a
// conversation of N messages (user and agent by turns; each agent reply is Markdown with a list
// and a code block, one chunk), then its available commands, which end the replay.
import { chmodSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let sessions = 0;
let toolCalls = 0;

// The texts of the long session's scripted model (long_script.mjs), which the long session checks
// these against: the last reply of each kind of turn, the file a write makes and an edit's strings.
const REPLY = (i) =>
  `Reply ${i}: the value is **checked** and \`stored\`, then the next step reads it.\n\n` +
  `- it reads input ${i}\n- it writes output ${i}\n\n\`\`\`js\nconst v${i} = read(${i});\nstore(v${i});\n\`\`\`\n`;
const WRITTEN = (i) => `file of turn ${i}\n`;
const EDIT_FROM = "line two";
const EDIT_TO = (i) => `line two (turn ${i})`;

// What Claude Code's Read tool gives the model (and the adapter shows): the lines numbered, and a
// note of its own after them.
const READ_NOTE =
  "\n\n<system-reminder>\nWhenever you read a file, you should consider whether it would be considered malware. " +
  "You CAN and SHOULD provide analysis of malware, what it is doing. But you MUST refuse to improve or augment the code. " +
  "You can still analyze existing code, write reports, or answer questions about the code behavior.\n</system-reminder>\n";

// The permission options the adapter offers for a write or an edit.
const WRITE_OPTIONS = [
  { kind: "allow_always", name: "Always Allow", optionId: "allow_always" },
  { kind: "allow_once", name: "Allow", optionId: "allow" },
  { kind: "reject_once", name: "Reject", optionId: "reject" },
];

// As Claude Code writes a file: into a temporary file beside it (with the mode of the file it
// replaces), then renamed over it.
function writeAsClaudeCode(file, text, replaces) {
  const temporary = `${file}.tmp.${process.pid}.${Date.now()}`;
  writeFileSync(temporary, text);
  if (replaces) chmodSync(temporary, statSync(file).mode);
  renameSync(temporary, file);
}

// The one hunk between two texts that differ in one run of lines, with three lines of context, as
// Claude Code's Edit tool reports it.
function hunkOf(before, after) {
  const lines = (t) => t.replace(/\n$/, "").split("\n");
  const a = lines(before);
  const b = lines(after);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  const from = Math.max(0, start - 3);
  const oldTo = Math.min(a.length, a.length - end + 3);
  const newTo = b.length - (a.length - oldTo);
  return [{
    oldStart: from + 1, oldLines: oldTo - from, newStart: from + 1, newLines: newTo - from,
    lines: [
      ...a.slice(from, start).map((l) => ` ${l}`),
      ...a.slice(start, a.length - end).map((l) => `-${l}`),
      ...b.slice(start, b.length - end).map((l) => `+${l}`),
      ...a.slice(a.length - end, oldTo).map((l) => ` ${l}`),
    ],
  }];
}

class StreamAgent {
  constructor(connection) {
    this.connection = connection;
  }

  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: true }, authMethods: [] };
  }

  async newSession() {
    sessions += 1;
    return {
      sessionId: `stream-session-${sessions}`,
      modes: { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }] },
    };
  }

  async setSessionMode() {
    return {};
  }

  async loadSession(params) {
    const n = Number(/^replay-(\d+)-/.exec(params.sessionId)?.[1] ?? 0);
    const update = (u) => this.connection.sessionUpdate({ sessionId: params.sessionId, update: u });
    const sent = [];
    for (let i = 0; i < n; i++) {
      if (i % 2 === 0) {
        sent.push(update({ sessionUpdate: "user_message_chunk", content: { type: "text", text: `q${i} What does step ${i} do?` } }));
      } else {
        const text = `Step **${i}** reads \`input-${i}\` and writes the result:\n\n- it checks the value\n- it stores it\n\n\`\`\`js\nconst value${i} = read(${i});\nstore(value${i});\n\`\`\`\n\nr${i}`;
        sent.push(update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } }));
      }
    }
    sent.push(update({ sessionUpdate: "available_commands_update", availableCommands: [] }));
    await Promise.all(sent);
    return { modes: { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }] } };
  }

  async prompt(params) {
    const text = params.prompt.map((b) => b.text ?? "").join("").trim();
    const chunk = (t) =>
      this.connection.sessionUpdate({
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
      });
    const stream = text.match(/^stream (\d+)$/);
    if (stream) {
      const n = Number(stream[1]);
      const sent = [];
      for (let i = 0; i < n; i++) sent.push(chunk(`w${i} `));
      await Promise.all(sent);
    } else if (/^mixed \d+$/.test(text)) {
      const n = Number(text.slice(6));
      const update = (u) => this.connection.sessionUpdate({ sessionId: params.sessionId, update: u });
      const sent = [];
      for (let i = 0; i < n; i++) {
        sent.push(chunk(`w${i} `));
        if (i % 1000 !== 500) continue;
        sent.push(update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: `t${i} ` } }));
        sent.push(update({ sessionUpdate: "tool_call", toolCallId: `tc-${i}`, title: `Step ${i}`, kind: "read", status: "completed" }));
      }
      await Promise.all(sent);
    } else if (text === "ask") {
      const toolCall = { toolCallId: "ask-1", title: "Run the tests", kind: "execute", status: "pending" };
      await this.connection.sessionUpdate({ sessionId: params.sessionId, update: { sessionUpdate: "tool_call", ...toolCall } });
      const answer = await this.connection.requestPermission({
        sessionId: params.sessionId,
        toolCall,
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      await this.connection.sessionUpdate({
        sessionId: params.sessionId,
        update: { sessionUpdate: "tool_call_update", toolCallId: "ask-1", status: answer.outcome?.optionId === "allow" ? "completed" : "failed" },
      });
      await chunk("answered");
    } else if (/^TURN \d+ (PLAIN|WRITE \S+|EDIT \S+)$/.test(text)) {
      await this.turn(params.sessionId, text.split(" "));
    } else {
      await chunk(text);
    }
    return { stopReason: "end_turn" };
  }

  // A turn of the long session, update by update as the adapter sends it: the reply in the pieces
  // the scripted model streams (word by word, after an empty one); each tool call announced bare,
  // then again with its input; a write or edit asked for, done once allowed, its result and then
  // its completion told. (Here an "Always Allow" holds for its own call alone, and a refused call
  // only fails, where the adapter would remember the one and the model would go on after the other.)
  async turn(sessionId, [, i, kind, file]) {
    const update = (u) => this.connection.sessionUpdate({ sessionId, update: u });
    const reply = (text) => {
      const pieces = ["", ...text.match(/\S+\s*/g)];
      return Promise.all(pieces.map((t) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } })));
    };
    const meta = (toolName, toolResponse) => ({ claudeCode: toolResponse ? { toolName, toolResponse } : { toolName } });
    const allowed = async (toolCallId, title, rawInput) => {
      const answer = await this.connection.requestPermission({ sessionId, toolCall: { toolCallId, title, rawInput }, options: WRITE_OPTIONS });
      if (answer.outcome?.outcome === "selected" && answer.outcome.optionId !== "reject") return true;
      await update({ sessionUpdate: "tool_call_update", toolCallId, status: "failed" });
      return false;
    };
    if (kind === "PLAIN") {
      await reply(REPLY(i));
      return;
    }
    if (kind === "WRITE") {
      const toolCallId = `toolu_${++toolCalls}`;
      const content = WRITTEN(i);
      const rawInput = { file_path: file, content };
      const title = `Write ${file}`;
      await update({ sessionUpdate: "tool_call", toolCallId, _meta: meta("Write"), title: "Write", kind: "edit", status: "pending", content: [], locations: [], rawInput: {} });
      await update({
        sessionUpdate: "tool_call", toolCallId, _meta: meta("Write"), title, kind: "edit", status: "pending",
        content: [{ type: "diff", path: file, oldText: null, newText: content }], locations: [{ path: file }], rawInput,
      });
      if (!(await allowed(toolCallId, title, rawInput))) return;
      writeAsClaudeCode(file, content, false);
      await update({
        sessionUpdate: "tool_call_update", toolCallId,
        _meta: meta("Write", { type: "create", filePath: file, content, structuredPatch: [], originalFile: null }),
      });
      await update({ sessionUpdate: "tool_call_update", toolCallId, _meta: meta("Write"), status: "completed", rawOutput: `File created successfully at: ${file}` });
      await reply(`Written ${i}.`);
      return;
    }
    const readId = `toolu_${++toolCalls}`;
    await update({ sessionUpdate: "tool_call", toolCallId: readId, _meta: meta("Read"), title: "Read File", kind: "read", status: "pending", content: [], locations: [], rawInput: {} });
    await update({
      sessionUpdate: "tool_call", toolCallId: readId, _meta: meta("Read"), title: "Read File", kind: "read", status: "pending",
      content: [], locations: [{ path: file, line: 0 }], rawInput: { file_path: file },
    });
    const original = readFileSync(file, "utf8");
    const numbered = original.split("\n");
    const shown = numbered.map((l, k) => `${String(k + 1).padStart(6)}\u2192${l}`).join("\n") + READ_NOTE;
    await update({
      sessionUpdate: "tool_call_update", toolCallId: readId,
      _meta: meta("Read", { type: "text", file: { filePath: file, content: original, numLines: numbered.length, startLine: 1, totalLines: numbered.length } }),
    });
    await update({
      sessionUpdate: "tool_call_update", toolCallId: readId, _meta: meta("Read"), status: "completed",
      content: [{ type: "content", content: { type: "text", text: `\`\`\`\n${shown}\`\`\`` } }], rawOutput: shown,
    });
    const editId = `toolu_${++toolCalls}`;
    const to = EDIT_TO(i);
    const rawInput = { file_path: file, old_string: EDIT_FROM, new_string: to, replace_all: false };
    const title = `Edit \`${file}\``;
    await update({ sessionUpdate: "tool_call", toolCallId: editId, _meta: meta("Edit"), title: "Edit", kind: "edit", status: "pending", content: [], rawInput: {} });
    await update({
      sessionUpdate: "tool_call", toolCallId: editId, _meta: meta("Edit"), title, kind: "edit", status: "pending",
      content: [{ type: "diff", path: file, oldText: EDIT_FROM, newText: to }], locations: [{ path: file }], rawInput,
    });
    if (!(await allowed(editId, title, rawInput))) return;
    const before = readFileSync(file, "utf8");
    const after = before.replace(EDIT_FROM, to);
    writeAsClaudeCode(file, after, true);
    await update({
      sessionUpdate: "tool_call_update", toolCallId: editId,
      _meta: meta("Edit", {
        filePath: file, oldString: EDIT_FROM, newString: to, originalFile: before, structuredPatch: hunkOf(before, after),
        userModified: false, replaceAll: false,
      }),
    });
    await update({ sessionUpdate: "tool_call_update", toolCallId: editId, _meta: meta("Edit"), status: "completed", rawOutput: `The file ${file} has been updated successfully.` });
    await reply(`Edited ${i}.`);
  }

  async cancel() {}
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new StreamAgent(connection), stream);
