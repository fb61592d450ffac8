// The soundboard in Chromium against the fake server and the fake LiveKit: the
// clip store's limits and its read-modify-write, playback through the transmit
// gate (joins owed back, the microphone muted, starts serialised, a stop before
// the audio), the markers a receiver scales by, the grant, and RECENT PLAYS.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { netsWorld, openNets, reopenNets, row } = require('./support/nets_session');
const { painted, answerModal } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');
const { pageClock } = require('./support/clock');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// Mono 16-bit PCM WAV at 48 kHz, made in the page: __wav(ms) or
// __wav(0, { samples, extra }) for an exact byte count; __clip(name, ms, type, opts)
// wraps it in a File. __junk(name, bytes) is a file of bytes no decoder reads.
function installClipMaker() {
  window.__wav = (ms, opts = {}) => {
    const rate = 48000;
    const samples = opts.samples !== undefined ? opts.samples : Math.round((rate * ms) / 1000);
    const data = samples * 2;
    const buf = new ArrayBuffer(44 + data + (opts.extra || 0));
    const v = new DataView(buf);
    const str = (at, s) => { for (let i = 0; i < s.length; i += 1) v.setUint8(at + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); v.setUint32(4, 36 + data, true); str(8, 'WAVE');
    str(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    str(36, 'data'); v.setUint32(40, data, true);
    for (let i = 0; i < samples; i += 1) v.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 8)), true);
    return buf;
  };
  window.__clip = (name, ms, type = 'audio/wav', opts) => new File([window.__wav(ms, opts)], name, { type });
  window.__junk = (name, bytes) => new File([new Uint8Array(bytes).fill(0x5a)], name, { type: 'audio/wav' });
}

function boardRoutes(events) {
  const plays = [];
  server.route('POST', /^\/api\/channels\/[^/]+\/soundboard$/, ({ path, body }) => {
    plays.push({ net: decodeURIComponent(path.split('/')[3]), body });
    return { json: { ok: true } };
  });
  server.route('GET', '/api/channels/soundboard-log', () => ({ json: { events: events || [] } }));
  return plays;
}

// A clip's audio ends when the test says so (__endClips()), not once its length has
// played in real time: a check made while it plays holds however slow the machine.
// The handler the page gives a buffer source is kept instead of armed.
function holdClipEnds() {
  const held = new Set();
  Object.defineProperty(AudioBufferSourceNode.prototype, 'onended', {
    configurable: true,
    get() { return this.__onended || null; },
    set(fn) {
      this.__onended = fn;
      if (fn) held.add(this);
      else held.delete(this);
    },
  });
  window.__endClips = () => {
    for (const source of Array.from(held)) {
      const fn = source.__onended;
      held.delete(source);
      source.__onended = null;
      if (fn) fn.call(source, new Event('ended'));
    }
  };
}

// One tab for the file: each page a test asks for is it loaded anew, signed in,
// with fresh storage and an empty clip store; between tests, and between the
// pages of one test, it is parked on an empty page so nothing reaches the next.
// The page clock takes only the timers a test catches with __clock.take.
const pageInit = [installClipMaker, holdClipEnds, pageClock('none')];
let tab = null;
afterEach(() => tab?.park());
async function loadTab(token) {
  if (!tab) {
    tab = await openNets(h, server, { token, init: pageInit });
    return tab;
  }
  // The clip store outlives a reload: emptied from the parked page, where nothing holds it open.
  await tab.park();
  await tab.evaluate(async () => {
    for (const db of await indexedDB.databases()) {
      await new Promise((resolve, reject) => {
        const req = indexedDB.deleteDatabase(db.name);
        req.onsuccess = resolve;
        req.onerror = () => reject(req.error);
        req.onblocked = () => reject(new Error(`clip store ${db.name} still open`));
      });
    }
  });
  return reopenNets(tab, { token, init: pageInit });
}

async function openBoard(opts = {}) {
  const { world, nets } = netsWorld(server);
  if (opts.arrange) opts.arrange(world, nets);
  const plays = boardRoutes(opts.events);
  const page = await loadTab(opts.token);
  if (opts.mic !== false) await page.evaluate(() => requestMic());
  return { page, plays };
}

const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'),
  (l) => `${l.querySelector('.log-net').textContent} | ${l.querySelector('.log-msg').textContent}`).reverse());
const clearLog = (page) => page.evaluate(() => document.getElementById('log').replaceChildren());
const add = (page, make) => page.evaluate(async (src) => addBoardClip(eval(src)()), `() => ${make}`);
const clipId = (page, name) => page.evaluate((n) => soundboardClips.find((c) => c.name === n).id, name);
const markers = (page) => page.evaluate(() => __fakeLivekit.log.filter((e) => e.op === 'publishData' && e.topic === 'board')
  .map((e) => ({ room: e.room, reliable: e.reliable, ...JSON.parse(e.text) })));
const quiet = (page) => page.evaluate(async () => {
  for (let i = 0; i < 20; i += 1) {
    const work = [...session.settles.values(), ...(boardStarting ? [boardStarting] : [])];
    if (!work.length) break;
    await Promise.allSettled(work);
  }
  await applyTrackStates();
});

test('the clip store refuses what it cannot keep and stores the rest', async () => {
  const { page } = await openBoard({ mic: false });
  const fiveMiB = (5 * 1024 * 1024 - 44) / 2;
  // [label, file, refusal line or null when stored]
  const rows = [
    ['exactly 5 MiB', `__clip('big.wav', 0, 'audio/wav', { samples: ${fiveMiB} })`, null],
    ['one byte over 5 MiB', `__clip('big1.wav', 0, 'audio/wav', { samples: ${fiveMiB}, extra: 1 })`,
      'big1.wav is too large — 5 MB maximum per clip'],
    ['a type that is not audio', "__clip('film.mp4', 100, 'video/mp4')", 'film.mp4 is not an audio file QUORIX can play'],
    ['bytes no decoder reads', "__junk('noise.wav', 4096)", 'noise.wav could not be decoded — try WAV, MP3 or OGG'],
    ['no type that decodes', "__clip('bare', 100, '')", null],
  ];
  for (const [label, make, line] of rows) {
    await clearLog(page);
    assert.equal(await add(page, make), line === null, label);
    assert.deepEqual(await logTexts(page), line === null ? [] : [`ALPHA | SYSTEM: ${line}`], label);
  }
  assert.deepEqual(await page.evaluate(() => soundboardClips.map((c) => [c.name, c.type, c.size, c.vol])),
    [['bare', '', 44 + 9600, 100], ['big.wav', 'audio/wav', 5 * 1024 * 1024, 100]]);

  for (let i = 0; i < 14; i += 1) assert.equal(await add(page, `__clip('c${i}.wav', 20)`), true);
  await clearLog(page);
  assert.equal(await add(page, "__clip('seventeen.wav', 20)"), false, 'a 17th clip');
  assert.deepEqual(await logTexts(page), ['ALPHA | SYSTEM: soundboard is full — remove a clip first (16 maximum)']);
  assert.equal(await page.evaluate(() => soundboardClips.length), 16);
});

test('a clip trim is a read-modify-write that keeps the audio, and stored trims read back clamped', async () => {
  const { page } = await openBoard({ mic: false });
  await add(page, "__clip('horn.wav', 100)");
  const id = await clipId(page, 'horn.wav');
  const raw = (cid) => page.evaluate(async (k) => {
    const store = await boardTx('readonly');
    const rec = await boardRequest(store.get(k));
    return { vol: rec.vol === undefined ? 'absent' : rec.vol, bytes: rec.data.byteLength };
  }, cid);
  // [label, trim asked, stored vol]
  for (const [label, pct, vol] of [['40 %', 40, 40], ['above the top', 150, 100], ['not a number', 'x', 100], ['below 0', -5, 0]]) {
    await page.evaluate((k, p) => setClipVolume(k, p), id, pct);
    assert.deepEqual(await raw(id), { vol, bytes: 44 + 9600 }, label);
  }
  // Records written by an older page or by hand.
  await page.evaluate(async () => {
    const store = await boardTx('readwrite');
    const done = boardCommitted(store);
    const data = __wav(10);
    store.put({ id: 'clip_novol', name: 'novol', size: data.byteLength, type: 'audio/wav', data });
    store.put({ id: 'clip_loud', name: 'loud', size: data.byteLength, type: 'audio/wav', data, vol: 150 });
    store.put({ id: 'clip_null', name: 'null', size: data.byteLength, type: 'audio/wav', data, vol: null });
    await done;
    await loadBoardClips();
  });
  assert.deepEqual(await page.evaluate(() => soundboardClips.map((c) => [c.name, c.vol])),
    [['horn.wav', 0], ['loud', 100], ['novol', 100], ['null', 100]]);
});

test('a clip record the page cannot read is left out with one line naming it, and the rest are listed', { timeout: 120000 }, async () => {
  const { page } = await openBoard({ mic: false });
  await add(page, "__clip('horn.wav', 100)");
  await page.evaluate(async () => {
    const store = await boardTx('readwrite');
    const done = boardCommitted(store);
    const data = __wav(10);
    // A name with neither a usable toString nor valueOf: reading it as text throws.
    store.put({ id: 'clip_bad', name: { toString: null, valueOf: null }, size: data.byteLength, type: 'audio/wav', data });
    store.put({ id: 'clip_zz', name: 'zulu', size: data.byteLength, type: 'audio/wav', data });
    await done;
  });
  await clearLog(page);
  for (let i = 0; i < 2; i += 1) await page.evaluate(() => loadBoardClips());
  assert.deepEqual(await page.evaluate(() => soundboardClips.map((c) => c.name)), ['horn.wav', 'zulu']);
  const lines = await logTexts(page);
  assert.equal(lines.length, 1, 'one line, however often the list is read');
  assert.match(lines[0], /^ALPHA \| SYSTEM: soundboard clip clip_bad could not be read \(.+\) and was left out — the other clips are listed$/);
});

// ALPHA monitors ALPHA NET and picks ALPHA NET and BRAVO NET for clips.
async function playing() {
  const board = await openBoard();
  await board.page.evaluate(async () => {
    await toggleListen('alpha');
    soundboardNets = new Set(['alpha', 'bravo']);
    micGainValue = 0.8;
    applyMicGain();
    __fakeLivekit.clearLog();
  });
  await clearLog(board.page);
  return board;
}

test('a clip joins the unmonitored net for its length and hands it back; the monitored net stays; the microphone is muted meanwhile', async () => {
  const { page, plays } = await playing();
  await add(page, "__clip('tone.wav', 4000)");
  await page.evaluate((id) => playBoardClip(id), await clipId(page, 'tone.wav'));
  const during = await page.evaluate(() => ({
    rooms: Array.from(rooms.keys()).sort(),
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    mic: micChain.gain.gain.value,
    live: ['alpha', 'bravo'].map((id) => __fakeLivekit.localMics(id)),
    nets: soundboardPlaying.nets,
  }));
  assert.deepEqual(during, {
    rooms: ['alpha', 'bravo'], listening: ['alpha', 'bravo'], mic: 0, nets: ['alpha', 'bravo'],
    live: [[{ muted: false, enabled: true }], [{ muted: false, enabled: true }]],
  });
  assert.deepEqual(await markers(page), [
    { room: 'alpha', reliable: true, type: 'board', state: 'start', durationMs: 4000 },
    { room: 'bravo', reliable: true, type: 'board', state: 'start', durationMs: 4000 },
  ]);
  assert.ok((await logTexts(page)).includes('ALPHA NET, BRAVO NET | ALPHA: played tone.wav'));

  // The clip has played its length.
  await page.evaluate(() => __endClips());
  await page.waitForFunction(() => !soundboardPlaying);
  await quiet(page);
  const after = await page.evaluate(() => ({
    rooms: Array.from(rooms.keys()), media: __fakeLivekit.rooms(),
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    mic: Math.round(micChain.gain.gain.value * 100) / 100, alpha: __fakeLivekit.localMics('alpha'),
  }));
  assert.deepEqual(after, { rooms: ['alpha'], media: ['alpha'], listening: ['alpha'], mic: 0.8, alpha: [{ muted: true, enabled: false }] });
  assert.deepEqual((await markers(page)).slice(2).map((m) => [m.room, m.state]), [['alpha', 'stop'], ['bravo', 'stop']]);
  assert.deepEqual(plays.map((p) => [p.net, p.body.clip, Math.round(p.body.secs * 10) / 10]).sort(),
    [['alpha', 'tone.wav', 4], ['bravo', 'tone.wav', 4]]);
});

test('a net the operator joins or arms while the clip holds it is theirs after the clip', async () => {
  const { page } = await playing();
  await add(page, "__clip('tone.wav', 1500)");
  const id = await clipId(page, 'tone.wav');
  // BRAVO NET: LISTEN pressed while the clip's join is still connecting.
  // BRAVO ONE: joined by the clip, then armed for TX during it.
  await page.evaluate(async (cid) => {
    soundboardNets = new Set(['alpha', 'bravo', 'bravo-1']);
    __fakeLivekit.holdConnects();
    const starting = playBoardClip(cid);
    while (__fakeLivekit.heldConnects() < 2) await new Promise((r) => setTimeout(r, 10));
    const listen = toggleListen('bravo');
    __fakeLivekit.releaseConnects();
    await Promise.all([starting, listen]);
    await toggleTx('bravo-1');
    __endClips();
  }, id);
  await page.waitForFunction(() => !soundboardPlaying);
  await quiet(page);
  assert.deepEqual(await page.evaluate(() => ({
    rooms: Array.from(rooms.keys()).sort(),
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    tx: channels.filter((n) => n.tx).map((n) => n.id),
  })), { rooms: ['alpha', 'bravo', 'bravo-1'], listening: ['alpha', 'bravo', 'bravo-1'], tx: ['bravo-1'] });
});

test('STOP while the nets are still being published hands them back with no marker, no line and no audio', async () => {
  const { page, plays } = await playing();
  await add(page, "__clip('tone.wav', 900)");
  const id = await clipId(page, 'tone.wav');
  // The publishes are held, not slowed: STOP lands while they are out however
  // slow the machine, and they finish after it.
  await page.evaluate((cid) => {
    __fakeLivekit.holdPublishes();
    window.__starting = playBoardClip(cid);
  }, id);
  await page.waitForFunction(() => !!soundboardPlaying && __fakeLivekit.heldPublishes() > 0);
  await page.evaluate(async () => {
    const stopping = stopBoardClip();
    __fakeLivekit.releasePublishes();
    await stopping;
    await window.__starting;
  });
  await quiet(page);
  assert.deepEqual(await markers(page), []);
  assert.ok(!(await logTexts(page)).some((l) => l.includes('played')));
  assert.deepEqual(await page.evaluate(() => ({
    rooms: Array.from(rooms.keys()),
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    mic: Math.round(micChain.gain.gain.value * 100) / 100,
    playing: soundboardPlaying,
  })), { rooms: ['alpha'], listening: ['alpha'], mic: 0.8, playing: null });
  assert.deepEqual(plays, []);
});

test('a clip stopped while a pass waits on a publish is off the air at once; a clip started meanwhile keeps the nets the first joined', async () => {
  const { page } = await playing();
  await add(page, "__clip('first.wav', 3000)");
  await add(page, "__clip('second.wav', 3000)");
  const [a, b] = [await clipId(page, 'first.wav'), await clipId(page, 'second.wav')];
  await page.evaluate(() => toggleListen('bravo-1'));
  await page.evaluate((x) => playBoardClip(x), a);
  assert.deepEqual(await page.evaluate(() => ['alpha', 'bravo'].map((id) => __fakeLivekit.localMics(id))),
    [[{ muted: false, enabled: true }], [{ muted: false, enabled: true }]], 'the first clip is on air');
  // A hotkey on BRAVO ONE (listened, not yet published): its pass waits on the publish.
  await page.evaluate(() => {
    __fakeLivekit.holdPublishes();
    window.__stuck = window.QUORIX_APP.holdNets(['bravo-1']);
  });
  await page.waitForFunction(() => __fakeLivekit.heldPublishes() === 1);
  assert.deepEqual(await page.evaluate(() => {
    window.__stop = stopBoardClip();
    return ['alpha', 'bravo'].map((id) => __fakeLivekit.localMics(id));
  }), [[{ muted: true, enabled: false }], [{ muted: true, enabled: false }]], 'off the air at once, not after the publish');

  // The second clip starts while the first one's hand-back still waits on that pass.
  await page.evaluate((y) => { window.__second = playBoardClip(y); }, b);
  await page.waitForFunction(() => soundboardPlaying && soundboardPlaying.name === 'second.wav');
  await page.evaluate(async () => {
    __fakeLivekit.releasePublishes();
    await Promise.all([window.__stop, window.__second, window.__stuck]);
  });
  assert.deepEqual(await page.evaluate(() => ({
    started: soundboardPlaying && soundboardPlaying.started,
    nets: soundboardPlaying && soundboardPlaying.nets,
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    live: ['alpha', 'bravo'].map((id) => __fakeLivekit.localMics(id)),
  })), {
    started: true, nets: ['alpha', 'bravo'], listening: ['alpha', 'bravo', 'bravo-1'],
    live: [[{ muted: false, enabled: true }], [{ muted: false, enabled: true }]],
  }, 'the second clip plays on both nets');
  await page.evaluate(async () => {
    await stopBoardClip();
    await window.QUORIX_APP.releaseNets(['bravo-1']);
  });
  await quiet(page);
  assert.deepEqual(await page.evaluate(() => Array.from(rooms.keys()).sort()), ['alpha', 'bravo-1'], 'BRAVO NET handed back once the second clip ended');
});

test('two quick plays never layer: the second replaces the first once its start has settled', async () => {
  const { page } = await playing();
  await add(page, "__clip('first.wav', 3000)");
  await add(page, "__clip('second.wav', 3000)");
  const [a, b] = [await clipId(page, 'first.wav'), await clipId(page, 'second.wav')];
  await page.evaluate((x, y) => Promise.all([playBoardClip(x), playBoardClip(y)]), a, b);
  assert.equal(await page.evaluate(() => soundboardPlaying.name), 'second.wav');
  assert.deepEqual((await markers(page)).filter((m) => m.room === 'alpha').map((m) => m.state), ['start', 'stop', 'start']);
  assert.deepEqual((await logTexts(page)).filter((l) => l.includes('played')).map((l) => l.split(': ')[1]),
    ['played first.wav', 'played second.wav']);
  await page.evaluate(() => stopBoardClip());
});

const onAir = (page) => page.evaluate(() => soundboardPlaying && soundboardPlaying.started);

test('a microphone switched mid-clip takes the clip over onto the new chain: same nets, still heard, the microphone still muted', async () => {
  const { page } = await playing();
  await add(page, "__clip('long.wav', 40000)");
  await page.evaluate((id) => playBoardClip(id), await clipId(page, 'long.wav'));
  assert.equal(await onAir(page), true);
  await page.evaluate(async () => {
    window.__before = { clip: soundboardPlaying, chain: micChain, asked: __fakeMic.requests };
    await switchMicDevice('');
    // What reaches the published stream at the new chain's clip input.
    const probe = audioCtx.createAnalyser();
    micChain.board.connect(probe);
    window.__probe = probe;
  });
  assert.deepEqual(await page.evaluate(() => ({
    same: soundboardPlaying === __before.clip, nets: soundboardPlaying.nets,
    newChain: micChain !== __before.chain, reopened: __fakeMic.requests - __before.asked,
    mic: micChain.gain.gain.value,
    live: ['alpha', 'bravo'].map((id) => __fakeLivekit.localMics(id)),
  })), {
    same: true, nets: ['alpha', 'bravo'], newChain: true, reopened: 1, mic: 0,
    live: [[{ muted: false, enabled: true }], [{ muted: false, enabled: true }]],
  });
  await page.waitForFunction(() => {
    const buf = new Float32Array(__probe.fftSize);
    __probe.getFloatTimeDomainData(buf);
    return buf.some((v) => Math.abs(v) > 0.01);
  });
  // The new chain gives the microphone back when the clip stops.
  await page.evaluate(() => stopBoardClip());
  assert.equal(await page.evaluate(() => Math.round(micChain.gain.gain.value * 100) / 100), 0.8);
});

test('signing out while a clip\'s nets are being joined leaves nothing playing, published or joined, and throws nothing', async () => {
  // [label, LOG OUT (true) or a session ended by a check (false)]
  const rows = [['a session ended by a check', false], ['LOG OUT', true]];
  for (const [label, logout] of rows) {
    const { page, plays } = await playing();
    await add(page, "__clip('tone.wav', 3000)");
    await page.evaluate(async (cid, viaLogout) => {
      soundboardNets = new Set(['alpha', 'bravo', 'bravo-1']);
      __fakeLivekit.holdConnects();
      const starting = playBoardClip(cid);
      while (__fakeLivekit.heldConnects() < 2) await new Promise((r) => setTimeout(r, 10));
      const out = viaLogout ? runLogout() : signOut();
      __fakeLivekit.releaseConnects();
      await Promise.all([starting, out]);
    }, await clipId(page, 'tone.wav'), logout);
    await quiet(page);
    await page.waitForFunction(() => !__fakeLivekit.rooms().length && !session.joins.size);
    await painted(page);
    assert.deepEqual(await page.evaluate(() => ({
      rooms: Array.from(rooms.keys()), playing: soundboardPlaying, owed: boardJoined.size,
      nets: channels.filter((n) => n.listening || n.pending || n.tx).map((n) => n.id),
      published: __fakeLivekit.log.filter((e) => e.op === 'publishTrack' || e.op === 'unmute').length,
    })), { rooms: [], playing: null, owed: 0, nets: [], published: 0 }, label);
    assert.deepEqual(await markers(page), [], label);
    assert.deepEqual(plays, [], label);
    assert.deepEqual(await logTexts(page), [], `${label}: nothing is written for the signed-out session`);
    assert.deepEqual(page.pageErrors, [], label);
    await page.park();
  }
});

test('the clip on air follows its own trim live and no other; removing it stops it, hands its nets back and deletes it; removed while starting it never plays', async () => {
  const { page } = await playing();
  await add(page, "__clip('horn.wav', 20000)");
  await add(page, "__clip('bell.wav', 100)");
  const horn = await clipId(page, 'horn.wav');
  await page.evaluate((id) => playBoardClip(id), horn);
  await page.evaluate(() => openBoardPanel());
  const trim = (name, pct) => page.evaluate((n, v) => {
    const slider = document.querySelector(`#boardClips input[aria-label="Volume for ${n}"]`);
    slider.value = String(v);
    slider.dispatchEvent(new Event('input'));
    // Live while the slider moves, before its release saves it.
    const live = Math.round(soundboardPlaying.level.gain.value * 1000) / 1000;
    slider.dispatchEvent(new Event('change'));
    return live;
  }, name, pct);
  // [label, clip trimmed, trim, level on air after: 0.75 × master 100 % × the playing clip's trim]
  const rows = [
    ['the clip on air down to 40 %', 'horn.wav', 40, 0.3],
    ['another clip', 'bell.wav', 10, 0.3],
    ['the clip on air back to 100 %', 'horn.wav', 100, 0.75],
    ['the clip on air to 0 %', 'horn.wav', 0, 0],
  ];
  for (const [label, name, pct, level] of rows) assert.equal(await trim(name, pct), level, label);

  await clearLog(page);
  await page.evaluate(() => __fakeLivekit.clearLog());
  await page.evaluate(() => document.querySelector('#boardClips .board-clip.playing .board-remove').click());
  await answerModal(page, true);
  // The clip never ends on its own here: it is still on air unless the removal stopped it.
  await page.waitForFunction(() => soundboardClips.length === 1);
  await quiet(page);
  assert.deepEqual(await page.evaluate(async (id) => ({
    playing: soundboardPlaying,
    rows: Array.from(document.querySelectorAll('#boardClips .board-clip-name'), (e) => e.textContent),
    stored: (await boardRequest((await boardTx('readonly')).get(id))) !== undefined,
    rooms: Array.from(rooms.keys()),
    listening: channels.filter((n) => n.listening).map((n) => n.id),
    mic: Math.round(micChain.gain.gain.value * 100) / 100,
    stop: document.getElementById('boardStopBtn').disabled,
  }), horn), { playing: null, rows: ['bell.wav'], stored: false, rooms: ['alpha'], listening: ['alpha'], mic: 0.8, stop: true });
  assert.deepEqual((await markers(page)).map((m) => [m.room, m.state]), [['alpha', 'stop'], ['bravo', 'stop']]);

  // Removed while its start is still joining BRAVO: the start is cancelled, not played once.
  await clearLog(page);
  await page.evaluate(() => __fakeLivekit.clearLog());
  await page.evaluate(async (id) => {
    __fakeLivekit.holdConnects();
    window.__starting = playBoardClip(id);
    while (!__fakeLivekit.heldConnects()) await new Promise((r) => setTimeout(r, 10));
    document.querySelector(`#boardClips .board-clip[data-id="${id}"] .board-remove`).click();
  }, await clipId(page, 'bell.wav'));
  await answerModal(page, true);
  await page.evaluate(async () => {
    __fakeLivekit.releaseConnects();
    await window.__starting;
  });
  await page.waitForFunction(() => soundboardClips.length === 0);
  await quiet(page);
  assert.deepEqual(await page.evaluate(() => ({
    playing: soundboardPlaying, owed: boardJoined.size, rooms: Array.from(rooms.keys()),
    listening: channels.filter((n) => n.listening || n.pending).map((n) => n.id),
    published: __fakeLivekit.log.filter((e) => e.op === 'publishTrack' || e.op === 'unmute').length,
  })), { playing: null, owed: 0, rooms: ['alpha'], listening: ['alpha'], published: 0 });
  assert.deepEqual(await markers(page), []);
  assert.deepEqual(await logTexts(page), []);
});

test('ADD CLIP with several files adds them in order, each refusal on its own line, and the 16-clip limit holds across the batch', async () => {
  const { page } = await openBoard({ mic: false });
  await page.evaluate(async () => {
    const store = await boardTx('readwrite');
    const done = boardCommitted(store);
    const data = __wav(10);
    for (let i = 0; i < 14; i += 1) store.put({ id: `clip_${i}`, name: `c${String(i).padStart(2, '0')}`, size: data.byteLength, type: 'audio/wav', data });
    await done;
    await openBoardPanel();
  });
  await clearLog(page);
  await page.evaluate(() => {
    const input = document.getElementById('boardFile');
    const chosen = new DataTransfer();
    for (const f of [__clip('first.wav', 50), __junk('noise.wav', 512), __clip('second.wav', 50), __clip('third.wav', 50)]) chosen.items.add(f);
    input.files = chosen.files;
    input.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => document.querySelectorAll('#log .log-line').length === 2
    && document.querySelectorAll('#boardClips .board-clip').length === 16);
  assert.deepEqual(await logTexts(page), [
    'ALPHA | SYSTEM: noise.wav could not be decoded — try WAV, MP3 or OGG',
    'ALPHA | SYSTEM: soundboard is full — remove a clip first (16 maximum)',
  ]);
  assert.deepEqual(await page.evaluate(async () => ({
    listed: Array.from(document.querySelectorAll('#boardClips .board-clip-name'), (e) => e.textContent).filter((n) => !/^c\d\d$/.test(n)),
    stored: (await boardRequest((await boardTx('readonly')).count())),
    reset: document.getElementById('boardFile').value,
  })), { listed: ['first.wav', 'second.wav'], stored: 16, reset: '' });
});

// Receiving: ALPHA hears BRAVO on ALPHA NET and BRAVO NET, clips at 25 %.
async function hearingBravo() {
  const { page } = await openBoard({ mic: false });
  await page.evaluate(async () => {
    boardReceiveVolume = 0.25;
    for (const id of ['alpha', 'bravo']) {
      await toggleListen(id);
      __fakeLivekit.addParticipant(id, 'BRAVO');
      __fakeLivekit.publishAudio(id, 'BRAVO');
      __fakeLivekit.addParticipant(id, 'ALPHA');
    }
  });
  await page.waitForFunction(() => audioCtx && audioCtx.state === 'running');
  return page;
}

const send = (page, net, who, payload) => page.evaluate((n, w, p) => __fakeLivekit.sendData(n, w, p, 'board'), net, who, payload);
// What BRAVO's voice gets on that net, as a share of the net's own volume.
const heard = (page, net) => page.evaluate((n) => {
  const graph = graphFor(n, 'BRAVO');
  const share = graph ? graph.netGain.gain.value / (findNet(n).volume / 100) : null;
  return { scale: boardRxScale(n, 'BRAVO'), gain: share === null ? null : Math.round(share * 100) / 100 };
}, net);
const start = (ms) => ({ type: 'board', state: 'start', durationMs: ms });

test('a start marker opens a window as long as the clip says plus 2 s, at most 5 minutes plus 2 s', async () => {
  const page = await hearingBravo();
  // [label, payload, window in ms]
  const rows = [
    ['3000 ms claimed', start(3000), 5000],
    ['no length', { type: 'board', state: 'start' }, 2000],
    ['a length sent as text', start('1500'), 3500],
    ['a length sent as text with a fraction', start(' 2500.5 '), 4500.5],
    ['text that is not a number', start('3 s'), 2000],
    ['empty text', start(''), 2000],
    ['true', start(true), 2000],
    ['a list', start([1500]), 2000],
    ['a negative length', start(-40), 2000],
    ['ten hours claimed', start(10 * 3600 * 1000), 302000],
  ];
  for (const [label, payload, ms] of rows) {
    const armed = await page.evaluate((p) => {
      __clock.take(() => __fakeLivekit.sendData('alpha', 'BRAVO', p, 'board'));
      return __clock.delays();
    }, payload);
    assert.deepEqual(armed, [ms], label);
    assert.deepEqual(await heard(page, 'alpha'), { scale: 0.25, gain: 0.25 }, `${label}: open`);
    await send(page, 'alpha', 'BRAVO', { type: 'board', state: 'stop' });
  }
});

test('every doubt closes a window toward normal volume; markers of another type or from oneself change nothing', async () => {
  const page = await hearingBravo();
  const rejoin = () => page.evaluate(async () => {
    if (!findNet('alpha').listening) await toggleListen('alpha');
    if (!knownPeers.get('alpha').has('BRAVO')) {
      __fakeLivekit.addParticipant('alpha', 'BRAVO');
      __fakeLivekit.publishAudio('alpha', 'BRAVO');
    }
    if (!__fakeLivekit.room('alpha').remoteParticipants.has('ALPHA')) __fakeLivekit.addParticipant('alpha', 'ALPHA');
  });
  // [label, what closes it, whether BRAVO NET's window closes too]
  const rows = [
    ['a stop marker', () => send(page, 'alpha', 'BRAVO', { type: 'board', state: 'stop' }), false],
    ['a payload that is not JSON', () => send(page, 'alpha', 'BRAVO', '{"type":"board",'), false],
    ['another state', () => send(page, 'alpha', 'BRAVO', { type: 'board', state: 'pause' }), false],
    ['the timer', async () => {
      // The fail-safe armed by a zero-length start runs now instead of being waited
      // out: the page clock moves on by its 2 s.
      const armed = await page.evaluate((p) => {
        __clock.take(() => __fakeLivekit.sendData('alpha', 'BRAVO', p, 'board'));
        const delays = __clock.delays();
        __clock.advance(2000);
        return delays;
      }, start(0));
      assert.deepEqual(armed, [2000], 'the timer: armed for the grace alone');
    }, false],
    ['the sender leaving', () => page.evaluate(() => __fakeLivekit.removeParticipant('alpha', 'BRAVO')), true],
    ['the room leaving', () => page.evaluate(() => toggleListen('alpha')), false],
  ];
  for (const [label, close, both] of rows) {
    await rejoin();
    await send(page, 'alpha', 'BRAVO', start(60000));
    await send(page, 'bravo', 'BRAVO', start(60000));
    assert.equal((await heard(page, 'alpha')).scale, 0.25, `${label}: open`);
    await close();
    const now = await heard(page, 'alpha');
    assert.equal(now.scale, 1, `${label}: closed`);
    if (now.gain !== null) assert.equal(now.gain, 1, `${label}: the voice is back at net volume`);
    assert.equal((await heard(page, 'bravo')).scale, both ? 1 : 0.25, `${label}: BRAVO NET`);
  }

  await rejoin();
  await send(page, 'alpha', 'BRAVO', start(60000));
  await send(page, 'alpha', 'BRAVO', { type: 'chat', state: 'stop' });
  assert.equal((await heard(page, 'alpha')).scale, 0.25, 'a marker of another type changes nothing');
  await send(page, 'alpha', 'ALPHA', start(60000));
  assert.equal(await page.evaluate(() => boardRxScale('alpha', 'ALPHA')), 1, 'own echo');

  await page.evaluate(() => signOut());
  assert.equal(await page.evaluate(() => boardRxActive.size), 0, 'sign-out closes every window');
});

test('the SOUNDBOARD button follows the grant: at sign-in, on a token mint, and a withdrawal closes the dialog', async () => {
  // [label, token, account grant, token's maySoundboard, shown at sign-in, shown after a join]
  const rows = [
    ['MEMBER without the grant, token silent', 'tok-b', false, undefined, false, false],
    ['MEMBER without the grant, a token grants it', 'tok-b', false, true, false, true],
    ['MEMBER with the grant, token silent', 'tok-b', true, undefined, true, true],
    ['MEMBER with the grant, a token withdraws it', 'tok-b', true, false, true, false],
    ['COMMAND holds it always', 'tok-a', false, undefined, true, true],
  ];
  const shown = (page) => page.evaluate(() => !document.getElementById('boardBtn').hidden);
  for (const [label, token, grant, mint, atSignIn, afterJoin] of rows) {
    const { page } = await openBoard({
      token, mic: false,
      arrange: (world, nets) => {
        world.accounts.find((a) => a.id === 'b2').canSoundboard = grant;
        nets.maySoundboard = mint;
      },
    });
    assert.equal(await shown(page), atSignIn, `${label}: at sign-in`);
    if (atSignIn) await page.evaluate(() => openBoardPanel());
    await page.evaluate(() => toggleListen('alpha'));
    await painted(page);
    assert.equal(await shown(page), afterJoin, `${label}: after a join`);
    assert.equal(await page.evaluate(() => boardPanelOpen()), atSignIn && afterJoin, `${label}: dialog`);
    if (!afterJoin) {
      await clearLog(page);
      await page.evaluate(() => openBoardPanel());
      assert.deepEqual(await logTexts(page), ['SOUNDBOARD | SYSTEM: the soundboard is granted by COMMAND'], label);
      assert.equal(await page.evaluate(() => boardPanelOpen()), false, label);
    }
    await page.park();
  }
});

test('clip names, callsigns and net names are set as text in the dialog', async () => {
  const hostile = '<img src=x onerror="window.__xss=1">';
  const events = [
    { at: '2026-03-05T14:07:00Z', callsign: '<b>BRAVO</b>', clip_name: hostile, secs: 3.4, channel_name: '<i>ALPHA NET</i>', channel_id: 'alpha' },
    { at: 'not a date', callsign: 'CHARLIE', clip_name: 'horn', secs: 0, channel_id: 'gone-net' },
  ];
  const { page } = await openBoard({ mic: false, events });
  await add(page, `__clip(${JSON.stringify(hostile + '.wav')}, 20)`);
  await page.evaluate(() => openBoardPanel());
  await page.waitForFunction(() => document.querySelectorAll('#boardLog .board-log-row').length === 2);
  const seen = await page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('#boardLog .board-log-row'), (r) => Array.from(r.children, (c) => c.textContent)),
    clip: document.querySelector('#boardClips .board-clip-name').textContent,
    markup: document.querySelectorAll('#boardOverlay img, #boardOverlay b, #boardOverlay i').length,
    xss: window.__xss,
  }));
  assert.match(seen.rows[0][0], /14|07/);
  assert.deepEqual(seen.rows.map((r) => r.slice(1)), [
    ['<b>BRAVO</b>', `"${hostile}" (3s)`, '→ <i>ALPHA NET</i>'],
    ['CHARLIE', '"horn"', '→ gone-net'],
  ]);
  assert.equal(seen.rows[1][0], '');
  assert.deepEqual([seen.clip, seen.markup, seen.xss], [`${hostile}.wav`, 0, undefined]);

  // A failed fetch says so; REFRESH pressed twice quickly sends one request.
  server.fail('GET', '/api/channels/soundboard-log', { status: 503, delayMs: 200, times: 1 });
  const before = server.requests('GET', '/api/channels/soundboard-log').length;
  await page.evaluate(() => {
    document.getElementById('boardLogRefresh').click();
    document.getElementById('boardLogRefresh').click();
  });
  await page.waitForFunction(() => /Could not load the log/.test(document.getElementById('boardLog').textContent));
  assert.equal(server.requests('GET', '/api/channels/soundboard-log').length - before, 1);
  assert.equal(await page.evaluate(() => document.getElementById('boardLog').textContent), 'Could not load the log: injected 503');
});

test('the net picker walks the rail, greys what the operator may not reach, and saves every pick', async () => {
  const { page } = await openBoard({
    token: 'tok-b', mic: false,
    arrange: (world, nets) => {
      world.accounts.find((a) => a.id === 'b2').canSoundboard = true;
      nets.channels.push(row('orphan', 'LOST CHILD', { parent_id: 'nowhere', sort_order: 9 }));
    },
  });
  await page.evaluate(() => {
    soundboardNets = new Set(['alpha', 'command']);
    return openBoardPanel();
  });
  const buttons = () => page.evaluate(() => Array.from(document.querySelectorAll('#boardNets .board-net'),
    (b) => [b.dataset.id, b.className, b.textContent, b.title]));
  assert.deepEqual(await buttons(), [
    ['command', 'board-net on off', 'COMMAND NET', 'COMMAND clearance required for this net'],
    ['ops', 'board-net off sub', '› OPS', 'COMMAND clearance required for this net'],
    ['alpha', 'board-net on', 'ALPHA NET', 'Playing here — joins for the clip, then leaves'],
    ['bravo', 'board-net', 'BRAVO NET · B7', 'Click to include'],
    ['bravo-1', 'board-net sub', '› BRAVO ONE', 'Click to include (BRAVO NET)'],
    ['bravo-2', 'board-net sub', '› BRAVO TWO', 'Click to include (BRAVO NET)'],
    ['orphan', 'board-net', 'LOST CHILD', 'Click to include'],
  ]);
  await page.evaluate(() => {
    for (const id of ['command', 'bravo', 'alpha']) document.querySelector(`#boardNets [data-id="${id}"]`).click();
  });
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quorix_board_nets'), boardTargets().map((n) => n.id)]),
    ['["command","bravo"]', ['bravo']], 'the COMMAND net cannot be picked or unpicked by a MEMBER');

  // Only an unreachable net picked: nothing to play on.
  await page.evaluate(async () => {
    soundboardNets = new Set(['command']);
    await requestMic();
    await addBoardClip(__clip('horn.wav', 50));
    document.getElementById('log').replaceChildren();
    await playBoardClip(soundboardClips[0].id);
  });
  assert.deepEqual(await logTexts(page), ['BRAVO | SYSTEM: pick at least one net before playing a clip']);
  assert.deepEqual(await page.evaluate(() => [1023, 1024, 1536, 1024 * 1024, 5 * 1024 * 1024].map(clipSizeText)),
    ['1023 B', '1 KB', '2 KB', '1.0 MB', '5.0 MB']);
});
