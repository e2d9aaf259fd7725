// Each agent's mark in the worker strip and the "+" menu: a small drawing of our own per agent
// (braces for Claude Code, a prompt in a hexagon for Codex, twin rings for Gemini CLI), coloured
// by its class in styles.css; an agent without one gets a plain dot.
import type { ReactNode } from 'react';

const STROKE = { fill: 'none', stroke: 'currentColor', strokeWidth: 1.5, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

const DRAWINGS: Record<string, ReactNode> = {
  'claude-code': (
    <>
      <path {...STROKE} d="M6 3C4.6 3 4.6 4 4.6 5v1.4C4.6 7.3 4 8 3 8c1 0 1.6.7 1.6 1.6V11c0 1 0 2 1.4 2" />
      <path {...STROKE} d="M10 3c1.4 0 1.4 1 1.4 2v1.4c0 .9.6 1.6 1.6 1.6-1 0-1.6.7-1.6 1.6V11c0 1 0 2-1.4 2" />
      <circle cx="8" cy="8" r="1.1" fill="currentColor" />
    </>
  ),
  codex: (
    <>
      <path {...STROKE} d="M8 1.8l5.4 3.1v6.2L8 14.2l-5.4-3.1V4.9z" />
      <path {...STROKE} d="M5.8 6.3 7.6 8l-1.8 1.7M8.6 10h1.8" />
    </>
  ),
  'gemini-cli': (
    <>
      <circle {...STROKE} cx="6" cy="8" r="3.6" />
      <circle {...STROKE} cx="10" cy="8" r="3.6" />
    </>
  ),
};

export function AgentMark({ agentId }: { agentId: string }) {
  return (
    <svg className={`agent-mark agent-${agentId}`} data-testid="agent-mark" data-agent={agentId} viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
      {DRAWINGS[agentId] ?? <circle cx="8" cy="8" r="3" fill="currentColor" />}
    </svg>
  );
}
