// The main and Hotkeys windows in the real program, bare and under each
// stacking window manager of the test command, with the desktop's scale set
// live through xsettingsd: a small resize by the operator is theirs at every
// scale (never taken for Qt's rounding and put back), a drag of the frame's
// edge is kept at every step and logged once, a maximised window gives
// nothing of its size or place to the operator's, and the main window started
// under a scale is wholly on its screen, frame and all. Each fit is one
// exchange with the window manager that ends with the window's smallest size
// back, whether the manager answers late, a pixel off, or not at all, or
// refuses it (a tiling manager); what the operator does meanwhile is theirs;
// and a monitor unplugged under the windows fits them as a scale does.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { isDeepStrictEqual, promisify } from 'node:util';

import {
  MANAGED, WM, X11_POKE, describeWindow as describe, endAll, heldToTheScreen, managedAt, operator, startDesktop,
  startQuorix, startXsettings, stopIfBroken, until,
} from './harness.mjs';

const run = promisify(execFile);
// A tiling manager holds the windows to its tiles: only its refusal is tried.
const TILING = WM === 'i3';
const stacking = (why) => ({ skip: (!WM || TILING) && why });

const APP = 'quorixapp://localhost';
const kitCall = (page, text) => page.evaluate((t) => (0, eval)(t), text);
// Lines the program wrote of a window's resize taken as the operator's.
const resizeLines = (q, label) => q.log().split('\n').filter((l) => l.includes(`[shell] the ${label} window was resized to`));
const TITLE = { main: 'QUORIX // VRDL', hotkeys: 'QUORIX — Hotkeys' };

// The program on a screen (1920 x 1080 unless `screen` says, its monitors set
// up by `prepare`) at `dpi`, its Hotkeys window open.
async function startAt(t, dpi, { screen = '1920x1080x24', prepare } = {}) {
  const desktop = await startDesktop({ screen });
  if (prepare) await prepare(desktop);
  const xsettings = await startXsettings(desktop, dpi);
  const q = await startQuorix({ display: desktop });
  t.after(() => {
    xsettings.close();
    return endAll(q, desktop);
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/setup.html`);
  await kitCall(main, "__QUORIX_KIT__.invoke('open_settings')");
  await q.page((url) => url === `${APP}/settings.html`);
  return { q, xsettings, main, desktop };
}

// The smallest size the window tells the window manager, in device pixels,
// waited for to be `want`.
async function smallestIs(q, name, want, step) {
  const now = async () => (await describe(q, MANAGED[name].title)).smallest ?? null;
  await until(async () => isDeepStrictEqual(await now(), want), { on: q, step });
  const said = q.log().split('\n').filter((l) => /\[shell\] the (main|settings) window|did not answer/.test(l)).slice(-16);
  assert.deepEqual(await now(), want, `${step}; the program said:\n${said.join('\n')}`);
}

// Each managed window held to the screen under `scale`, waited for.
async function held(q, scale, step) {
  const wrong = async () => (await Promise.all(['main', 'hotkeys'].map((name) => heldToTheScreen(q, name, scale)))).filter(Boolean);
  await until(async () => (await wrong()).length === 0, { on: q, step });
  assert.deepEqual(await wrong(), [], step);
}

test('the operator\'s small resizes are theirs at every scale, a drag is kept at every step and logged once, and a maximised window gives nothing', { skip: TILING && 'a tiling manager holds the windows to its tiles' }, async (t) => {
  const { q, xsettings, main } = await startAt(t, 96);
  await managedAt(q, { main: [1440, 920], hotkeys: [880, 780] }, 'the program\'s sizes at the start');
  // A low place of the operator's, to come back to after each trip.
  const own = { main: [300, 140, 1440, 920] };
  await operator.move(q, 'main', 300, 140);
  await managedAt(q, own, 'the main window moved low');

  // Each row: at that scale, after the fit for it has settled on `before`, the
  // operator resizes the window by a pixel or two: the window keeps that size
  // and the program says once that it is the window's own now.
  const rows = [
    { dpi: 96, name: 'hotkeys', label: 'settings', before: [880, 780], to: [881, 780] },
    { dpi: 144, name: 'hotkeys', label: 'settings', before: [1020, 792], to: [1022, 794] },
    { dpi: 192, name: 'hotkeys', label: 'settings', before: [1360, 1040], to: [1362, 1040] },
  ];
  for (const row of rows) {
    await t.test(`a resize of ${row.to[0] - row.before[0]} px at ${row.dpi / 96} is the operator's, kept`, async () => {
      await xsettings.set(row.dpi);
      await managedAt(q, { [row.name]: row.before }, `the ${row.name} window at ${row.dpi / 96}`);
      const before = resizeLines(q, row.label).length;
      await operator.resize(q, row.name, row.to);
      await q.waitForLog(`[shell] the ${row.label} window was resized to ${row.to.join('x')}: its own size now`);
      await managedAt(q, { [row.name]: row.to }, `the ${row.name} window resized at ${row.dpi / 96}`);
      assert.equal(resizeLines(q, row.label).length, before + 1);
    });
    if (row.dpi === 96) {
      await t.test('a slow drag of the Hotkeys window\'s edge at 1: every step its own, the last kept, one line', async () => {
        const before = resizeLines(q, 'settings').length;
        const steps = Array.from({ length: 12 }, (_, k) => [882 + 2 * k, 781 + k]);
        await operator.resize(q, 'hotkeys', ...steps);
        const last = steps.at(-1);
        await q.waitForLog(`[shell] the settings window was resized to ${last.join('x')}: its own size now`);
        await managedAt(q, { hotkeys: last }, 'the Hotkeys window after the drag');
        assert.deepEqual(resizeLines(q, 'settings').slice(before), [`[shell] the settings window was resized to ${last.join('x')}: its own size now`]);
      });
    }
  }

  await t.test('back at 96: the Hotkeys window as large as the operator made it at 2, the main window at its own place and size', async () => {
    await xsettings.set(96);
    await managedAt(q, { ...own, hotkeys: rows.at(-1).to }, 'back at 1');
  });

  // Maximised at 1, the scale changed, restored there and back at 1: the
  // window is where and as large as the operator had it, not as maximised.
  for (const dpi of [144, 192]) {
    // xfwm4 refuses to restore a window to a size below its smallest, which
    // the new scale would have grown past the size it was maximised from.
    await t.test(`maximised at 1, restored at ${dpi / 96}: back at 1 where and as large as before`, { skip: !WM && 'no manager maximises on a bare server' }, async () => {
      const maximised = async () => (await describe(q, TITLE.main)).state.includes('_NET_WM_STATE_MAXIMIZED_VERT');
      await operator.maximise(q, 'main', true);
      assert.ok(await until(maximised, { on: q }), 'maximised');
      await xsettings.set(dpi);
      // Restored once the program is at the new scale.
      assert.ok(await until(async () => (await main.evaluate(() => devicePixelRatio)) === dpi / 96, { on: q }), `the main page at ${dpi / 96}`);
      await operator.maximise(q, 'main', false);
      assert.ok(await until(async () => !(await maximised()), { on: q }), 'restored');
      await held(q, dpi / 96, `restored at ${dpi / 96}`);
      await xsettings.set(96);
      await managedAt(q, own, `back at 1 from ${dpi / 96}`);
    });
  }
});

test('started at 1.5 on a 1920 x 1080 screen, the main window is wholly on the screen, frame and all, and both hold their smallest sizes', { skip: TILING && 'a tiling manager holds the windows to its tiles' }, async (t) => {
  const { q } = await startAt(t, 144);
  await held(q, 1.5, 'the managed windows at 1.5 from the start');
  // The manager may answer the fit a pixel off (openbox's 1916 x 1054 for
  // 1917 x 1055): that is its answer, not the operator's resize. xfwm4
  // maximises a window asked as large as the screen, which then has no
  // smallest size: the manager sizes it.
  const maximised = (await describe(q, TITLE.main)).state.includes('_NET_WM_STATE_MAXIMIZED_VERT');
  await smallestIs(q, 'main', maximised ? null : [1440, 960], 'the main window\'s smallest size at 1.5');
  await smallestIs(q, 'hotkeys', [1020, 780], 'the Hotkeys window\'s smallest size at 1.5');
  assert.deepEqual([...resizeLines(q, 'main'), ...resizeLines(q, 'settings')], []);
  if (WM) {
    const smallest = { hotkeys: [1020, 780] };
    if (!maximised) {
      await operator.resize(q, 'main', [700, 450]);
      smallest.main = [1440, 960];
    }
    await operator.resize(q, 'hotkeys', [700, 450]);
    await managedAt(q, smallest, 'the operator\'s resizes held to the smallest sizes');
  }
  assert.equal(await q.terminate(), 0);
});

test('a fit the window manager handles late ends with the smallest size back, and the operator\'s move meanwhile is theirs', stacking('only a stacking manager can be paused under a move'), async (t) => {
  const { q, xsettings, desktop } = await startAt(t, 96);
  await managedAt(q, { main: [1440, 920] }, 'the main window at the start');
  await operator.move(q, 'main', 100, 60);
  await managedAt(q, { main: [100, 60, 1440, 920] }, 'the main window moved');
  const fitLines = () => q.log().split('\n').filter((l) => l.includes('[shell] the main window is shown at 1440x960 under the scale 1.5')).length;

  await t.test('moved 200 px while the manager is busy and the scale goes to 1.5: the window stays where the operator let it go', async () => {
    const before = fitLines();
    desktop.pause();
    try {
      await operator.move(q, 'main', 300, 60);
      await xsettings.set(144);
      // The fit is asked, from where the program last knew the window.
      assert.ok(await until(() => fitLines() > before, { on: q }), 'the fit for 1.5 asked');
    } finally {
      desktop.resume();
    }
    await managedAt(q, { main: [300, 60, 1440, 960] }, 'at 1.5 where the operator let it go');
    await q.waitForLog('[shell] the main window was moved or resized while its fit was asked: fitted again from there');
    await smallestIs(q, 'main', [1440, 960], 'the smallest size at 1.5');
    await xsettings.set(96);
    await managedAt(q, { main: [300, 60, 1440, 920] }, 'back at 1, at the operator\'s place and its own size');
    await smallestIs(q, 'main', [960, 640], 'the smallest size back at 1');
  });

  await t.test('no answer in time: the fit is over with the smallest size back, and its late answer is the manager\'s', async () => {
    desktop.pause();
    try {
      await xsettings.set(144);
      await q.waitForLog('[shell] the window manager did not answer the main window\'s fit within 2000 ms');
      await smallestIs(q, 'main', [1440, 960], 'the smallest size at 1.5 with the manager still busy');
    } finally {
      desktop.resume();
    }
    await managedAt(q, { main: [300, 60, 1440, 960] }, 'at 1.5 once the manager goes on');
    await xsettings.set(96);
    await managedAt(q, { main: [300, 60, 1440, 920] }, 'back at 1 at its own size');
    assert.deepEqual(resizeLines(q, 'main'), []);
  });
  assert.equal(await q.terminate(), 0);
});

// xfwm4 restores a maximised window dragged by its title bar under the pointer.
test('a maximised window dragged out by its title bar: where the operator drops it is its place', { skip: WM !== 'xfwm4' && 'xfwm4 restores a dragged maximised window' }, async (t) => {
  const { q, xsettings } = await startAt(t, 96);
  await operator.move(q, 'main', 300, 140);
  await managedAt(q, { main: [300, 140, 1440, 920] }, 'the main window moved low');
  const env = { ...process.env, ...q.display() };
  const poke = (...args) => run(X11_POKE, args.map(String), { env });
  await operator.maximise(q, 'main', true);
  assert.ok(await until(async () => (await describe(q, TITLE.main)).state.includes('_NET_WM_STATE_MAXIMIZED_VERT'), { on: q }), 'maximised');
  const { outer, client } = await describe(q, TITLE.main);
  // The title bar, then a drag down and right in steps, as a hand makes it.
  const [x0, y0] = [outer[0] + 600, outer[1] + Math.max(4, Math.floor((client[1] - outer[1]) / 2))];
  await poke('pointer', x0, y0);
  await poke('button', 'down');
  for (let k = 1; k <= 20; ++k) await poke('pointer', x0 + 15 * k, y0 + 3 * k);
  await poke('button', 'up');
  // The manager holds the pointer until it has handled the release: where
  // the window is then is where it was dropped.
  const free = () => poke('free').then(() => true, () => false);
  assert.ok(await until(free, { on: q }), 'the drag over');
  await q.waitForLog(/\[shell\] the main window was dragged out of its maximised state to -?\d+,-?\d+: its own place now/);
  const [x, y] = (await describe(q, TITLE.main)).client;
  assert.notDeepEqual([x, y], [300, 140], 'dropped elsewhere');
  await smallestIs(q, 'main', [960, 640], 'the smallest size once restored');
  await xsettings.set(144);
  await held(q, 1.5, 'at 1.5 after the drag');
  await smallestIs(q, 'main', [1440, 960], 'the smallest size at 1.5');
  await xsettings.set(96);
  await managedAt(q, { main: [x, y, 1440, 920] }, 'back at 1 where it was dropped');
  assert.equal(await q.terminate(), 0);
});

// i3 refuses to configure a tiled window and sends back its geometry
// unchanged, as ICCCM allows any manager to.
test('a fit the manager refuses ends at once, with the smallest size back', { skip: !TILING && 'a tiling manager refuses fits' }, async (t) => {
  const { q, xsettings } = await startAt(t, 96);
  const tiles = { main: (await describe(q, TITLE.main)).client, hotkeys: (await describe(q, TITLE.hotkeys)).client };
  await xsettings.set(144);
  await smallestIs(q, 'main', [1440, 960], 'the main window\'s smallest size at 1.5');
  await smallestIs(q, 'hotkeys', [1020, 780], 'the Hotkeys window\'s smallest size at 1.5');
  assert.ok(!q.log().includes('did not answer'), q.log().split('\n').filter((l) => l.includes('[shell]')).join('\n'));
  await managedAt(q, { main: tiles.main, hotkeys: tiles.hotkeys }, 'in their tiles');
  assert.equal(await q.terminate(), 0);
});

// A 3840 x 1080 screen with two 1920 x 1080 monitors; the right one unplugged
// shrinks the screen to the left one.
test('a monitor unplugged under both windows fits them onto the one left, and docked again they go back', { skip: TILING ? 'a tiling manager holds the windows to its tiles' : WM === 'xfwm4' && 'xfwm4 holds a window off a monitor set with xrandr --setmonitor' }, async (t) => {
  let xrandr;
  const { q } = await startAt(t, 96, {
    screen: '3840x1080x24',
    prepare: async (desktop) => {
      xrandr = (...args) => run('xrandr', args, { env: { ...process.env, DISPLAY: desktop.DISPLAY } });
      await xrandr('--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen');
      await xrandr('--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none');
      await xrandr('--newmode', 'left', '0', '1920', '1920', '1920', '1920', '1080', '1080', '1080', '1080');
      await xrandr('--addmode', 'screen', 'left');
    },
  });
  // Mostly on the right monitor, across the seam: openbox keeps a window no
  // further right on these monitors.
  const own = { main: [1700, 100, 1440, 920], hotkeys: [1600, 200, 880, 780] };
  await operator.move(q, 'main', 1700, 100);
  await operator.move(q, 'hotkeys', 1600, 200);
  await managedAt(q, own, 'both windows mostly on the right monitor');

  await xrandr('--delmonitor', 'RIGHT');
  await xrandr('--output', 'screen', '--mode', 'left', '--fb', '1920x1080');
  await held(q, 1, 'unplugged: both wholly on the left monitor, frame and all');

  await xrandr('--fb', '3840x1080', '--output', 'screen', '--mode', '3840x1080');
  await xrandr('--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none');
  await managedAt(q, own, 'docked again: both at their own places');
  await smallestIs(q, 'main', [960, 640], 'the main window\'s smallest size');
  await smallestIs(q, 'hotkeys', [680, 520], 'the Hotkeys window\'s smallest size');
  assert.equal(await q.terminate(), 0);
});
