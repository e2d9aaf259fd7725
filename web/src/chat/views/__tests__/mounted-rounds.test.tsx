// How many of the newest rounds the list mounts as a conversation grows: rounds that come a few at
// a time all stay, a batch (a replayed session) mounts only its newest rounds, and asking for more
// (the user scrolls up) adds older ones up to the whole list.
import { act, renderHook } from '@testing-library/react';
import { FIRST_ROUNDS, MORE_ROUNDS, ROUNDS_AT_ONCE, useMountedRounds } from '../ConversationList';

type Step = { total: number } | { more: true };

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
  ])('$name', ({ steps, expected }) => {
    const first = steps[0] as { total: number };
    const hook = renderHook(({ total }) => useMountedRounds(total), { initialProps: { total: first.total } });
    const seen = [hook.result.current[0]];
    for (const step of steps.slice(1)) {
      if ('more' in step) act(() => hook.result.current[1]());
      else hook.rerender({ total: step.total });
      seen.push(hook.result.current[0]);
    }
    expect(seen).toEqual(expected);
  });
});
