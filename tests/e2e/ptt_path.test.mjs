// The whole push-to-talk path in the real program: a global key pressed by
// another X client reaches the key capture, the bind keys its net through
// window.QUORIX_APP in the comms window, and the net's microphone goes on air
// for exactly as long as the key is down.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { endAll, signInWithFakes, startQuorix, stopIfBroken } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const XTEST_KEY = process.env.QUORIX_XTEST_KEY || path.resolve(HERE, '../../build/tests/e2e/xtest_key');
const KC_F13 = 191;
const BIND = { id: 'ptt-alpha', accelerator: 'F13', target: { kind: 'net', id: 'alpha' } };

const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;
const run = promisify(execFile);

// What alpha's microphone publication sends: on air is unmuted with its track enabled.
const SILENT = [{ muted: true, enabled: false }];
const ON_AIR = [{ muted: false, enabled: true }];

test('a global F13 keys the bound net in the comms window and its release ends the transmission', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const q = await startQuorix({ config: { server_origin: origin, bindings: [BIND] } });
  t.after(async () => {
    await endAll(q, server);
  });
  stopIfBroken(t, q);
  const key = (state) => run(XTEST_KEY, [String(KC_F13), state], { env: { ...process.env, ...q.display() } });

  // The window opened the comms page before the test could attach: sign it in
  // and load it again with the fake media library and microphone in place.
  const main = await q.page((url) => url === `${APP}/index.html`);
  await signInWithFakes(main);
  await main.evaluate(() => requestMic());
  assert.equal(await main.evaluate(() => micGranted), true, 'the stand-in microphone was granted');
  assert.equal(await main.evaluate(() => toggleTx('alpha')), true, 'TX armed on alpha');
  const mics = () => main.evaluate(() => __fakeLivekit.localMics('alpha'));
  assert.deepEqual(await mics(), SILENT, 'armed but silent before any key');
  // No text field may hold the focus: typing suppresses hotkey presses.
  await main.evaluate(() => document.activeElement && document.activeElement.blur());
  await main.evaluate(() => __fakeLivekit.mark('before key'));
  const logStart = q.log().length;

  await t.test('key down puts alpha on air through holdNets', async () => {
    await key('down');
    await main.waitForFunction(() => {
      const m = __fakeLivekit.localMics('alpha');
      return m.length === 1 && !m[0].muted && m[0].enabled;
    });
    assert.deepEqual(await mics(), ON_AIR);
    const ops = await main.evaluate(() => __fakeLivekit.log
      .slice(__fakeLivekit.log.findLastIndex((o) => o.op === 'mark'))
      .filter((o) => o.op !== 'mark').map((o) => [o.op, o.room ?? null, o.value ?? null]));
    assert.deepEqual(ops.filter(([op]) => op === 'unmute'), [['unmute', 'alpha', null]], JSON.stringify(ops));
    assert.deepEqual(ops.filter(([op]) => op === 'mute'), [], 'nothing muted while the key is down');
    assert.equal(await main.evaluate(() => heldNets.get('alpha')), 1, 'one hold on alpha');
    await q.waitForLog('[page] PTT hold: 1 net(s) held');
  });

  await t.test('key up takes alpha off air again', async () => {
    await main.evaluate(() => __fakeLivekit.mark('key up'));
    await key('up');
    await main.waitForFunction(() => {
      const m = __fakeLivekit.localMics('alpha');
      return m.length === 1 && m[0].muted && !m[0].enabled;
    });
    assert.deepEqual(await mics(), SILENT);
    const ops = await main.evaluate(() => __fakeLivekit.log
      .slice(__fakeLivekit.log.findLastIndex((o) => o.op === 'mark'))
      .filter((o) => o.op === 'mute' || o.op === 'unmute' || (o.op === 'enabled' && o.value)).map((o) => [o.op, o.room ?? null]));
    // The release mutes at once and the gate's pass mutes again in its turn: only mutes, only alpha.
    assert.ok(ops.length >= 1 && ops.every(([op, room]) => op === 'mute' && room === 'alpha'), JSON.stringify(ops));
    assert.equal(await main.evaluate(() => heldNets.has('alpha')), false, 'no hold left on alpha');
  });

  await t.test('the log tells the press, the page hold and the release in order', async () => {
    const lines = q.log().slice(logStart).split('\n').filter(Boolean);
    const wanted = [
      '[hotkey] bind ptt-alpha (F13) matched vk=124 down=true typing=false',
      '[page] PTT hold: 1 net(s) held',
      '[hotkey] bind ptt-alpha released vk=124',
    ];
    const at = wanted.map((line) => lines.indexOf(line));
    assert.ok(at.every((i) => i >= 0), `missing lines in:\n${lines.join('\n')}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at, lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('nothing will transmit')), lines.join('\n'));
  });

  await t.test('SIGTERM quits with code 0', async () => {
    assert.equal(await q.terminate(), 0);
  });
});
