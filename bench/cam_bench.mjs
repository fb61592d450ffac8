// What the cam window costs: CPU of the whole program (the program and every
// engine process under it) over a fixed window while one 1080p remote share is
// shown in the cam window, beside the same share shown only in the main
// window's page. Each configuration runs in a fresh program under its own
// virtual X server. Prints figures; asserts nothing.
//
//   cmake --build build --target quorix && node bench/cam_bench.mjs
//   WINDOW_SECONDS (default 30); ROUNDS (default 1, the configurations
//   interleaved); CAM_W × CAM_H, the cam window's size (default 480 × 300, the
//   configured default; 1280 × 720 fills the compositor's pixel budget).
//
// The share is a 1920 × 1080 canvas that changes 30 times a second, played in
// a video element of the main window as a subscribed share would be. A real
// share's decoding is not part of it; it would add the same to both figures.

import { startQuorix } from '../tests/e2e/harness.mjs';
import { TICK, cpuTicks } from './bench_world.mjs';
import fakeServer from '../tests/pages/support/fake_server.js';
import fakeLivekit from '../tests/pages/support/fake_livekit.js';
import netsSession from '../tests/pages/support/nets_session.js';

const WINDOW = Number(process.env.WINDOW_SECONDS || 30);
const ROUNDS = Number(process.env.ROUNDS || 1);
const CAM_W = Number(process.env.CAM_W || 480);
const CAM_H = Number(process.env.CAM_H || 300);
const SETTLE_MS = 5000;
const APP = 'quorixapp://localhost';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { FakeQuorixServer } = fakeServer;
const { fakeLivekitSource } = fakeLivekit;
const { netsWorld, installFakeMic } = netsSession;

// In the main page: a 1080p picture that changes every frame, handed to the
// page as a remote share on ALPHA. Only a moving square is repainted, so the
// feed itself costs the page's thread little: a real share is decoded off it.
// inPage puts the element on the page, where the viewer would show it.
function feedShare(inPage) {
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  const g = canvas.getContext('2d');
  const bg = g.createLinearGradient(0, 0, 1920, 1080);
  bg.addColorStop(0, '#203040');
  bg.addColorStop(1, '#a04020');
  g.fillStyle = bg;
  g.fillRect(0, 0, 1920, 1080);
  let n = 0;
  setInterval(() => {
    const x = (n * 16) % 1800;
    g.fillStyle = bg;
    g.fillRect(x - 16, 400, 136, 120);
    g.fillStyle = '#ffffff';
    g.fillRect(x, 400, 120, 120);
    n += 1;
  }, 33);
  const el = document.createElement('video');
  el.muted = true;
  el.autoplay = true;
  el.srcObject = canvas.captureStream(30);
  el.play().catch(() => {});
  if (inPage) {
    el.style.cssText = 'position:fixed;right:0;bottom:0;width:960px;height:540px;z-index:99999';
    document.body.appendChild(el);
  }
  window.liveRemoteShares = () => [{ netId: 'alpha', identity: 'BRAVO', el }];
}

async function measure(label, camShown) {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const q = await startQuorix({
    config: { server_origin: origin, cam: { x: 1000, y: 100, width: CAM_W, height: CAM_H, visible: false } },
  });
  try {
    let main = await q.page((url) => url === `${APP}/index.html`, 90000);
    let cam = await q.page((url) => url === `${APP}/cam.html`, 90000);
    await main.evaluateOnNewDocument(fakeLivekitSource);
    await main.evaluateOnNewDocument(installFakeMic);
    await main.evaluate(() => localStorage.setItem('quorix_token', 'tok-a'));
    await main.reload({ waitUntil: 'load' });
    await main.waitForFunction(() => session.live && session.channelsLoaded, { timeout: 90000 });
    if (!(await main.evaluate(() => findNet('alpha').listening))) await main.evaluate(() => toggleListen('alpha'));
    await main.evaluate(feedShare, !camShown);
    await main.waitForFunction(() => liveRemoteShares()[0].el.videoWidth === 1920, { timeout: 90000 });
    if (camShown) {
      await main.evaluate(() => __QUORIX_INVOKE__('set_cam_visible', { visible: true }));
      await cam.waitForFunction(() => document.getElementById('video').videoWidth > 0, { timeout: 90000 });
    }
    await sleep(SETTLE_MS);
    const counters = () => Promise.all([
      main.evaluate(() => __QUORIX_CAM__.frames()),
      cam.evaluate(() => {
        const v = document.getElementById('video');
        return v.srcObject ? v.getVideoPlaybackQuality().totalVideoFrames : 0;
      }),
    ]);
    const [drawn0, shown0] = await counters();
    const pid = q.programPid();
    const before = cpuTicks(pid) / TICK;
    const t0 = Date.now();
    // Nothing of the test's own talks to the program while it is measured.
    q.browser.disconnect();
    q.browser = null;
    await sleep(WINDOW * 1000);
    const used = cpuTicks(pid) / TICK - before;
    const seconds = (Date.now() - t0) / 1000;
    main = await q.page((url) => url === `${APP}/index.html`, 90000);
    cam = await q.page((url) => url === `${APP}/cam.html`, 90000);
    const [drawn1, shown1] = await counters();
    const size = await main.evaluate(() => __QUORIX_CAM__.size());
    const video = await cam.evaluate(() => {
      const v = document.getElementById('video');
      return v.srcObject ? `${v.videoWidth}x${v.videoHeight}` : 'placeholder';
    });
    const perSecond = (a, b) => (b - a) / ((Date.now() - t0) / 1000);
    const state = { size, drawnFps: perSecond(drawn0, drawn1), shownFps: perSecond(shown0, shown1), video };
    return { label, percent: (100 * used) / seconds, state };
  } finally {
    await q.terminate().catch(() => q.kill());
    await q.cleanup();
    await server.close();
  }
}

const CONFIGS = [
  ['share in the main window only', false],
  [`share in the cam window (${CAM_W}x${CAM_H})`, true],
];
const rounds = [];
for (let r = 0; r < ROUNDS; r += 1) {
  const rows = [];
  for (const [label, camShown] of CONFIGS) rows.push(await measure(label, camShown));
  rounds.push(rows);
}
console.log(`one 1920x1080 share, ${WINDOW} s window, ${ROUNDS} round(s); CPU of the whole program as % of one core`);
rounds.forEach((rows, r) => {
  const base = rows[0].percent;
  for (const { label, percent, state } of rows) {
    const canvas = state.size ? `canvas ${state.size.w}x${state.size.h} drawn at ${state.drawnFps.toFixed(1)}/s` : 'compositor idle';
    console.log(`round ${r + 1}  ${label.padEnd(40)} ${percent.toFixed(1).padStart(6)} %  (${(percent / base).toFixed(2)}x)  `
      + `[${canvas}; cam window: ${state.video}, ${state.shownFps.toFixed(1)} frames/s]`);
  }
});
