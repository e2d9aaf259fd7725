// Request bodies captured from a real Claude Code run (the shipped claude-code adapter, started by
// the sidecar, calling a scripted Anthropic Messages server on loopback that records every body)
// are read by our request records and translated with nothing lost that the OpenAI dialect can
// carry: system blocks, tool definitions, tool calls with their inputs, tool results with their
// texts (also when text follows them in the same message), the sampling settings.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { claudeCodeEnv, openClaudeSession, shippedAgents, startSidecar } from "../hub/harness.mjs";
import { lastUserTurn, startAnthropicScript } from "../hub/anthropic_script.mjs";
import { checkToolOrder, runTool } from "./tool.mjs";

function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: "Side answer." };
  if (toolResult) return { text: "The file is written." };
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolUse: { name: "mcp__acp__Write", input: { file_path: write[1], content: "x\n" } } };
  return { text: "Fine." };
}

const textsOf = (content) =>
  typeof content === "string" ? [content] : content.filter((b) => b.type === "text").map((b) => b.text);

// Everything of `a` (an Anthropic request) that an OpenAI request can hold is in `o`.
function checkCarried(name, a, o) {
  assert.equal(o.model, a.model, name);
  if (a.max_tokens !== undefined) assert.equal(o.max_completion_tokens, Math.max(a.max_tokens, 16), name);
  assert.equal(o.stream, a.stream, name);
  if (a.stream) assert.deepEqual(o.stream_options, { include_usage: true }, name);
  assert.equal(o.temperature, a.temperature, name);
  assert.deepEqual(o.stop, a.stop_sequences, name);
  let messages = o.messages;
  if (a.system !== undefined) {
    assert.equal(messages[0].role, "system", name);
    assert.equal(messages[0].content, textsOf(a.system).join("\n"), name);
    messages = messages.slice(1);
  }
  const custom = (a.tools ?? []).filter((t) => t.input_schema !== undefined && (t.type ?? "custom") === "custom");
  assert.deepEqual((o.tools ?? []).map((t) => t.function),
    custom.map((t) => ({ name: t.name, ...(t.description !== undefined ? { description: t.description } : {}), parameters: t.input_schema })),
    name);
  const calls = new Map(messages.flatMap((m) => (m.tool_calls ?? []).map((c) => [c.id, c])));
  const results = new Map(messages.filter((m) => m.role === "tool").map((m) => [m.tool_call_id, m]));
  const contentOf = (role) => messages.filter((m) => m.role === role).map((m) => m.content ?? "").join("\n");
  for (const message of a.messages) {
    const blocks = typeof message.content === "string" ? [{ type: "text", text: message.content }] : message.content;
    for (const b of blocks) {
      if (b.type === "text") assert.ok(contentOf(message.role).includes(b.text), `${name}: text ${JSON.stringify(b.text).slice(0, 80)}`);
      if (b.type === "thinking") assert.ok(contentOf(message.role).includes(`[Thinking: ${b.thinking}]`), name);
      if (b.type === "tool_use") {
        const call = calls.get(b.id);
        assert.ok(call, `${name}: tool call ${b.id}`);
        assert.equal(call.function.name, b.name);
        assert.deepEqual(JSON.parse(call.function.arguments), b.input);
      }
      if (b.type === "tool_result") {
        const result = results.get(b.tool_use_id);
        assert.ok(result, `${name}: tool result ${b.tool_use_id}`);
        for (const t of textsOf(b.content ?? [])) assert.ok(result.content.includes(t), name);
        if (b.is_error) assert.ok(result.content.startsWith("[Error] "), name);
      }
    }
  }
  checkToolOrder(name, o.messages);
}

test("requests captured from Claude Code translate without loss", { timeout: 240_000 }, async (t) => {
  const model = await startAnthropicScript(script);
  t.after(() => model.close());
  const sidecar = await startSidecar(t, {
    bundled: shippedAgents,
    env: { ...claudeCodeEnv(model.url), MAX_THINKING_TOKENS: "2048" },
  });
  const { init, id, project, session, prompt } = await openClaudeSession(sidecar);
  assert.equal((await prompt(`Please WRITE_FILE ${path.join(project, "a.txt")}`)).stopReason, "end_turn");
  assert.equal((await prompt("Thanks, that is all.")).stopReason, "end_turn");

  const bodies = model.requests.filter((b) => (b.tools ?? []).length > 0);
  assert.ok(bodies.length >= 3, `${bodies.length} main-loop requests`);
  const last = bodies.at(-1);
  // What the run must have shown us for the check to mean something.
  assert.ok(Array.isArray(last.system) && last.system.length >= 1, "system blocks");
  assert.ok(last.tools.length >= 10, `${last.tools.length} tools`);
  assert.ok(last.thinking, "a thinking setting");
  const blocks = last.messages.flatMap((m) => (typeof m.content === "string" ? [] : m.content));
  assert.ok(blocks.some((b) => b.type === "tool_use"), "a tool use");
  assert.ok(blocks.some((b) => b.type === "tool_result"), "a tool result");
  if (process.env.QUARN_CAPTURE_TO) writeFileSync(process.env.QUARN_CAPTURE_TO, JSON.stringify(last));

  for (const [i, body] of model.requests.entries()) {
    const r = runTool("request", JSON.stringify(body));
    assert.ok(r.ok, `request ${i}: ${r.err}`);
    checkCarried(`request ${i}`, body, JSON.parse(r.out));
  }
});
