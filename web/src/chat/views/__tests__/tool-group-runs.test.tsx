// A tool-call card of many steps (a long round of edits) renders its steps in runs that re-render
// on their own; whatever changes between renders, the card shows every step once, in order, with
// its latest status.
import { cleanup, render } from '@testing-library/react';
import type { ToolCallEntry } from '../../model/types';
import { RUN, runsOf, ToolCallGroupCard } from '../ToolCalls';

afterEach(cleanup);

const entry = (n: number, status: string): ToolCallEntry => ({
  type: 'tool_call',
  id: `t${n}`,
  timestamp: n,
  data: { id: `t${n}`, toolCallId: `t${n}`, kind: 'other', title: `Step ${n}`, status, content: [], locations: [], permissionOptions: [] },
});

const shown = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>('[data-testid=tool-call]')].map((e) => `${e.dataset.toolCallId}:${e.dataset.status}`);
const expected = (steps: ToolCallEntry[]) => steps.map((s) => `${s.id}:${s.data.status === 'pending' ? 'in_progress' : s.data.status}`);

// Each case: how the steps change from one render to the next.
const CHANGES: [name: string, change: (steps: ToolCallEntry[]) => ToolCallEntry[]][] = [
  ['a step in the middle of a run completes', (s) => s.map((x, i) => (i === RUN + 5 ? entry(i, 'completed') : x))],
  ['the first and the last step of a run fail', (s) => s.map((x, i) => (i === RUN || i === 2 * RUN - 1 ? entry(i, 'failed') : x))],
  ['steps arrive at the end, across a run boundary', (s) => [...s, ...Array.from({ length: RUN + 3 }, (_, k) => entry(s.length + k, 'in_progress'))]],
  ['every step completes at once', (s) => s.map((_x, i) => entry(i, 'completed'))],
  ['the card shrinks to fewer than one run', (s) => s.slice(0, RUN - 4).map((x, i) => (i === 3 ? entry(i, 'completed') : x))],
];

describe('a tool-call card of many steps', () => {
  it('cuts its items into runs of a fixed size, each item in one run, in order', () => {
    const items = Array.from({ length: 3 * RUN + 7 }, (_, i) => i);
    const runs = runsOf(items);
    expect(runs.map((r) => r.length)).toEqual([RUN, RUN, RUN, 7]);
    expect(runs.flat()).toEqual(items);
    expect(runsOf([])).toEqual([]);
  });

  it.each(CHANGES)('shows each step once in order with its latest status when %s', (_name, change) => {
    const before = Array.from({ length: 3 * RUN + 10 }, (_, i) => entry(i, i % 7 === 0 ? 'completed' : 'in_progress'));
    const props = { messages: [], plan: null, shouldCollapse: false };
    const { container, rerender } = render(<ToolCallGroupCard steps={before} {...props} />);
    expect(shown(container)).toEqual(expected(before));
    const after = change(before);
    rerender(<ToolCallGroupCard steps={after} {...props} />);
    expect(shown(container)).toEqual(expected(after));
    // And once more from there: runs that kept their items still show them.
    const again = after.map((x, i) => (i === after.length - 1 ? entry(i, 'completed') : x));
    rerender(<ToolCallGroupCard steps={again} {...props} />);
    expect(shown(container)).toEqual(expected(again));
  });
});
