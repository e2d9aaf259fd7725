// An agent of edits for the edit review's load test and benchmark (see agent_program.mjs). A prompt
// "touch N K" edits the files f0000.txt .. f<N-1>.txt of the session's folder, each as one edit
// tool call with the file as its location (announced, then the file rewritten with every K-th line
// changed, then completed), as an agent's own edit tool does; then it answers "Round done.".
// A prompt "delete <name>" removes that file of the session's folder as one delete tool call with
// the file as its location (announced, the file unlinked, then completed), as an agent's own
// delete tool does, and answers "Round done." too. Any other prompt is echoed in one chunk.
import { readFileSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let sessions = 0;
const folders = new Map();

function fileName(i) {
  return `f${String(i).padStart(4, "0")}.txt`;
}

class ReviewAgent {
  constructor(connection) {
    this.connection = connection;
  }

  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
  }

  async newSession(params) {
    sessions += 1;
    const sessionId = `review-session-${sessions}`;
    folders.set(sessionId, params.cwd);
    return {
      sessionId,
      modes: { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }] },
    };
  }

  async setSessionMode() {
    return {};
  }

  async prompt(params) {
    const { sessionId } = params;
    const text = params.prompt.map((b) => b.text ?? "").join("").trim();
    const update = (u) => this.connection.sessionUpdate({ sessionId, update: u });
    const touch = text.match(/^touch (\d+) (\d+)$/);
    const remove = text.match(/^delete ([\w.-]+)$/);
    if (remove) {
      const file = path.join(folders.get(sessionId), remove[1]);
      const toolCallId = `delete-${sessions}-${remove[1]}`;
      await update({
        sessionUpdate: "tool_call", toolCallId, title: `Delete ${remove[1]}`, kind: "delete", status: "pending",
        locations: [{ path: file }],
      });
      unlinkSync(file);
      await update({ sessionUpdate: "tool_call_update", toolCallId, status: "completed" });
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Round done." } });
    } else if (touch) {
      const [n, every] = [Number(touch[1]), Number(touch[2])];
      const folder = folders.get(sessionId);
      for (let i = 0; i < n; i++) {
        const file = path.join(folder, fileName(i));
        const toolCallId = `edit-${sessions}-${i}`;
        await update({
          sessionUpdate: "tool_call", toolCallId, title: `Edit ${fileName(i)}`, kind: "edit", status: "pending",
          locations: [{ path: file }],
        });
        const lines = readFileSync(file, "utf8").split("\n");
        for (let l = 0; l < lines.length; l += every) if (lines[l] !== "") lines[l] = `${lines[l]} (edited)`;
        writeFileSync(file, lines.join("\n"));
        await update({ sessionUpdate: "tool_call_update", toolCallId, status: "completed" });
      }
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Round done." } });
    } else {
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
    }
    return { stopReason: "end_turn" };
  }

  async cancel() {}
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new ReviewAgent(connection), stream);
