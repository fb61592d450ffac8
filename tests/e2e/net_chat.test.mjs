// The net chat pane in the real program while its window is minimised under a
// window manager, as a push-to-talk client is used: the minimised window runs
// no animation frames, so live lines wait for their frame while an author's
// edit and a LISTEN toggle from the overlay draw the pane whole. Restored, the
// pane shows the net's log, each line once and in order.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { MANAGED, WM, describeWindow, endAll, signInWithFakes, startQuorix, stopIfBroken, until } from './harness.mjs';
import chatRoutes from '../pages/support/chat_routes.js';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

const APP = 'quorixapp://localhost';
const run = promisify(execFile);
const TITLE = MANAGED.main.title;

// The comms window as the window manager has it, through xdotool as another
// program would ask: minimised, or made the active window again.
const xdotool = (q, action) => run('xdotool', ['search', '--name', `^${TITLE}$`, action], { env: { ...process.env, ...q.display() } });

// The overlay's LISTEN control of BRAVO NET.
const BRAVO_LSN = `Array.from(document.querySelectorAll('#list .row'))
  .find((r) => r.querySelector('.name').textContent.includes('BRAVO NET'))?.querySelector('.ctl.lsn')`;

test('minimised under a window manager: an edit, the overlay\'s LISTEN and live lines show once each when restored', { skip: !WM && 'needs a window manager' }, async (t) => {
  const server = new fakeServer.FakeQuorixServer();
  const origin = await server.start();
  const { world } = netsSession.netsWorld(server);
  const chat = chatRoutes.installChatRoutes(server, world);
  for (let i = 0; i < 5; i += 1) chat.add('alpha', { callsign: 'BRAVO', body: `b${i}` });
  const q = await startQuorix({ config: { server_origin: origin } });
  t.after(() => endAll(q, server));
  stopIfBroken(t, q);

  const main = await q.page((url) => url === `${APP}/index.html`);
  const overlay = await q.page((url) => url === `${APP}/overlay.html`);
  await signInWithFakes(main);
  await main.evaluate(() => selectChannel('alpha'));
  await main.waitForFunction(() => rooms.has('alpha') && netChatLoaded.has('alpha') && !netChatHistory.has('alpha')
    && (netChatLog.get('alpha') || []).length === 5 && !findNet('alpha').pending);
  await main.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'BRAVO');
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
  });
  await main.evaluate("__QUORIX_INVOKE__('set_overlay_interactive', { interactive: true })");
  await overlay.waitForFunction(`document.body.classList.contains('interactive') && !!(${BRAVO_LSN})`);

  const liveLine = (body) => {
    const row = chat.add('alpha', { callsign: 'CHARLIE', body });
    return main.evaluate((id, b) => __fakeLivekit.sendData('alpha', 'CHARLIE', { id, body: b }, 'netchat'), Number(row.id), body);
  };

  await t.test('minimised, the comms window runs no frame while the edit, the toggle and the lines come', async () => {
    await xdotool(q, 'windowminimize');
    assert.ok(await until(async () => (await describeWindow(q, TITLE)).state.includes('_NET_WM_STATE_HIDDEN'), { on: q }), 'minimised');
    await main.waitForFunction(() => document.visibilityState === 'hidden');

    await liveLine('live 1');
    const b1 = chat.messages.get('alpha')[1];
    b1.body = 'b1 fixed';
    await main.evaluate((id) => __fakeLivekit.sendData('alpha', 'BRAVO', { edited: id, body: 'b1 fixed' }, 'netchat'), Number(b1.id));
    await liveLine('live 2');
    await overlay.evaluate(`(${BRAVO_LSN}).click()`);
    await main.waitForFunction(() => findNet('bravo').listening && !findNet('bravo').pending);
    await liveLine('live 3');
    assert.equal(await main.evaluate(() => new Promise((r) => setTimeout(() => r(paintFrame !== 0), 0))), true,
      'the frame asked for the first line has not run');
  });

  await t.test('restored, the pane shows the log: each line once, in order', async () => {
    await xdotool(q, 'windowactivate');
    await main.waitForFunction(() => document.visibilityState === 'visible');
    await main.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const seen = await main.evaluate(() => ({
      pane: Array.from(document.querySelectorAll('#netChatMsgs .chat-line'),
        (row) => `${row.querySelector('.chat-who').textContent}: ${row.querySelector('.chat-body').textContent}`),
      log: netChatLog.get('alpha').map((l) => `${l.callsign}: ${l.body}`),
    }));
    assert.deepEqual(seen.log, ['BRAVO: b0', 'BRAVO: b1 fixed', 'BRAVO: b2', 'BRAVO: b3', 'BRAVO: b4',
      'CHARLIE: live 1', 'CHARLIE: live 2', 'CHARLIE: live 3']);
    assert.deepEqual(seen.pane, seen.log);
  });
});
