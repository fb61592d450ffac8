// Signals reach only the process meant: a record whose number has been handed
// on since (faked here by a wrong start time for a live process of the test's
// own) or a child already reaped is not signalled; a live one is. Each process
// here prints the signals it gets, so a signal wrongly sent shows in its
// output: the wrong ones send SIGUSR1, the right ones SIGTERM after them
// (pending together, the lower number comes first).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test } from 'node:test';

import { found, signalGroup, signalIfSame, stillRuns } from './processes.mjs';

// A node process that prints "ready" (with the pid of a sleep it started in
// its own process group, if `member`), then each of SIGUSR1 and SIGTERM it
// gets; it ends on SIGTERM.
function reporter(t, { detached = false, member = false } = {}) {
  const code = `
    process.on('SIGUSR1', () => console.log('SIGUSR1'));
    process.on('SIGTERM', () => { console.log('SIGTERM'); process.exit(0); });
    const m = ${member} && require('node:child_process').spawn('sleep', ['600'], { stdio: 'ignore' });
    console.log('ready', m ? m.pid : '');
    setInterval(() => {}, 1e6);`;
  const child = spawn(process.execPath, ['-e', code], { detached, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const ready = new Promise((resolve) => child.stdout.on('data', () => {
    const m = /^ready (\d*)\n/.exec(out);
    if (m) resolve(Number(m[1]) || null);
  }));
  const exited = once(child, 'exit');
  t.after(() => { if (detached) signalGroup(child, 'SIGKILL'); else child.kill('SIGKILL'); });
  // What it printed after "ready", once it has ended.
  const said = async () => { await exited; return out.split('\n').slice(1).filter(Boolean); };
  return { child, ready, exited, said };
}

test('a process found: signalled while it is the one found, not once its number names another', async (t) => {
  const r = reporter(t);
  await r.ready;
  const p = found(r.child.pid);
  assert.ok(stillRuns(p));
  const reused = { ...p, start: String(Number(p.start) - 1) };
  assert.equal(stillRuns(reused), false);
  assert.equal(signalIfSame(reused, 'SIGUSR1'), false);
  assert.equal(signalIfSame(p, 'SIGTERM'), true);
  assert.deepEqual(await r.said(), ['SIGTERM']);
  // Ended and reaped: its record signals nothing.
  assert.equal(stillRuns(p), false);
  assert.equal(signalIfSame(p, 'SIGTERM'), false);
});

test("a process found: its group signalled through it, not through a record of another's", async (t) => {
  const r = reporter(t, { detached: true, member: true });
  const member = found(await r.ready);
  assert.equal(member.pgrp, r.child.pid, 'the sleep is in the reporter\'s group');
  assert.equal(signalIfSame({ ...member, start: `${member.start}0` }, 'SIGUSR1', { group: true }), false);
  assert.equal(signalIfSame(member, 'SIGTERM', { group: true }), true);
  assert.deepEqual(await r.said(), ['SIGTERM']);
  // The sleep got it too (ctest's limit ends the wait if not).
  while (stillRuns(member)) await new Promise((resolve) => setTimeout(resolve, 20));
});

test("a child's group: signalled while the child is not reaped, never after", async (t) => {
  const r = reporter(t, { detached: true });
  await r.ready;
  // A child reaped already whose number now leads a group of another (this
  // reporter's): nothing is sent.
  assert.equal(signalGroup({ pid: r.child.pid, exitCode: 0, signalCode: null }, 'SIGUSR1'), false);
  assert.equal(signalGroup({ pid: r.child.pid, exitCode: null, signalCode: 'SIGKILL' }, 'SIGUSR1'), false);
  assert.equal(signalGroup(r.child, 'SIGTERM'), true);
  assert.deepEqual(await r.said(), ['SIGTERM']);
  assert.equal(signalGroup(r.child, 'SIGTERM'), false, 'once reaped');
});
