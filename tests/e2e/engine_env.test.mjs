// What the program sets for the web engine is the engine's alone, added to
// what the user set: with the user's own QTWEBENGINE_CHROMIUM_FLAGS (a GPU
// remedy, V8 flags, and a switch Qt would take as its own) and GLIBC_TUNABLES,
// the engine takes both the user's switches and the program's (hidden side
// windows keep full-rate timers, every page has the collector), Qt none of
// them, and the engine's processes the user's malloc settings with the
// program's; the desktop's opener, a stand-in first on PATH that stays as a
// browser would, gets the user's environment as it was (without the
// desktop's one-use tokens for the program's own start) and no descriptor of
// the program's but 0-2, and the engine's processes end with the program
// while it still runs. Whatever the user's switches hold (a V8 flag V8 does
// not know, a quote left open, a value too long to hand on), every page has
// the program's collector.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { descendants, describeWindow, endAll, found, hiddenTimersKeepPace, readProc, running, signalIfSame, startQuorix, stillRuns, stopIfBroken, until } from './harness.mjs';

const APP = 'quorixapp://localhost';
const SIDE_PAGES = ['overlay', 'roster', 'cam'];
// -platform offscreen, given to Qt, would start the program with no window on the display.
const USER_FLAGS = '-platform offscreen --disable-gpu --js-flags="--allow-natives-syntax"';
const USER_TUNABLES = 'glibc.malloc.check=0';
const ORIGIN = 'http://127.0.0.1:9';
// The desktop's one-use tokens for the program's own start (X startup
// notification, Wayland activation).
const START_TOKENS = { DESKTOP_STARTUP_ID: 'quorix-e2e_TIME1234', XDG_ACTIVATION_TOKEN: 'quorix-e2e-token' };
const PROBE = process.env.QUORIX_OPENER_PROBE || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/tests/e2e/opener_probe');

test("the engine takes the user's settings and the program's; other programs get only the user's", async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-opener-'));
  // What the opener was started with, as JSON (opener_probe.cpp).
  const opened = path.join(bin, 'opened');
  fs.symlinkSync(PROBE, path.join(bin, 'xdg-open'));
  const userPath = `${bin}:${process.env.PATH}`;
  assert.equal(process.env.force_s3tc_enable, undefined, 'the test starts the program without the variable Qt WebEngine sets');
  const q = await startQuorix({
    config: { server_origin: ORIGIN },
    env: { PATH: userPath, QTWEBENGINE_CHROMIUM_FLAGS: USER_FLAGS, GLIBC_TUNABLES: USER_TUNABLES, QUORIX_E2E_OPENED: opened, ...START_TOKENS },
  });
  // The stand-in as found once it noted its start: the program's child, not ours.
  let opener = null;
  t.after(async () => {
    // The stand-in stays as a browser would, until the test ends it.
    if (opener) signalIfSame(opener, 'SIGTERM');
    await endAll(q);
    fs.rmSync(bin, { recursive: true, force: true });
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/index.html`);

  await t.test("one log line says the user's switches were kept and the program's added, and Qt given none", async () => {
    await q.waitForLog("[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (-platform, --disable-gpu, --js-flags) with the program's own added to them; Qt, which would take -platform as its own, is given none of them");
  });

  await t.test('the program shows its window on the display, not off screen as -platform offscreen would', async () => {
    const shown = await until(async () => (await describeWindow(q, 'QUORIX // VRDL').catch(() => ({}))).viewable?.[0] === 1, { on: q });
    assert.ok(shown, 'the main window is on the X display and shown');
  });

  await t.test("every page has the user's V8 flag and the program's collector", async () => {
    for (const name of ['index', ...SIDE_PAGES]) {
      const page = name === 'index' ? main : await q.page((url) => url === `${APP}/${name}.html`);
      // Only V8's natives syntax, the user's flag, parses this.
      assert.equal(await page.evaluate('typeof %GetOptimizationStatus(function () {})'), 'number', name);
      assert.equal(await page.evaluate(() => typeof window.__quorixCollect), 'function', name);
    }
  });

  await t.test('a hidden side window keeps its timers at full rate', async () => {
    const cam = await q.page((url) => url === `${APP}/cam.html`);
    assert.equal(await cam.evaluate(() => window.__QUORIX_KIT__.window.isVisible()), false);
    assert.ok(await hiddenTimersKeepPace(cam, main), 'the hidden cam window\'s timers fell behind the shown main window\'s');
  });

  await t.test("the engine's processes have the user's malloc settings with the program's", async () => {
    const engine = descendants(q.programPid()).filter((pid) => readProc(pid, 'comm').startsWith('QtWebEngine'));
    assert.ok(engine.length >= 2, `the engine's processes: ${engine}`);
    for (const pid of engine) {
      // glibc ends each value it has read with a NUL in place, so /proc shows
      // the setting cut where its ':' were.
      const env = readProc(pid, 'environ');
      assert.match(env,
        /(^|\0)GLIBC_TUNABLES=glibc\.malloc\.check=0[:\0]glibc\.malloc\.arena_max=2[:\0]glibc\.malloc\.mmap_threshold=131072\0/,
        `process ${pid}: ${env.split('\0').filter((v) => /glibc/i.test(v))}`);
    }
  });

  await t.test("the opener of a guide starts with the user's environment as it was and nothing else of the program's", async () => {
    assert.equal(await main.evaluate(() => window.__QUORIX_INVOKE__('open_guide', { which: 'quickstart' })), null);
    assert.ok(await until(() => fs.existsSync(opened), { on: q }), 'the opener was started');
    const record = JSON.parse(fs.readFileSync(opened, 'utf8'));
    opener = found(record.pid);
    assert.deepEqual(record.args, [`${ORIGIN}/updates/QUORIX-Quick-Start.pdf`]);
    const env = new Map(record.env.map((v) => [v.slice(0, v.indexOf('=')), v.slice(v.indexOf('=') + 1)]));
    assert.equal(env.get('GLIBC_TUNABLES'), USER_TUNABLES);
    assert.equal(env.get('QTWEBENGINE_CHROMIUM_FLAGS'), USER_FLAGS);
    assert.equal(env.get('PATH'), userPath);
    // Qt WebEngine sets it in the program once the engine starts.
    assert.equal(env.get('force_s3tc_enable'), undefined);
    // The program's own start's, not a browser's opened later.
    for (const name of Object.keys(START_TOKENS)) assert.equal(env.get(name), undefined, name);
    // Standard input, output and error only: none of the engine's sockets and
    // shared memory, none of the stores' files.
    assert.deepEqual(Object.keys(record.fds).sort(), ['0', '1', '2'], JSON.stringify(record.fds));
  });

  await t.test("the engine's processes end with the program while the program it started still runs", async () => {
    assert.ok(opener && stillRuns(opener), 'the stand-in browser runs');
    const engine = descendants(q.programPid()).filter((pid) => readProc(pid, 'comm').startsWith('QtWebEngine'));
    assert.ok(engine.length >= 2, `the engine's processes: ${engine}`);
    assert.equal(await q.terminate(), 0);
    const left = await until(() => (engine.some(running) ? null : 'none'));
    assert.equal(left, 'none', `still running after the program ended: ${engine.filter(running).map((pid) => `${pid} ${readProc(pid, 'cmdline').replace(/\0/g, ' ').slice(0, 120)}`).join('; ')}`);
    assert.ok(stillRuns(opener), 'the stand-in browser still runs');
  });
});

// The most one variable may hold for exec, with its name, '=' and the NUL.
const EXEC_VARIABLE_MAX = 128 * 1024;
const FLAGS_VAR = 'QTWEBENGINE_CHROMIUM_FLAGS';
// A user's value of about 128 KiB, as long as a program can still be started with.
const HUGE_SWITCH = `--foo=${'0'.repeat(EXEC_VARIABLE_MAX - FLAGS_VAR.length - 2 - '--disable-gpu --js-flags=--allow-natives-syntax --foo='.length)}`;
const V8_RULE = 'it ignores every flag from the first it does not know or cannot read, and names that one on standard error';

// V8 reads its flags in order and ignores every one from the first it does
// not know, and the engine starts no page whose process it cannot hand all
// its switches: whatever the user's switches hold, every page has the
// program's collector, and the log names what of the user's the engine does
// not take as the user meant.
const ROWS = [
  {
    label: "an unknown V8 flag of the user's",
    flags: '--js-flags=--alow-natives-syntax',
    lines: [`[shell] V8 takes the program's flags first, then the user's (--alow-natives-syntax); ${V8_RULE}`],
  },
  {
    label: 'a double quote left open',
    flags: '"--js-flags=--allow-natives-syntax --disable-gpu',
    natives: true,
    lines: [
      `[shell] ${FLAGS_VAR} opens a double quote it never closes, so its last switch, --js-flags, runs from there to the end: close the quote where that switch ends`,
      `[shell] V8 takes the program's flags first, then the user's (--allow-natives-syntax, --disable-gpu); ${V8_RULE}`,
    ],
  },
  {
    label: 'a value of about 128 KiB',
    flags: `--disable-gpu --js-flags=--allow-natives-syntax ${HUGE_SWITCH}`,
    natives: true,
    lines: [
      `[shell] the engine takes the switches in ${FLAGS_VAR} (--disable-gpu, --js-flags) with the program's own added to them`,
      `[shell] left out of the engine's switches, so that its pages start: --foo (${HUGE_SWITCH.length} bytes); ${FLAGS_VAR} may hold at most 48 KiB`,
    ],
  },
];

test("whatever the user's engine switches hold, the program's reach every page and the log names what is not taken", async (t) => {
  for (const row of ROWS) {
    await t.test(row.label, async (t) => {
      const q = await startQuorix({ config: { server_origin: ORIGIN }, env: { [FLAGS_VAR]: row.flags } });
      t.after(() => endAll(q));
      stopIfBroken(t, q);
      const side = await q.page((url) => url === `${APP}/overlay.html`);
      assert.equal(await side.evaluate(() => typeof window.__quorixCollect), 'function', "the side page's collector");
      if (row.natives) assert.equal(await side.evaluate('typeof %GetOptimizationStatus(function () {})'), 'number', "the user's V8 flag");
      for (const line of row.lines) await q.waitForLog(line);
    });
  }
});
