// A scripted agent for the terminal peer tests: the SDK's AgentSideConnection on its standard
// streams, packed as a shipped agent archive. Each prompt's text is a JSON script:
//   {"command", "args", "outputByteLimit", "cwd", "env", "steps": [...]}
// It creates the terminal, then runs the steps in order: "output" (terminal/output), "wait"
// (terminal/wait_for_exit), "kill" (terminal/kill), "release" (terminal/release), "sleep:MS",
// and "output-after-release" (terminal/output after release, expecting an error).
// authenticate accepts every method but "refuse". The results, as
// one JSON array, come back in one agent_message_chunk, then the prompt ends with end_turn.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

class FakeTerminalAgent {
  constructor(connection) {
    this.connection = connection;
  }
  async initialize() {
    return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
  }
  async newSession() {
    return { sessionId: `terminal-session-${Date.now()}` };
  }
  // Method "refuse" is turned down the way agents ask for another sign-in.
  async authenticate(params) {
    if (params.methodId === "refuse") throw new acp.RequestError(-32000, "Authentication required");
    return {};
  }
  async cancel() {}
  async prompt(params) {
    const script = JSON.parse(params.prompt.map((b) => b.text ?? "").join(""));
    const results = [];
    const create = { sessionId: params.sessionId, command: script.command, args: script.args ?? [], env: script.env ?? [] };
    if (script.outputByteLimit !== undefined) create.outputByteLimit = script.outputByteLimit;
    if (script.cwd !== undefined) create.cwd = script.cwd;
    const terminal = await this.connection.createTerminal(create);
    results.push({ step: "create", terminalId: terminal.id });
    for (const step of script.steps ?? []) {
      try {
        if (step === "output") results.push({ step, ...(await terminal.currentOutput()) });
        else if (step === "wait") results.push({ step, ...(await terminal.waitForExit()) });
        else if (step === "kill") results.push({ step, ...((await terminal.kill()) ?? {}) });
        else if (step === "release") results.push({ step, ...((await terminal.release()) ?? {}) });
        else if (step.startsWith("sleep:")) await new Promise((r) => setTimeout(r, Number(step.slice(6))));
        else if (step === "output-after-release") results.push({ step, ...(await terminal.currentOutput()) });
      } catch (e) {
        results.push({ step, error: { code: e.code, message: e.message, data: e.data } });
      }
    }
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: JSON.stringify(results) } },
    });
    return { stopReason: "end_turn" };
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((conn) => new FakeTerminalAgent(conn), stream);
