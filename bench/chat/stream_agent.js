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
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let sessions = 0;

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
    } else {
      await chunk(text);
    }
    return { stopReason: "end_turn" };
  }

  async cancel() {}
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new StreamAgent(connection), stream);
