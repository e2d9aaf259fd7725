// The program with an agent of our own (an ACP SDK script) in place of the Claude Code adapter,
// for the page benchmarks and the tests that need an agent doing exactly what they script.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, linkSync, copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testModules = path.join(here, '..', 'node_modules');

// An install-shaped tree: <root>/bin/quarn and <root>/lib/quarn/binaries/quarn-acp-agent-linux-x64
// (links of the built programs) and <root>/lib/quarn/bundled-agents/linux-x64/{claude-code.zip,
// manifest.json} with the bench agent as the adapter's start script. `build` is a build tree or an
// installed prefix (<prefix>/bin/quarn); the programs are taken from where that layout keeps them.
export function programWithBenchAgent(build, agentScript, prefix) {
  const installed = !existsSync(path.join(build, 'quarn', 'quarn')) && existsSync(path.join(build, 'bin', 'quarn'));
  const builtProgram = installed ? path.join(build, 'bin', 'quarn') : path.join(build, 'quarn', 'quarn');
  const builtSidecar = installed
    ? path.join(build, 'lib', 'quarn', 'binaries', 'quarn-acp-agent-linux-x64')
    : path.join(build, 'quarn-server', 'quarn-acp-agent');
  const root = mkdtempSync(path.join(build, prefix));
  const place = (from, to) => {
    mkdirSync(path.dirname(to), { recursive: true });
    try {
      linkSync(from, to);
    } catch {
      copyFileSync(from, to);
      execFileSync('chmod', ['+x', to]);
    }
  };
  const program = path.join(root, 'bin', 'quarn');
  place(builtProgram, program);
  place(builtSidecar,
    path.join(root, 'lib', 'quarn', 'binaries', 'quarn-acp-agent-linux-x64'));
  const tree = path.join(root, 'tree');
  const pkg = path.join(tree, 'node_modules', '@zed-industries', 'claude-code-acp');
  mkdirSync(path.join(pkg, 'dist'), { recursive: true });
  cpSync(agentScript, path.join(pkg, 'dist', 'index.js'));
  writeFileSync(path.join(pkg, 'package.json'), JSON.stringify({
    name: '@zed-industries/claude-code-acp', version: '0.0.1-bench', type: 'module',
    dependencies: { '@agentclientprotocol/sdk': '*', zod: '*' },
  }));
  for (const dep of ['@agentclientprotocol/sdk', 'zod']) {
    cpSync(path.join(testModules, dep), path.join(tree, 'node_modules', dep), { recursive: true });
  }
  const agents = path.join(root, 'lib', 'quarn', 'bundled-agents', 'linux-x64');
  mkdirSync(agents, { recursive: true });
  execFileSync('zip', ['-q', '-r', '-X', path.join(agents, 'claude-code.zip'), 'node_modules'], { cwd: tree });
  writeFileSync(path.join(agents, 'manifest.json'),
    JSON.stringify({ agents: [{ name: 'claude-code', version: '0.0.1-bench' }] }));
  return { root, program };
}
