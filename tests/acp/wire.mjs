// Shared pieces of the acp peer tests: starting one of our example programs on pipes, recording
// every line each side writes, and checking the lines our side wrote against the protocol schema
// that ships with the SDK.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import Ajv2020 from "ajv/dist/2020.js";

const schemaUrl = new URL("../node_modules/@agentclientprotocol/sdk/schema/schema.json", import.meta.url);

// Params and result definitions of the methods that appear in the tests.
const REQUESTS = {
  initialize: ["InitializeRequest", "InitializeResponse"],
  authenticate: ["AuthenticateRequest", "AuthenticateResponse"],
  "session/new": ["NewSessionRequest", "NewSessionResponse"],
  "session/load": ["LoadSessionRequest", "LoadSessionResponse"],
  "session/list": ["ListSessionsRequest", "ListSessionsResponse"],
  "session/set_mode": ["SetSessionModeRequest", "SetSessionModeResponse"],
  "session/set_model": ["SetSessionModelRequest", "SetSessionModelResponse"],
  "session/prompt": ["PromptRequest", "PromptResponse"],
  "session/request_permission": ["RequestPermissionRequest", "RequestPermissionResponse"],
  "fs/read_text_file": ["ReadTextFileRequest", "ReadTextFileResponse"],
  "fs/write_text_file": ["WriteTextFileRequest", "WriteTextFileResponse"],
};
const NOTIFICATIONS = {
  "session/update": "SessionNotification",
  "session/cancel": "CancelNotification",
};

export function makeValidator() {
  const schema = JSON.parse(readFileSync(schemaUrl, "utf8"));
  schema.$id = "acp";
  const ajv = new Ajv2020.default({ strict: false, allErrors: true, validateFormats: false });
  ajv.addSchema(schema);
  const get = (ref) => {
    const v = ajv.getSchema(`acp#${ref}`);
    if (!v) throw new Error(`no schema ${ref}`);
    return v;
  };
  const check = (v, value, what) => (v(value) ? [] : [`${what}: ${ajv.errorsText(v.errors)}`]);

  // role: "agent" when our side is the agent, "client" when it is the client. `peerLines` are the
  // lines the other side wrote, to find the method a response of ours answers.
  return function validate(ourLines, peerLines, role) {
    const messageSchema = get(role === "agent" ? "/anyOf/0" : "/anyOf/1");
    const peerRequests = new Map();
    for (const line of peerLines) {
      const m = JSON.parse(line);
      if (m.method !== undefined && m.id !== undefined) peerRequests.set(JSON.stringify(m.id), m.method);
    }
    const problems = [];
    for (const line of ourLines) {
      let m;
      try {
        m = JSON.parse(line);
      } catch (e) {
        problems.push(`not JSON: ${line}`);
        continue;
      }
      const where = line.slice(0, 120);
      if (m.jsonrpc !== "2.0") problems.push(`jsonrpc missing: ${where}`);
      problems.push(...check(messageSchema, m, `message (${where})`));
      if (m.method !== undefined) {
        const isRequest = m.id !== undefined;
        const def = isRequest ? REQUESTS[m.method]?.[0] : NOTIFICATIONS[m.method];
        if (def) problems.push(...check(get(`/$defs/${def}`), m.params, `${m.method} params`));
        else if (!m.method.startsWith("_")) problems.push(`unexpected method ${m.method}`);
      } else {
        const method = peerRequests.get(JSON.stringify(m.id));
        if (method === undefined) problems.push(`response to an id the peer never used: ${where}`);
        if (m.error !== undefined) {
          problems.push(...check(get("/$defs/Error"), m.error, `error of ${method}`));
        } else {
          const def = REQUESTS[method]?.[1];
          if (def) problems.push(...check(get(`/$defs/${def}`), m.result, `${method} result`));
        }
      }
    }
    return problems;
  };
}

// Passes bytes through unchanged and records each complete line.
function lineTap(lines) {
  const decoder = new TextDecoder();
  let pending = "";
  return new TransformStream({
    transform(chunk, controller) {
      pending += decoder.decode(chunk, { stream: true });
      for (let i; (i = pending.indexOf("\n")) >= 0; ) {
        if (pending.slice(0, i).trim()) lines.push(pending.slice(0, i));
        pending = pending.slice(i + 1);
      }
      controller.enqueue(chunk);
    },
  });
}

// Starts `program` with piped standard streams. Returns the byte streams to hand to ndJsonStream,
// the lines each side wrote, our program's standard error lines, and its exit.
export function startProgram(program) {
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  const ourLines = [];
  const peerLines = [];
  const stderrLines = [];
  let stderrPending = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => {
    stderrPending += text;
    for (let i; (i = stderrPending.indexOf("\n")) >= 0; ) {
      stderrLines.push(stderrPending.slice(0, i));
      stderrPending = stderrPending.slice(i + 1);
    }
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const toChild = lineTap(peerLines);
  toChild.readable.pipeTo(Writable.toWeb(child.stdin)).catch(() => {});
  const fromChild = Readable.toWeb(child.stdout).pipeThrough(lineTap(ourLines));
  return {
    input: fromChild,
    output: toChild.writable,
    ourLines,
    peerLines,
    stderrLines,
    exited,
    // Ends our program's standard input.
    async closeInput() {
      const writer = toChild.writable.getWriter();
      await writer.close();
    },
  };
}

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through ctest)`);
  return value;
}
