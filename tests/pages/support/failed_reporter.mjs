// A node test reporter that writes one JSON line per test that failed on its own
// account: { file, name (its suites and itself, joined by " > "), error (the
// first lines of what it threw) }. A suite failing only because a test in it did
// is left out; a file that failed outside every test is one line, named by the file.
// tools/page_tests.mjs adds it when PAGE_TEST_FAILED names a file to write;
// tools/loaded_runs.mjs reads that file after each run.

import path from 'node:path';

const MESSAGE_LINES = 4;

// What the test threw, in a few lines: its message, and where in the tests it was thrown.
function summary(error) {
  // The runner wraps what the test threw; the cause is the test's own error.
  const thrown = error && error.cause !== undefined ? error.cause : error;
  const message = thrown && thrown.message !== undefined ? String(thrown.message) : String(thrown);
  const lines = message.split('\n').filter((l) => l.trim()).slice(0, MESSAGE_LINES);
  const where = String((thrown && thrown.stack) || '').split('\n').find((l) => /^\s*at .*\/tests\//.test(l));
  if (where) lines.push(where.trim());
  return lines.join('\n');
}

export default async function* failed(source) {
  // Per file, the names of the tests open at each depth, for a failure's full name.
  const open = new Map();
  for await (const event of source) {
    const { name, nesting, file } = event.data || {};
    const where = file ? path.relative(process.cwd(), file) : '?';
    if (event.type === 'test:start') {
      const stack = open.get(where) || [];
      stack.length = nesting;
      stack.push(name);
      open.set(where, stack);
      continue;
    }
    if (event.type !== 'test:fail') continue;
    const { details } = event.data;
    const error = details && details.error;
    if (error && error.failureType === 'subtestsFailed') continue;
    const stack = (open.get(where) || []).slice(0, nesting);
    // A file's own failure (it threw at load, or its process died) carries the file as its name.
    if (nesting === 0 && file && path.resolve(name) === path.resolve(file)) {
      const code = error && error.exitCode !== undefined ? `, exit code ${error.exitCode}` : '';
      yield `${JSON.stringify({ file: where, name: '(the file itself)', error: `${summary(error)}${code}: what it printed is in the run's output` })}\n`;
      continue;
    }
    yield `${JSON.stringify({ file: where, name: [...stack, name].join(' > '), error: summary(error) })}\n`;
  }
}
