// What the program sets for the web engine is the engine's alone, added to
// what the user set: with the user's own QTWEBENGINE_CHROMIUM_FLAGS (a GPU
// remedy and V8 flags) and GLIBC_TUNABLES, the engine takes both the user's
// switches and the program's (hidden side windows keep full-rate timers, every
// page has the collector), and its processes the user's malloc settings with
// the program's; the desktop's opener, a stand-in first on PATH, gets the
// user's environment as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { descendants, endAll, hiddenTimersKeepPace, readProc, startQuorix, stopIfBroken, until } from './harness.mjs';

const APP = 'quorixapp://localhost';
const SIDE_PAGES = ['overlay', 'roster', 'cam'];
const USER_FLAGS = '--disable-gpu --js-flags="--allow-natives-syntax"';
const USER_TUNABLES = 'glibc.malloc.check=0';
const ORIGIN = 'http://127.0.0.1:9';

test("the engine takes the user's settings and the program's; other programs get only the user's", async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-opener-'));
  const opened = path.join(bin, 'opened');
  // What the opener was started with: its arguments, then its environment,
  // each ended by a NUL; written aside and moved, so it is read whole.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\n{ printf '%s\\0' "$#" "$@"; env -0; } > '${opened}.part' && mv '${opened}.part' '${opened}'\n`,
    { mode: 0o755 });
  const userPath = `${bin}:${process.env.PATH}`;
  const q = await startQuorix({
    config: { server_origin: ORIGIN },
    env: { PATH: userPath, QTWEBENGINE_CHROMIUM_FLAGS: USER_FLAGS, GLIBC_TUNABLES: USER_TUNABLES },
  });
  t.after(async () => {
    await endAll(q);
    fs.rmSync(bin, { recursive: true, force: true });
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/index.html`);

  await t.test('one log line says the user\'s switches were kept and the program\'s added', async () => {
    await q.waitForLog("[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (--disable-gpu, --js-flags) with the program's own added to them");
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

  await t.test("the opener of a guide starts with the user's environment as it was", async () => {
    assert.equal(await main.evaluate(() => window.__QUORIX_INVOKE__('open_guide', { which: 'quickstart' })), null);
    assert.ok(await until(() => fs.existsSync(opened), { on: q }), 'the opener was started');
    const fields = fs.readFileSync(opened, 'utf8').split('\0').slice(0, -1);
    const argc = Number(fields[0]);
    assert.deepEqual(fields.slice(1, 1 + argc), [`${ORIGIN}/updates/QUORIX-Quick-Start.pdf`]);
    const env = new Map(fields.slice(1 + argc).map((v) => [v.slice(0, v.indexOf('=')), v.slice(v.indexOf('=') + 1)]));
    assert.equal(env.get('GLIBC_TUNABLES'), USER_TUNABLES);
    assert.equal(env.get('QTWEBENGINE_CHROMIUM_FLAGS'), USER_FLAGS);
    assert.equal(env.get('PATH'), userPath);
  });
});
