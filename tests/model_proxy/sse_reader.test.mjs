// Our event-stream reader against eventsource-parser on the same byte streams, cut into pieces at
// every offset (inside multi-byte characters, between CR and LF, inside field names) and at
// several offsets at once. The reference gets the pieces through a streaming UTF-8 decoder, as a
// browser's EventSource would. The only differences allowed are the ones our reader is built with:
// a "[DONE]" data line ends our stream (the reference reports it as data and reads on), and retry
// is carried on our events (the reference reports it apart, so it is not compared).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createParser } from "eventsource-parser";
import { runTool } from "./tool.mjs";

function reference(bytes, cuts) {
  const events = [];
  const parser = createParser({ onEvent: (e) => events.push(e) });
  const decoder = new TextDecoder("utf-8");
  let from = 0;
  for (const cut of [...cuts, bytes.length]) {
    parser.feed(decoder.decode(bytes.subarray(from, cut), { stream: true }));
    from = cut;
  }
  parser.feed(decoder.decode());
  const out = [];
  for (const e of events) {
    if (e.data === "[DONE]") break;
    const o = { data: e.data };
    if (e.event !== undefined) o.event = e.event;
    if (e.id !== undefined) o.id = e.id;
    out.push(o);
  }
  return out;
}

function ours(bytes, cuts) {
  const r = runTool("sse", bytes, cuts);
  assert.ok(r.ok, r.err);
  const lines = r.out.trim().split("\n").map((l) => JSON.parse(l));
  const last = lines.pop();
  assert.deepEqual(last, { end: true }, `the reader failed: ${JSON.stringify(last)}`);
  return lines.map(({ retry, ...rest }) => rest);
}

const chunk = (content) => JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 1, model: "m",
  choices: [{ index: 0, delta: { content }, finish_reason: null }] });

const streams = {
  "CR LF lines, comments, names, ids, multi-line data, UTF-8": Buffer.concat([
    Buffer.from(": keep-alive\r\n\r\n"),
    Buffer.from(`data: ${chunk("héllo € 𝄞 ")}\r\n\r\n`),
    Buffer.from("event: ping\r\n\r\n"),
    Buffer.from("id: 42\r\nevent: message\r\nretry: 1500\r\ndata: [1,\r\n: between\r\ndata: 2]\r\n\r\n"),
    Buffer.from(`data: ${chunk("naïve 日本語")}\r\n\r\n`),
    Buffer.from("data\r\n\r\n"),
    Buffer.from("data: [DONE]\r\n\r\ndata: never read\r\n\r\n"),
  ]),
  "LF lines and invalid UTF-8": Buffer.concat([
    Buffer.from("data: {\"a\":\""), Buffer.from([0xff, 0xe2, 0x82]), Buffer.from("\"}\n\n"),
    Buffer.from("event:x\ndata:y\n\n"),
    Buffer.from("data: last without blank line\n"),
  ]),
};

for (const [name, bytes] of Object.entries(streams)) {
  test(`every single cut: ${name}`, () => {
    const whole = reference(bytes, []);
    assert.ok(whole.length >= 2);
    assert.deepEqual(ours(bytes, []), whole);
    for (let cut = 1; cut < bytes.length; ++cut) {
      assert.deepEqual(ours(bytes, [cut]), reference(bytes, [cut]), `cut at ${cut}`);
    }
  });

  test(`many cuts at once: ${name}`, () => {
    const everyByte = Array.from({ length: bytes.length - 1 }, (_, i) => i + 1);
    assert.deepEqual(ours(bytes, everyByte), reference(bytes, everyByte));
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let round = 0; round < 40; ++round) {
      const cuts = [...new Set(Array.from({ length: 6 }, () => 1 + Math.floor(random() * (bytes.length - 1))))]
        .sort((a, b) => a - b);
      assert.deepEqual(ours(bytes, cuts), reference(bytes, cuts), `cuts ${cuts}`);
    }
  });
}
