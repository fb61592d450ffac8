// Two starts at the same instant on one configuration folder, with every CPU
// kept busy: one copy runs and the other ends with 0 once that copy's window
// is up, twenty pairs out of twenty. The copies are the program's one-copy
// start-up around a stand-in for its heavy part, which takes longer than a
// later start used to wait for an answer. And a folder where the socket
// belongs does not keep later starts from reaching the running copy.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startXvfb, until } from './harness.mjs';

const PROBE = process.env.QUORIX_ONE_COPY_PROBE;
const PAIRS = 20;
// Longer than the five seconds a later start once waited for any answer.
const START_MS = 6000;

// A start of the stand-in on APPDATA; resolves `exited` with its exit code.
function start(display, appdata, startMs = START_MS) {
  const child = spawn(PROBE, [], {
    env: { ...process.env, DISPLAY: display, APPDATA: appdata, QUORIX_PROBE_START_MS: String(startMs) },
    stdio: 'ignore',
  });
  const run = { pid: child.pid, code: undefined };
  run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(run.code = code ?? signal)));
  // Through the child, never by its number: once it ended and was reaped, the
  // number may be another process's, on a machine that runs through its
  // process numbers in a minute.
  run.kill = (signal) => child.kill(signal);
  return run;
}

function scratch(t, name) {
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), `quorix-e2e-${name}-`));
  t.after(() => fs.rmSync(appdata, { recursive: true, force: true }));
  return appdata;
}

const logOf = (appdata) => {
  try { return fs.readFileSync(path.join(appdata, 'net.quorix.client', 'quorix.log'), 'utf8'); } catch { return ''; }
};

test('two starts at the same instant on a busy machine: one copy runs, the other ends with 0', async (t) => {
  const xvfb = await startXvfb();
  const started = [];
  // A CPU hog per core.
  const hogs = os.cpus().map(() => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  t.after(() => {
    for (const h of hogs) h.kill('SIGKILL');
    for (const r of started) r.kill('SIGKILL');
    xvfb.close();
  });

  const pairs = Array.from({ length: PAIRS }, () => {
    const appdata = scratch(t, 'one-copy');
    const pair = [start(xvfb.DISPLAY, appdata), start(xvfb.DISPLAY, appdata)];
    started.push(...pair);
    return { appdata, pair };
  });
  // Each pair: the first to end is the later start, with 0; the other runs on.
  const outcomes = await Promise.all(pairs.map(async ({ appdata, pair }) => {
    const code = await Promise.race(pair.map((r) => r.exited));
    const running = pair.find((r) => r.code === undefined);
    return { appdata, code, running };
  }));
  for (const [i, { appdata, code, running }] of outcomes.entries()) {
    const log = logOf(appdata);
    assert.equal(code, 0, `pair ${i}: the later start ended with ${code}; log:\n${log}`);
    assert.ok(running, `pair ${i}: one copy runs`);
    const configDir = path.join(appdata, 'net.quorix.client');
    assert.match(log, new RegExp(`^\\[boot\\] QUORIX is already running with the configuration in ${configDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(process ${running.pid}\\); its window was brought to the front and this start ends$`, 'm'), `pair ${i}`);
    assert.doesNotMatch(log, /did not show its window/, `pair ${i}`);
    // It said once that it waited for a copy that was starting.
    assert.equal(log.split('\n').filter((l) => l.includes('this start waits for its window')).length, 1, `pair ${i}:\n${log}`);
  }
  for (const { running } of outcomes) running.kill('SIGTERM');
  await Promise.all(outcomes.map(({ running }) => running.exited));
});

test('a folder where the socket belongs is moved aside: the start runs and a later start reaches it', async (t) => {
  const xvfb = await startXvfb();
  const appdata = scratch(t, 'sock-folder');
  const configDir = path.join(appdata, 'net.quorix.client');
  fs.mkdirSync(path.join(configDir, 'quorix.sock'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'quorix.sock', 'note'), 'kept');
  const first = start(xvfb.DISPLAY, appdata, 0);
  t.after(() => {
    first.kill('SIGKILL');
    xvfb.close();
  });
  // The start says so once its socket has taken the folder's place (the move comes first).
  const said = await until(() => /^\[boot\] a folder lay at .*quorix\.sock; it was moved to (.*), so that later starts can reach this copy$/m.exec(logOf(appdata)));
  assert.ok(said, `the start says the folder was moved aside: ${logOf(appdata)}`);
  const aside = fs.readdirSync(configDir).find((n) => n.startsWith('quorix.sock.bad-'));
  assert.ok(aside, 'the folder was moved aside');
  assert.ok(said[1].endsWith(`/${aside}`), `${said[1]} names ${aside}`);
  assert.equal(fs.readFileSync(path.join(configDir, aside, 'note'), 'utf8'), 'kept');
  assert.ok(fs.lstatSync(path.join(configDir, 'quorix.sock')).isSocket());
  const later = start(xvfb.DISPLAY, appdata, 0);
  assert.equal(await later.exited, 0);
  assert.equal(first.code, undefined, 'the first copy runs');
  first.kill('SIGTERM');
  await first.exited;
});
