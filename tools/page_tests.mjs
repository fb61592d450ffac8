#!/usr/bin/env node
// Runs the page tests: every tests/pages/*.test.js file, PAGE_TEST_JOBS at a time
// (default 1), the slowest files first so the parallel jobs end together, and the
// ten slowest tests printed at the end.
//
//   node tools/page_tests.mjs [FILE...]      exit status is the test run's
//
// With PAGE_TEST_FAILED=FILE it also writes each failed test there, one JSON line
// apiece (tests/pages/support/failed_reporter.mjs): tools/loaded_runs.mjs reads it.
//
// The order comes from the last run's file times (build/page-test-times.json)
// or, on a clean clone, from tests/pages/file_times.json; a file in neither
// (a new one) starts first, since nothing says it is quick.
//
// Chromium is started once per job for the whole run instead of once per file
// (a launch and a close cost a few seconds); each file works in browser contexts
// of its own (tests/pages/support/browser.js).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { warnLockDrift } from './lock_check.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TESTS = path.join(ROOT, 'tests/pages');
const LAST = path.join(ROOT, 'build/page-test-times.json');
const SEED = path.join(TESTS, 'file_times.json');

function readTimes(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

export function runOrder(names, times) {
  const known = (n) => (times && Number.isFinite(times[n]) ? times[n] : Infinity);
  return [...names].sort((a, b) => known(b) - known(a) || a.localeCompare(b));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  warnLockDrift(ROOT, 'page_tests');
  const picked = process.argv.slice(2);
  const names = picked.length
    ? picked.map((f) => path.basename(f))
    : fs.readdirSync(TESTS).filter((n) => n.endsWith('.test.js'));
  const times = { ...readTimes(SEED), ...readTimes(LAST) };
  const files = runOrder(names, times).map((n) => path.join('tests/pages', n));
  const jobs = Math.max(1, Number(process.env.PAGE_TEST_JOBS) || 1);
  const args = [
    '--test', `--test-concurrency=${jobs}`,
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    `--test-reporter=${path.join(TESTS, 'support/slowest_reporter.mjs')}`, '--test-reporter-destination=stdout',
  ];
  if (process.env.PAGE_TEST_FAILED) {
    args.push(`--test-reporter=${path.join(TESTS, 'support/failed_reporter.mjs')}`,
      `--test-reporter-destination=${path.resolve(process.env.PAGE_TEST_FAILED)}`);
  }
  args.push(...files);
  const { launchSharedBrowser } = createRequire(import.meta.url)(path.join(TESTS, 'support/browser.js'));
  const browsers = await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, () => launchSharedBrowser()));
  const endpoints = browsers.map((b) => b.endpoint).join(' ');
  const status = await new Promise((resolve) => {
    const run = spawn(process.execPath, args, {
      cwd: ROOT, stdio: 'inherit', env: { ...process.env, PAGE_TEST_TIMES: LAST, PAGE_TEST_BROWSERS: endpoints },
    });
    run.on('error', () => resolve(1));
    run.on('exit', (code) => resolve(code === null ? 1 : code));
  });
  await Promise.all(browsers.map((b) => b.close().catch(() => {})));
  process.exit(status);
}
