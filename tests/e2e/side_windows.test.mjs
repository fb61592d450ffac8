// The side windows in the real program: each loads the shared sheet and script
// from the program's own files, the overlay lets clicks through to the window
// beneath until it is made interactive, its place comes back on the next start,
// a close request from outside hides it and saves, and a net keyed by a real
// XTest push-to-talk key shows on it. Both starts share one configuration, so
// the second start also carries the push-to-talk checks (a start of the engine
// is the dearest step here).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { isDeepStrictEqual, promisify } from 'node:util';

import { WM, describeWindow as describe, signInWithFakes, startQuorix, until } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const BUILD = path.resolve(HERE, '../../build/tests/e2e');
const X11_POKE = process.env.QUORIX_X11_POKE || path.join(BUILD, 'x11_poke');
const XTEST_KEY = process.env.QUORIX_XTEST_KEY || path.join(BUILD, 'xtest_key');
const KC_F13 = 191;
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;

function savedConfig(q) {
  return JSON.parse(fs.readFileSync(path.join(q.configDir, 'quorix.json'), 'utf8'));
}

// Every mousedown the page sees, with where on the screen it landed.
function recordClicks(page) {
  return page.evaluate(() => {
    window.__clicks = [];
    document.addEventListener('mousedown', (e) => window.__clicks.push([e.screenX, e.screenY]), true);
  });
}
const clicks = (page) => page.evaluate(() => window.__clicks.length);

// Clicks at a point until one of the pages reports it, and says which.
async function clickAt(q, x, y, pages) {
  const before = await Promise.all(pages.map(clicks));
  await run(X11_POKE, ['click', String(x), String(y)], { env: { ...process.env, ...q.display() } });
  for (let i = 0; i < 100; i++) {
    const now = await Promise.all(pages.map(clicks));
    const hit = now.findIndex((n, k) => n > before[k]);
    if (hit >= 0) {
      await sleep(100);
      const after = await Promise.all(pages.map(clicks));
      return after.map((n, k) => n - before[k]);
    }
    await sleep(50);
  }
  return pages.map(() => 0);
}

// Clicks at a point until the page beneath reports one: a window that was just
// shown takes its input shape a moment after the window manager framed it.
// Says what each page saw.
async function clickThrough(q, x, y, pages) {
  const before = await Promise.all(pages.map(clicks));
  for (let i = 0; i < 40; i++) {
    await run(X11_POKE, ['click', String(x), String(y)], { env: { ...process.env, ...q.display() } });
    for (let k = 0; k < 10; k++) {
      await sleep(50);
      const now = await Promise.all(pages.map(clicks));
      if (now[0] > before[0]) return now.map((n, j) => Math.min(1, n - before[j]));
    }
  }
  const now = await Promise.all(pages.map(clicks));
  return now.map((n, j) => Math.min(1, n - before[j]));
}

const kitCall = (page, text) => page.evaluate((t) => (0, eval)(t), text);

test('the overlay: click-through, interactive, its place across starts, closing from outside, and a real push-to-talk key on it', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const first = await startQuorix({
    config: {
      server_origin: origin,
      bindings: [{ id: 'ptt-alpha', accelerator: 'F13', target: { kind: 'net', id: 'alpha' } }],
      overlay: { opacity: 85, geometry: { x: 200, y: 150, width: 320, height: 420, visible: true } },
      roster: { x: 700, y: 150, width: 300, height: 400, visible: true },
    },
  });
  let again;
  t.after(async () => {
    again?.cleanup();
    first.cleanup();
    await server.close();
  });
  const main = await first.page((url) => url === `${APP}/index.html`);
  const overlay = await first.page((url) => url === `${APP}/overlay.html`);
  await first.waitForLog('[boot] overlay + roster + cam prebuilt');
  await overlay.waitForFunction(() => document.getElementById('modeChip').hidden);

  await t.test('the overlay was restored where it was saved, shown, click-through', async () => {
    assert.deepEqual(await kitCall(overlay, `Promise.all([
      __QUORIX_KIT__.window.isVisible(), __QUORIX_KIT__.window.outerPosition(), __QUORIX_KIT__.window.innerSize()])`),
    [true, { x: 200, y: 150 }, { width: 320, height: 420 }]);
    assert.equal(await kitCall(main, "__QUORIX_INVOKE__('overlay_mode')"), false);
  });

  await t.test('the side windows are undecorated, on top and off taskbars and pagers, as the window manager has them', async () => {
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: true })");
    for (const title of ['QUORIX Overlay', 'QUORIX Roster', 'QUORIX Cam']) {
      const got = await describe(first, title);
      for (const state of ['_NET_WM_STATE_SKIP_TASKBAR', '_NET_WM_STATE_SKIP_PAGER', '_NET_WM_STATE_ABOVE']) {
        assert.ok(got.state.includes(state), `${title}: ${state} in ${got.state.join(' ')}`);
      }
      // Nothing of a frame shows around it: the manager's frame, where there is one, is the window itself.
      assert.deepEqual(got.outer, got.client, `${title}: no frame around it`);
      if (WM) assert.deepEqual(got.frame_extents, [0, 0, 0, 0], title);
    }
    const mainWindow = await describe(first, 'QUORIX // VRDL');
    assert.deepEqual(mainWindow.state.filter((s) => s.startsWith('_NET_WM_STATE_SKIP')), []);
    if (WM) assert.ok(mainWindow.frame_extents[2] > 0, 'the main window has a title bar');
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: false })");
  });

  await t.test('each side window takes its base look and page interface from the program\'s shared files', async () => {
    for (const name of ['overlay', 'roster', 'cam']) {
      const page = await first.page((url) => url === `${APP}/${name}.html`);
      // Only the shared sheet makes the panel absolute, and only the shared script defines windowOp.
      assert.deepEqual(await page.evaluate(() => [
        getComputedStyle(document.querySelector('.panel')).position, typeof windowOp]), ['absolute', 'function'], name);
    }
  });

  await t.test('a hidden side window keeps its timers at full rate', async () => {
    const cam = await first.page((url) => url === `${APP}/cam.html`);
    assert.equal(await kitCall(cam, '__QUORIX_KIT__.window.isVisible()'), false);
    // A throttled hidden page gets one timer run a second; this one wants twenty
    // within two seconds, and stops counting once it has them.
    const ticks = await cam.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const done = () => { clearInterval(id); clearTimeout(limit); resolve(n); };
      const id = setInterval(() => { if (++n >= 20) done(); }, 20);
      const limit = setTimeout(done, 2000);
    }));
    assert.ok(ticks >= 20, `${ticks} ticks in 2 s`);
  });

  await recordClicks(main);
  await recordClicks(overlay);
  const mainAt = await kitCall(main, '__QUORIX_KIT__.window.outerPosition()');

  await t.test('a click on the click-through overlay reaches the window beneath it, also after it was hidden and shown', async () => {
    assert.ok(mainAt.x < 300 && mainAt.y < 250, `the main window lies under the overlay (${JSON.stringify(mainAt)})`);
    assert.deepEqual(await clickThrough(first, 300, 250, [main, overlay]), [1, 0]);
    // A window manager frames the window anew at every show.
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_visible', { visible: false })");
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_visible', { visible: true })");
    assert.ok(await until(async () => (await describe(first, 'QUORIX Overlay')).viewable[0] === 1), 'shown again');
    assert.deepEqual(await clickThrough(first, 300, 250, [main, overlay]), [1, 0]);
  });

  await t.test('set_overlay_interactive makes it take clicks, on its whole area after a resize', async () => {
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_interactive', { interactive: true })");
    await overlay.waitForFunction(() => document.body.classList.contains('interactive'));
    assert.deepEqual(await clickAt(first, 300, 250, [main, overlay]), [0, 1]);
    await kitCall(overlay, '__QUORIX_KIT__.window.setSize(520, 560)');
    // The page sees its new size only after the window has taken it.
    await overlay.waitForFunction(() => window.innerWidth === 520 && window.innerHeight === 560);
    assert.deepEqual(await clickAt(first, 200 + 480, 150 + 520, [main, overlay]), [0, 1], 'the grown part takes clicks too');
  });

  await t.test('a close request from outside leaves interactive mode, hides the overlay and saves', async () => {
    await kitCall(overlay, '__QUORIX_KIT__.window.setPosition(260, 180)');
    await kitCall(main, `window.__seen = [];
      Promise.all(['quorix://overlay-mode', 'quorix://overlay-visible'].map((name) =>
        __QUORIX_KIT__.event.listen(name, (payload) => window.__seen.push([name, payload]))))`);
    await run(X11_POKE, ['close', 'QUORIX Overlay'], { env: { ...process.env, ...first.display() } });
    await main.waitForFunction(() => window.__seen.length >= 2);
    assert.deepEqual(await main.evaluate(() => window.__seen),
      [['quorix://overlay-mode', false], ['quorix://overlay-visible', false]]);
    assert.equal(await kitCall(overlay, '__QUORIX_KIT__.window.isVisible()'), false);
    assert.equal(await kitCall(main, "__QUORIX_INVOKE__('overlay_mode')"), false);
    const saved = savedConfig(first);
    assert.deepEqual(saved.overlay.geometry, { x: 260, y: 180, width: 520, height: 560, visible: false });
    assert.deepEqual(saved.roster, { x: 700, y: 150, width: 300, height: 400, visible: true });
    assert.equal(saved.overlay.opacity, 85);
  });

  await t.test('the positions saved in quorix.json come back on the next start', async () => {
    assert.equal(await first.terminate(), 0);
    again = await startQuorix({ appdata: first.appdata });
    const roster = await again.page((url) => url === `${APP}/roster.html`);
    const overlay2 = await again.page((url) => url === `${APP}/overlay.html`);
    await again.waitForLog('[boot] overlay + roster + cam prebuilt');
    assert.deepEqual(await kitCall(roster, `Promise.all([
      __QUORIX_KIT__.window.isVisible(), __QUORIX_KIT__.window.outerPosition(), __QUORIX_KIT__.window.innerSize()])`),
    [true, { x: 700, y: 150 }, { width: 300, height: 400 }]);
    assert.equal(await kitCall(overlay2, '__QUORIX_KIT__.window.isVisible()'), false, 'saved hidden, starts hidden');
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_overlay_visible', { visible: true })");
    // A window manager frames it after the show: the place settles once it is on screen.
    assert.ok(await until(async () => (await describe(again, 'QUORIX Overlay')).viewable[0] === 1), 'shown');
    const shown = () => kitCall(overlay2, `Promise.all([
      __QUORIX_KIT__.window.isVisible(), __QUORIX_KIT__.window.outerPosition(), __QUORIX_KIT__.window.innerSize()])`);
    const want = [true, { x: 260, y: 180 }, { width: 520, height: 560 }];
    await until(async () => isDeepStrictEqual(await shown(), want));
    assert.deepEqual(await shown(), want);
    // Shown where it was and not moved since: hiding it saves that place again.
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_overlay_visible', { visible: false })");
    assert.deepEqual(savedConfig(again).overlay.geometry, { x: 260, y: 180, width: 520, height: 560, visible: false });
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_overlay_visible', { visible: true })");
  });

  await t.test('a net keyed by a real XTest push-to-talk key shows on the overlay', async () => {
    const key = (state) => run(XTEST_KEY, [String(KC_F13), state], { env: { ...process.env, ...again.display() } });
    const main2 = await again.page((url) => url === `${APP}/index.html`);
    const overlay2 = await again.page((url) => url === `${APP}/overlay.html`);
    await signInWithFakes(main2);
    await main2.evaluate(() => requestMic());
    assert.equal(await main2.evaluate(() => toggleTx('alpha')), true, 'TX armed on alpha');
    await main2.evaluate(() => document.activeElement && document.activeElement.blur());

    const alphaRow = () => overlay2.evaluate(() => {
      const row = [...document.querySelectorAll('#list .row')].find((r) => r.querySelector('.name').textContent === 'ALPHA NET');
      return row ? { tx: !!row.querySelector('.tag.live'), held: !!row.querySelector('.tag.live.held'), monitored: row.classList.contains('mon') } : null;
    });
    // The overlay learns the state every 200 ms: the row can show before the snapshot with TX armed.
    await overlay2.waitForFunction(() => [...document.querySelectorAll('#list .row.mon .name')].some((n) => n.textContent === 'ALPHA NET'), { timeout: 30000 });
    assert.deepEqual(await alphaRow(), { tx: false, held: false, monitored: true });

    await key('down');
    await overlay2.waitForFunction(() => !!document.querySelector('#list .row .tag.live.held'), { timeout: 30000 });
    assert.deepEqual(await alphaRow(), { tx: true, held: true, monitored: true });

    await key('up');
    await overlay2.waitForFunction(() => !document.querySelector('#list .row .tag.live'), { timeout: 30000 });
    assert.deepEqual(await alphaRow(), { tx: false, held: false, monitored: true });
    assert.equal(await again.terminate(), 0);
  });
});
