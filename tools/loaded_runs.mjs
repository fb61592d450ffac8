#!/usr/bin/env node
// Runs tests again and again beside busy loops that keep every CPU wanted, and
// lists every test that failed with how often: a test whose verdict depends on
// how fast the machine is fails here one run in a few instead of once a month.
//
//   node tools/loaded_runs.mjs [--runs N] [--hogs N] [--jobs N] [FILE...]
//       the page tests (all, or the files named) N times through tools/page_tests.mjs,
//       --jobs files at once (default: as scripts/test.sh runs them)
//   node tools/loaded_runs.mjs --ctest REGEX [--runs N] [--hogs N] [--jobs N] [--build DIR]
//       the ctest entries REGEX matches, N times, --jobs at once (default: one per CPU)
//
// --runs N       how many runs (default 5)
// --hogs N       busy loops per CPU beside the runs (default 2, 0 for none); started
//                here and ended when the runs end or the tool is stopped
// --until-fail   stop after the first run that fails
// --logs DIR     where a failing run's whole output is kept (default: a folder of its
//                own under build/loaded-runs/)
// The CPUs are scripts/cpus.sh's. The exit status is 1 when any run failed, 2 when
// nothing ran.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { signalGroup } from '../tests/e2e/processes.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function parseArgs(argv) {
  const opts = { runs: 5, hogs: 2, jobs: null, ctest: null, build: 'build', logs: null, untilFail: false, files: [] };
  const number = (name, text) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n < 0) throw new Error(`--${name} wants a whole number, not "${text}"`);
    return n;
  };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} wants a value`);
      i += 1;
      return argv[i];
    };
    if (a === '--runs') opts.runs = number('runs', value());
    else if (a === '--hogs') opts.hogs = number('hogs', value());
    else if (a === '--jobs') opts.jobs = number('jobs', value());
    else if (a === '--ctest') opts.ctest = value();
    else if (a === '--build') opts.build = value();
    else if (a === '--logs') opts.logs = value();
    else if (a === '--until-fail') opts.untilFail = true;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else opts.files.push(a);
  }
  if (opts.runs < 1) throw new Error('--runs wants at least 1');
  if (opts.ctest && opts.files.length) throw new Error('--ctest takes a pattern, not page test files');
  return opts;
}

// The tests ctest lists as failed at the end of its output, with why ("Failed",
// "Timeout", "SEGFAULT"...).
function ctestFailures(output) {
  const at = output.lastIndexOf('The following tests FAILED:');
  if (at < 0) return [];
  const found = [];
  for (const line of output.slice(at).split('\n').slice(1)) {
    // "  12 - name (Failed)", labels after it on a newer ctest.
    const m = /^\s*\d+\s+-\s+(.+?)\s+\(([^)]+)\)(?:\s.*)?$/.exec(line);
    if (m) found.push({ file: 'ctest', name: m[1], error: m[2] });
    else if (line.trim() && found.length) break;
  }
  return found;
}

// The page reporter's lines (tests/pages/support/failed_reporter.mjs).
function pageFailures(text) {
  return text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// Every failure of every run, by test: how many runs it failed in, and the first error seen.
function tally(runs) {
  const byTest = new Map();
  for (const run of runs) {
    for (const f of run.failures) {
      const key = `${f.file}\n${f.name}`;
      const seen = byTest.get(key) || { file: f.file, name: f.name, error: f.error, runs: new Set() };
      seen.runs.add(run.n);
      byTest.set(key, seen);
    }
  }
  return [...byTest.values()].sort((a, b) => b.runs.size - a.runs.size || a.file.localeCompare(b.file) || a.name.localeCompare(b.name));
}

function cpus() {
  const r = spawnSync('bash', [path.join(ROOT, 'scripts/cpus.sh')], { encoding: 'utf8' });
  const n = Number(String(r.stdout).trim());
  return Number.isInteger(n) && n > 0 ? n : os.availableParallelism();
}

// The busy loops: plain node processes spinning, each ended through its child.
const hogs = [];
function startHogs(count) {
  for (let i = 0; i < count; i += 1) {
    hogs.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  }
}
function endHogs() {
  for (const hog of hogs.splice(0)) {
    hog.kill('SIGKILL');
  }
}

// The run under way, in a process group of its own: a stop ends all of it (the
// test runner, its files, their browsers) with it.
let current = null;
function endRun() {
  if (!current) return;
  signalGroup(current, 'SIGTERM');
  current = null;
}

// Runs a command with its output going to `log`; answers its exit status and output.
function runTo(cmd, argv, env, log) {
  return new Promise((resolve) => {
    const out = fs.createWriteStream(log);
    let text = '';
    const child = spawn(cmd, argv, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    current = child;
    const take = (d) => { text += d; out.write(d); };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('error', (e) => { take(`could not start ${cmd}: ${e.message}\n`); });
    child.on('close', (code, signal) => {
      if (current === child) current = null;
      out.end(() => resolve({ code: code === null ? `signal ${signal}` : code, text }));
    });
  });
}

async function pageRun(n, opts, dir) {
  const failedFile = path.join(dir, `run-${n}.failed.jsonl`);
  fs.rmSync(failedFile, { force: true });
  const log = path.join(dir, `run-${n}.log`);
  const r = await runTo(process.execPath, [path.join(ROOT, 'tools/page_tests.mjs'), ...opts.files],
    { PAGE_TEST_JOBS: String(opts.jobs), PAGE_TEST_FAILED: failedFile }, log);
  const failures = fs.existsSync(failedFile) ? pageFailures(fs.readFileSync(failedFile, 'utf8')) : [];
  fs.rmSync(failedFile, { force: true });
  return { code: r.code, failures, log };
}

async function ctestRun(n, opts, dir) {
  const log = path.join(dir, `run-${n}.log`);
  // The test command's limit for an entry that sets none of its own.
  const r = await runTo('ctest', ['--test-dir', opts.build, '-R', opts.ctest, '-j', String(opts.jobs),
    '--timeout', '600', '--output-on-failure'], {}, log);
  if (/No tests were found/.test(r.text)) throw new Error(`ctest found no entry matching "${opts.ctest}" in ${opts.build}`);
  return { code: r.code, failures: ctestFailures(r.text), log };
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  const n = cpus();
  if (opts.jobs === null) opts.jobs = opts.ctest ? n : Math.max(1, n > 2 ? n - 1 : 1);
  const dir = path.resolve(opts.logs || path.join(ROOT, 'build/loaded-runs', new Date().toISOString().replace(/[:.]/g, '-')));
  fs.mkdirSync(dir, { recursive: true });

  if (!opts.ctest) {
    const built = spawnSync(process.execPath, [path.join(ROOT, 'tools/build_pages.mjs'), 'build/pages'], { cwd: ROOT, encoding: 'utf8' });
    if (built.status !== 0) {
      process.stderr.write(`${built.stdout}${built.stderr}the page build failed\n`);
      process.exit(2);
    }
  }

  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      endRun();
      endHogs();
      process.exit(130);
    });
  }
  process.on('exit', endHogs);
  startHogs(opts.hogs * n);
  const what = opts.ctest ? `ctest -R "${opts.ctest}" (-j ${opts.jobs})` : `the page tests${opts.files.length ? ` (${opts.files.join(' ')})` : ''} (up to ${opts.jobs} files at once)`;
  process.stdout.write(`${what}, ${counted(opts.runs, 'run')} beside ${counted(hogs.length, 'busy loop')} (${opts.hogs} per CPU, ${counted(n, 'CPU')})\n`);

  const runs = [];
  let streak = 0;
  let best = 0;
  for (let i = 1; i <= opts.runs; i += 1) {
    const started = Date.now();
    let run;
    try {
      run = await (opts.ctest ? ctestRun : pageRun)(i, opts, dir);
    } catch (e) {
      endHogs();
      process.stderr.write(`${e.message}\n`);
      process.exit(2);
    }
    // A run that failed with no test named (a crash outside the tests, a build error) still counts.
    if (run.code !== 0 && !run.failures.length) {
      run.failures.push({ file: '(the run)', name: `ended with status ${run.code} and no failed test named`, error: '' });
    }
    run.n = i;
    runs.push(run);
    const minutes = ((Date.now() - started) / 60000).toFixed(1);
    const load = os.loadavg()[0].toFixed(1);
    if (run.failures.length) {
      streak = 0;
      process.stdout.write(`run ${i}/${opts.runs}: ${run.failures.length} failed (${minutes} min, load ${load}); output in ${run.log}\n`);
      for (const f of run.failures) process.stdout.write(`  ${f.file}  ${f.name}\n`);
    } else {
      streak += 1;
      best = Math.max(best, streak);
      fs.rmSync(run.log, { force: true });
      process.stdout.write(`run ${i}/${opts.runs}: passed (${minutes} min, load ${load})\n`);
    }
    if (opts.untilFail && run.failures.length) break;
  }
  endHogs();

  const failedRuns = runs.filter((r) => r.failures.length).length;
  process.stdout.write(`\n${counted(runs.length, 'run')}: ${runs.length - failedRuns} passed, ${failedRuns} failed; longest passing streak ${best}\n`);
  for (const t of tally(runs)) {
    process.stdout.write(`${String(t.runs.size).padStart(3)}/${runs.length}  ${t.file}  ${t.name}\n`);
    if (t.error) process.stdout.write(`${t.error.split('\n').map((l) => `         ${l}`).join('\n')}\n`);
  }
  if (!failedRuns && !opts.logs) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(failedRuns ? 1 : 0);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
