// The built model_proxy_tool (path in MODEL_PROXY_TOOL): our translations as a filter.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

const tool = process.env.MODEL_PROXY_TOOL;
if (!tool) throw new Error("MODEL_PROXY_TOOL is not set (run these tests through ctest)");

// { ok, out, err } of one run with `input` (a string or bytes) on standard input.
export function runTool(command, input, args = []) {
  const r = spawnSync(tool, [command, ...args.map(String)], { input, maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return { ok: r.status === 0, out: r.stdout.toString("utf8"), err: r.stderr.toString("utf8").trim() };
}

// An OpenAI event-stream body holding `chunks` (objects), ended by [DONE].
export function openaiStream(chunks) {
  return chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
}

// OpenAI-compatible upstreams take a tool message only right after the assistant message whose
// tool_calls hold its id (or after another tool message answering that same assistant message).
export function checkToolOrder(name, messages) {
  let open = new Set();
  for (const [i, m] of messages.entries()) {
    if (m.role === "tool") {
      assert.ok(open.has(m.tool_call_id), `${name}: message ${i} answers ${m.tool_call_id} out of place`);
      open.delete(m.tool_call_id);
      continue;
    }
    open = new Set(m.role === "assistant" ? (m.tool_calls ?? []).map((c) => c.id) : []);
  }
}
