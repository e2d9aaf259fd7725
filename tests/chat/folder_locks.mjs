// Ways a window test closes a folder of its project to the program, and opens it again:
// - "immutable" (`chattr +i`): nothing in the folder can be created, replaced or removed; its files
//   still read and are still seen.
// - "unsearchable" (`chmod a-x`, which any user may do to a folder of their own): nothing in the
//   folder can be looked at, read, written or removed, and `file_exists` answers false for a file
//   that is there. Root passes over search permission (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so a
//   test run as root starts the program without those two capabilities (`setpriv`), as the user
//   the folder holds against.
// `lockFor` answers the lock with the program to start, or why this machine cannot have it.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { quarnBinary } from './harness.mjs';

const DROP = '-dac_override,-dac_read_search';
const unprivileged = () => (process.getuid?.() === 0 ? ['setpriv', `--inh-caps=${DROP}`, `--bounding-set=${DROP}`, '--'] : []);

// The program, started through the same loss of capabilities as `unprivileged` names (one script
// for the test process).
let wrapper;
function unprivilegedProgram() {
  const prefix = unprivileged();
  if (prefix.length === 0) return quarnBinary;
  if (wrapper) return wrapper;
  wrapper = join(mkdtempSync(join(tmpdir(), 'quarn-unprivileged-')), 'quarn');
  const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  writeFileSync(wrapper, `#!/bin/sh\nexec ${[...prefix, quarnBinary].map(quote).join(' ')} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

const locks = {
  immutable: {
    close: (dir) => execFileSync('chattr', ['+i', dir]),
    open: (dir) => execFileSync('chattr', ['-i', dir]),
    // What the program is told when it removes a file of the closed folder.
    reason: 'Operation not permitted',
    program: () => quarnBinary,
    // Whether the closed folder holds against the program: no file can be put into it.
    holds: (dir) => {
      try {
        writeFileSync(join(dir, '.probe-new'), '');
      } catch {
        return true;
      }
      rmSync(join(dir, '.probe-new'));
      return false;
    },
  },
  unsearchable: {
    close: (dir) => chmodSync(dir, 0o644),
    open: (dir) => chmodSync(dir, 0o755),
    reason: 'Permission denied',
    program: unprivilegedProgram,
    // Whether the closed folder holds against the program: the file in it cannot be seen.
    holds: (dir) => {
      const [command, ...args] = [...unprivileged(), 'test', '-e', join(dir, '.probe')];
      try {
        execFileSync(command, args, { stdio: 'ignore' });
        return false;
      } catch {
        return true;
      }
    },
  },
};

// The lock `kind` ({ close(dir), open(dir), reason, program }), or { why } when this machine cannot
// close a folder that way against the program. Tried on a folder of its own beside the sandboxes
// (the same temporary folder).
export function lockFor(kind) {
  const lock = locks[kind];
  const dir = mkdtempSync(join(tmpdir(), 'quarn-lock-'));
  writeFileSync(join(dir, '.probe'), '');
  try {
    lock.close(dir);
    let held;
    try {
      held = lock.holds(dir);
    } finally {
      lock.open(dir);
    }
    if (!held) return { why: `a ${kind} folder does not hold against the program here` };
    return { close: lock.close, open: lock.open, reason: lock.reason, program: lock.program() };
  } catch (error) {
    return { why: `no ${kind} folders here: ${error.message}` };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
