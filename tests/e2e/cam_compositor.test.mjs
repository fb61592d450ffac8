// The cam window in the real program: a remote share arriving in the main
// window is composited there and reaches the cam window over the real peer
// connection between the two windows; hiding the cam window stops the
// compositor. The remote share is a canvas stream standing in for a subscribed
// one on a monitored net, handed to the comms page through the name its
// viewing section answers with. A screen share from the main window puts the
// program's own question to the operator before anything is captured.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { endAll, signInWithFakes, startQuorix, stopIfBroken, until } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const run = promisify(execFile);

// Runs x11_poke against the program's display until it succeeds (on a busy
// machine the window can come well after the log line): true once it did.
function pokeUntil(q, args, every = 100) {
  return until(() => run(X11_POKE, args, { env: { ...process.env, ...q.display() } }).then(() => true, () => false), { every, on: q });
}
const X11_POKE = process.env.QUORIX_X11_POKE || path.resolve(HERE, '../../build/tests/e2e/x11_poke');
const XTEST_KEY = process.env.QUORIX_XTEST_KEY || path.resolve(HERE, '../../build/tests/e2e/xtest_key');
const SHARE_QUESTION = 'QUORIX — share your screen?';
const KC_TAB = 23;
const KC_SPACE = 65;

const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;

// A red picture with a moving white square, playing in a video element of the
// main window as a subscribed share would.
function feedRemoteShare() {
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  const g = canvas.getContext('2d');
  let n = 0;
  window.__shareTimer = setInterval(() => {
    g.fillStyle = '#d02020';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#ffffff';
    g.fillRect((n++ * 8) % 600, 10, 40, 40);
  }, 33);
  const el = document.createElement('video');
  el.muted = true;
  el.autoplay = true;
  el.srcObject = canvas.captureStream(30);
  el.play().catch(() => {});
  window.__testShare = el;
  window.liveRemoteShares = () => [{ netId: 'alpha', identity: 'BRAVO', el }];
}

// What the cam window shows: decoded frames so far and the colour at the centre.
function camPicture() {
  const v = document.getElementById('video');
  if (!v || !v.srcObject || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const [r, gr, b] = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return {
    frames: v.getVideoPlaybackQuality().totalVideoFrames,
    size: [v.videoWidth, v.videoHeight],
    centre: [r, gr, b],
    placeholder: !document.getElementById('placeholder').hidden,
  };
}

test('the cam window gets a remote share through the loopback connection; a screen share asks first', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const q = await startQuorix({
    config: { server_origin: origin, cam: { x: 900, y: 100, width: 480, height: 300, visible: false } },
  });
  t.after(async () => {
    await endAll(q, server);
  });
  stopIfBroken(t, q);

  const main = await q.page((url) => url === `${APP}/index.html`);
  const cam = await q.page((url) => url === `${APP}/cam.html`);
  await signInWithFakes(main);
  await q.waitForLog('[page] CAM/main cam module armed');
  if (!(await main.evaluate(() => findNet('alpha').listening))) {
    assert.equal(await main.evaluate(() => toggleListen('alpha')), true);
  }
  await main.waitForFunction(() => findNet('alpha').listening && rooms.has('alpha'));
  await main.evaluate(feedRemoteShare);
  await main.waitForFunction(() => window.__testShare.videoWidth === 640);

  await t.test('while the cam window is hidden nothing is composited', async () => {
    // Long enough, on the page's own timers, for a lifecycle step and a drawing
    // step to have run had either been left on.
    await main.evaluate(() => new Promise((r) => setTimeout(r, CAM_TICK_MS + CAM_DRAW_MS)));
    assert.deepEqual(await main.evaluate(() => [__QUORIX_CAM__.running(), __QUORIX_CAM__.frames(), __QUORIX_CAM__.size()]),
      [false, 0, null]);
  });

  await t.test('shown, the cam window plays the composited share', async () => {
    await main.evaluate(() => __QUORIX_INVOKE__('set_cam_visible', { visible: true }));
    await cam.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.srcObject && v.videoWidth > 0 && document.getElementById('placeholder').hidden;
    });
    const first = await cam.evaluate(camPicture);
    // Frames keep coming; how fast depends on the machine's load, so no rate.
    let later = first;
    await until(async () => (later = await cam.evaluate(camPicture)).frames - first.frames >= 10, { every: 100, on: q });
    assert.ok(later.frames - first.frames >= 10, `frames keep coming: ${first.frames} -> ${later.frames}`);
    const [r, g, b] = later.centre;
    assert.ok(r > 150 && g < 90 && b < 90, `the share's red at the centre, got ${later.centre}`);
    assert.equal(later.placeholder, false);
    assert.deepEqual(await main.evaluate(() => [__QUORIX_CAM__.running(), __QUORIX_CAM__.pcState(), __QUORIX_CAM__.ctl().open]),
      [true, 'connected', true]);
    const size = await main.evaluate(() => __QUORIX_CAM__.size());
    // The encoder may send fewer pixels while its rate ramps up; the shape stays.
    const ratio = (later.size[0] / later.size[1]) / (size.w / size.h);
    assert.ok(Math.abs(ratio - 1) < 0.02, `the canvas's shape arrives: ${later.size} from ${size.w}x${size.h}`);
    const log = q.log();
    assert.match(log, /\[page\] CAM\/main offer emitted \d+x\d+ mode=single/);
    assert.match(log, /\[page\] CAM\/main encoder capped: maxBitrate=1500000/);
  });

  await t.test('hidden again, the compositor stops and the cam page shows its placeholder', async () => {
    await main.evaluate(() => __QUORIX_INVOKE__('set_cam_visible', { visible: false }));
    await main.waitForFunction(() => !__QUORIX_CAM__.running());
    const frames = await main.evaluate(() => __QUORIX_CAM__.frames());
    // A drawing timer left running would have drawn in any of these periods.
    await main.evaluate(() => new Promise((r) => setTimeout(r, 5 * CAM_DRAW_MS)));
    assert.deepEqual(await main.evaluate(() => [__QUORIX_CAM__.frames(), __QUORIX_CAM__.pcState(), __QUORIX_CAM__.ctl().open]),
      [frames, null, false], 'no frame drawn after the hide');
    await cam.waitForFunction(() => !document.getElementById('placeholder').hidden);
    await q.waitForLog('[page] CAM/main ctl open=false');
  });

  await t.test('a screen share asks the operator first; closing the question is the page\'s cancel', async () => {
    await main.evaluate(() => {
      window.__capture = navigator.mediaDevices.getDisplayMedia({ video: true, audio: false })
        .then((s) => { s.getTracks().forEach((tr) => tr.stop()); return 'granted'; }, (e) => e.name);
    });
    // The question is a window of its own; close it as the window manager would.
    const closed = await pokeUntil(q, ['close', SHARE_QUESTION]);
    assert.ok(closed, 'the question was asked');
    assert.equal(await main.evaluate(() => window.__capture), 'NotAllowedError');
    await q.waitForLog('[shell] screen share declined by the operator in the main window');
  });

  await t.test('the operator\'s yes shares the whole screen', async () => {
    await main.evaluate(() => {
      window.__capture = navigator.mediaDevices.getDisplayMedia({ video: true, audio: false }).then((s) => {
        const track = s.getVideoTracks()[0];
        const { width, height } = track.getSettings();
        track.stop();
        return [width, height];
      }, (e) => e.name);
    });
    const asked = () => q.log().split('screen share asked for in the main window').length - 1;
    await until(() => asked() >= 2, { on: q });
    assert.equal(asked(), 2, 'asked again');
    // The question opens with the focus on Cancel; the next button is the yes.
    // On a busy machine the window can come well after the log line: wait for it.
    const shown = await pokeUntil(q, ['describe', SHARE_QUESTION]);
    assert.ok(shown, 'the question is on screen');
    // Keys go to the window holding the focus: wait until the question has it.
    const focused = await pokeUntil(q, ['focused', SHARE_QUESTION], 50);
    assert.ok(focused, 'the question has the keyboard focus');
    for (const kc of [KC_TAB, KC_SPACE]) {
      for (const state of ['down', 'up']) await run(XTEST_KEY, [String(kc), state], { env: { ...process.env, ...q.display() } });
    }
    assert.deepEqual(await main.evaluate(() => window.__capture), [1920, 1200], 'the whole virtual screen');
    await q.waitForLog('[shell] screen share granted (the whole screen) in the main window');
  });

  await main.evaluate(() => clearInterval(window.__shareTimer));
  assert.equal(await q.terminate(), 0);
});
