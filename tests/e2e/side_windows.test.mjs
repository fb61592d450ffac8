// The side windows in the real program, bare and under each window manager of
// the test command: they are windows no manager touches, each loads the shared
// sheet and script from the program's own files, they stay over a stand-in game
// that is made the active window and then fullscreen, the overlay and the cam
// let clicks through to it, a click on the roster leaves it the keyboard, the
// pointer moves and resizes the interactive overlay, a close request from
// outside hides it and saves, their places come back unchanged over two
// restarts, and a net keyed by a real XTest push-to-talk key shows on the
// overlay. The starts share one configuration, so the later ones also carry
// the restart and push-to-talk checks (a start of the engine is the dearest
// step here).
//
// On the screens: the side windows are kept wholly on a screen when a monitor
// is unplugged while they are shown (and go back when it is docked again),
// when their places were saved on a monitor that is gone, and when they were
// saved under another scale, and what is saved meanwhile is the place the
// operator gave them; they keep their logical place and size across a live
// change of scale, and every window's page draws at the new scale, while the
// main and Hotkeys windows keep the place and size they were given in the
// screen's pixels, larger or moved in only while a scale's minimum asks for
// it; a window
// across the seam of two monitors stays there; a size saved far larger than
// the desk costs no more than the desk; and they are raised just above a
// managed window, never over a screen locker or a menu, and back over the game
// once a notification that held them under it closes.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { isDeepStrictEqual, promisify } from 'node:util';

import {
  MANAGED, PATIENCE, PREBUILT, SIDE, WM, clientRects, describeWindow as describe, endAll, hasFocus, heldToTheScreen, hiddenTimersKeepPace, managedAt, operator,
  readProc, sideConfig, signInWithFakes, startDesktop, startGame, startQuorix, startXsettings, stopIfBroken, topAt, until,
} from './harness.mjs';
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

// QUORIX_E2E_SIDE runs one part of the file, "windows" or "screens" (ctest
// runs each as an entry of its own); without it both run.
const PART = process.env.QUORIX_E2E_SIDE || '';
const part = (name) => ({ skip: PART !== '' && PART !== name });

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
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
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
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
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

const placeOf = (page) => kitCall(page, `Promise.all([
  __QUORIX_KIT__.window.isVisible(), __QUORIX_KIT__.window.outerPosition(), __QUORIX_KIT__.window.innerSize()])`);
const centre = (d) => [d.client[0] + Math.floor(d.client[2] / 2), d.client[1] + Math.floor(d.client[3] / 2)];
const poke = (q, ...args) => run(X11_POKE, args.map(String), { env: { ...process.env, ...q.display() } });

test('the overlay: click-through, interactive, its place across starts, closing from outside, and a real push-to-talk key on it', part('windows'), async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const first = await startQuorix({
    config: {
      server_origin: origin,
      bindings: [{ id: 'ptt-alpha', accelerator: 'F13', target: { kind: 'net', id: 'alpha' } }],
      overlay: { opacity: 85, geometry: { x: 200, y: 150, width: 320, height: 420, visible: true } },
      roster: { x: 700, y: 150, width: 300, height: 400, visible: true },
      cam: { x: 1100, y: 150, width: 480, height: 300, visible: false },
    },
  });
  let again;
  let third;
  let game;
  t.after(async () => {
    game?.close();
    await endAll(third, again, first, server);
  });
  stopIfBroken(t, first);
  const main = await first.page((url) => url === `${APP}/index.html`);
  const overlay = await first.page((url) => url === `${APP}/overlay.html`);
  await first.waitForLog(PREBUILT);
  await overlay.waitForFunction(() => document.getElementById('modeChip').hidden);

  await t.test('the overlay was restored where it was saved, shown, click-through', async () => {
    assert.deepEqual(await kitCall(overlay, `Promise.all([
      __QUORIX_KIT__.window.isVisible(), __QUORIX_KIT__.window.outerPosition(), __QUORIX_KIT__.window.innerSize()])`),
    [true, { x: 200, y: 150 }, { width: 320, height: 420 }]);
    assert.equal(await kitCall(main, "__QUORIX_INVOKE__('overlay_mode')"), false);
  });

  await t.test('the side windows are windows no manager touches, transient for nothing, never asking for the keyboard', async () => {
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: true })");
    for (const { title } of SIDE) {
      const got = await describe(first, title);
      assert.equal(got.override_redirect[0], 1, `${title}: unmanaged`);
      assert.equal(got.transient, undefined, `${title}: transient for no window (a hidden leader least of all)`);
      assert.ok(!got.type.includes('_NET_WM_WINDOW_TYPE_UTILITY'), `${title}: not a utility window (${got.type.join(' ')})`);
      assert.equal(got.input[0], 0, `${title}: does not ask for the keyboard`);
      // Nothing of a frame around it: the window on the screen is the window itself.
      assert.deepEqual(got.outer, got.client, `${title}: no frame around it`);
    }
    const mainWindow = await describe(first, 'QUORIX // VRDL');
    assert.equal(mainWindow.override_redirect[0], 0, 'the main window stays managed');
    if (WM) assert.equal(mainWindow.managed[0], 1, 'the manager manages the main window');
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: false })");
  });

  await t.test('each side window takes its base look and page interface from the program\'s shared files', async () => {
    for (const { page: name } of SIDE) {
      const page = await first.page((url) => url === `${APP}/${name}.html`);
      // Only the shared sheet makes the panel absolute, and only the shared script defines windowOp.
      assert.deepEqual(await page.evaluate(() => [
        getComputedStyle(document.querySelector('.panel')).position, typeof windowOp]), ['absolute', 'function'], name);
    }
  });

  await t.test('a hidden side window keeps its timers at full rate', async () => {
    const cam = await first.page((url) => url === `${APP}/cam.html`);
    assert.equal(await kitCall(cam, '__QUORIX_KIT__.window.isVisible()'), false);
    assert.ok(await hiddenTimersKeepPace(cam, main), 'the hidden cam window\'s timers fell behind the shown main window\'s');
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
    assert.ok(await until(async () => (await describe(first, 'QUORIX Overlay')).viewable[0] === 1, { on: first }), 'shown again');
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

  await t.test('over a stand-in game, made the active window and then fullscreen, the side windows stay on top, let clicks through and leave it the keyboard', async () => {
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_interactive', { interactive: false })");
    await overlay.waitForFunction(() => !document.body.classList.contains('interactive'));
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: true })");
    const roster = await first.page((url) => url === `${APP}/roster.html`);
    const cam = await first.page((url) => url === `${APP}/cam.html`);
    await recordClicks(roster);
    await recordClicks(cam);
    game = await startGame(first);
    const gameClicks = () => game.clicks();
    for (const step of ['activate', 'fullscreen']) {
      game.send(step);
      assert.ok(await until(() => hasFocus(first, game.title), { on: first }), `${step}: the game has the keyboard`);
      if (step === 'fullscreen') {
        assert.ok(await until(() => isDeepStrictEqual(game.geometry(), [0, 0, 1920, 1200]), { on: first }),
          `${step}: the game fills the screen (${game.geometry()})`);
      }
      const at = {};
      for (const { title } of SIDE) {
        const d = await describe(first, title);
        assert.equal(d.viewable[0], 1, `${step}: ${title} is shown`);
        at[title] = centre(d);
        // The game went over them; the program puts them back on top.
        assert.ok(await until(async () => (await topAt(first, ...at[title])) === title, { on: first }),
          `${step}: ${title} on top at its centre, not ${await topAt(first, ...at[title])}`);
      }
      const sideBefore = [await clicks(overlay), await clicks(cam)];
      for (const title of ['QUORIX Overlay', 'QUORIX Cam']) {
        const before = gameClicks();
        await poke(first, 'click', ...at[title]);
        assert.ok(await until(() => gameClicks() > before, { on: first }), `${step}: a click on the ${title} reaches the game`);
      }
      assert.deepEqual([await clicks(overlay), await clicks(cam)], sideBefore, `${step}: the click-through overlay and cam saw no click`);
      const rosterBefore = await clicks(roster);
      const gameBefore = gameClicks();
      await poke(first, 'click', ...at['QUORIX Roster']);
      assert.ok(await until(async () => (await clicks(roster)) > rosterBefore, { on: first }), `${step}: the roster takes its click`);
      assert.equal(gameClicks(), gameBefore, `${step}: the game did not get the roster's click`);
      // A focus change comes after the click, if at all: give it the time a manager takes.
      await sleep(300);
      assert.ok(await hasFocus(first, game.title), `${step}: the game keeps the keyboard after a click on the roster`);
      for (const { title } of SIDE) assert.equal(await hasFocus(first, title), false, `${step}: ${title} has no focus`);
    }
    await kitCall(main, "__QUORIX_INVOKE__('set_cam_visible', { visible: false })");
  });

  await t.test('the pointer moves and resizes the interactive overlay, over the fullscreen game', async () => {
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_interactive', { interactive: true })");
    await overlay.waitForFunction(() => document.body.classList.contains('interactive'));
    const [, start, size] = await placeOf(overlay);
    // Press on the head, move in steps, hold until the window has followed, release.
    const drag = async (from, by, want) => {
      await poke(first, 'pointer', ...from);
      await poke(first, 'button', 'down');
      for (let k = 1; k <= 4; k++) {
        await poke(first, 'pointer', from[0] + Math.round((by[0] * k) / 4), from[1] + Math.round((by[1] * k) / 4));
        await sleep(30);
      }
      const followed = await until(async () => isDeepStrictEqual(await placeOf(overlay), want), { on: first });
      await poke(first, 'button', 'up');
      return followed;
    };
    const head = await overlay.evaluate(() => {
      const r = document.getElementById('head').getBoundingClientRect();
      return [Math.round(r.left + 40), Math.round(r.top + r.height / 2)];
    });
    const moved = { x: start.x + 60, y: start.y + 40 };
    assert.ok(await drag([start.x + head[0], start.y + head[1]], [60, 40], [true, moved, size]),
      `moved by the pointer: ${JSON.stringify(await placeOf(overlay))}`);
    const grip = await overlay.evaluate(() => {
      const r = document.getElementById('grip').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    });
    const grown = { width: size.width + 30, height: size.height + 20 };
    assert.ok(await drag([moved.x + grip[0], moved.y + grip[1]], [30, 20], [true, moved, grown]),
      `resized by the pointer: ${JSON.stringify(await placeOf(overlay))}`);
    // Released: the pointer moves on, the window stays.
    await poke(first, 'pointer', 50, 50);
    await sleep(200);
    assert.deepEqual(await placeOf(overlay), [true, moved, grown]);
    assert.ok(await hasFocus(first, game.title), 'the game kept the keyboard through both');
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_interactive', { interactive: false })");
    // Leaving interactive mode saves what the pointer did.
    assert.deepEqual(savedConfig(first).overlay.geometry, { ...moved, ...grown, visible: true });
    await kitCall(main, "__QUORIX_INVOKE__('set_overlay_interactive', { interactive: true })");
    game.close();
    game = null;
  });

  await t.test('a close request from outside leaves interactive mode, hides the overlay and saves', async () => {
    await kitCall(overlay, '__QUORIX_KIT__.window.setPosition(260, 180)');
    await kitCall(overlay, '__QUORIX_KIT__.window.setSize(520, 560)');
    await overlay.waitForFunction(() => window.innerWidth === 520 && window.innerHeight === 560);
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
    assert.deepEqual(saved.cam, { x: 1100, y: 150, width: 480, height: 300, visible: false });
    assert.equal(saved.overlay.opacity, 85);
  });

  // Where each window was saved, and what the X server must show for it.
  const savedPlaces = {
    overlay: { x: 260, y: 180, width: 520, height: 560 },
    roster: { x: 700, y: 150, width: 300, height: 400 },
    cam: { x: 1100, y: 150, width: 480, height: 300 },
  };
  // Every side window shown where it was saved, to the page and to the server.
  const checkPlaces = async (q, step) => {
    await kitCall(main2Of(q), "__QUORIX_INVOKE__('set_overlay_visible', { visible: true })");
    await kitCall(main2Of(q), "__QUORIX_INVOKE__('set_cam_visible', { visible: true })");
    for (const { title, page } of SIDE) {
      const p = await q.page((url) => url === `${APP}/${page}.html`);
      const { x, y, width, height } = savedPlaces[page];
      const want = [true, { x, y }, { width, height }];
      await until(async () => isDeepStrictEqual(await placeOf(p), want), { on: q });
      assert.deepEqual(await placeOf(p), want, `${step}: ${page}`);
      assert.deepEqual((await describe(q, title)).client, [x, y, width, height], `${step}: ${title} on the screen`);
    }
  };
  const mainPages = new Map();
  const main2Of = (q) => mainPages.get(q);

  await t.test('the positions saved in quorix.json come back on the next start', async () => {
    assert.equal(await first.terminate(), 0);
    again = await startQuorix({ appdata: first.appdata });
    stopIfBroken(t, again);
    const roster = await again.page((url) => url === `${APP}/roster.html`);
    const overlay2 = await again.page((url) => url === `${APP}/overlay.html`);
    mainPages.set(again, await again.page((url) => url === `${APP}/index.html`));
    await again.waitForLog(PREBUILT);
    assert.deepEqual(await placeOf(roster), [true, { x: 700, y: 150 }, { width: 300, height: 400 }]);
    assert.equal(await kitCall(overlay2, '__QUORIX_KIT__.window.isVisible()'), false, 'saved hidden, starts hidden');
    await checkPlaces(again, 'first restart');
    // Shown where it was and not moved since: hiding it saves that place again.
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_overlay_visible', { visible: false })");
    assert.deepEqual(savedConfig(again).overlay.geometry, { ...savedPlaces.overlay, visible: false });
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
    await overlay2.waitForFunction(() => [...document.querySelectorAll('#list .row.mon .name')].some((n) => n.textContent === 'ALPHA NET'));
    assert.deepEqual(await alphaRow(), { tx: false, held: false, monitored: true });

    await key('down');
    await overlay2.waitForFunction(() => !!document.querySelector('#list .row .tag.live.held'));
    assert.deepEqual(await alphaRow(), { tx: true, held: true, monitored: true });

    await key('up');
    await overlay2.waitForFunction(() => !document.querySelector('#list .row .tag.live'));
    assert.deepEqual(await alphaRow(), { tx: false, held: false, monitored: true });
    assert.equal(await again.terminate(), 0);
  });

  await t.test('a second restart finds every side window where the first left it, and saves the same places', async () => {
    const saved = savedConfig(again);
    assert.deepEqual([saved.overlay.geometry, saved.roster, saved.cam], [
      { ...savedPlaces.overlay, visible: true }, { ...savedPlaces.roster, visible: true }, { ...savedPlaces.cam, visible: true }]);
    third = await startQuorix({ appdata: first.appdata });
    stopIfBroken(t, third);
    mainPages.set(third, await third.page((url) => url === `${APP}/index.html`));
    await third.waitForLog(PREBUILT);
    await checkPlaces(third, 'second restart');
    assert.equal(await third.terminate(), 0);
    const after = savedConfig(third);
    assert.deepEqual([after.overlay.geometry, after.roster, after.cam], [saved.overlay.geometry, saved.roster, saved.cam]);
  });
});

// ---- on the screens

const savedPlace = (saved, page) => {
  const g = page === 'overlay' ? saved.overlay.geometry : saved[page];
  return { x: g.x, y: g.y, width: g.width, height: g.height };
};
const rectOf = ({ x, y, width, height }, scale = 1) => [x, y, width, height].map((v) => v * scale);
const within = ([x, y, w, h], [sx, sy, sw, sh]) => x >= sx && y >= sy && x + w <= sx + sw && y + h <= sy + sh;
const shownAt = async (q, want, scale = 1) => isDeepStrictEqual(await clientRects(q),
  Object.fromEntries(Object.entries(want).map(([page, place]) => [page, rectOf(place, scale)])));
// This start's own lines (the log file is the folder's, shared by every start).
const fitLines = (q) => q.output().split('\n').filter((l) => l.includes('was not wholly on a screen'));
const savedPlaces = (q) => Object.fromEntries(SIDE.map(({ page }) => [page, savedPlace(savedConfig(q), page)]));
// Hides the cam, which saves every side window's place, and shows it again.
async function saveByHidingTheCam(q) {
  const roster = await q.page((url) => url === `${APP}/roster.html`);
  await kitCall(roster, "__QUORIX_KIT__.invoke('set_cam_visible', { visible: false })");
  assert.equal(savedConfig(q).cam.visible, false, 'the hide saved the places');
  await kitCall(roster, "__QUORIX_KIT__.invoke('set_cam_visible', { visible: true })");
}

// A 3840 x 1080 screen holding two monitors side by side: LEFT, 1920 x 1080 at
// the origin, and RIGHT (an xrandr monitor geometry) beside it.
async function twoMonitors(right) {
  const desktop = await startDesktop({ screen: '3840x1080x24' });
  const xenv = { ...process.env, DISPLAY: desktop.DISPLAY };
  const xrandr = (...args) => run('xrandr', args, { env: xenv });
  await xrandr('--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen');
  await xrandr('--setmonitor', 'RIGHT', right, 'none');
  return { desktop, xenv, xrandr };
}

test('on the screens: a monitor unplugged and docked again under the shown side windows, and a locker and a menu over them', part('screens'), async (t) => {
  // Two monitors side by side on one 3840 x 1080 screen, and a mode of the left
  // half alone for the screen to shrink to when the right one is unplugged.
  const { desktop, xenv, xrandr } = await twoMonitors('1920/508x1080/286+1920+0');
  await xrandr('--newmode', 'left', '0', '1920', '1920', '1920', '1920', '1080', '1080', '1080', '1080');
  await xrandr('--addmode', 'screen', 'left');
  const docked = {
    overlay: { x: 2600, y: 300, width: 320, height: 420 },
    roster: { x: 700, y: 150, width: 300, height: 400 },
    cam: { x: 3300, y: 760, width: 480, height: 300 },
  };
  const q = await startQuorix({ display: desktop, config: sideConfig(docked) });
  const covers = [];
  let editor;
  t.after(async () => {
    editor?.close();
    for (const c of covers) c.stdin.end();
    await endAll(q, desktop);
  });
  stopIfBroken(t, q);
  await q.waitForLog(PREBUILT);

  await t.test('windows on a monitor open where they were saved, on either monitor', async () => {
    assert.ok(await until(() => shownAt(q, docked), { on: q }), JSON.stringify(await clientRects(q)));
    assert.deepEqual(fitLines(q), []);
  });

  const undocked = { ...docked, overlay: { ...docked.overlay, x: 1600 }, cam: { ...docked.cam, x: 1440 } };
  await t.test('the right monitor unplugged and the screen shrunk: every side window on the left one, and what is saved meanwhile is still the docked layout', async () => {
    await xrandr('--delmonitor', 'RIGHT');
    await xrandr('--output', 'screen', '--mode', 'left', '--fb', '1920x1080');
    assert.ok(await until(async () => Object.values(await clientRects(q)).every((r) => r && within(r, [0, 0, 1920, 1080])), { on: q }),
      `on the screen: ${JSON.stringify(await clientRects(q))}`);
    assert.deepEqual(await clientRects(q), Object.fromEntries(Object.entries(undocked).map(([k, v]) => [k, rectOf(v)])),
      'moved in only as far as needed, the roster not at all');
    assert.equal(fitLines(q).length, 2, fitLines(q).join('\n'));
    assert.ok(fitLines(q).some((l) => l.includes('overlay window') && l.includes('2600,300 320x420') && l.includes('1600,300 320x420')),
      fitLines(q).join('\n'));
    // Hiding the cam saves every place, as a quit would.
    await saveByHidingTheCam(q);
    assert.deepEqual(savedPlaces(q), docked);
    assert.ok(await until(() => shownAt(q, undocked), { on: q }), JSON.stringify(await clientRects(q)));
  });

  await t.test('docked again: they go back where they were left', async () => {
    await xrandr('--fb', '3840x1080', '--output', 'screen', '--mode', '3840x1080');
    await xrandr('--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none');
    assert.ok(await until(() => shownAt(q, docked), { on: q }), JSON.stringify(await clientRects(q)));
    assert.ok(q.output().includes('[shell] the overlay window goes back from 1600,300 320x420 to 2600,300 320x420'),
      q.output().split('\n').filter((l) => l.includes('[shell]')).join('\n'));
  });

  await t.test('a locker and a menu over the side windows stay over them when a managed window is raised', async () => {
    const cover = async (...args) => {
      const child = spawn(X11_POKE, ['cover', ...args.map(String)], { env: xenv, stdio: ['pipe', 'pipe', 'inherit'] });
      covers.push(child);
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      assert.ok(await until(() => out.includes('ready'), { on: q }), `${args[0]} shown`);
    };
    // A managed window under them, then a locker as i3lock makes it (the whole
    // screen, raising itself again when covered) and a menu over the roster.
    editor = await startGame(q, 'Stand-in Editor');
    await cover('Stand-in Locker', 0, 0, 3840, 1080, 'keep-top');
    await cover('Stand-in Menu', 750, 200, 180, 240);
    const stack = async () => (await run(X11_POKE, ['stack'], { env: xenv })).stdout.split('\n').filter(Boolean);
    const sides = SIDE.map(({ title }) => title);
    // Bottom first: the editor (when `overEditor`), then every side window,
    // then the locker and the menu; and nothing moves on by itself afterwards.
    const settled = (s, overEditor) => {
      const at = (title) => s.indexOf(title);
      const lowestCover = Math.min(at('Stand-in Locker'), at('Stand-in Menu'));
      return sides.every((title) => at(title) >= 0 && at(title) < lowestCover) &&
        (!overEditor || sides.every((title) => at(title) > at('Stand-in Editor')));
    };
    const holds = async (step, overEditor) => {
      assert.ok(await until(async () => settled(await stack(), overEditor), { on: q }), `${step}: ${(await stack()).join(' < ')}`);
      await sleep(500);
      assert.ok(settled(await stack(), overEditor), `${step}, later: ${(await stack()).join(' < ')}`);
    };
    // The editor raised over the side windows and just under the menu, as
    // managers raise their windows under the unmanaged ones (a manager's
    // frame refuses the client's own request, and its manager keeps the
    // editor under the side windows): they go just above it, and no higher.
    editor.send('below Stand-in Menu');
    await holds('raised under the menu', true);
    // Raised to the top, over the locker and the menu, as only a bare server
    // lets a window do: the locker climbs back over it, and the side windows
    // stay under the menu and the locker even though the editor covers them.
    editor.send('activate');
    await holds('raised over everything', !!WM);
  });
});

test('on the screens: places saved off every screen open on it, and places saved at scale 1 stay on screen at 2 without creeping', part('screens'), async (t) => {
  // Saved on a 3840-wide desk, opened on 1920 x 1080.
  const offScreen = {
    overlay: { x: 1980, y: 300, width: 320, height: 420 },
    roster: { x: 2600, y: 150, width: 300, height: 400 },
    cam: { x: 3400, y: 760, width: 480, height: 300 },
  };
  const first = await startQuorix({ screen: '1920x1080x24', config: sideConfig(offScreen) });
  const starts = [first];
  t.after(() => endAll(...starts));
  stopIfBroken(t, first);
  await first.waitForLog(PREBUILT);

  await t.test('places saved off every screen: on the screen at start, said in the log, and what is saved at exit is still the saved place', async () => {
    const onScreen = {
      overlay: { ...offScreen.overlay, x: 1600 },
      roster: { ...offScreen.roster, x: 1620 },
      cam: { ...offScreen.cam, x: 1440 },
    };
    assert.ok(await until(() => shownAt(first, onScreen), { on: first }), JSON.stringify(await clientRects(first)));
    for (const { page } of SIDE) {
      const { x, y, width, height } = offScreen[page];
      assert.ok(fitLines(first).some((l) => l.includes(`the ${page} window`) && l.includes(`at ${x},${y} ${width}x${height}`)),
        `${page}: ${fitLines(first).join('\n')}`);
    }
    assert.equal(await first.terminate(), 0);
    assert.deepEqual(savedPlaces(first), offScreen);
  });

  // On screen at scale 1; at 2 the 1920 x 1080 screen is 960 x 540 logical pixels.
  const atScale1 = {
    overlay: { x: 1560, y: 300, width: 320, height: 420 },
    roster: { x: 40, y: 560, width: 300, height: 400 },
    cam: { x: 1500, y: 760, width: 480, height: 300 },
  };
  const atScale2 = {
    overlay: { ...atScale1.overlay, x: 640, y: 120 },
    roster: { ...atScale1.roster, y: 140 },
    cam: { ...atScale1.cam, x: 480, y: 240 },
  };
  const startAt2 = async () => {
    const q = await startQuorix({ appdata: first.appdata, screen: '1920x1080x24', env: { QT_SCALE_FACTOR: '2' } });
    starts.push(q);
    stopIfBroken(t, q);
    await q.waitForLog(PREBUILT);
    return q;
  };

  await t.test('saved at scale 1, opened at 2: on the screen, and the place saved at 1 kept', async () => {
    fs.writeFileSync(path.join(first.configDir, 'quorix.json'), JSON.stringify(sideConfig(atScale1), null, 2));
    const q = await startAt2();
    assert.ok(await until(() => shownAt(q, atScale2, 2), { on: q }), JSON.stringify(await clientRects(q)));
    assert.equal(fitLines(q).length, 3, fitLines(q).join('\n'));
    assert.equal(await q.terminate(), 0);
    assert.deepEqual(savedPlaces(q), atScale1);
  });

  await t.test('three restarts at scale 2 with nothing moved: every window shown and saved exactly as before', async () => {
    for (let i = 1; i <= 3; i++) {
      const q = await startAt2();
      assert.ok(await until(() => shownAt(q, atScale2, 2), { on: q }), `restart ${i}: ${JSON.stringify(await clientRects(q))}`);
      assert.equal(await q.terminate(), 0);
      assert.equal(fitLines(q).length, 3, `restart ${i}: ${fitLines(q).join('\n')}`);
      assert.deepEqual(savedPlaces(q), atScale1, `restart ${i}`);
    }
  });
});

// Each side window's close button (the overlay's and the cam's show only
// while they are interactive).
const CLOSE_BUTTON = { overlay: 'hideBtn', roster: 'closeBtn', cam: 'closeBtn' };

// What is wrong with how a side window's page is drawn at `scale` (nothing:
// an empty list): its devicePixelRatio, its page against its window on the X
// server, its close button and resize grip inside that window, and, as the
// screen shows it, the grip's colour at the grip's corner, which the page
// reaches only when it is drawn at its scale over the whole window.
async function sideDrawing(q, { title, page: name }, scale) {
  const page = await q.page((url) => url === `${APP}/${name}.html`);
  const got = await page.evaluate((close) => {
    const box = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom];
    };
    const grip = getComputedStyle(document.documentElement).getPropertyValue('--accent-dim').trim();
    return { dpr: devicePixelRatio, width: innerWidth, height: innerHeight, close: box(close), grip: box('grip'), colour: grip };
  }, CLOSE_BUTTON[name]);
  const [x, y, width, height] = (await describe(q, title)).client;
  const wrong = [];
  if (got.dpr !== scale) wrong.push(`devicePixelRatio ${got.dpr}`);
  if (Math.abs(got.width * got.dpr - width) > 1 || Math.abs(got.height * got.dpr - height) > 1) {
    wrong.push(`a page of ${got.width}x${got.height} at ${got.dpr} in a window of ${width}x${height}`);
  }
  for (const part of ['close', 'grip']) {
    const [l, t, r, b] = got[part].map((v) => v * got.dpr);
    if (!(r > l && b > t && l >= 0 && t >= 0 && r <= width + 1 && b <= height + 1)) {
      wrong.push(`its ${part === 'close' ? 'close button' : 'grip'} at ${[l, t, r, b].map(Math.round)} in a window of ${width}x${height}`);
    }
  }
  const px = x + Math.floor((got.grip[2] - 3) * got.dpr);
  const py = y + Math.floor((got.grip[3] - 3) * got.dpr);
  const want = got.colour.match(/^#(..)(..)(..)$/).slice(1).map((h) => parseInt(h, 16));
  const seen = (await poke(q, 'pixel', px, py)).stdout.trim().split(' ').map(Number);
  if (seen.length !== 3 || seen.some((v, i) => Math.abs(v - want[i]) > 16)) {
    wrong.push(`the screen shows ${seen} at ${px},${py}, where the grip's corner (${want}) belongs`);
  }
  return wrong.length ? `${name}: ${wrong.join('; ')}` : '';
}

// What is wrong with a managed window's page at `scale` (nothing: an empty
// list): its devicePixelRatio, and its page against its window on the X
// server. The main window is always shown; the Hotkeys window once opened.
// A tiling manager holds each window to its tile, which at 2 is narrower than
// the windows' smallest sizes, so there only the ratio is checked.
async function managedDrawing(q, scale) {
  const wrong = [];
  for (const [name, url, title] of [['main', 'setup.html', 'QUORIX // VRDL'], ['Hotkeys', 'settings.html', 'QUORIX — Hotkeys']]) {
    const page = await q.page((u) => u === `${APP}/${url}`);
    const [shown, dpr, width, height] = await kitCall(page, `__QUORIX_KIT__.window.isVisible().then((shown) =>
      [shown, devicePixelRatio, innerWidth, innerHeight])`);
    if (!shown) continue;
    const { client } = await describe(q, title);
    if (dpr !== scale) wrong.push(`${name}: devicePixelRatio ${dpr}`);
    if (WM !== 'i3' && (Math.abs(width * dpr - client[2]) > 2 || Math.abs(height * dpr - client[3]) > 2)) {
      wrong.push(`${name}: a page of ${width}x${height} at ${dpr} in a window of ${client[2]}x${client[3]}`);
    }
  }
  return wrong;
}

// Every window's page drawn at `scale`, waited for; fails naming what is not.
async function drawnAt(q, scale, step) {
  const wrong = async () => [...(await Promise.all(SIDE.map((w) => sideDrawing(q, w, scale)))).filter(Boolean),
    ...(await managedDrawing(q, scale))];
  await until(async () => (await wrong()).length === 0, { on: q, step });
  assert.deepEqual(await wrong(), [], step);
}

// A tiling manager holds each window to its tile, whatever place and size it was given.
const SIZES_KEPT = WM !== 'i3';
// Both managed windows held to the screen under `scale`, waited for.
async function managedHeld(q, scale, step) {
  const wrong = async () => (await Promise.all(Object.keys(MANAGED).map((name) => heldToTheScreen(q, name, scale)))).filter(Boolean);
  await until(async () => (await wrong()).length === 0, { on: q, step });
  assert.deepEqual(await wrong(), [], step);
}
test('on the screens: a live change of scale keeps each side window\'s logical place and size, draws every window\'s page at the new scale, saves only what the operator set, and the main and Hotkeys windows keep the place and size they were given', part('screens'), async (t) => {
  const desktop = await startDesktop({ screen: '1920x1080x24' });
  const xsettings = await startXsettings(desktop, 96);
  const places = {
    overlay: { x: 200, y: 150, width: 320, height: 420 },
    roster: { x: 700, y: 150, width: 300, height: 400 },
    cam: { x: 1100, y: 150, width: 480, height: 300 },
  };
  const q = await startQuorix({ display: desktop, config: sideConfig(places) });
  t.after(() => {
    xsettings.close();
    return endAll(q, desktop);
  });
  stopIfBroken(t, q);
  await q.waitForLog(PREBUILT);
  const roster = await q.page((url) => url === `${APP}/roster.html`);
  // Interactive, the overlay and the cam show their close buttons and grips.
  await kitCall(roster, "__QUORIX_KIT__.invoke('set_overlay_interactive', { interactive: true })");
  await kitCall(roster, "__QUORIX_KIT__.invoke('open_settings')");
  const settings = await q.page((url) => url === `${APP}/settings.html`);
  assert.ok(await until(() => shownAt(q, places), { on: q }), JSON.stringify(await clientRects(q)));
  await drawnAt(q, 1, 'at the start');
  // Their own places and sizes, in the server's pixels: the program's sizes at
  // 1, and low places the operator moves them to, where 1.5 and 2 make them
  // larger than fits (the main window's foot 20 px above the screen's).
  const own = { main: [300, 140, 1440, 920], hotkeys: [960, 230, 880, 780] };
  if (SIZES_KEPT) {
    await managedAt(q, { main: own.main.slice(2), hotkeys: own.hotkeys.slice(2) }, 'the program\'s sizes at the start');
    await operator.move(q, 'main', 300, 140);
    await operator.move(q, 'hotkeys', 960, 230);
    await managedAt(q, own, 'moved low by the operator');
  }

  // Where every window is at each scale as the desktop sets it, in logical
  // pixels (1920 x 1080 is 1280 x 720 at 1.5 and 960 x 540 at 2): a window
  // that does not fit is shown on the screen; back at 1 each is where the
  // operator put it.
  await t.test('Xft/DPI 144: every side window keeps its logical size, on the screen at 1.5, and every page draws at 1.5; the main and Hotkeys windows at their minimum, moved in to fit', async () => {
    await xsettings.set(144);
    const at = { ...places, cam: { ...places.cam, x: 800 } };
    assert.ok(await until(() => shownAt(q, at, 1.5), { on: q }), `on the X server: ${JSON.stringify(await clientRects(q))}`);
    await drawnAt(q, 1.5, 'at 1.5');
    // 1440 x 920 is 960 x 613 at 1.5, 880 x 780 is 587 x 520: each grows to
    // its minimum while 1.5 lasts, and is moved in as far as that needs.
    if (SIZES_KEPT) {
      await managedAt(q, { main: [1440, 960], hotkeys: [1020, 780] }, 'the managed windows at 1.5');
      await managedHeld(q, 1.5, 'the managed windows on the screen at 1.5');
    }
  });

  // The operator resizes the roster by its grip at 1.5 (the pointer in the
  // server's pixels), and then hides the cam, which saves every place.
  const operatorPlaces = { ...places, roster: { ...places.roster, width: 330, height: 420 } };
  await t.test('at 1.5 the pointer resizes the roster, and a save keeps that and the cam\'s own place, not where 1.5 shows it', async () => {
    const [grip, [x, y]] = await Promise.all([
      roster.evaluate(() => {
        const r = document.getElementById('grip').getBoundingClientRect();
        return [(r.left + r.width / 2) * devicePixelRatio, (r.top + r.height / 2) * devicePixelRatio].map(Math.round);
      }),
      describe(q, 'QUORIX Roster').then((d) => d.client),
    ]);
    const from = [x + grip[0], y + grip[1]];
    await poke(q, 'pointer', ...from);
    await poke(q, 'button', 'down');
    for (let k = 1; k <= 3; k++) await poke(q, 'pointer', from[0] + 15 * k, from[1] + 10 * k);
    const want = [true, { x: 700, y: 150 }, { width: 330, height: 420 }];
    const followed = await until(async () => isDeepStrictEqual(await placeOf(roster), want), { on: q });
    await poke(q, 'button', 'up');
    assert.ok(followed, JSON.stringify(await placeOf(roster)));
    await drawnAt(q, 1.5, 'the roster resized at 1.5');
    await saveByHidingTheCam(q);
    assert.deepEqual(savedPlaces(q), operatorPlaces);
  });

  await t.test('Xft/DPI 96 from 1.5: the side windows, and the main and Hotkeys windows, back where and as large as the operator had them', async () => {
    await xsettings.set(96);
    assert.ok(await until(() => shownAt(q, operatorPlaces), { on: q }), `on the X server: ${JSON.stringify(await clientRects(q))}`);
    await drawnAt(q, 1, 'back at 1 from 1.5');
    if (SIZES_KEPT) await managedAt(q, own, 'back at 1 from 1.5');
  });

  await t.test('moved at 1 and resized at 1.5 by the operator, the Hotkeys window has that place and size back at 96, and the main window its own', async () => {
    if (SIZES_KEPT) {
      own.hotkeys = [520, 150, 880, 780];
      await operator.move(q, 'hotkeys', 520, 150);
      await managedAt(q, own, 'the Hotkeys window moved at 1');
    }
    await xsettings.set(144);
    await drawnAt(q, 1.5, 'at 1.5 again');
    if (SIZES_KEPT) {
      await managedAt(q, { main: [1440, 960], hotkeys: [1020, 780] }, 'the managed windows at 1.5 again');
      own.hotkeys = [520, 150, 1200, 900];
      await operator.resize(q, 'hotkeys', [1200, 900]);
      await managedAt(q, { hotkeys: own.hotkeys }, 'the Hotkeys window resized at 1.5');
    }
    await xsettings.set(96);
    await drawnAt(q, 1, 'back at 1 from 1.5 again');
    if (SIZES_KEPT) await managedAt(q, own, 'back at 1 from 1.5 again');
  });

  await t.test('Xft/DPI 192 while the cam and the Hotkeys window are hidden: on the screen at 2, both shown afterwards draw at 2 too, and the main and Hotkeys windows are at their minimum as far as the screen holds it, on the screen', async () => {
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_cam_visible', { visible: false })");
    await kitCall(settings, '__QUORIX_KIT__.window.hide()');
    await xsettings.set(192);
    await kitCall(roster, "__QUORIX_KIT__.invoke('set_cam_visible', { visible: true })");
    await kitCall(roster, "__QUORIX_KIT__.invoke('open_settings')");
    const at = {
      overlay: { ...operatorPlaces.overlay, y: 120 },
      roster: { ...operatorPlaces.roster, x: 630, y: 120 },
      cam: { ...operatorPlaces.cam, x: 480 },
    };
    assert.ok(await until(() => shownAt(q, at, 2), { on: q }), `on the X server: ${JSON.stringify(await clientRects(q))}`);
    await drawnAt(q, 2, 'at 2');
    if (SIZES_KEPT) {
      // 960 x 640 at 2 is more than a 1080-pixel screen holds: the main
      // window is as large as it does, the Hotkeys window at its minimum.
      await managedHeld(q, 2, 'the managed windows at 2');
      await managedAt(q, { hotkeys: [1360, 1040] }, 'the Hotkeys window at 2');
    }
  });

  await t.test('Xft/DPI 96: every side window back where the operator put it, every page draws at 1, and the main and Hotkeys windows are back at their own places and sizes, the Hotkeys window also when closed and opened again', async () => {
    await xsettings.set(96);
    assert.ok(await until(() => shownAt(q, operatorPlaces), { on: q }), `on the X server: ${JSON.stringify(await clientRects(q))}`);
    await drawnAt(q, 1, 'back at 1');
    if (SIZES_KEPT) await managedAt(q, own, 'back at 1 from 2');
    await kitCall(settings, '__QUORIX_KIT__.window.hide()');
    await kitCall(roster, "__QUORIX_KIT__.invoke('open_settings')");
    if (SIZES_KEPT) await managedAt(q, own, 'the Hotkeys window opened again at 1');
  });

  await t.test('at exit, what is saved is what the operator set', async () => {
    assert.equal(await q.terminate(), 0);
    assert.deepEqual(savedPlaces(q), operatorPlaces);
  });
});

test('on the screens: a window across the seam of two monitors stays there, the fit still catches the monitor going, and (bare) a notification that capped the side windows closes', part('screens'), async (t) => {
  // A smaller 1280 x 1024 monitor right of the 1920 x 1080 one.
  const { desktop, xenv, xrandr } = await twoMonitors('1280/338x1024/271+1920+0');
  const places = {
    // 120 px on the left monitor, 200 px on the right one.
    overlay: { x: 1800, y: 300, width: 320, height: 420 },
    roster: { x: 700, y: 150, width: 300, height: 400 },
    cam: { x: 2400, y: 500, width: 480, height: 300 },
  };
  const q = await startQuorix({ display: desktop, config: sideConfig(places) });
  let game;
  let notification;
  t.after(() => {
    game?.close();
    notification?.stdin.end();
    return endAll(q, desktop);
  });
  stopIfBroken(t, q);
  await q.waitForLog(PREBUILT);

  await t.test('a window every part of which lies on a monitor opens where it was saved', async () => {
    assert.ok(await until(() => shownAt(q, places), { on: q }), JSON.stringify(await clientRects(q)));
    assert.deepEqual(fitLines(q), []);
  });

  await t.test('bare: the notification that held the side windows under the game closes, and they go back over it', { skip: WM ? 'a manager keeps its windows under the unmanaged ones' : false }, async () => {
    const stack = async () => (await run(X11_POKE, ['stack'], { env: xenv })).stdout.split('\n').filter(Boolean);
    const centres = {};
    for (const { title } of SIDE) centres[title] = centre(await describe(q, title));
    const onTop = async () => (await Promise.all(SIDE.map(({ title }) => topAt(q, ...centres[title])))).every((got, i) => got === SIDE[i].title);
    game = await startGame(q);
    assert.ok(await until(onTop, { on: q }), 'the side windows over the game');
    // A notification over the overlay, then the game raises itself over
    // everything, as only a bare server lets it: the notification caps the
    // side windows, which stay under it and so under the game.
    notification = spawn(X11_POKE, ['cover', 'Stand-in Notification', 1850, 320, 300, 80].map(String), { env: xenv, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    notification.stdout.on('data', (d) => { out += d; });
    assert.ok(await until(() => out.includes('ready'), { on: q }), 'the notification is shown');
    game.send('activate');
    const under = (s) => SIDE.every(({ title }) => s.indexOf(title) >= 0 && s.indexOf(title) < s.indexOf('Stand-in Notification')) &&
      s.indexOf('Stand-in Notification') < s.indexOf('Stand-in Game');
    assert.ok(await until(async () => under(await stack()), { on: q }), (await stack()).join(' < '));
    notification.stdin.end();
    assert.ok(await until(onTop, { on: q }), `the notification gone, back over the game: ${(await stack()).join(' < ')}`);
    game.close();
    game = null;
  });

  await t.test('the smaller monitor unplugged: the window across the seam and the one on it move onto the left one; plugged in again: back', async () => {
    await xrandr('--delmonitor', 'RIGHT');
    const undocked = { ...places, overlay: { ...places.overlay, x: 1600 }, cam: { ...places.cam, x: 1440 } };
    assert.ok(await until(() => shownAt(q, undocked), { on: q }), JSON.stringify(await clientRects(q)));
    await xrandr('--setmonitor', 'RIGHT', '1280/338x1024/271+1920+0', 'none');
    assert.ok(await until(() => shownAt(q, places), { on: q }), JSON.stringify(await clientRects(q)));
  });

  await t.test('at exit every window is saved where it was left, across the seam too', async () => {
    assert.equal(await q.terminate(), 0);
    assert.deepEqual(savedPlaces(q), places);
  });
});

// The most the program's process has held in memory so far, in KiB.
const peakMemory = (q) => Number(/VmHWM:\s+(\d+) kB/.exec(readProc(q.programPid(), 'status'))?.[1] ?? NaN);

test('on the screens: side windows saved far larger than the desk cost no more than ones the size of the desk, and the program still ends on SIGTERM', part('screens'), async (t) => {
  const desk = { x: 0, y: 0, width: 1920, height: 1080 };
  const starts = [];
  t.after(() => endAll(...starts));
  // Starts with every side window at `place`, and answers the peak memory
  // once each is shown on the 1920 x 1080 screen and its page has drawn, and
  // what is saved at the end.
  const peakWith = async (place) => {
    const q = await startQuorix({ screen: '1920x1080x24', config: sideConfig({ overlay: place, roster: place, cam: place }) });
    starts.push(q);
    await q.waitForLog(PREBUILT);
    assert.ok(await until(() => shownAt(q, { overlay: desk, roster: desk, cam: desk }), { on: q }), JSON.stringify(await clientRects(q)));
    for (const { page } of SIDE) {
      const p = await q.page((url) => url === `${APP}/${page}.html`);
      await p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    }
    const peak = peakMemory(q);
    assert.equal(await q.terminate(), 0, `saved at ${place.width} px, it ends on SIGTERM`);
    return { peak, saved: savedPlaces(q) };
  };
  const deskSized = await peakWith(desk);
  // 16384 and 32767 (the largest an X window can be) are drawn, if at all, at
  // that size; 1e9 is past the largest the configuration reader accepts, which
  // reads it as that largest.
  for (const length of [16384, 32767, 1e9]) {
    await t.test(`saved at ${length} px square: no more memory than at the desk's size, and that size kept`, async () => {
      const got = await peakWith({ x: 0, y: 0, width: length, height: length });
      assert.ok(got.peak <= deskSized.peak * 1.25,
        `side windows saved at ${length} px held ${got.peak} KiB at most; at the desk's size ${deskSized.peak} KiB`);
      // Shown shrunk to the desk, each keeps the size it was saved with (at
      // least the largest X window's, where the reader held it to its largest).
      const kept = Math.min(length, 32767);
      for (const { page } of SIDE) {
        assert.ok(got.saved[page].width >= kept && got.saved[page].height >= kept, JSON.stringify(got.saved));
      }
    });
  }
});
