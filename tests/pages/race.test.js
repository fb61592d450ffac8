// Random operator sequences against a server and a media service that answer
// late, in a seeded order, with the page's invariants checked after every step:
//   - no microphone track is enabled unless a key, the dial, open mic, override
//     or a clip holds its net; one frame after a release nothing released is live;
//   - after a sign-out no request goes out, no microphone is captured, no room is
//     connected, and neither the side-window feed nor the page shows the operator.
// A failure names its seed and step; replay it with
//   RACE_SEEDS=17 node --test tests/pages/race.test.js
// and run many seeds with `node tools/race_seeds.mjs --count 200`.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { installAccountRoutes, installNetRoutes, installLiveRoutes, seededRandom } = require('./support/fake_server');
const { openComms } = require('./support/comms_session');
const { row } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');

const SEEDS = (process.env.RACE_SEEDS || '1,2,3').split(',').filter(Boolean).map(Number);
const STEPS = Number(process.env.RACE_STEPS || 40);
const JITTER_MS = Number(process.env.RACE_JITTER_MS || 120);

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// Callsigns that no net name contains, so the page's text can be searched for them.
const OPERATORS = [
  { id: 'k1', callsign: 'KILO', token: 'tok-k' },
  { id: 'l2', callsign: 'LIMA', token: 'tok-l' },
];

function world() {
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  server.jitter(null);
  const accounts = OPERATORS.map((o) => ({
    id: o.id, callsign: o.callsign, discord_username: o.callsign.toLowerCase(), status: 'approved', role: 'command',
  }));
  const w = installAccountRoutes(server, { accounts, tokens: Object.fromEntries(OPERATORS.map((o) => [o.token, o.id])) });
  const nets = installNetRoutes(server, w, {
    channels: [
      row('alpha', 'ALPHA NET', { sort_order: 0 }),
      row('bravo', 'BRAVO NET', { sort_order: 1 }),
      row('charlie', 'CHARLIE NET', { sort_order: 2 }),
      row('delta', 'DELTA NET', { sort_order: 3 }),
    ],
  });
  installLiveRoutes(server, w, nets);
  server.route('POST', /^\/api\/channels\/[^/]+\/soundboard$/, () => ({ json: { ok: true } }));
  server.route('GET', '/api/channels/soundboard-log', () => ({ json: { events: [] } }));
}

// A tone as the microphone, every handed-out track kept so a test can see it ended;
// dialogs answered yes; a short clip to play.
// Every request is noted when the page sends it: the server's log orders them by
// arrival, which a loaded machine can put well after the sending.
function pageSetUp() {
  window.__sent = [];
  const send = window.fetch;
  window.fetch = function (input, init) {
    const headers = new Headers((init && init.headers) || undefined);
    window.__sent.push({
      at: performance.now(),
      method: ((init && init.method) || 'GET').toUpperCase(),
      path: new URL(String(input && input.url ? input.url : input), location.href).pathname,
      token: headers.has('Authorization'),
    });
    return send.call(this, input, init);
  };
  window.__micTracks = [];
  navigator.mediaDevices.getUserMedia = async () => {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    window.__micTracks.push(...dest.stream.getTracks());
    return dest.stream;
  };
  window.__clipFile = () => {
    const rate = 48000;
    const samples = rate / 4;
    const buf = new ArrayBuffer(44 + samples * 2);
    const v = new DataView(buf);
    const str = (at, s) => { for (let i = 0; i < s.length; i += 1) v.setUint8(at + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); v.setUint32(4, 36 + samples * 2, true); str(8, 'WAVE');
    str(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    str(36, 'data'); v.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i += 1) v.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 8)), true);
    return new File([buf], 'beep.wav', { type: 'audio/wav' });
  };
}

// What the operator holds, as the harness did it; the page may hold less (a
// refused press), never more.
class Model {
  constructor() { this.reset(); }
  reset() {
    this.keys = new Map();
    this.common = 0;
    this.dial = false;
    this.openMic = false;
    this.override = false;
    this.clip = false;
  }
  // Holders that may key any armed net; while one is on only per-net keys are checked.
  wide() { return this.common > 0 || this.dial || this.openMic || this.override || this.clip; }
  keyed() { return Array.from(this.keys).filter(([, n]) => n > 0).map(([id]) => id); }
}

// Enabled microphone tracks, one frame after the step: the release gate acts at
// once and the frame is the budget it has.
const enabledAfterFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
  const out = [];
  for (const room of __fakeLivekit.rooms()) {
    if (__fakeLivekit.localMics(room).some((m) => m.enabled)) out.push(room);
  }
  resolve(out);
})));

// `since`: the page's clock when LOG OUT returned.
async function signedOutFacts(page, since) {
  // Whatever the sign-out still had in flight has landed by now.
  await new Promise((r) => setTimeout(r, JITTER_MS * 4 + 300));
  const facts = await page.evaluate((names, after) => ({
    rooms: __fakeLivekit.rooms(),
    liveMics: window.__micTracks.filter((t) => t.readyState !== 'ended').length,
    feedNets: window.QUORIX_APP.overlayState().nets.length,
    rows: document.querySelectorAll('#channels .channel').length,
    shown: names.filter((n) => document.body.innerText.includes(n)),
    signedIn: !!session.user,
    requests: window.__sent.filter((r) => r.at >= after && r.path !== '/api/health')
      .map((r) => `${r.method} ${r.path}${r.token ? ' (with a token)' : ''}`),
  }), OPERATORS.map((o) => o.callsign), since);
  return facts;
}

async function runSeed(seed) {
  const rand = seededRandom(seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const netIds = ['alpha', 'bravo', 'charlie', 'delta'];
  world();
  let who = 0;
  const page = await openComms(h, server, { token: OPERATORS[who].token, init: pageSetUp });
  const model = new Model();
  const trail = [];
  const fail = (what) => assert.fail(`seed ${seed}, step ${trail.length}: ${what}\n  steps: ${trail.join(' → ')}`);

  const signIn = async () => {
    await page.waitForFunction(() => session.live && session.channelsLoaded);
    await page.evaluate(async () => {
      // Every confirmation the sequence meets is answered yes.
      customConfirm = async () => true;
      customAlert = async () => undefined;
      await requestMic();
      if (!soundboardClips.length) await addBoardClip(window.__clipFile());
    });
    model.reset();
  };
  await signIn();
  server.jitter(seed, JITTER_MS);
  await page.evaluate((s, ms) => __fakeLivekit.setJitter(s, ms), seed, JITTER_MS);

  const fire = (fn, ...args) => page.evaluate((src, a) => {
    const call = eval(`(${src})`);
    Promise.resolve().then(() => call(...a)).catch((e) => console.warn('[race]', e && e.message));
  }, fn.toString(), args);

  const actions = [
    [6, 'key down', async () => {
      const id = pick(netIds);
      model.keys.set(id, (model.keys.get(id) || 0) + 1);
      await fire((i) => window.QUORIX_APP.holdNets([i]), id);
      return id;
    }],
    [6, 'key up', async () => {
      const held = model.keyed();
      if (!held.length) return null;
      const id = pick(held);
      model.keys.set(id, model.keys.get(id) - 1);
      await fire((i) => window.QUORIX_APP.releaseNets([i]), id);
      return id;
    }],
    [2, 'common down', async () => { model.common += 1; await fire(() => window.QUORIX_APP.startCommon()); }],
    [2, 'common up', async () => {
      if (!model.common) return null;
      model.common -= 1;
      await fire(() => window.QUORIX_APP.stopCommon());
    }],
    [2, 'dial down', async () => { model.dial = true; await fire(() => pressPtt()); }],
    [2, 'dial up', async () => { model.dial = false; await fire(() => stopTx()); }],
    [4, 'LISTEN', async () => { const id = pick(netIds); await fire((i) => toggleListen(i), id); return id; }],
    [4, 'TX', async () => { const id = pick(netIds); await fire((i) => toggleTx(i), id); return id; }],
    [2, 'open mic', async () => { model.openMic = !model.openMic; await fire((on) => setOpenMic(on), model.openMic); return model.openMic ? 'on' : 'off'; }],
    [2, 'override', async () => {
      model.override = !model.override;
      if (model.override) await fire(() => engageOverride());
      else await fire(() => disengageOverride());
      return model.override ? 'on' : 'off';
    }],
    [2, 'clip', async () => {
      model.clip = !model.clip;
      if (model.clip) await fire(() => playBoardClip(soundboardClips[0].id));
      else await fire(() => stopBoardClip());
      return model.clip ? 'play' : 'stop';
    }],
    [1, 'remove net', async () => {
      const present = await page.evaluate(() => channels.map((n) => n.id));
      if (present.length <= 1) return null;
      const id = pick(present);
      await fire((i) => removeChannel(i), id);
      return id;
    }],
    [4, 'wait', async () => { const ms = Math.floor(rand() * JITTER_MS * 2); await new Promise((r) => setTimeout(r, ms)); return `${ms} ms`; }],
    [1, 'sign out', async () => {
      const since = await page.evaluate(async () => { await logOut(); return performance.now(); });
      model.reset();
      const f = await signedOutFacts(page, since);
      if (f.signedIn) fail('an operator is still signed in after LOG OUT');
      if (f.rooms.length) fail(`rooms still connected after sign-out: ${f.rooms.join(', ')}`);
      if (f.liveMics) fail(`${f.liveMics} microphone track(s) still captured after sign-out`);
      if (f.feedNets) fail(`the side-window feed still lists ${f.feedNets} net(s) after sign-out`);
      if (f.rows) fail(`the rail still shows ${f.rows} net(s) after sign-out`);
      if (f.shown.length) fail(`the page still shows ${f.shown.join(', ')} after sign-out`);
      if (f.requests.length) fail(`requests after sign-out: ${f.requests.join('; ')}`);
      who = 1 - who;
      await page.evaluate((tok) => { storeToken(tok); return boot(); }, OPERATORS[who].token);
      await signIn();
      return `then in as ${OPERATORS[who].callsign}`;
    }],
  ];
  const total = actions.reduce((n, [w]) => n + w, 0);
  const choose = () => {
    let r = rand() * total;
    for (const a of actions) {
      r -= a[0];
      if (r < 0) return a;
    }
    return actions[actions.length - 1];
  };

  for (let step = 0; step < STEPS; step += 1) {
    const [, name, act] = choose();
    const detail = await act();
    if (detail === null) continue;
    trail.push(detail === undefined ? name : `${name} ${detail}`);
    const enabled = await enabledAfterFrame(page);
    if (!model.wide()) {
      const keyed = model.keyed();
      const stray = enabled.filter((id) => !keyed.includes(id));
      if (stray.length) fail(`live with nothing holding it: ${stray.join(', ')} (keys held on: ${keyed.join(', ') || 'none'})`);
    }
  }
  await page.closeAll();
}

for (const seed of SEEDS) {
  test(`seed ${seed}: ${STEPS} random operator steps keep the air and the session honest`, async () => {
    await runSeed(seed);
  });
}
