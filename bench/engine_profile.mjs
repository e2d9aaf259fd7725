// The page engine's sampling profiler, for the window benchmarks (JSC_useSamplingProfiler=1 in the
// program's environment): the engine writes a sample dump to a temporary file of its own naming (in
// /tmp, "-" and six characters). The newest one that was not there before is the run's; the others
// hold what was sampled before it.
import { mkdirSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';

export function takeProfile(before, to) {
  const fresh = readdirSync('/tmp').filter((n) => /^-\w{6}$/.test(n) && !before.has(n));
  if (!fresh.length) return null;
  fresh.sort((a, b) => statSync(path.join('/tmp', b)).mtimeMs - statSync(path.join('/tmp', a)).mtimeMs);
  mkdirSync(path.dirname(to), { recursive: true });
  renameSync(path.join('/tmp', fresh[0]), to);
  for (const older of fresh.slice(1)) rmSync(path.join('/tmp', older), { force: true });
  return to;
}
