// Random operator sequences against a server and a media service that answer
// late, in a seeded order, with two operators taking turns on one page, and the
// page's invariants checked after every step:
//   - no microphone track is enabled unless a key, the dial, open mic, override
//     or a clip holds its net; one frame after a release nothing released is live;
//   - after a sign-out no request goes out, no microphone is captured, no room is
//     connected, and neither the side-window feed nor the page shows the operator;
//   - no request of an ended session leaves the page after its sign-out, with its
//     token or none; no dialog of an ended session is open; nothing of one
//     operator (token, account, role, key, nets, flags) is in the next operator's
//     session.
// Besides presses, LISTEN, TX and the rest, the steps leave dialogs open across
// a sign-out (passphrase set-up and unlock, a move order, an access decision),
// rename the operator, upload files and send secure text, and sign out three
// ways: plainly, through a callsign card left with its request out, and with a
// Discord sign-in that finishes after the next operator is in.
// A failure names its seed and step; replay it with
//   RACE_SEEDS=17 node --test tests/pages/race.test.js
// and run many seeds with `node tools/race_seeds.mjs --count 200`.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { installAccountRoutes, installNetRoutes, installLiveRoutes, seededRandom } = require('./support/fake_server');
const { installChatRoutes, installSecureRoutes } = require('./support/chat_routes');
const { openComms, settled } = require('./support/comms_session');
const { row } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');
const { WAIT_LIMIT_MS } = require('./support/browser');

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
// An account that has not chosen a callsign yet, for the callsign card.
const NEWBIE = { id: 'n3', token: 'tok-n' };
const PASSPHRASE = 'correct horse battery staple';

let accounts;
// Tokens and account ids are the seed's own: a request a closed page of the last
// seed still had on its way is a stranger to this seed's server.
let epoch = 0;
const tok = (o) => `${o.token}-${epoch}`;
const idOf = (o) => `${o.id}-${epoch}`;
function world() {
  epoch += 1;
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  server.jitter(null);
  accounts = OPERATORS.map((o) => ({
    id: idOf(o), callsign: o.callsign, discord_username: o.callsign.toLowerCase(), status: 'approved', role: 'command', is_admin: false,
  })).concat([
    { id: idOf(NEWBIE), callsign: null, discord_username: 'newbie', status: 'pending', role: 'member', is_admin: false },
    { id: 'p4', callsign: 'PAPA', discord_username: 'papa', status: 'pending', role: 'member', is_admin: false },
  ]);
  const tokens = Object.fromEntries(OPERATORS.map((o) => [tok(o), idOf(o)]).concat([[tok(NEWBIE), idOf(NEWBIE)]]));
  const w = installAccountRoutes(server, { accounts, tokens });
  const nets = installNetRoutes(server, w, {
    channels: [
      row('alpha', 'ALPHA NET', { sort_order: 0 }),
      row('bravo', 'BRAVO NET', { sort_order: 1 }),
      row('charlie', 'CHARLIE NET', { sort_order: 2 }),
      row('delta', 'DELTA NET', { sort_order: 3 }),
    ],
  });
  installLiveRoutes(server, w, nets);
  installChatRoutes(server, w);
  const sec = installSecureRoutes(server, w);
  sec.channels.push({ id: 's1', name: 'S-ONE', level: 'ORG INTERNAL', high: false, cleared: ['KILO', 'LIMA'], keys: {}, messages: [] });
  server.route('POST', /^\/api\/channels\/[^/]+\/soundboard$/, () => ({ json: { ok: true } }));
  server.route('GET', '/api/channels/soundboard-log', () => ({ json: { events: [] } }));
  return w;
}

const callsignOf = (o) => accounts.find((a) => a.id === idOf(o)).callsign;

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
      auth: headers.get('Authorization') || '',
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
  // A request the ended session still sent would have reached the fetch by now.
  await new Promise((r) => setTimeout(r, JITTER_MS * 4 + 300));
  // A join or a capture that lands after LOG OUT is let go as it lands, on the
  // media library's time: those are waited for, however slow the machine.
  const deadline = Date.now() + WAIT_LIMIT_MS;
  for (;;) {
    const facts = await readSignedOutFacts(page, since);
    if ((!facts.rooms.length && !facts.liveMics) || Date.now() > deadline) return facts;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function readSignedOutFacts(page, since) {
  return page.evaluate((names, after) => ({
    rooms: __fakeLivekit.rooms(),
    liveMics: window.__micTracks.filter((t) => t.readyState !== 'ended').length,
    feedNets: window.QUORIX_APP.overlayState().nets.length,
    rows: document.querySelectorAll('#channels .channel').length,
    shown: names.filter((n) => document.body.innerText.includes(n)),
    signedIn: !!session.user,
    requests: window.__sent.filter((r) => r.at >= after && r.path !== '/api/health')
      .map((r) => `${r.method} ${r.path}${r.auth ? ' (with a token)' : ''}`),
  }), OPERATORS.map(callsignOf), since);
}

// Set up after every load of the page: dialogs and identity keys are noted with
// the session they belong to, a reload is only asked for, and the operator gets
// a secure-text key of their own session's.
async function instrument(page) {
  await page.evaluate(async () => {
    window.__reloadAsked = 0;
    reloadPage = () => { window.__reloadAsked += 1; };
    if (!window.__dialogs) {
      window.__dialogs = [];
      const ask = showModal;
      showModal = (opts) => {
        const owner = (opts && opts.session) || session;
        const d = { serial: owner.serial, open: true, title: opts && opts.title };
        window.__dialogs.push(d);
        const answer = ask(opts);
        answer.then(() => { d.open = false; });
        return answer;
      };
      window.__keyOwner = new WeakMap();
      const install = installIdentity;
      installIdentity = (s, privateKey, publicJwk) => {
        if (privateKey) window.__keyOwner.set(privateKey, s.serial);
        return install(s, privateKey, publicJwk);
      };
    }
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    installIdentity(session, key, null);
    session.channelKeys.set('s1', key);
  });
}

// Nothing of an ended session is left on the page: no dialog of it open, and the
// session on the page is the operator's own in every part.
async function sessionFacts(page) {
  await new Promise((r) => setTimeout(r, 0));
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve({
    serial: session.serial,
    callsign: session.user && session.user.callsign,
    role: session.user && session.user.role,
    token: session.token,
    stored: localStorage.getItem('quorix_token'),
    foreignKey: !!session.privateKey && window.__keyOwner.get(session.privateKey) !== session.serial,
    staleDialogs: window.__dialogs.filter((d) => d.open && d.serial !== session.serial).map((d) => d.title),
  }))));
}

async function runSeed(seed) {
  const rand = seededRandom(seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const netIds = ['alpha', 'bravo', 'charlie', 'delta'];
  let who = 0;
  const w = world();
  const page = await openComms(h, server, { token: tok(OPERATORS[who]), init: pageSetUp });
  const model = new Model();
  const trail = [];
  const fail = (what) => assert.fail(`seed ${seed}, step ${trail.length}: ${what}\n  steps: ${trail.join(' → ')}`);
  // Tokens whose sessions have ended, from when until the operator signs in again.
  const ended = [];
  const endSession = (token, at) => ended.push({ token, from: at, until: Infinity });
  const beginSession = (token, at) => {
    for (const e of ended) if (e.token === token && e.until === Infinity) e.until = at;
  };

  // Every callsign each operator has had: a rename the server has taken may not
  // have reached the page yet, and the page holds one of them, never another's.
  const names = OPERATORS.map((o) => new Set([o.callsign]));
  const ownName = (callsign) => names[who].has(callsign);
  // `reloaded`: the page came back after a rename, and its snapshot puts the nets back.
  const signIn = async (reloaded = false) => {
    await page.waitForFunction(() => session.live && session.channelsLoaded);
    await instrument(page);
    await page.evaluate(async () => {
      // Every confirmation and alert the sequence meets is answered at once; the
      // dialogs the steps leave open are asked through showModal itself.
      customConfirm = async () => true;
      customAlert = async () => undefined;
      await requestMic();
      if (!soundboardClips.length) await addBoardClip(window.__clipFile());
    });
    model.reset();
    // Nothing of the previous operator: no nets, the own account and token.
    const f = await sessionFacts(page);
    const nets = await page.evaluate(() => channels.filter((n) => n.listening || n.tx).map((n) => n.id));
    if (nets.length && !reloaded) fail(`${f.callsign} signed in with nets already on: ${nets.join(', ')}`);
    const me = OPERATORS[who];
    if (!ownName(f.callsign) || f.token !== tok(me) || f.role !== 'command') {
      fail(`signed in as ${callsignOf(me)} but the session holds ${f.callsign} (${f.role}) with ${f.token === tok(me) ? 'its' : 'another'} token`);
    }
  };
  beginSession(tok(OPERATORS[who]), 0);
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
    [2, 'dialog', async () => {
      if (await page.evaluate(() => !document.getElementById('modalOverlay').hidden)) return null;
      const kind = pick(['move', 'access decision', 'secure text key']);
      await fire((k) => {
        if (k === 'move') return moveOperator('ZULU', channels[0] && channels[0].id);
        if (k === 'access decision') return approveAccount({ id: 'p4', callsign: 'PAPA', discord_username: 'papa', status: 'pending' });
        return promptUnlockIdentity();
      }, kind);
      return kind;
    }],
    [2, 'answer dialog', async () => {
      if (await page.evaluate(() => document.getElementById('modalOverlay').hidden)) return null;
      return page.evaluate((text) => {
        const title = document.getElementById('modalTitle').textContent;
        const input = document.getElementById('modalInput');
        if (!input.hidden) input.value = text;
        document.getElementById('modalOk').click();
        return title;
      }, PASSPHRASE);
    }],
    [1, 'rename', async () => {
      const to = `${OPERATORS[who].callsign}-${Math.floor(rand() * 90) + 10}`;
      names[who].add(to);
      await fire(async (name) => {
        await openProfile();
        document.getElementById('profCallsign').value = name;
        await saveProfile();
      }, to);
      return to;
    }],
    [1, 'upload', async () => {
      if (!(await page.evaluate(() => rooms.has(activeChannel)))) return null;
      await fire(() => uploadNetChatFile(new File(['race'], 'race.txt', { type: 'text/plain' })));
    }],
    [1, 'secure send', async () => {
      await fire(() => {
        activeThread = 's1';
        document.getElementById('msgInput').value = 'on the race';
        return sendMessage();
      });
    }],
    [1, 'sign out', async () => {
      const how = pick(['plainly', 'through a callsign card', 'with a late Discord sign-in']);
      const since = await page.evaluate(async () => { await logOut(); return performance.now(); });
      endSession(tok(OPERATORS[who]), since);
      model.reset();
      const f = await signedOutFacts(page, since);
      if (f.signedIn) fail('an operator is still signed in after LOG OUT');
      if (f.rooms.length) fail(`rooms still connected after sign-out: ${f.rooms.join(', ')}`);
      if (f.liveMics) fail(`${f.liveMics} microphone track(s) still captured after sign-out`);
      if (f.feedNets) fail(`the side-window feed still lists ${f.feedNets} net(s) after sign-out`);
      if (f.rows) fail(`the rail still shows ${f.rows} net(s) after sign-out`);
      if (f.shown.length) fail(`the page still shows ${f.shown.join(', ')} after sign-out`);
      if (f.requests.length) fail(`requests after sign-out: ${f.requests.join('; ')}`);
      if (how === 'through a callsign card') {
        Object.assign(accounts.find((a) => a.id === idOf(NEWBIE)), { callsign: null, status: 'pending' });
        beginSession(tok(NEWBIE), await page.evaluate(() => performance.now()));
        await page.evaluate((tok) => { storeToken(tok); return boot(); }, tok(NEWBIE));
        await page.waitForFunction(() => document.getElementById('authModeLabel').textContent === 'CHOOSE YOUR CALLSIGN');
        const out = await page.evaluate(() => {
          document.getElementById('authCallsign').value = 'NOVA';
          document.getElementById('callsignSubmit').click();
          document.getElementById('authSignOut').click();
          return performance.now();
        });
        endSession(tok(NEWBIE), out);
      }
      if (how === 'with a late Discord sign-in') {
        // The one who just left finishes a browser sign-in once the next is in.
        w.discordAccount = idOf(OPERATORS[who]);
        await page.evaluate(() => {
          __shellRecorder.answer('discord_redirect_uri', { resolve: 'http://127.0.0.1:47821/callback' });
          __shellRecorder.answer('discord_login', { hold: true });
          document.getElementById('discordLoginBtn').click();
        });
        await page.waitForFunction(() => __shellRecorder.held.some((c) => c.cmd === 'discord_login'));
      }
      who = 1 - who;
      beginSession(tok(OPERATORS[who]), await page.evaluate(() => performance.now()));
      await page.evaluate((tok) => { storeToken(tok); return boot(); }, tok(OPERATORS[who]));
      await signIn();
      if (how === 'with a late Discord sign-in') {
        await page.evaluate(() => __shellRecorder.held.find((c) => c.cmd === 'discord_login').resolve('LATE-CODE'));
        await page.waitForFunction(() => __shellRecorder.callsOf('diag').some((c) => c.args.msg.includes('Discord sign-in finished after')));
      }
      return `${how}, then in as ${callsignOf(OPERATORS[who])}`;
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
    // A rename the server took reloads the page under the new callsign.
    if (await page.evaluate(() => window.__reloadAsked > 0)) {
      // A new document: nothing of the old one's sessions can send any more, and
      // its clock starts again.
      ended.length = 0;
      await page.reload({ waitUntil: 'load' });
      await settled(page);
      await signIn(true);
      trail.push(`reloaded as ${callsignOf(OPERATORS[who])}`);
    }
    const s = await sessionFacts(page);
    const me = OPERATORS[who];
    if (s.staleDialogs.length) fail(`a dialog of an ended session is open: ${s.staleDialogs.join(', ')}`);
    if (s.foreignKey) fail('the session holds a secure-text key another session unlocked');
    if (!ownName(s.callsign) || s.token !== tok(me) || s.stored !== tok(me)) {
      fail(`${callsignOf(me)}'s session holds ${s.callsign} and ${s.token === tok(me) ? 'its own' : 'another'} token`);
    }
    const leaked = await page.evaluate((gone) => window.__sent.filter((r) => r.path !== '/api/health' && !r.path.startsWith('/updates/')
      && !r.path.startsWith('/api/auth/discord/')
      && gone.some((e) => r.at > e.from && r.at < e.until && (r.auth === `Bearer ${e.token}` || r.auth === '')))
      .map((r) => `${r.method} ${r.path} (${r.auth || 'no token'})`), ended.map((e) => ({ ...e, until: e.until === Infinity ? 1e15 : e.until })));
    if (leaked.length) fail(`requests of an ended session: ${leaked.join('; ')}`);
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
