// The worker of line-counter.ts: counts the lines of one pair of texts per message.
import { calculateDiff } from './line-diff';

self.onmessage = (e: MessageEvent<{ id: number; oldText: string; newText: string }>) => {
  const { id, oldText, newText } = e.data;
  self.postMessage({ id, ...calculateDiff(oldText, newText) });
};
