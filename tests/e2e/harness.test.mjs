// The harness's waits when what they wait on is gone, on the real program with
// the fault staged: a page that threw (before the test looked at it, or while
// a wait was on), the program killed, its renderer crashed, its X server
// killed. Each wait then ends at once, naming its step and the cause, and a
// test whose program broke stops its remaining steps. Were the harness to miss
// the loss, each wait here would run out PATIENCE and fail with a message that
// names no cause, and these assertions on the cause would fail.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { startDesktop, startQuorix, endAll, until } from './harness.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const isSettings = (url) => url === `${APP}/settings.html`;
const isSetup = (url) => url === `${APP}/setup.html`;

// An uncaught error in the page, thrown by a script of the page itself (the
// browser would mute one from elsewhere).
function throwInPage(message) {
  const s = document.createElement('script');
  s.textContent = `setTimeout(function () { throw new Error(${JSON.stringify(message)}); });`;
  document.body.appendChild(s);
}

// Every wait the harness has, each on something that never comes, started at once.
function waitsOn(q, page) {
  return {
    'the log line': q.waitForLog('a line no program writes'),
    'until': until(() => false, { on: q, step: 'a check that never passes' }),
    'a window\'s page': q.page((url) => url === `${APP}/no-such-page.html`),
    'a page\'s waitForFunction': page.waitForFunction(() => window.__never === true),
    'a page\'s evaluate': page.evaluate(() => new Promise(() => {})),
  };
}

// Each of `waits` rejects naming its own step, with `cause` (a pattern) as the cause.
async function allEndNaming(waits, cause) {
  const steps = {
    'the log line': /^the log line a line no program writes can no longer come: /,
    'until': /^a check that never passes can no longer come: /,
    'a window\'s page': /^a window whose page matches .*no-such-page\.html.* can no longer come: /,
    'a page\'s waitForFunction': /waiting for \(\) => window\.__never === true can no longer come: /,
    'a page\'s evaluate': /running \(\) => new Promise\(\(\) => \{\}\) can no longer come: /,
  };
  for (const [name, wait] of Object.entries(waits)) {
    await assert.rejects(wait, (e) => {
      assert.match(e.message, steps[name], name);
      assert.match(e.cause.message, cause, name);
      return true;
    }, name);
  }
}

test('a page that threw before the test looked at it: its page and every wait on the run end at once, naming the error', async (t) => {
  const q = await startQuorix();
  t.after(() => q.cleanup());
  await q.page(isSetup);
  // Another DevTools client makes the Hotkeys page throw before the harness looks at it.
  const other = await puppeteer.connect({ browserURL: `http://127.0.0.1:${q.port}`, defaultViewport: null });
  const target = await other.waitForTarget((tg) => isSettings(tg.url()));
  await (await target.page()).evaluate(throwInPage, 'staged before the test looked');
  await q.waitForLog('[page] ERROR: Uncaught Error: staged before the test looked');
  await other.disconnect();

  await assert.rejects(q.page(isSettings), (e) => {
    assert.match(e.message, /settings\.html waiting for .*readyState.* can no longer come: /);
    assert.match(e.cause.message, /^the page quorixapp:\/\/localhost\/settings\.html threw: Uncaught Error: staged before the test looked/);
    return true;
  });
  await assert.rejects(q.waitForLog('a line no program writes'), /can no longer come: the page .*settings\.html threw: Uncaught Error: staged before the test looked/);
});

test('a page that throws while waits are on: each ends at once, naming its step and the error', async (t) => {
  const q = await startQuorix();
  t.after(() => q.cleanup());
  const main = await q.page(isSetup);
  const settings = await q.page(isSettings);
  await settings.waitForFunction(() => !document.getElementById('save').disabled);
  const waits = waitsOn(q, main);
  await settings.evaluate(throwInPage, 'staged while the test waited');
  await allEndNaming(waits, /^the page quorixapp:\/\/localhost\/settings\.html threw: Uncaught Error: staged while the test waited/);
});

test('a page that stages its own errors does not end the waits', async (t) => {
  const q = await startQuorix();
  t.after(() => q.cleanup());
  const settings = await q.page(isSettings);
  settings.mayThrow = true;
  await settings.evaluate(throwInPage, 'staged on purpose');
  await q.waitForLog('[page] ERROR: Uncaught Error: staged on purpose');
  await settings.evaluate(() => { window.__after = true; });
  await settings.waitForFunction(() => window.__after === true);
  assert.equal(q.lost.why, null);
});

test('the program killed while waits are on: each ends at once, naming its step and the signal', async (t) => {
  const q = await startQuorix();
  t.after(() => q.cleanup());
  const main = await q.page(isSetup);
  const waits = waitsOn(q, main);
  process.kill(q.programPid(), 'SIGKILL');
  await allEndNaming(waits, new RegExp(`^the program \\(pid ${q.programPid()}\\) was killed by SIGKILL`));
  // A wait begun afterwards ends at once too.
  await assert.rejects(q.waitForLog('a line no program writes'), /can no longer come: the program .* was killed by SIGKILL/);
});

test('a renderer that crashed: the waits end at once, naming the crash', async (t) => {
  const q = await startQuorix();
  t.after(() => q.cleanup());
  const main = await q.page(isSetup);
  const settings = await q.page(isSettings);
  const waits = waitsOn(q, main);
  // Page.crash ends the renderer process of that page, as a fault in it would.
  const session = await settings.createCDPSession();
  session.send('Page.crash').catch(() => {});
  await allEndNaming(waits, /^the renderer of quorixapp:\/\/localhost\/(settings|setup)\.html crashed/);
});

test('the X server killed under the program: the waits end at once, naming the server', async (t) => {
  const desktop = await startDesktop();
  const q = await startQuorix({ display: desktop });
  t.after(() => endAll(q, desktop));
  const main = await q.page(isSetup);
  const waits = waitsOn(q, main);
  process.kill(desktop.serverPid, 'SIGKILL');
  await allEndNaming(waits, new RegExp(`^the X server ${desktop.DISPLAY} ended`));
});

// A test file of its own, whose program is killed in its first step: that
// step fails naming the cause, and the rest fail at once without running, so
// the file ends instead of waiting out a step each.
test('a test whose program is killed stops its remaining steps', async () => {
  // Its own test run, not a part of this one's.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const child = spawn(process.execPath, ['--test-reporter=tap', path.join(HERE, 'fixtures/killed_in_first_step.mjs')],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.notEqual(code, 0, out);
  // Each step's report: from its line to the next step's.
  const report = (name) => out.slice(out.indexOf(`# Subtest: ${name}`)).split(/\n\s*# Subtest: /)[0];
  assert.match(report('killed while it waits'), /not ok \d+ - killed while it waits\n/, out);
  assert.match(report('killed while it waits'),
    /the log line a line no program writes can no longer come: the program \(pid \d+\) was killed by SIGKILL/, out);
  for (const name of ['a later step', 'the last step']) {
    assert.match(report(name), new RegExp(`not ok \\d+ - ${name}\\n`), out);
    assert.match(report(name), /not run: the program \(pid \d+\) was killed by SIGKILL/, out);
    assert.doesNotMatch(report(name), /window\.__never|another line no program writes/, `${name} ran`);
  }
});

// The wrapper the C++ display tests run under, run with `env` added to the
// test's and `before` in front of it (a command that sets its stage).
const runWrapped = (script, { env = {}, before = [] } = {}) => new Promise((resolve) => {
  const command = [...before, process.execPath, path.join(HERE, 'xvfb.mjs'), '--', 'sh', '-c', script];
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  child.once('exit', (code) => resolve({ code, out, err }));
});

// A program's status comes back as it is, and one that dies by a signal,
// which prints no verdict of its own, is named with that signal.
test('the display wrapper passes on the status and names the signal a program died of', async () => {
  const exited = await runWrapped('test -n "$DISPLAY" && exit 3');
  assert.equal(exited.code, 3, exited.err);
  assert.doesNotMatch(exited.err, /ended by/);
  const killed = await runWrapped('kill -SEGV $$');
  assert.equal(killed.code, 128 + 11, killed.err);
  assert.match(killed.err, /^sh ended by SIGSEGV$/m);
});

// A stand-in Xvfb first on PATH, as a server that lost the race to make the
// sockets' folder on a fresh /tmp: it says so, reports its number as ready and
// never listens. With STANDIN_ALWAYS it does so whatever there is; else only
// while the folder is missing, and otherwise it is the real server. Each start
// leaves its number in STANDIN_PIDS.
function standInXvfb(t) {
  // Not in /tmp, which a test may hide behind a /tmp of its own.
  const dir = fs.mkdtempSync('/var/tmp/quorix-standin-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const real = execFileSync('sh', ['-c', 'command -v Xvfb'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(dir, 'Xvfb'), `#!/bin/sh
echo $$ >> "$STANDIN_PIDS"
if [ -n "$STANDIN_ALWAYS" ] || [ ! -d /tmp/.X11-unix ]; then
  echo "_XSERVTransmkdir: ERROR: Cannot create /tmp/.X11-unix, errno 17" >&2
  echo "\${1#:}" >&3
  exec sleep 86400
fi
exec ${real} "$@"
`, { mode: 0o755 });
  const pids = path.join(dir, 'pids');
  fs.writeFileSync(pids, '');
  const stillRunning = () => fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean).filter((pid) => {
    try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('sleep\x0086400'); } catch { return false; }
  });
  return { env: { PATH: `${dir}:${process.env.PATH}`, STANDIN_PIDS: pids }, stillRunning };
}

test('an X server that says it is ready and never listens fails the wrapper at once, naming why, with no server left', async (t) => {
  const standIn = standInXvfb(t);
  const r = await runWrapped('echo ran', { env: { ...standIn.env, STANDIN_ALWAYS: '1' } });
  assert.equal(r.code, 1, r.err);
  assert.doesNotMatch(r.out, /ran/);
  assert.match(r.err, /^sh not run: no Xvfb would start in 10 tries; the last: Xvfb on :\d+ said it was ready but does not listen on \/tmp\/\.X11-unix\/X\d+ .*Cannot create \/tmp\/\.X11-unix/m);
  assert.deepEqual(standIn.stillRunning(), []);
});

// As in a new container or chroot, whose /tmp has no sockets' folder yet.
test('on a fresh /tmp the wrapper makes the sockets\' folder as the system does, so no server loses a race to make it', async (t) => {
  const fresh = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs tmpfs /tmp && exec "$@"', 'sh'];
  const probe = await runWrapped('true', { before: fresh });
  if (probe.code !== 0) {
    t.skip(`no /tmp of a test's own here (${probe.err.trim()})`);
    return;
  }
  const standIn = standInXvfb(t);
  const r = await runWrapped('stat -c %a /tmp/.X11-unix && xdpyinfo >/dev/null && echo answered',
    { env: standIn.env, before: fresh });
  assert.equal(r.code, 0, r.err);
  assert.equal(r.out, '1777\nanswered\n');
  assert.deepEqual(standIn.stillRunning(), []);
});
