// The main and Hotkeys windows in the real program, bare and under each
// stacking window manager of the test command, with the desktop's scale set
// live through xsettingsd: a small resize by the operator is theirs at every
// scale (never taken for Qt's rounding and put back), a drag of the frame's
// edge is kept at every step and logged once, a maximised window gives
// nothing of its size or place to the operator's, and the main window started
// under a scale is wholly on its screen, frame and all.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  WM, describeWindow as describe, endAll, heldToTheScreen, managedAt, operator, startDesktop, startQuorix, startXsettings,
  stopIfBroken, until,
} from './harness.mjs';

const APP = 'quorixapp://localhost';
const kitCall = (page, text) => page.evaluate((t) => (0, eval)(t), text);
// Lines the program wrote of a window's resize taken as the operator's.
const resizeLines = (q, label) => q.log().split('\n').filter((l) => l.includes(`[shell] the ${label} window was resized to`));
const TITLE = { main: 'QUORIX // VRDL', hotkeys: 'QUORIX — Hotkeys' };

// The program on a 1920 x 1080 screen at `dpi`, its Hotkeys window open.
async function startAt(t, dpi) {
  const desktop = await startDesktop({ screen: '1920x1080x24' });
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
  return { q, xsettings, main };
}

// Each managed window held to the screen under `scale`, waited for.
async function held(q, scale, step) {
  const wrong = async () => (await Promise.all(['main', 'hotkeys'].map((name) => heldToTheScreen(q, name, scale)))).filter(Boolean);
  await until(async () => (await wrong()).length === 0, { on: q, step });
  assert.deepEqual(await wrong(), [], step);
}

test('the operator\'s small resizes are theirs at every scale, a drag is kept at every step and logged once, and a maximised window gives nothing', async (t) => {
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

test('started at 1.5 on a 1920 x 1080 screen, the main window is wholly on the screen, frame and all', async (t) => {
  const { q } = await startAt(t, 144);
  await held(q, 1.5, 'the managed windows at 1.5 from the start');
  assert.equal(await q.terminate(), 0);
});
