// Every Anthropic stream that our converter makes from a table of OpenAI chunk lists is read by the
// Anthropic SDK's MessageStream through its own event-stream parsing (a fetch that answers with our
// bytes); its finalMessage() must be the expected message. Whole replies go through
// messages.create() the same way.
import { test } from "node:test";
import assert from "node:assert/strict";
import Anthropic from "@anthropic-ai/sdk";
import { runTool, openaiStream } from "./tool.mjs";

function client(body, contentType, status = 200) {
  return new Anthropic({
    apiKey: "test-key",
    baseURL: "http://127.0.0.1:9",
    maxRetries: 0,
    fetch: async () => new Response(body, { status, headers: { "content-type": contentType } }),
  });
}

const params = { model: "claude-test", max_tokens: 100, messages: [{ role: "user", content: "hi" }] };

let n = 0;
function chunk(delta, { finish = null, index = 0, usage } = {}) {
  const c = { id: "chatcmpl-1", object: "chat.completion.chunk", created: ++n, model: "gpt-test",
    choices: [{ index, delta, finish_reason: finish }] };
  if (usage !== undefined) c.usage = usage;
  return c;
}
function usageOnly(prompt, completion, cached) {
  const usage = { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
  if (cached !== undefined) usage.prompt_tokens_details = { cached_tokens: cached };
  return { id: "chatcmpl-1", object: "chat.completion.chunk", created: ++n, model: "gpt-test", choices: [], usage };
}

const cases = [
  {
    name: "plain text",
    chunks: [chunk({ role: "assistant", content: "" }), chunk({ content: "Hello" }), chunk({ content: ", world" }),
      chunk({}, { finish: "stop" }), usageOnly(11, 3)],
    content: [{ type: "text", text: "Hello, world" }],
    stop: "end_turn", usage: { input_tokens: 11, output_tokens: 3 },
  },
  {
    name: "reasoning then text",
    chunks: [chunk({ role: "assistant", reasoning: "Let me " }), chunk({ reasoning: "think." }),
      chunk({ content: "42" }), chunk({}, { finish: "stop" }), usageOnly(5, 7, 2)],
    content: [{ type: "thinking", thinking: "Let me think.", signature: "openai_reasoning_block_0" },
      { type: "text", text: "42" }],
    stop: "end_turn", usage: { input_tokens: 5, output_tokens: 7, cache_read_input_tokens: 2 },
  },
  {
    name: "a tool call split over three chunks, id and name arriving late",
    chunks: [chunk({ role: "assistant", tool_calls: [{ index: 0, function: { arguments: "{\"comm" } }] }),
      chunk({ tool_calls: [{ index: 0, id: "call_a", function: { arguments: "and\":\"l" } }] }),
      chunk({ tool_calls: [{ index: 0, type: "function", function: { name: "Bash", arguments: "s\"}" } }] }),
      chunk({}, { finish: "tool_calls" }), usageOnly(20, 9)],
    content: [{ type: "tool_use", id: "call_a", name: "Bash", input: { command: "ls" } }],
    stop: "tool_use", usage: { input_tokens: 20, output_tokens: 9 },
  },
  {
    name: "two parallel tool calls after text, finish_reason stop: the turn ends as the finish reason says",
    chunks: [chunk({ role: "assistant", content: "Reading both." }),
      chunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "Read", arguments: "" } },
        { index: 1, id: "call_2", type: "function", function: { name: "Read", arguments: "{\"path\":" } }] }),
      chunk({ tool_calls: [{ index: 0, function: { arguments: "{\"path\":\"a\"}" } }] }),
      chunk({ tool_calls: [{ index: 1, function: { arguments: "\"b\"}" } }] }),
      chunk({}, { finish: "stop" }), usageOnly(30, 12)],
    content: [{ type: "text", text: "Reading both." },
      { type: "tool_use", id: "call_1", name: "Read", input: { path: "a" } },
      { type: "tool_use", id: "call_2", name: "Read", input: { path: "b" } }],
    stop: "end_turn", usage: { input_tokens: 30, output_tokens: 12 },
  },
  {
    name: "usage in the finishing chunk itself",
    chunks: [chunk({ content: "ok" }), chunk({}, { finish: "length", usage: { prompt_tokens: 4, completion_tokens: 1, total_tokens: 5 } })],
    content: [{ type: "text", text: "ok" }],
    stop: "max_tokens", usage: { input_tokens: 4, output_tokens: 1 },
  },
];

for (const c of cases) {
  test(`stream: ${c.name}`, async () => {
    const converted = runTool("stream", openaiStream(c.chunks));
    assert.ok(converted.ok, converted.err);
    const stream = client(converted.out, "text/event-stream").messages.stream(params);
    const message = await stream.finalMessage();
    assert.equal(message.type, "message");
    assert.equal(message.role, "assistant");
    assert.equal(message.id, "chatcmpl-1");
    assert.deepEqual(message.content.map((b) => ({ ...b })), c.content);
    assert.equal(message.stop_reason, c.stop);
    assert.deepEqual({ ...message.usage }, c.usage);
  });
}

test("stream: cut before finish_reason fails instead of reading as a message", async () => {
  const cut = [chunk({ role: "assistant", content: "Hel" }), chunk({ content: "lo" })];
  const body = cut.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("");
  const converted = runTool("stream", body);
  assert.equal(converted.ok, false);
  assert.match(converted.err, /^convert: the upstream stream ended without a finish reason$/);
  // Nor can the frames made before the failure pass for a complete message.
  const partial = client(converted.out, "text/event-stream").messages.stream(params);
  await assert.rejects(partial.finalMessage(), /stream ended without producing a Message/);
});

const completion = (message, finish, usage) => ({
  id: "chatcmpl-2", object: "chat.completion", created: 1, model: "gpt-test",
  choices: [{ index: 0, message, finish_reason: finish }], ...(usage ? { usage } : {}),
});

const replies = [
  {
    name: "text",
    openai: completion({ role: "assistant", content: "Hi there" }, "stop",
      { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5, prompt_tokens_details: { cached_tokens: 1 } }),
    content: [{ type: "text", text: "Hi there" }], stop: "end_turn",
    usage: { input_tokens: 3, output_tokens: 2, cache_read_input_tokens: 1 },
  },
  {
    name: "tool calls with finish_reason stop: the turn ends as the finish reason says",
    openai: completion({ role: "assistant", content: null, tool_calls: [
      { id: "call_9", type: "function", function: { name: "Grep", arguments: "{\"pattern\":\"x\",\"a\":[1]}" } }] }, "stop"),
    content: [{ type: "tool_use", id: "call_9", name: "Grep", input: { a: [1], pattern: "x" } }], stop: "end_turn",
    usage: { input_tokens: 0, output_tokens: 0 },
  },
  {
    name: "refusal",
    openai: completion({ role: "assistant", refusal: "No." }, "content_filter"),
    content: [{ type: "text", text: "No." }], stop: "refusal", usage: { input_tokens: 0, output_tokens: 0 },
  },
];

for (const r of replies) {
  test(`reply: ${r.name}`, async () => {
    const translated = runTool("reply", JSON.stringify(r.openai));
    assert.ok(translated.ok, translated.err);
    const message = await client(translated.out, "application/json").messages.create(params);
    assert.equal(message.type, "message");
    assert.equal(message.model, "gpt-test");
    assert.deepEqual(message.content, r.content);
    assert.equal(message.stop_reason, r.stop);
    assert.equal(message.stop_sequence, null);
    assert.deepEqual(message.usage, r.usage);
  });
}
