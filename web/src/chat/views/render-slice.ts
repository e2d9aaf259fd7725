// Mounting work of the conversation spread over frames. Parsing Markdown is the costly part of
// showing a message; a list that gets many messages at once (a stored session replayed, a panel
// shown again with a long conversation) would otherwise parse all of them in one task and hold the
// page for as long. A block that mounts once this task has spent its slice on blocks shows its
// plain text and renders in a later frame, each frame taking what fits in one slice. A block that
// is already on the page always renders its changes at once (a streamed message's growing tail).
import { useEffect, useReducer, useRef } from 'react';

let sliceMs = 6;
let sliceStart = -1;
let clock = () => performance.now();

// The slice's length; `Infinity` renders every block at once (the component tests do). Tests may
// give a clock of their own.
export function setRenderSlice(ms: number, now: () => number = () => performance.now()): void {
  sliceMs = ms;
  clock = now;
  sliceStart = -1;
}

// Whether the running task may still render a block: the task's slice starts with its first block
// and ends with the task.
export function withinSlice(): boolean {
  if (sliceMs === Infinity) return true;
  const now = clock();
  if (sliceStart < 0) {
    sliceStart = now;
    setTimeout(() => {
      sliceStart = -1;
    }, 0);
  }
  return now - sliceStart < sliceMs;
}

const waiting = new Set<() => void>();
let wakeScheduled = false;

function wakeAll(): void {
  wakeScheduled = false;
  const all = [...waiting];
  waiting.clear();
  for (const wake of all) wake();
}

// Calls `wake` in the next frame (by a timer where the page runs no frames, as a hidden one may not).
export function waitForFrame(wake: () => void): () => void {
  waiting.add(wake);
  if (!wakeScheduled) {
    wakeScheduled = true;
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      wakeAll();
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
    setTimeout(run, 50);
  }
  return () => waiting.delete(wake);
}

// Whether the block may render now. False on a mount past the slice: the block shows a stand-in,
// and renders again in the next frame, where it gets the answer of that frame's slice. A change
// of `phase` (the plugins it renders with) asks for a slice again; until it gets one the block
// keeps what it showed.
export function useRenderSlice(phase?: unknown): boolean {
  const admitted = useRef<{ phase: unknown } | null>(null);
  const [attempt, retry] = useReducer((n: number) => n + 1, 0);
  if ((admitted.current === null || admitted.current.phase !== phase) && withinSlice()) admitted.current = { phase };
  const now = admitted.current !== null && admitted.current.phase === phase;
  useEffect(() => {
    if (now) return;
    return waitForFrame(retry);
  }, [now, attempt]);
  return now;
}
