// The command line of the "Login" terminal tab: the agent's own command-line program, installed by
// the sidecar under ~/.quarn/agents, run with its sign-in argument through the system's npx.
const PACKAGES: Record<string, string> = {
  'claude-code': '.quarn/agents/claude-code/node_modules/@anthropic-ai/claude-code',
  'gemini-cli': '.quarn/agents/gemini-cli/node_modules/@google/gemini-cli',
};

// One word for a POSIX shell, quoted only when it needs to be.
const shellWord = (word: string) => (/^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`);

export function loginCommand(agentId: string, home: string, loginMethod: string): string | null {
  const pkg = PACKAGES[agentId];
  if (!pkg) return null;
  const parts = ['npx', shellWord(`${home.replace(/[\\/]+$/, '')}/${pkg}`)];
  if (loginMethod) parts.push(shellWord(loginMethod));
  return parts.join(' ');
}
