// A scripted agent for the hub's peer tests and benchmark: the SDK's AgentSideConnection on its
// standard streams. It is packed as the start script of an agent archive, so the sidecar installs
// and starts it as it would a real agent. What it does is chosen by the prompt's text:
//   "burst N"          N agent_message_chunk updates numbered 0..N-1 (with `_meta` {"a":1}), then end_turn
//   "wait"             never ends on its own; answers "cancelled" once session/cancel arrives
//   "permission"       asks for permission, reports the chosen option in an update, then end_turn
//   "write PATH TEXT"  fs/write_text_file (with `_meta` {"a":1}), then end_turn
//   "read PATH"        fs/read_text_file, reports the content (or the error as JSON) in an update, then end_turn
//   "stamp"            one chunk whose text is the time of sending on the system's monotonic clock, in
//                      ns (process.hrtime.bigint(), comparable between processes; for latency)
//   "exit N"           the process exits with code N in the middle of the prompt
//   "last"             one chunk and end_turn, and the process exits (code 5) right after answering
//   "ext"              an extension request and an extension notification toward the client
//   "claude-init ID CWD"  announces quarn/claude_session_init {sessionId, claudeSessionId: ID, cwd: CWD}
//   anything else      one chunk echoing the text, then end_turn
// session/new hangs for ever when the working folder ends in "/hang"; session/set_mode answers
// after `FAKE_AGENT_MODE_DELAY_MS` (default 0) and refuses mode "refuse" with -32000. The
// extension methods "quarn/session/..." answer {method, params} as received; "fake/stats" reports the cancellations and set_mode calls seen so far; each
// session/cancel is also reported as the update "cancel-seen".
// session/new and session/load in a working folder ending in "/announce" are followed at once by
// an available_commands_update and a "_quarn/claude_session_init" (as Claude Code's adapter does);
// session/set_model refuses model "refuse" with -32000 and otherwise reports the model as an update.
// FAKE_AGENT_SIGN_IN=1 prints a sign-in request on standard error and never answers initialize;
// FAKE_AGENT_MISSING_MODULE=1 reports a module that cannot be loaded, and never answers either;
// FAKE_AGENT_SILENT_INIT=1 never answers initialize and says nothing.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const cancels = [];
const modeCalls = [];
const authCalls = [];
const modelCalls = [];
const waiting = new Map(); // session id -> [resolve of waiting prompts]
let sessions = 0;

class FakeAgent {
  constructor(connection) {
    this.connection = connection;
  }

  async initialize() {
    if (process.env.FAKE_AGENT_MISSING_MODULE) {
      process.stderr.write("Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'left-pad' imported from index.js\n");
      return new Promise(() => {});
    }
    if (process.env.FAKE_AGENT_SILENT_INIT) return new Promise(() => {});
    if (process.env.FAKE_AGENT_SIGN_IN) {
      process.stderr.write("\nPlease visit the following URL to authorize the application:\n\nhttps://example.invalid/oauth?x=1\n");
      return new Promise(() => {});
    }
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true, promptCapabilities: { image: true } },
      authMethods: [{ id: "fake-login", name: "Fake login", description: null }],
      _meta: { own: 1 },
    };
  }

  async authenticate(params) {
    authCalls.push(params);
    return { _meta: { own: 1 } };
  }

  async newSession(params) {
    if (params.cwd.endsWith("/hang")) return new Promise(() => {});
    sessions += 1;
    const sessionId = `fake-session-${sessions}`;
    this.announce(sessionId, params.cwd);
    return {
      sessionId,
      modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }, { id: "code", name: "Code" }] },
      _meta: { own: 1 },
    };
  }

  // What follows a new or loaded session, sent right after the answer.
  announce(sessionId, cwd) {
    if (!cwd.endsWith("/announce")) return;
    setImmediate(() => {
      this.connection.sessionUpdate({
        sessionId,
        update: { sessionUpdate: "available_commands_update", availableCommands: [] },
      });
      this.connection.extNotification("_quarn/claude_session_init", {
        sessionId, claudeSessionId: `claude-${sessionId}`, cwd,
      });
    });
  }

  async unstable_setSessionModel(params) {
    modelCalls.push(params.modelId);
    if (params.modelId === "refuse") throw new acp.RequestError(-32000, "Authentication required");
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `model:${params.modelId}` } },
    });
    return { _meta: { own: 1 } };
  }

  async loadSession(params) {
    this.announce(params.sessionId, params.cwd);
    return {
      modes: { currentModeId: "code", availableModes: [{ id: "code", name: "Code" }] },
      _meta: { loaded: params.sessionId },
    };
  }

  async setSessionMode(params) {
    modeCalls.push(params.modeId);
    const delay = Number(process.env.FAKE_AGENT_MODE_DELAY_MS ?? 0);
    if (delay > 0) await new Promise((r) => setTimeout(r, delay));
    if (params.modeId === "refuse") throw new acp.RequestError(-32000, "Authentication required");
    await this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: { sessionUpdate: "current_mode_update", currentModeId: params.modeId },
    });
    return { _meta: { own: 1 } };
  }

  async prompt(params) {
    const text = params.prompt.map((b) => b.text ?? "").join("");
    const [command, ...rest] = text.split(" ");
    const sessionId = params.sessionId;
    const chunk = (t, meta) =>
      this.connection.sessionUpdate({
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
        ...(meta ? { _meta: meta } : {}),
      });
    switch (command) {
      case "burst": {
        const n = Number(rest[0]);
        for (let i = 0; i < n; i++) chunk(String(i), { a: 1 });
        return { stopReason: "end_turn", _meta: { own: 1 } };
      }
      case "stamp":
        await chunk(String(process.hrtime.bigint()));
        return { stopReason: "end_turn" };
      case "wait":
        return new Promise((resolve) => {
          const list = waiting.get(sessionId) ?? [];
          list.push(() => resolve({ stopReason: "cancelled" }));
          waiting.set(sessionId, list);
        });
      case "permission": {
        const answer = await this.connection.requestPermission({
          sessionId,
          toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
          options: [
            { optionId: "yes", name: "Allow", kind: "allow_once" },
            { optionId: "no", name: "Reject", kind: "reject_once" },
          ],
          _meta: { a: 1 },
        });
        await chunk(`permission:${answer.outcome.outcome}:${answer.outcome.optionId ?? ""}`);
        return { stopReason: "end_turn" };
      }
      case "write":
        await this.connection.writeTextFile({ sessionId, path: rest[0], content: rest.slice(1).join(" "), _meta: { a: 1 } });
        return { stopReason: "end_turn" };
      case "read": {
        let file;
        try {
          file = await this.connection.readTextFile({ sessionId, path: rest[0], _meta: { a: 1 } });
        } catch (e) {
          // The error exactly as it reached us.
          await chunk(`read-error:${JSON.stringify({ code: e.code, message: e.message, data: e.data })}`);
          return { stopReason: "end_turn" };
        }
        await chunk(`read:${file.content}`);
        return { stopReason: "end_turn" };
      }
      case "last":
        await chunk("last words");
        setImmediate(() => process.exit(5));
        return { stopReason: "end_turn" };
      case "exit":
        await chunk("exiting");
        setTimeout(() => process.exit(Number(rest[0])), 50);
        return new Promise(() => {});
      case "claude-init":
        await this.connection.extNotification("_quarn/claude_session_init", {
          sessionId, claudeSessionId: rest[0], cwd: rest.slice(1).join(" "),
        });
        return { stopReason: "end_turn" };
      case "note-then-chunk": {
        // Each notification goes through the hub's loop; the update written right behind it
        // must not reach the client before it.
        for (let i = 0; i < Number(rest[0]); i++) {
          this.connection.extNotification("_fake/note", { i });
          chunk(`after-note-${i}`);
        }
        await chunk("notes-done");
        return { stopReason: "end_turn" };
      }
      case "ext": {
        const reply = await this.connection.extMethod("_fake/ask", { q: 1, nested: { x: [1, 2] } });
        await this.connection.extNotification("_fake/note", { n: 2 });
        await chunk(`ext:${JSON.stringify(reply)}`);
        return { stopReason: "end_turn" };
      }
      default:
        await chunk(text);
        return { stopReason: "end_turn" };
    }
  }

  async cancel(params) {
    cancels.push(params.sessionId);
    // Reported as an update: notifications reach the client even while a request hangs here.
    this.connection.sessionUpdate({
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "cancel-seen" } },
    });
    for (const resolve of waiting.get(params.sessionId) ?? []) resolve();
    waiting.delete(params.sessionId);
  }

  async extMethod(method, params) {
    if (method === "_fake/stats") return { cancels, modeCalls, authCalls, modelCalls };
    if (method === "_fake/echo") return { method, params };
    if (method.startsWith("_quarn/session/")) return { method, params };
    throw acp.RequestError.methodNotFound(method);
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new FakeAgent(connection), stream);
