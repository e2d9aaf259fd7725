// Long lists drawn a slice a frame: the first items at once, the rest a few more each animation
// frame, so that hundreds of items do not hold the page in one long task.
import { useEffect, useState } from 'react';

// How many of `count` items are drawn so far: `first` at once, `perFrame` more each frame.
export function useSlicedCount(count: number, first: number, perFrame: number): number {
  const [shown, setShown] = useState(() => Math.min(count, first));
  useEffect(() => {
    if (shown >= count) {
      if (shown > count) setShown(count);
      return;
    }
    const frame = requestAnimationFrame(() => setShown((n) => Math.min(count, n + perFrame)));
    return () => cancelAnimationFrame(frame);
  }, [shown, count, perFrame]);
  return Math.min(shown, count);
}
