// The sanitizer-report keeping of the harnesses: a program's standard error is kept in the reports
// folder of the run's options when it holds a report, and only then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { keepSanitizerReports } from './env.mjs';

const names = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

// Runs `fn` with exactly the sanitizer options given, the run's own put back afterwards.
function withOptions(options, fn) {
  const saved = Object.fromEntries(names.map((n) => [n, process.env[n]]));
  for (const n of names) delete process.env[n];
  Object.assign(process.env, options);
  try {
    return fn();
  } finally {
    for (const n of names) {
      if (saved[n] === undefined) delete process.env[n];
      else process.env[n] = saved[n];
    }
  }
}

const ubsan = `x.cpp:3:49: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'
    #0 0x55fe9887a1c8 in main x.cpp:3
`;

test('a report in standard error is kept in the folder of the first log_path, anything else is not', (t) => {
  const root = mkdtempSync(join(tmpdir(), 'quarn-reports-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const folder = join(root, 'sanitizer-reports');
  const cases = [
    { name: 'UBSan beside ASan', options: { ASAN_OPTIONS: `detect_leaks=1:log_path=${folder}/asan` }, text: `start\n${ubsan}`, kept: true },
    { name: 'log_path first', options: { UBSAN_OPTIONS: `log_path=${folder}/ubsan:print_stacktrace=1` }, text: ubsan, kept: true },
    { name: 'an ASan report', options: { ASAN_OPTIONS: `log_path=${folder}/asan` }, text: '==12==ERROR: AddressSanitizer: heap-use-after-free on address', kept: true },
    { name: 'a TSan report', options: { TSAN_OPTIONS: `log_path=${folder}/tsan` }, text: 'WARNING: ThreadSanitizer: data race (pid=3)', kept: true },
    { name: 'a leak report', options: { ASAN_OPTIONS: `log_path=${folder}/asan` }, text: '==9==ERROR: LeakSanitizer: detected memory leaks', kept: true },
    { name: 'no report', options: { ASAN_OPTIONS: `log_path=${folder}/asan` }, text: 'a runtime error without its colon, and Sanitizer said nothing', kept: false },
    { name: 'no log_path', options: { UBSAN_OPTIONS: 'print_stacktrace=1' }, text: ubsan, kept: false },
    { name: 'outside a sanitizer run', options: {}, text: ubsan, kept: false },
  ];
  for (const c of cases) {
    const file = withOptions(c.options, () => keepSanitizerReports('quarn acp/agent', c.text));
    assert.equal(file !== undefined, c.kept, c.name);
    if (c.kept) {
      assert.equal(join(file, '..'), folder, c.name);
      assert.match(file, /stderr\.quarn-acp-agent\.\d+\.\d+$/, c.name);
      assert.equal(readFileSync(file, 'utf8'), c.text, c.name);
    }
  }
  assert.equal(readdirSync(folder).length, cases.filter((c) => c.kept).length, 'one file per kept report');
});
