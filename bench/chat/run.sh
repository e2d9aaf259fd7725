#!/usr/bin/env bash
# bench/chat/run.sh BUILD_DIR: 10,000 streamed chunks from an agent through the real program (its
# sidecar, its agent service, the bridge) into the chat page of the real window under Xvfb. Reports
# chunks per second as rendered in the page, beside the rate at which the chunks reached the page's
# bridge in the same run, and the page's longest main-thread stall while the stream ran. Fails when
# a chunk is missing, doubled or out of order on the page. Then the processor time of the program and
# its WebKit processes over a fixed window, idle and while a permission question of the agent waits.
# Last, a stored conversation of 2,000 messages (CHAT_BENCH_REPLAY_MESSAGES) replayed from the chat
# history menu: messages per second in the list, the first paint, and the longest frame gap after it.
# The window draws without compositing, as a user's window does on a software GL renderer (the
# rig's window keeps it for WebDriver otherwise); CHAT_BENCH_COMPOSITING=1 measures with it.
# CHAT_BENCH_PROFILE=1: where the time went (frame gaps, threads, animations) on stderr.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in node Xvfb WebKitWebDriver zip; do
  if ! command -v "$tool" >/dev/null; then
    echo "chat benchmark skipped: $tool is missing"
    exit 0
  fi
done
result="$(node "$here/chat_bench.mjs" "$build" "${CHAT_BENCH_CHUNKS:-10000}" "${CHAT_BENCH_RUNS:-3}")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, value) => console.log(name.padEnd(52) + String(value).padStart(12));
row("chunks per stream (runs)", r.chunks + " (" + r.runs + ")");
row("chunks/s rendered in the page (best run)", r.rendered_chunks_per_s);
row("chunks/s delivered to the page bridge (same run)", r.delivered_chunks_per_s);
row("every chunk rendered once and in order", r.rendered_once_in_order ? "yes" : "NO");
row("longest main-thread stall, frame gap, ms", r.longest_frame_gap_ms);
row("longest long task, ms", r.longtask_supported ? r.longest_task_ms : "n/a (no longtask entries)");
row("CPU of the window, idle, % of a core (" + r.cpu_window_ms + " ms)", r.cpu_idle_percent);
row("CPU of the window, permission question waiting, %", r.cpu_waiting_percent);
row("CPU of the window, the next window of waiting, %", r.cpu_waiting_settled_percent);
console.log("per run (rendered ms / delivered ms / longest frame gap ms / frames / frame gaps over 50 ms): " +
  r.per_run.map((p) => p.rendered_ms + "/" + p.delivered_ms + "/" + p.frame_gap_ms + "/" + p.frames + "/" + p.frames_over_50_ms).join(", "));
row("replayed conversation, messages (runs)", r.replay_messages + " (" + r.replay_runs + ")");
row("replay: messages/s in the list (best run)", r.replay_rendered_messages_per_s);
row("replay: updates/s delivered to the page bridge", r.replay_delivered_updates_per_s);
row("replay: first paint after the click, ms", r.replay_first_paint_ms);
row("replay: messages on the page at the end (newest rounds)", r.replay_mounted_messages);
row("replay: longest frame gap after the first paint, ms", r.replay_longest_frame_gap_ms);
console.log("per replay (rendered ms / delivered ms / first paint ms / longest frame gap ms): " +
  r.replay_per_run.map((p) => p.rendered_ms + "/" + p.delivered_ms + "/" + p.first_paint_ms + "/" + p.frame_gap_ms).join(", "));
' "$result"

# A long session: 200 turns (CHAT_BENCH_LONG_TURNS) of the real Claude Code adapter on a scripted
# model endpoint, its turn time (and its parts: the relay through the page, the program, the sidecar
# and the agent, the agent's tool runs, each process's processor time) and the web process's
# private memory from turn 20 to the end, beside the static DOM cost of the same list; the same
# turns without the window (the sidecar and the agent alone), whose growth is the agent's; and the
# same turns in the window with a scripted agent of constant cost, whose growth is the program's and
# the page's.
long="$(node "$here/long_session.mjs" "$build" "${CHAT_BENCH_LONG_TURNS:-200}")"
node -e '
const r = JSON.parse(process.argv[1]);
const row = (name, value) => console.log(name.padEnd(52) + String(value).padStart(12));
row("long session: turns", r.turns);
row("turn " + r.early + " / turn " + r.turns + ", ms (12 turns, by kind)", r.turn_early_ms + " / " + r.turn_late_ms);
row("turn " + r.turns + " against turn " + r.early + ", time", r.time_ratio + "x");
row("the same turns without the window, ms", r.alone_turn_ms.join(" / "));
row("  turn " + r.turns + " against turn " + r.early + ", time", r.alone_time_ratio + "x");
row("  the prompt to the first model request, ms", r.alone_to_model_ms.join(" / "));
row("the same turns with a scripted agent, ms", r.scripted_turn_ms.join(" / "));
row("  turn " + r.turns + " against turn " + r.early + ", time", r.scripted_time_ratio + "x");
for (const [name, ms] of Object.entries(r.scripted_cpu_per_turn_ms)) if (ms.some((v) => v > 0)) row("  processor time per turn, " + name + ", ms", ms.join(" / "));
row("turn parts, ms: Enter to the first model request", r.to_model_ms.join(" / "));
row("  the last model reply to its frame", r.from_model_ms.join(" / "));
row("  tool calls to the answers of the page", r.to_answer_ms.join(" / "));
row("  answers to the next model request (tool runs)", r.answer_to_model_ms.join(" / "));
row("  the relay (the three above, not the tool runs)", r.relay_ms.join(" / "));
for (const [name, ms] of Object.entries(r.cpu_per_turn_ms)) if (ms.some((v) => v > 0)) row("  processor time per turn, " + name + ", ms", ms.join(" / "));
row("web process private memory, turn " + r.early + " / " + r.turns + ", MB", r.private_early_mb + " / " + r.private_late_mb);
row("web process Pss, turn " + r.early + " / turn " + r.turns + ", MB", r.pss_early_mb + " / " + r.pss_late_mb);
row("memory growth, turn " + r.early + " to " + r.turns + ", MB (trend)", r.live_growth_mb);
row("  the difference of the two ends, MB", r.end_to_end_growth_mb);
console.log("memory samples (turn:MB): " + r.memory_samples_mb);
row("static DOM cost, MB (median of pairs of windows)", r.static_dom_mb);
console.log("static copies, " + r.static_pairs + " pairs of windows (turn " + r.early + "/turn " + r.turns + "), MB: " + r.static_samples_mb);
row("memory growth against the static DOM cost", r.memory_ratio + "x");
row("frame work, turn " + r.early + " / turn " + r.turns + ", ms", r.frame_work_early_ms + " / " + r.frame_work_late_ms);
row("DOM nodes, live / static, turn " + r.turns, r.nodes_late + " / " + r.static_nodes_late);
' "$long"
