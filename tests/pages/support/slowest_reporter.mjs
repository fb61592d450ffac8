// A node test reporter that prints nothing while tests run and, at the end, the
// ten slowest tests with their files, so a slow test is seen when it lands.
// With PAGE_TEST_TIMES set it also writes each file's summed test time there
// (JSON, file name -> ms), which tools/page_tests.mjs reads to start the
// slowest files first.
//
//   node --test --test-reporter=spec --test-reporter-destination=stdout \
//     --test-reporter=./tests/pages/support/slowest_reporter.mjs --test-reporter-destination=stdout FILES

import fs from 'node:fs';
import path from 'node:path';

const SHOWN = 10;

export default async function* slowest(source) {
  const tests = [];
  const files = new Map();
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { name, nesting, file, details } = event.data;
    const ms = (details && details.duration_ms) || 0;
    const where = file ? path.basename(file) : '?';
    // Suites are summed through their tests; a file's time is its top-level rows.
    if (nesting === 0) files.set(where, (files.get(where) || 0) + ms);
    if (details && details.type === 'suite') continue;
    tests.push({ name, where, ms });
  }
  tests.sort((a, b) => b.ms - a.ms);
  const lines = [`\nslowest page tests (of ${tests.length}):`];
  for (const t of tests.slice(0, SHOWN)) {
    lines.push(`${(t.ms / 1000).toFixed(1).padStart(7)} s  ${t.where}  ${t.name}`);
  }
  if (process.env.PAGE_TEST_TIMES && files.size) {
    const out = Object.fromEntries([...files].map(([f, ms]) => [f, Math.round(ms)]));
    fs.mkdirSync(path.dirname(process.env.PAGE_TEST_TIMES), { recursive: true });
    fs.writeFileSync(process.env.PAGE_TEST_TIMES, JSON.stringify(out, null, 1) + '\n');
  }
  yield lines.join('\n') + '\n';
}
