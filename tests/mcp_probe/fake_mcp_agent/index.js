// The probe peer test's fake agent: the SDK's AgentSideConnection on its standard streams, packed
// as a shipped agent archive. It remembers the "mcpServers" of every new session and, on a prompt,
// tells them back as one agent_message_chunk holding their JSON.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

class FakeMcpAgent {
  constructor(connection) {
    this.connection = connection;
    this.sessions = new Map();
  }
  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
  }
  async newSession(params) {
    const sessionId = `mcp-session-${this.sessions.size + 1}`;
    this.sessions.set(sessionId, params.mcpServers);
    return { sessionId };
  }
  async authenticate() {
    return {};
  }
  async cancel() {}
  async prompt(params) {
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: {
        sessionUpdate: "agent_message_chunk",
        content: { type: "text", text: JSON.stringify(this.sessions.get(params.sessionId) ?? null) },
      },
    });
    return { stopReason: "end_turn" };
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((conn) => new FakeMcpAgent(conn), stream);
