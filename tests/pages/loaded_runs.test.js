// The loaded-runs tool: what its reporter names as failed, and the tool's count of
// failures over runs beside busy loops it ends when it is done (ctest stood in for).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitUntil } = require('./support/suite');

const ROOT = path.resolve(__dirname, '../..');
// A test runner started from a test would otherwise report to this one instead of to its reporters.
const ENV = { ...process.env };
delete ENV.NODE_TEST_CONTEXT;

test('the reporter names each test that failed on its own account, with its suites, and a file that failed outside every test', () => {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-failed-')), 'failed.jsonl');
  const run = spawnSync(process.execPath, ['--test', '--test-reporter', path.join(__dirname, 'support/failed_reporter.mjs'),
    '--test-reporter-destination', out, 'tests/pages/fixtures/mixed_outcomes.js', 'tests/pages/fixtures/throws_at_load.js'],
  { cwd: ROOT, env: ENV, encoding: 'utf8' });
  assert.equal(run.status, 1, run.stderr);
  const lines = fs.readFileSync(out, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  const mixed = 'tests/pages/fixtures/mixed_outcomes.js';
  assert.deepEqual(lines.map((l) => [l.file, l.name]).sort(), [
    [mixed, 'a suite > inner fails'],
    [mixed, 'fails plainly'],
    [mixed, 'parent > child fails'],
    ['tests/pages/fixtures/throws_at_load.js', '(the file itself)'],
  ]);
  const plain = lines.find((l) => l.name === 'fails plainly').error.split('\n');
  assert.equal(plain[0], 'one is not two', 'the message first');
  assert.match(plain.at(-1), /mixed_outcomes\.js:\d+:\d+\)$/, 'then where in the test it was thrown');
  assert.match(lines.find((l) => l.file.endsWith('throws_at_load.js')).error, /exit code 1: what it printed is in the run's output$/);
});

// A ctest standing in on the PATH: `body` is its shell script after it has noted
// its arguments and the tool's other children (its busy loops).
function fakeCtest(dir, body) {
  fs.writeFileSync(path.join(dir, 'ctest'), `#!/bin/sh
echo "$@" >> "${dir}/args"
pgrep -P $PPID >> "${dir}/children"
${body}`, { mode: 0o755 });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
};

function startTool(dir, args) {
  const env = { ...ENV, PATH: `${dir}:${process.env.PATH}`, QUORIX_CPUS: '1' };
  const tool = spawn(process.execPath, [path.join(ROOT, 'tools/loaded_runs.mjs'), ...args], { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  tool.stdout.on('data', (d) => { out += d; });
  tool.stderr.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => tool.on('close', (code) => resolve({ code, out })));
  return { tool, ended };
}

// Fails two entries on every other run.
const FLAKY = `n=$(cat "$(dirname "$0")/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$(dirname "$0")/count"
if [ $((n % 2)) -eq 1 ]; then
  printf '50%% tests passed, 2 tests failed out of 4\\n\\nThe following tests FAILED:\\n\\t 12 - e2e_flaky (Failed)\\n\\t 13 - unit_slow (Timeout)      gui slow\\nErrors while running CTest\\n'
  exit 8
fi
echo '100% tests passed, 0 tests failed out of 4'
`;

test('ctest entries: each failure counted over the runs, the busy loops started beside them and ended by the tool', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-loaded-'));
  fakeCtest(dir, FLAKY);
  const logs = path.join(dir, 'logs');
  const { ended } = startTool(dir, ['--ctest', '^e2e_|^unit_', '--runs', '3', '--hogs', '2', '--logs', logs]);
  const { code, out } = await ended;
  try {
    assert.equal(code, 1, out);
    assert.match(out, /3 runs beside 2 busy loops \(2 per CPU, 1 CPU\)/);
    assert.match(out, /3 runs: 1 passed, 2 failed; longest passing streak 1/);
    assert.deepEqual(fs.readdirSync(logs).sort(), ['run-1.log', 'run-3.log'], 'the failing runs\' output is kept');
    assert.match(fs.readFileSync(path.join(logs, 'run-3.log'), 'utf8'), /13 - unit_slow \(Timeout\)/);
    assert.match(out, /^ {2}2\/3 {2}ctest {2}e2e_flaky\n {9}Failed$/m);
    assert.match(out, /^ {2}2\/3 {2}ctest {2}unit_slow\n {9}Timeout$/m);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'args'), 'utf8').trim().split('\n').map((a) => a.split(' ').slice(0, 4)),
      Array(3).fill(['--test-dir', 'build', '-R', '^e2e_|^unit_']));
    // Every run saw the same two loops beside it (and itself); once the tool is gone, so are they.
    const children = fs.readFileSync(path.join(dir, 'children'), 'utf8').trim().split('\n').map(Number);
    const loops = [...new Set(children)].filter((pid) => children.filter((p) => p === pid).length === 3);
    assert.equal(loops.length, 2, children.join(' '));
    await waitUntil(() => !loops.some(alive), `busy loops ${loops.join(', ')} ended`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('stopped mid-run, the tool ends the run under way, all of it, and its busy loops', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-loaded-'));
  // A run that would go on for ten minutes, with a process of its own beneath it.
  fakeCtest(dir, `sleep 600 &
echo $! > "$(dirname "$0")/beneath"
echo $$ > "$(dirname "$0")/run"
wait`);
  const { tool, ended } = startTool(dir, ['--ctest', 'x', '--runs', '2', '--hogs', '2', '--logs', path.join(dir, 'logs')]);
  try {
    const file = (name) => path.join(dir, name);
    await waitUntil(() => fs.existsSync(file('run')) && fs.readFileSync(file('run'), 'utf8').trim() !== '', 'the run under way');
    tool.kill('SIGTERM');
    const { code, out } = await ended;
    assert.equal(code, 130, out);
    const pids = [file('run'), file('beneath'), file('children')].flatMap((f) => fs.readFileSync(f, 'utf8').trim().split('\n').map(Number));
    await waitUntil(() => !pids.some(alive), `the run, what it started and the busy loops (${pids.join(', ')}) ended`);
    assert.equal(fs.readFileSync(file('args'), 'utf8').trim().split('\n').length, 1, 'no second run was started');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
