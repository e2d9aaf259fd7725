// Pieces of the conversation view: Markdown blocks, message text, grouped cards and the plan title.
import { cleanup, render } from '@testing-library/react';
import { cleanMessageText } from '../../model/text';
import { Markdown, paragraphSegments, splitBlocks } from '../Markdown';
import { AssistantMessage } from '../Messages';
import { cardState, ToolCallGroupCard } from '../ToolCalls';
import { planTitle } from '../PlanPanel';
import { diffCounts, stepTitle } from '../tool-call-text';
import type { ToolCallEntry } from '../../model/types';

afterEach(cleanup);

describe('Markdown blocks', () => {
  it('cuts at blank lines but keeps a fenced block whole', () => {
    expect(splitBlocks('# Title\n\npara one\nstill one\n\n\n```js\na\n\nb\n```\n\nlast')).toEqual([
      '# Title',
      'para one\nstill one',
      '```js\na\n\nb\n```',
      'last',
    ]);
  });

  it('cuts a long plain paragraph into segments outside inline markup, rendering every word once in order', () => {
    const words = Array.from({ length: 3000 }, (_, i) => (i === 400 ? '**bold words here**' : `w${i}`));
    const text = words.join(' ');
    const segments = paragraphSegments(text)!;
    expect(segments.length).toBeGreaterThan(5);
    expect(segments.join(' ')).toBe(text);
    expect(segments.every((s) => (s.split('**').length - 1) % 2 === 0)).toBe(true);
    // A longer text keeps the earlier cuts.
    expect(paragraphSegments(`${text} more words`)!.slice(0, -1)).toEqual(segments.slice(0, -1));
    expect(paragraphSegments('- a list\n- of items'.repeat(300))).toBeNull();
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelectorAll('p')).toHaveLength(1);
    expect(container.querySelector('strong')?.textContent).toBe('bold words here');
    expect(container.textContent!.split(/\s+/).filter(Boolean)).toEqual(text.replace(/\*\*/g, '').split(' '));
  });

  it('renders code blocks with their language and never the agent’s HTML', () => {
    const { container } = render(
      <AssistantMessage
        entry={{ type: 'assistant_message', id: 'a', timestamp: 0, chunks: [{ type: 'text', content: '<b>raw</b>\n\n```py\nprint(1)\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |' }] }}
      />,
    );
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('.code-block-lang')?.textContent).toBe('PY');
    expect(container.querySelector('pre code')?.textContent).toBe('print(1)');
    expect(container.querySelectorAll('td')).toHaveLength(2);
  });

  it('shows a thought as "Thinking" while it is last and "Thought" once text follows', () => {
    const entry = (chunks: { type: 'text' | 'thought'; content: string }[]) => ({ type: 'assistant_message' as const, id: 'a', timestamp: 0, chunks });
    const { container, rerender } = render(<AssistantMessage entry={entry([{ type: 'thought', content: 'hmm' }])} />);
    expect(container.querySelector('[data-testid="thought"]')?.getAttribute('data-state')).toBe('thinking');
    expect(container.textContent).toContain('hmm');
    rerender(<AssistantMessage entry={entry([{ type: 'thought', content: 'hmm' }, { type: 'text', content: 'Answer' }])} />);
    expect(container.querySelector('[data-testid="thought"]')?.getAttribute('data-state')).toBe('thought');
    expect(container.textContent).not.toContain('hmm');
    expect(container.textContent).toContain('Answer');
  });
});

describe('message text', () => {
  it.each([
    ['<command-name>/review</command-name><command-args>PR 12</command-args>', '/review PR 12'],
    ['<command-message>x</command-message> run /compact now', '/compact'],
    ['before<context id="1">secret</context> after', 'before after'],
    ['a<thinking>hidden</thinking>b', 'ab'],
    ['see [@a.png](file:///p/a.png)', 'see'],
  ])('%s shows as %s', (input, shown) => {
    expect(cleanMessageText(input)).toBe(shown);
  });
});

describe('tool-call cards', () => {
  const step = (id: string, status: string, kind = 'read'): ToolCallEntry => ({
    type: 'tool_call',
    id,
    timestamp: 1,
    data: { id, toolCallId: id, kind, title: id, status, content: [], permissionOptions: [] },
  });

  it('summarises an untitled finished group by its tool calls and messages', () => {
    const steps = [step('a', 'completed'), step('b', 'completed'), step('c', 'failed')];
    const { container, rerender } = render(<ToolCallGroupCard steps={steps} messages={[]} plan={null} shouldCollapse={false} />);
    expect(container.textContent).toContain('Finished working');
    expect(container.textContent).toContain('3 tool calls');
    rerender(
      <ToolCallGroupCard
        steps={steps}
        messages={[{ type: 'assistant_message', id: 'm', timestamp: 2, chunks: [{ type: 'text', content: 'x' }] }]}
        plan={null}
        shouldCollapse={false}
      />,
    );
    expect(container.textContent).toContain('3 tool calls, 1 message');
  });

  it.each([
    [[], undefined, 'completed'],
    [['completed', 'in_progress'], undefined, 'in_progress'],
    [['completed'], 'in_progress', 'in_progress'],
    [['in_progress'], 'completed', 'in_progress'],
    [[], 'completed', 'completed'],
    [[], 'pending', 'in_progress'],
  ] as const)('steps %j with plan step %s make the card %s', (steps, planStatus, expected) => {
    const plan = planStatus ? { id: 'p', title: 'Plan', status: 'active', entries: [{ content: 'Do', priority: 'medium', status: planStatus }] } : null;
    expect(cardState([...steps], plan, planStatus ? 'Do' : undefined).status).toBe(expected);
  });

  // After its turn a round runs nothing: a step the plan still has open is one the agent left.
  it.each([
    [['completed'], 'pending', 'completed'],
    [[], 'pending', 'completed'],
    [[], 'in_progress', 'completed'],
    [['cancelled'], 'in_progress', 'completed'],
    [['completed'], 'completed', 'completed'],
  ] as const)('in a round that ended, steps %j with plan step %s make the card %s', (steps, planStatus, expected) => {
    const plan = { id: 'p', title: 'Plan', status: 'active', entries: [{ content: 'Do', priority: 'medium', status: planStatus }] };
    expect(cardState([...steps], plan, 'Do', false).status).toBe(expected);
  });

  it.each([
    ['the plan completed its step: the messages alone are not shown', 'completed', []],
    ['the plan has no such step', 'other', ['Checked.']],
    ['no plan', null, ['Checked.']],
    ['the step is still open', 'in_progress', ['Checked.']],
  ] as const)('a titled card of messages only, where %s', (_name, planStatus, texts) => {
    const plan =
      planStatus === null
        ? null
        : { id: 'p', title: 'Plan', status: 'active', entries: [{ content: planStatus === 'other' ? 'Else' : 'Check', priority: 'medium', status: planStatus === 'other' ? 'completed' : planStatus }] };
    const message = { type: 'assistant_message' as const, id: 'm', timestamp: 2, chunks: [{ type: 'text' as const, content: 'Checked.' }] };
    const { container } = render(<ToolCallGroupCard entryId="m" steps={[]} messages={[message]} plan={plan} customTitle="Check" shouldCollapse={false} />);
    expect([...container.querySelectorAll('.interim-message')].map((m) => m.textContent)).toEqual(texts);
  });

  it('titles a read by its line count and counts diff lines', () => {
    const lines = Array.from({ length: 120 }, (_, i) => `line ${i}`).join('\n');
    const read = { ...step('r', 'completed').data, content: [{ type: 'content', content: { type: 'text', text: '```\n' + lines + '\n```' } }] };
    expect(stepTitle(read)).toBe('Read 120 lines');
    expect(diffCounts('a\nb\nc\n', 'a\nB\nc\nd\n')).toEqual({ added: 2, removed: 1 });
    expect(diffCounts('', 'x\ny')).toEqual({ added: 2, removed: 0 });
  });

  it('titles the plan panel by its progress', () => {
    const plan = (s: string[]) => ({ id: 'p', title: 'My plan', status: 'active', entries: s.map((status, i) => ({ content: `e${i}`, priority: 'medium', status })) });
    expect(planTitle(plan(['completed', 'in_progress', 'pending']), false)).toBe('e1');
    expect(planTitle(plan(['completed', 'in_progress']), true)).toBe('1 out of 2 tasks completed');
    expect(planTitle(plan(['completed', 'completed']), false)).toBe('2 out of 2 tasks completed');
    expect(planTitle(plan(['completed', 'cancelled']), false)).toBe('My plan');
  });
});
