// The tray icon on a desktop with a tray host (x11_poke tray, the system tray
// protocol as panels speak it): the icon docks, its menu opens on the context
// click, "Open QUORIX" brings the hidden comms window back with the focus, and
// "Quit QUORIX" ends the program with code 0.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { X11_POKE, endAll, startDesktop, startQuorix, stopIfBroken, until } from './harness.mjs';

const APP = 'quorixapp://localhost';
const run = promisify(execFile);

test('the tray icon docks, and its menu opens the comms window and quits', async (t) => {
  const desktop = await startDesktop();
  const env = { ...process.env, DISPLAY: desktop.DISPLAY };
  const host = spawn(X11_POKE, ['tray'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  host.stdout.on('data', (d) => { said += d; });
  let q;
  t.after(async () => {
    host.stdin.end();
    await endAll(q, desktop);
  });
  assert.ok(await until(() => said.includes('ready'), { on: desktop }), 'the tray host holds the tray');
  q = await startQuorix({ display: desktop, config: { server_origin: 'http://127.0.0.1:9' } });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/index.html`);
  await q.waitForLog('[boot] tray icon');
  assert.match(q.log(), /\[boot\] tray icon ready/);
  const docked = await until(() => said.match(/docked (\d+) (\d+) (\d+) (\d+)/), { on: q });
  assert.ok(docked, 'the icon docked');
  const [x, y] = [Number(docked[1]) + Number(docked[3]) / 2, Number(docked[2]) + Number(docked[4]) / 2];
  const poke = (...args) => run(X11_POKE, args, { env }).then(() => true, () => false);
  // The menu opens on the context click; its entries, "Open QUORIX" then "Quit
  // QUORIX", share its height. An entry is picked with a click on its middle:
  // the keyboard would start from whichever entry lies under the pointer where
  // the menu opens over it, and reach the menu only once it holds the keyboard.
  const ENTRIES = 2;
  const menuAt = () => run(X11_POKE, ['menu'], { env })
    .then(({ stdout }) => { const m = /^menu (-?\d+) (-?\d+) (\d+) (\d+)$/m.exec(stdout); return m && m.slice(1).map(Number); }, () => null);
  const pick = async (entry) => {
    // Right after a pick the icon can let a click go by: click again until the menu is up.
    const menu = await until(async () => {
      await poke('click', String(x), String(y), '3');
      return until(menuAt, { ms: 2000, on: q });
    }, { every: 0, on: q });
    assert.ok(menu, 'the menu is on screen');
    const [mx, my, mw, mh] = menu;
    const at = [mx + Math.floor(mw / 2), my + Math.floor((mh * (2 * entry - 1)) / (2 * ENTRIES))];
    assert.ok(await poke('click', String(at[0]), String(at[1])), `clicked entry ${entry} of the menu at ${menu.join(' ')}`);
  };

  await t.test('"Open QUORIX" brings the hidden comms window back with the focus', async () => {
    await main.evaluate(() => window.__QUORIX_KIT__.window.hide());
    assert.equal(await main.evaluate(() => window.__QUORIX_KIT__.window.isVisible()), false);
    await pick(1);
    assert.ok(await until(() => poke('focused', 'QUORIX // VRDL'), { on: q }), 'the comms window has the focus');
    assert.equal(await main.evaluate(() => window.__QUORIX_KIT__.window.isVisible()), true);
  });

  await t.test('"Quit QUORIX" ends the program with code 0', async () => {
    await pick(2);
    assert.equal(await q.waitForExit(), 0);
  });
});
