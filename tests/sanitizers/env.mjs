// The run-time options of the sanitizer builds (`make sanitize`: log folder, suppression files),
// which the harnesses that build a child's environment from scratch hand on to our programs. Empty
// outside those runs.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const names = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

export function sanitizerEnv() {
  return Object.fromEntries(names.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]]));
}

// What a sanitizer writes when it reports: ASan, LSan and TSan head their reports with these lines;
// UBSan's one-line reports say "runtime error:".
const reportMark = /runtime error: |ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer/;

// The reports folder of this run: the folder of the first log_path the options name.
function reportsFolder() {
  for (const n of names) {
    const m = /(?:^|:)log_path=([^:]+)/.exec(process.env[n] ?? '');
    if (m) return dirname(m[1]);
  }
  return undefined;
}

let kept = 0;

// Keeps a program's standard error in the reports folder when it holds a sanitizer report. GCC's
// UBSan beside ASan writes its reports to standard error whatever log_path says, so a report of a
// program whose standard error only a test's pipe reads would otherwise be seen by nobody.
// `label` names the program in the file's name. Answers the file written, if any.
export function keepSanitizerReports(label, text) {
  const folder = reportsFolder();
  if (folder === undefined || !reportMark.test(String(text ?? ''))) return undefined;
  mkdirSync(folder, { recursive: true });
  const file = join(folder, `stderr.${label.replace(/\W+/g, '-')}.${process.pid}.${++kept}`);
  writeFileSync(file, String(text));
  return file;
}
