// The net chat pane in the real program while its window is minimised under a
// window manager, as a push-to-talk client is used: the minimised window runs
// no animation frames, so live lines wait for their frame while an author's
// edit and a LISTEN toggle from the overlay draw the pane whole. Restored, the
// pane shows the net's log, each line once and in order. A reader scrolled up
// in a full pane keeps their row through lines and a history refetch that
// changes none of them.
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
  const paneAndLog = () => main.evaluate(() => ({
    pane: Array.from(document.querySelectorAll('#netChatMsgs .chat-line'),
      (row) => `${row.querySelector('.chat-who').textContent}: ${row.querySelector('.chat-body').textContent}`),
    log: netChatLog.get('alpha').map((l) => `${l.callsign}: ${l.body}`),
  }));
  const frame = () => main.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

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
    await frame();
    const seen = await paneAndLog();
    assert.deepEqual(seen.log, ['BRAVO: b0', 'BRAVO: b1 fixed', 'BRAVO: b2', 'BRAVO: b3', 'BRAVO: b4',
      'CHARLIE: live 1', 'CHARLIE: live 2', 'CHARLIE: live 3']);
    assert.deepEqual(seen.pane, seen.log);
  });

  await t.test('a reader scrolled up in a full pane keeps their row through a refetch and thirty lines while minimised', async () => {
    const lines = async (from, to) => {
      const rows = [];
      for (let i = from; i <= to; i += 1) rows.push(chat.add('alpha', { callsign: 'CHARLIE', body: `live ${i}` }));
      await main.evaluate((list) => {
        for (const [id, body] of list) __fakeLivekit.sendData('alpha', 'CHARLIE', { id, body }, 'netchat');
      }, rows.map((r) => [Number(r.id), r.body]));
    };
    await lines(4, 195);
    await main.waitForFunction(() => document.querySelectorAll('#netChatMsgs .chat-line').length === 200);
    // Read from the middle; the scroll event comes with the frame.
    await main.evaluate(() => {
      const box = document.getElementById('netChatMsgs');
      box.scrollTop = Math.round((box.scrollHeight - box.clientHeight) / 2);
    });
    await frame();
    // The row at the top of the view and how far up it starts.
    const topRow = () => main.evaluate(() => {
      const box = document.getElementById('netChatMsgs');
      const top = box.getBoundingClientRect().top;
      const row = Array.from(box.querySelectorAll('.chat-line')).find((r) => r.getBoundingClientRect().bottom > top);
      return `${row.querySelector('.chat-body').textContent} from ${Math.round(top - row.getBoundingClientRect().top)} px`;
    });
    const before = await topRow();

    let answer;
    server.fail('GET', '/api/channels/alpha/messages', { until: new Promise((r) => { answer = r; }), times: 1 });
    const asked = server.requests('GET', '/api/channels/alpha/messages').length + 1;
    await xdotool(q, 'windowminimize');
    assert.ok(await until(async () => (await describeWindow(q, TITLE)).state.includes('_NET_WM_STATE_HIDDEN'), { on: q }), 'minimised');
    await main.waitForFunction(() => document.visibilityState === 'hidden', { polling: 50 });
    // Someone else's edit of a line: the server is asked again, and its answer waits.
    const b0 = chat.messages.get('alpha')[0];
    await main.evaluate((id) => __fakeLivekit.sendData('alpha', 'CHARLIE', { edited: id, body: 'forged' }, 'netchat'), Number(b0.id));
    assert.ok(await until(() => server.requests('GET', '/api/channels/alpha/messages').length === asked, { on: q }), 'the history asked again');
    await lines(196, 225);

    await xdotool(q, 'windowactivate');
    await main.waitForFunction(() => document.visibilityState === 'visible', { polling: 50 });
    await frame();
    assert.equal(await topRow(), before, 'restored with the refetch out');
    answer();
    await main.waitForFunction(() => !netChatHistory.has('alpha'), { polling: 50 });
    await frame();
    assert.equal(await topRow(), before, 'the answer drawn');
    const seen = await paneAndLog();
    assert.equal(seen.log.at(-1), 'CHARLIE: live 225');
    assert.deepEqual(seen.pane, seen.log);
  });
});
