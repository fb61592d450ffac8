// Starting the real program on a configuration folder: the engine's processes
// allocate as the program sets; one running copy per folder (a second start brings the first copy's window to the front and
// ends; another folder is another copy), a copy that holds the folder and does
// not answer, and a FIFO where quorix.json belongs.
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { BIN, PATIENCE, X11_POKE, descendants, endAll, readProc, signalGroup, startDesktop, startQuorix, stopIfBroken, until } from './harness.mjs';

const APP = 'quorixapp://localhost';
const TITLE = 'QUORIX // VRDL';
const run = promisify(execFile);
const literally = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The folder's own files (the web view's storage aside, which the running
// copy keeps writing): each name with its bytes and modification time.
function folderFiles(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir).filter((n) => n !== 'quorix.log' && n !== 'webview')) {
    const st = fs.lstatSync(path.join(dir, name));
    out[name] = { mtime: st.mtimeMs, bytes: st.isFile() ? fs.readFileSync(path.join(dir, name), 'hex') : null };
  }
  return out;
}

const startLines = (q) => q.log().split('\n').filter((l) => /^\[boot\] QUORIX \S+ starting/.test(l));
const visible = (page) => page.evaluate(() => window.__QUORIX_KIT__.window.isVisible());

test('a second start on the same configuration brings the running copy to the front and ends', async (t) => {
  const desktop = await startDesktop();
  const runs = [];
  t.after(async () => {
    await endAll(...runs, desktop);
  });
  const first = await startQuorix({ display: desktop, config: { server_origin: 'http://127.0.0.1:9' } });
  runs.push(first);
  stopIfBroken(t, first);
  const main = await first.page((url) => url === `${APP}/index.html`);
  await first.waitForLog('[boot] tray icon');
  const poke = (...args) => run(X11_POKE, args, { env: { ...process.env, DISPLAY: desktop.DISPLAY } }).then(() => true, () => false);
  // Whether the comms window of that run holds the keyboard focus.
  const focusedIn = (q) => poke('focused', TITLE, String(q.programPid()));

  await t.test("the engine's processes start with the program's malloc settings; its pages have the collector", async () => {
    assert.equal(await main.evaluate(() => typeof window.__quorixCollect), 'function');
    const engine = descendants(first.programPid()).filter((pid) => readProc(pid, 'comm').startsWith('QtWebEngine'));
    assert.ok(engine.length >= 2, `the engine's processes: ${engine}`);
    for (const pid of engine) {
      // glibc ends each value it has read with a NUL in place, so /proc shows
      // the setting cut where its ':' were.
      const env = readProc(pid, 'environ');
      assert.match(env, /(^|\0)GLIBC_TUNABLES=glibc\.malloc\.arena_max=2[:\0]glibc\.malloc\.mmap_threshold=131072\0/,
        `process ${pid}: ${env.split('\0').filter((v) => /glibc/i.test(v))}`);
    }
  });

  await t.test('hidden to the tray, the window comes back with the focus; the configuration is untouched', async () => {
    await main.evaluate(() => window.__QUORIX_KIT__.window.hide());
    assert.equal(await visible(main), false);
    const before = folderFiles(first.configDir);
    // Not first.appdata's cleanup: the folder belongs to the first run.
    const second = await startQuorix({ display: desktop, appdata: first.appdata });
    assert.equal(await second.waitForExit(), 0);
    assert.equal(await visible(main), true);
    assert.ok(await until(() => focusedIn(first), { on: first }), 'the comms window has the focus');
    assert.deepEqual(folderFiles(first.configDir), before);
    assert.equal(startLines(first).length, 1, 'the second start never started');
    const said = first.log().split('\n').filter((l) => l.includes('already running'));
    assert.deepEqual(said, [`[boot] QUORIX is already running with the configuration in ${first.configDir} (process ${first.programPid()}); its window was brought to the front and this start ends`]);
  });

  await t.test('another configuration folder runs a copy of its own, and the first comes back in front of it', async () => {
    const other = await startQuorix({ display: desktop, config: { server_origin: 'http://127.0.0.1:9' } });
    runs.push(other);
    stopIfBroken(t, other);
    const otherMain = await other.page((url) => url === `${APP}/index.html`);
    await other.waitForLog('[boot] tray icon');
    assert.equal(startLines(other).length, 1);
    // The other copy's window goes in front, with the focus, as a game's would.
    await otherMain.evaluate(() => window.__QUORIX_KIT__.window.setFocus());
    assert.ok(await until(() => focusedIn(other), { on: other }), 'the other copy has the focus');
    const again = await startQuorix({ display: desktop, appdata: first.appdata });
    assert.equal(await again.waitForExit(), 0);
    assert.ok(await until(() => focusedIn(first), { on: first }), 'the first copy has the focus again');
    // Both copies still run.
    assert.equal(await other.terminate(), 0);
    assert.equal(await first.terminate(), 0);
  });
});

test('a copy that holds the folder and does not answer is reported, and no second copy runs', async (t) => {
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-silent-'));
  const configDir = path.join(appdata, 'net.quorix.client');
  fs.mkdirSync(configDir, { mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'quorix.json'), '{"server_origin": "http://127.0.0.1:9"}');
  // A holder of the lock that listens to nobody, as a wedged copy would.
  const holder = spawn('flock', [path.join(configDir, 'quorix.lock'), 'sleep', '600'], { stdio: 'ignore', detached: true });
  t.after(() => {
    signalGroup(holder, 'SIGKILL');
    fs.rmSync(appdata, { recursive: true, force: true });
  });
  const log = () => { try { return fs.readFileSync(path.join(configDir, 'quorix.log'), 'utf8'); } catch { return ''; } };
  // The lock is taken once flock runs its command.
  assert.ok(await until(() => spawnSync('flock', ['-n', path.join(configDir, 'quorix.lock'), 'true']).status === 1), 'the lock is held');
  // No display: the message goes to the log and standard error instead of a box.
  const env = { ...process.env, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = spawnSync(BIN, { env, encoding: 'utf8', timeout: PATIENCE });
  assert.equal(started.status, 1, started.stderr);
  const said = new RegExp(`^\\[boot\\] QUORIX is already running with the configuration in ${literally(configDir)}, but it did not show its window within 5 seconds \\(it did not answer\\)\\. Wait a moment and start QUORIX again; if no QUORIX window comes up, end that QUORIX and start it again\\.$`, 'm');
  assert.match(started.stderr, said);
  assert.match(log(), said);
  assert.doesNotMatch(log(), /\[boot\] QUORIX \S+ starting/);
});

test('a FIFO where quorix.json belongs: the program starts with defaults, says why, and quits on SIGTERM', async (t) => {
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-fifo-'));
  const configDir = path.join(appdata, 'net.quorix.client');
  fs.mkdirSync(configDir, { mode: 0o700 });
  assert.equal(spawnSync('mkfifo', [path.join(configDir, 'quorix.json')]).status, 0);
  const q = await startQuorix({ appdata });
  t.after(() => q.cleanup());
  await q.page((url) => url === `${APP}/setup.html`);
  await q.waitForLog('[boot] tray icon');
  const bad = fs.readdirSync(configDir).filter((n) => n.startsWith('quorix.json.bad-'));
  assert.equal(bad.length, 1);
  assert.ok(fs.lstatSync(path.join(configDir, bad[0])).isFIFO(), 'the FIFO is kept aside');
  assert.match(q.log(), new RegExp(`^\\[config\\] ${literally(path.join(configDir, 'quorix.json'))} is not a regular file but a FIFO \\(named pipe\\); starting with defaults\\. Your previous settings were kept at ${literally(path.join(configDir, bad[0]))} -- `, 'm'));
  assert.equal(await q.terminate(), 0);
});
