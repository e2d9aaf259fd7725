// How many of the newest rounds the list mounts as a conversation grows: rounds that come a few at
// a time all stay, a batch (a replayed session) mounts only its newest rounds, and asking for more
// (the user scrolls up) adds older ones up to the whole list; while the user is at the bottom, new
// rounds let the oldest go beyond the newest LIVE_ROUNDS.
import { act, renderHook } from '@testing-library/react';
import { FIRST_ROUNDS, LIVE_ROUNDS, MORE_ROUNDS, ROUNDS_AT_ONCE, useMountedRounds } from '../ConversationList';

// `bottom`: where the user is from this step on (away from the bottom unless a step says so).
type Step = { total: number; bottom?: boolean } | { more: true };
const going = (from: number, to: number, bottom?: boolean): Step[] => Array.from({ length: to - from + 1 }, (_, i) => ({ total: from + i, bottom }));

describe('mounted rounds', () => {
  it.each<{ name: string; steps: Step[]; expected: number[] }>([
    { name: 'a short conversation mounts whole', steps: [{ total: 1 }, { total: 2 }, { total: 3 }], expected: [1, 2, 3] },
    {
      name: 'a conversation going on keeps every round, past the first screen',
      steps: Array.from({ length: FIRST_ROUNDS + 5 }, (_, i) => ({ total: i + 1 })),
      expected: Array.from({ length: FIRST_ROUNDS + 5 }, (_, i) => i + 1),
    },
    { name: 'a replay mounts its newest rounds', steps: [{ total: 0 }, { total: 1000 }], expected: [0, FIRST_ROUNDS] },
    { name: 'a replay in several batches still mounts only the newest', steps: [{ total: 300 }, { total: 700 }, { total: 1000 }], expected: [FIRST_ROUNDS, FIRST_ROUNDS, FIRST_ROUNDS] },
    {
      name: 'rounds after a replay mount as they come',
      steps: [{ total: 500 }, { total: 501 }, { total: 500 + 1 + ROUNDS_AT_ONCE }],
      expected: [FIRST_ROUNDS, FIRST_ROUNDS + 1, FIRST_ROUNDS + 1 + ROUNDS_AT_ONCE],
    },
    {
      name: 'scrolling up mounts older rounds until there are none',
      steps: [{ total: FIRST_ROUNDS + MORE_ROUNDS + 4 }, { more: true }, { more: true }, { more: true }],
      expected: [FIRST_ROUNDS, FIRST_ROUNDS + MORE_ROUNDS, FIRST_ROUNDS + MORE_ROUNDS + 4, FIRST_ROUNDS + MORE_ROUNDS + 4],
    },
    { name: 'a list cut back keeps what is left', steps: [{ total: 8 }, { total: 3 }, { total: 4 }], expected: [8, 3, 4] },
    {
      name: 'at the bottom a conversation going on keeps its newest rounds',
      steps: going(1, LIVE_ROUNDS + 3, true),
      expected: [...Array.from({ length: LIVE_ROUNDS }, (_, i) => i + 1), LIVE_ROUNDS, LIVE_ROUNDS, LIVE_ROUNDS],
    },
    {
      name: 'scrolled up it keeps every round, and back at the bottom the next round cuts back',
      steps: [...going(1, LIVE_ROUNDS + 5), { total: LIVE_ROUNDS + 6, bottom: true }],
      expected: [...Array.from({ length: LIVE_ROUNDS + 5 }, (_, i) => i + 1), LIVE_ROUNDS],
    },
    {
      name: 'older rounds mounted by scrolling up stay until a round comes at the bottom',
      steps: [{ total: 100, bottom: true }, { more: true }, { more: true }, { more: true }, { total: 101, bottom: true }],
      expected: [FIRST_ROUNDS, FIRST_ROUNDS + MORE_ROUNDS, FIRST_ROUNDS + 2 * MORE_ROUNDS, FIRST_ROUNDS + 3 * MORE_ROUNDS, LIVE_ROUNDS],
    },
  ])('$name', ({ steps, expected }) => {
    const first = steps[0] as { total: number; bottom?: boolean };
    const atBottom = { current: !!first.bottom };
    const hook = renderHook(({ total }) => useMountedRounds(total, atBottom), { initialProps: { total: first.total } });
    const seen = [hook.result.current[0]];
    for (const step of steps.slice(1)) {
      if ('more' in step) act(() => hook.result.current[1]());
      else {
        atBottom.current = !!step.bottom;
        hook.rerender({ total: step.total });
      }
      seen.push(hook.result.current[0]);
    }
    expect(seen).toEqual(expected);
  });
});
