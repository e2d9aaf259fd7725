// The scripted Anthropic Messages server of the session end-to-end tests, as a child process of a
// C++ test: it prints "url <base url>" once it listens, then "request <json>" for every model call
// (the last user turn's text and whether it carries a tool result), and ends when its standard
// input closes, so that it never outlives the test that started it.
//
// What the model answers is chosen by the last user turn:
//   "WRITE_FILE <path>"   one Write tool use that writes WRITTEN to <path>
//   "HOLD"                a stream that starts and never ends (until the client goes)
//   a tool result         "The file is written."
//   anything else         "Hello from the scripted model, in several words."
// Side calls without tools (titles, summaries) get "Side answer.".
import { lastUserTurn, startAnthropicScript } from "../hub/anthropic_script.mjs";

const WRITTEN = "written by the scripted model\n";

function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: "Side answer." };
  if (toolResult) return { text: "The file is written." };
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolUse: { name: "Write", input: { file_path: write[1], content: WRITTEN } } };
  if (text.includes("HOLD")) return { hold: true };
  return { text: "Hello from the scripted model, in several words." };
}

const model = await startAnthropicScript((body) => {
  const turn = lastUserTurn(body);
  process.stdout.write(`request ${JSON.stringify({ ...turn, tools: (body.tools ?? []).length })}\n`);
  return script(body);
});
process.stdout.write(`url ${model.url}\n`);
process.stdin.on("data", () => {});
process.stdin.on("end", async () => {
  await model.close();
  process.exit(0);
});
