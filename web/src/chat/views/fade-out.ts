// A panel above the composer that is hidden fades out: it stays mounted with the last content it
// showed for FADE_OUT_MS, marked `fading` (the class "fading-out" in chat.css), then goes.
import { useEffect, useRef, useState } from 'react';

export const FADE_OUT_MS = 300;

// `value`: what the panel shows, null while it is hidden. Answers what to render (null: nothing)
// and whether that is the fading copy.
export function useFadeOut<T>(value: T | null): { value: T | null; fading: boolean } {
  const hidden = value === null;
  const last = useRef<T | null>(value);
  if (!hidden) last.current = value;
  const [gone, setGone] = useState(hidden);
  useEffect(() => {
    if (!hidden) {
      setGone(false);
      return;
    }
    const timer = setTimeout(() => {
      last.current = null;
      setGone(true);
    }, FADE_OUT_MS);
    return () => clearTimeout(timer);
  }, [hidden]);
  if (!hidden) return { value, fading: false };
  return gone || last.current === null ? { value: null, fading: false } : { value: last.current, fading: true };
}
