// The run-time options of the sanitizer builds (`make sanitize`: log folder, suppression files),
// which the harnesses that build a child's environment from scratch hand on to our programs. Empty
// outside those runs.
const names = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

export function sanitizerEnv() {
  return Object.fromEntries(names.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]]));
}
