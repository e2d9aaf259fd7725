import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { readStoredConfigSet, sessionServers, type McpServerConfig } from '../../mcp/mcp-config';
import { fillServerTemplate, fillTemplate } from '../template-settings';

const folder = `${resolve(__dirname, '../../../../public/assets/configure')}/`;
const presets = (JSON.parse(readFileSync(`${folder}mcp.json`, 'utf8')) as { mcpServers: Record<string, McpServerConfig> }).mcpServers;

describe('preset MCP servers', () => {
  it('are the known seven, in order', () => {
    expect(Object.keys(presets)).toEqual(['vorlind', 'korb-mcp-server', 'pellory', 'context7', 'memory', 'chrome-devtools', 'figma-dev-mode-mcp-server']);
  });

  it.each(Object.entries(presets).filter(([, c]) => c.command === 'npx'))('%s runs an exact package version without -y', (_name, config) => {
    expect(config.args).not.toContain('-y');
    expect(config.args![0]).toMatch(/^(@[a-z0-9-]+\/)?[a-z0-9-]+@\d+\.\d+\.\d+$/);
  });

  it('never send a placeholder key, even when all are switched on', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const servers = Object.fromEntries(Object.entries(presets).map(([n, c]) => [n, fillServerTemplate(c, { TESSOR_PLATFORM_API: 'https://p.test', CONTEXT7_API_KEY: 'ctx7sk-1' })]));
    const on = Object.fromEntries(Object.keys(presets).map((n) => [`mcp-${n}`, true]));
    const sent = sessionServers(readStoredConfigSet({ mcp: { mcpServers: servers } }).config, on, 1);
    expect(sent.map((e) => e.name)).toEqual(['quarn_internal_tool', 'context7', 'memory', 'chrome-devtools', 'figma-dev-mode-mcp-server']);
    expect(JSON.stringify(sent)).not.toMatch(/your[_-]/i);
    expect(sent[1]).toMatchObject({ headers: [{ name: 'CONTEXT7_API_KEY', value: 'ctx7sk-1' }] });
  });

  it.each([
    ['${TESSOR_PLATFORM_API}/api/mcp/x', 'https://p.test/api/mcp/x'],
    ['Bearer ${API_KEY}', 'Bearer ${API_KEY}'],
    ['${CONTEXT7_API_KEY}', ''],
  ])('fills %j as %j', (text, out) => expect(fillTemplate(text, { TESSOR_PLATFORM_API: 'https://p.test', CONTEXT7_API_KEY: '' })).toBe(out));
});

describe('preset command file', () => {
  const text = readFileSync(`${folder}commands/commit.md`, 'utf8');
  it('carries its front matter and the sections in order', () => {
    expect(text).toMatch(/^---\nargument-hint: "\[--no-verify\] \[--style=simple\|full\] \[--type=feat\|fix\|docs\|style\|refactor\|perf\|test\|chore\|ci\|build\|revert\]"\ndescription: "Create well-formatted commits with conventional commit messages"\n---\n/);
    const headings = [...text.matchAll(/^##? (.+)$/gm)].map((m) => m[1]);
    expect(headings).toEqual([
      'Claude Command: Commit',
      'Usage',
      'Command Options',
      'What This Command Does',
      'Conventional Commits Format',
      'Commit Types & Emojis',
      'Body Section Guidelines (Full Style)',
      'Footer Section Guidelines (Full Style)',
      'Scope Guidelines',
      'Commit Splitting Strategy',
      'Best Practices',
      'Examples',
      'Workflow',
      'Important Notes',
    ]);
  });
});
