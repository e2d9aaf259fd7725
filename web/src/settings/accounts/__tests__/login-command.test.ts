import { loginCommand } from '../login-command';

describe('the Login tab command', () => {
  it.each([
    ['claude-code', '/home/ada/', '/login', 'npx /home/ada/.quarn/agents/claude-code/node_modules/@anthropic-ai/claude-code /login'],
    ['gemini-cli', '/home/ada', '', 'npx /home/ada/.quarn/agents/gemini-cli/node_modules/@google/gemini-cli'],
    ['claude-code', "/home/a b'c", '/login', "npx '/home/a b'\\''c/.quarn/agents/claude-code/node_modules/@anthropic-ai/claude-code' /login"],
    ['claude-code', '/home/$(rm -rf ~)', '/login', "npx '/home/$(rm -rf ~)/.quarn/agents/claude-code/node_modules/@anthropic-ai/claude-code' /login"],
    ['codex', '/home/ada', '', null],
  ])('%s in %s', (agent, home, method, expected) => {
    expect(loginCommand(agent, home, method)).toBe(expected);
  });
});
