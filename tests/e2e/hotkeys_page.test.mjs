// The Hotkeys window in the real program: its page is there from start-up,
// open_settings shows it with the live configuration and the server's nets, a
// real key pressed by another X client is captured into a bind, SAVE writes it
// to quorix.json and the same key then keys that net in the comms window without
// a restart; the self-test reports that key without putting anyone on air.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { describeWindow, endAll, signInWithFakes, startQuorix, stopIfBroken, until } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const XTEST_KEY = process.env.QUORIX_XTEST_KEY || path.resolve(HERE, '../../build/tests/e2e/xtest_key');
const KC_F13 = 191;

const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;
const run = promisify(execFile);

const SILENT = [{ muted: true, enabled: false }];
const ON_AIR = [{ muted: false, enabled: true }];

test('binding a key in the Hotkeys window and using it at once', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  // A screen lower than the window's 780 lines.
  const q = await startQuorix({ config: { server_origin: origin }, screen: '1280x720x24' });
  t.after(async () => {
    await endAll(q, server);
  });
  stopIfBroken(t, q);
  const key = (state) => run(XTEST_KEY, [String(KC_F13), state], { env: { ...process.env, ...q.display() } });
  const stored = () => JSON.parse(fs.readFileSync(path.join(q.configDir, 'quorix.json'), 'utf8'));

  const settings = await q.page((url) => url === `${APP}/settings.html`);
  const main = await q.page((url) => url === `${APP}/index.html`);
  const mics = () => main.evaluate(() => __fakeLivekit.localMics('alpha'));
  const status = () => settings.evaluate(() => [document.getElementById('status').textContent, document.getElementById('status').className]);

  await t.test('the Hotkeys page loaded at start-up, before anyone signed in', async () => {
    await settings.waitForFunction(() => !document.getElementById('save').disabled);
    assert.equal(await settings.title(), 'QUORIX — Hotkeys');
    assert.deepEqual(await status(), ['Sign in on the main QUORIX window to load your net list.', 'status warn']);
    assert.equal(await settings.evaluate(() => window.__QUORIX_KIT__.window.isVisible()), false);
    assert.equal(await settings.evaluate(() => document.getElementById('appVersion').textContent), '· v0.1.45');
  });

  await t.test('the comms window signs in with TX armed on alpha', async () => {
    await signInWithFakes(main);
    await main.evaluate(() => requestMic());
    assert.equal(await main.evaluate(() => toggleTx('alpha')), true);
    // A focused text field in the comms window would hold the hotkeys back.
    await main.evaluate(() => document.activeElement && document.activeElement.blur());
    // On a busy machine the publish can land after the toggle has answered.
    await main.waitForFunction(() => __fakeLivekit.localMics('alpha').length === 1);
    assert.deepEqual(await mics(), SILENT);
  });

  await t.test('open_settings shows the window, reloaded with the nets of the signed-in operator', async () => {
    await main.evaluate(() => window.__QUORIX_KIT__.invoke('open_settings'));
    await q.waitForLog('[settings] shown');
    await settings.waitForFunction(() => document.querySelectorAll('#homeNet option').length > 1);
    assert.equal(await settings.evaluate(() => window.__QUORIX_KIT__.window.isVisible()), true);
    // Frame and all inside the screen, shrunk to fit it; a window manager's frame comes a moment after the show.
    const inside = ({ outer, workarea }) => !!outer && outer[0] >= workarea[0] && outer[1] >= workarea[1]
      && outer[0] + outer[2] <= workarea[0] + workarea[2] && outer[1] + outer[3] <= workarea[1] + workarea[3];
    let placed;
    await until(async () => {
      placed = await describeWindow(q, 'QUORIX — Hotkeys');
      return placed.viewable[0] === 1 && inside(placed);
    }, { on: q });
    assert.ok(inside(placed), `the Hotkeys window ${placed.outer} lies inside the available area ${placed.workarea}`);
    const names = await settings.$$eval('#homeNet option', (os) => os.map((o) => o.textContent));
    assert.ok(names.includes('ALPHA NET'), names.join(', '));
    assert.equal(server.requests('GET', '/api/channels').at(-1).headers.origin, APP);
  });

  await t.test('a real F13 is captured into a Net PTT on alpha and SAVE writes it', async () => {
    await settings.click('[data-add="net"]');
    await settings.select('#bindings select.net', 'alpha');
    await settings.click('#bindings .keybtn');
    assert.equal(await settings.$eval('#bindings .keybtn', (b) => b.textContent), 'press a key…');
    await key('down');
    await key('up');
    await settings.waitForFunction(() => document.querySelector('#bindings .keybtn').textContent === 'F13');
    await settings.click('#save');
    await settings.waitForFunction(() => document.getElementById('status').className !== 'status');
    assert.deepEqual(await status(), ['Saved. Hotkeys are live now.', 'status ok']);
    const saved = stored();
    assert.equal(saved.bindings.length, 1);
    const [bind] = saved.bindings;
    assert.match(bind.id, /^b_[0-9a-z]{1,7}$/);
    assert.deepEqual({ ...bind, id: 'x' }, { id: 'x', accelerator: 'F13', target: { kind: 'net', id: 'alpha' } });
    assert.equal(saved.server_origin, origin);
  });

  await t.test('the same key now keys alpha in the comms window, without a restart', async () => {
    await key('down');
    await main.waitForFunction(() => {
      const m = __fakeLivekit.localMics('alpha');
      return m.length === 1 && !m[0].muted && m[0].enabled;
    });
    assert.deepEqual(await mics(), ON_AIR);
    await key('up');
    await main.waitForFunction(() => {
      const m = __fakeLivekit.localMics('alpha');
      return m.length === 1 && m[0].muted && !m[0].enabled;
    });
    const id = stored().bindings[0].id;
    await q.waitForLog(`[hotkey] bind ${id} released vk=124`);
  });

  await t.test('the self-test reports the key and puts nobody on air; CLOSE ends it and hides the window', async () => {
    await main.evaluate(() => __fakeLivekit.mark('self-test'));
    await settings.click('#pttTestBtn');
    await q.waitForLog('[hotkey] PTT self-test started');
    const line = () => settings.evaluate(() => document.getElementById('pttTestStatus').textContent);
    await key('down');
    await settings.waitForFunction(() => document.getElementById('pttTestStatus').textContent.startsWith('✓ F13 reached'));
    assert.equal(await line(), '✓ F13 reached the desktop app — this key works, and it opens your microphone.');
    await key('up');
    await settings.waitForFunction(() => document.getElementById('pttTestStatus').textContent === '✓ F13 released.');
    assert.deepEqual(await mics(), SILENT, 'the tested key did not transmit');
    const ops = await main.evaluate(() => __fakeLivekit.log
      .slice(__fakeLivekit.log.findLastIndex((o) => o.op === 'mark')).map((o) => o.op));
    assert.ok(!ops.includes('unmute'), ops.join(', '));
    assert.equal(await main.evaluate(() => heldNets.has('alpha')), false);

    await settings.click('#close');
    await q.waitForLog('[hotkey] PTT self-test stopped');
    await settings.waitForFunction(() => window.__QUORIX_KIT__.window.isVisible().then((v) => !v));
  });

  await t.test('SIGTERM quits with code 0', async () => {
    assert.equal(await q.terminate(), 0);
    assert.doesNotMatch(q.log(), /\[panic\]|settings load\(\) FAILED/);
  });
});
