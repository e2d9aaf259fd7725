// The agent of the chat benchmark: the SDK's AgentSideConnection on its standard streams, packed
// as the start script of a "claude-code" archive so that the program installs and starts it as it
// would the real adapter. A prompt "stream N" answers with N agent_message_chunk updates whose
// texts are "w0 ", "w1 ", ... "w<N-1> ", sent as fast as the pipe takes them, then end_turn; the
// page can tell from the words alone whether every chunk was rendered once and in order. Any
// other prompt is echoed in one chunk.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let sessions = 0;

class StreamAgent {
  constructor(connection) {
    this.connection = connection;
  }

  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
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
    } else {
      await chunk(text);
    }
    return { stopReason: "end_turn" };
  }

  async cancel() {}
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new StreamAgent(connection), stream);
