// The cam compositor of the comms page, alone in a VM with a clock the test
// drives: its layout tables, what a frame draws, and its lifecycle (nothing
// runs while the cam window is hidden; a shown window with a live share gets
// one offer; hiding or losing the last share tears everything down).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SCRIPTS_DIR } = require('./support/paths');
const { Clock } = require('./support/clock');

const FILE = path.join(SCRIPTS_DIR, '88-cam-compositor.js');

// Values made in the page's realm, as plain values of this one.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

// A 2D context that records what is drawn.
function fakeContext() {
  const ops = [];
  return {
    ops,
    font: '',
    fillStyle: '',
    textBaseline: '',
    clearRect: (...a) => ops.push(['clearRect', ...a]),
    fillRect: (...a) => ops.push(['fillRect', ...a]),
    fillText: (...a) => ops.push(['fillText', ...a]),
    drawImage: (el, ...a) => {
      if (el.gone) throw new Error('source went away');
      ops.push(['drawImage', el.name, ...a]);
    },
    measureText: (text) => ({ width: text.length * 6 }),
  };
}

class FakeTrack {
  constructor() { this.stopped = false; this.contentHint = ''; }
  stop() { this.stopped = true; }
}

class FakePC {
  constructor(config, world) {
    this.config = plain(config);
    this.world = world;
    this.listeners = {};
    this.connectionState = 'new';
    this.signalingState = 'stable';
    this.iceGatheringState = world.iceHangs ? 'gathering' : 'complete';
    this.localDescription = null;
    this.remote = [];
    this.closed = false;
    this.params = { encodings: [] };
    world.pcs.push(this);
  }
  addEventListener(name, fn) { (this.listeners[name] = this.listeners[name] || []).push(fn); }
  removeEventListener(name, fn) { this.listeners[name] = (this.listeners[name] || []).filter((f) => f !== fn); }
  fire(name) { for (const fn of (this.listeners[name] || []).slice()) fn(); }
  addTrack(track, stream) {
    this.track = track;
    this.stream = stream;
    const pc = this;
    return {
      track,
      getParameters: () => JSON.parse(JSON.stringify(pc.params)),
      setParameters: (p) => { pc.params = p; return Promise.resolve(); },
    };
  }
  createOffer() { return Promise.resolve({ type: 'offer', sdp: `offer-${this.world.pcs.indexOf(this)}` }); }
  setLocalDescription(d) {
    this.localDescription = d;
    this.signalingState = 'have-local-offer';
    return Promise.resolve();
  }
  setRemoteDescription(d) {
    this.remote.push(plain(d));
    this.signalingState = 'stable';
    return Promise.resolve();
  }
  // Like a browser's: closing fires no state event.
  close() { this.closed = true; this.connectionState = 'closed'; this.signalingState = 'closed'; }
}

// The compositor's world: the page functions it calls, the shell's events,
// the canvas and the peer connection.
function loadCompositor(opts = {}) {
  const clock = new Clock();
  const world = {
    clock,
    sources: [],
    sourceCalls: 0,
    watch: [],
    logs: [],
    emitted: [],
    handlers: new Map(),
    pcs: [],
    canvases: [],
    iceHangs: false,
    captureFails: false,
  };
  const doc = {
    createElement(tag) {
      assert.equal(tag, 'canvas');
      const g = fakeContext();
      const canvas = {
        width: 300,
        height: 150,
        g,
        getContext: () => g,
        captureStream(fps) {
          if (world.captureFails) throw new Error('no capture here');
          canvas.fps = fps;
          const track = new FakeTrack();
          return { getVideoTracks: () => [track], getTracks: () => [track] };
        },
      };
      world.canvases.push(canvas);
      return canvas;
    },
  };
  const events = {
    emit(name, payload) { world.emitted.push({ name, payload: plain(payload) }); return Promise.resolve(); },
    listen(name, fn) {
      world.handlers.set(name, (world.handlers.get(name) || []).concat(fn));
      return Promise.resolve(() => {});
    },
  };
  const context = vm.createContext({
    console,
    document: doc,
    RTCPeerConnection: function RTCPeerConnection(config) { return new FakePC(config, world); },
    __QUORIX_KIT__: opts.noEvents ? { invoke: () => Promise.resolve(null) } : { event: events },
    camSourceList: () => { world.sourceCalls++; return world.sources; },
    setOverlayCamWatch: (ids) => world.watch.push(plain(ids)),
    shellDiag: (msg) => world.logs.push(String(msg)),
  });
  clock.install(context);
  vm.runInContext('var window = globalThis;', context);
  vm.runInContext(fs.readFileSync(FILE, 'utf8'), context, { filename: FILE });
  world.run = (code) => vm.runInContext(code, context);
  world.send = (name, payload) => { for (const fn of world.handlers.get(name) || []) fn(payload, name); };
  world.ctl = (extra) => world.send('quorix://cam-ctl', { open: true, mode: 'single', netId: null, identity: null, w: 480, h: 300, ...extra });
  world.emittedOf = (name) => world.emitted.filter((e) => e.name === name).map((e) => e.payload);
  const cam = context.__QUORIX_CAM__;
  world.cam = cam && Object.fromEntries(Object.keys(cam).map((k) => [k, () => plain(cam[k]())]));
  world.settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
  return world;
}

const video = (name, w = 1920, h = 1080) => ({ name, videoWidth: w, videoHeight: h });
const share = (netId, identity, el = video(identity)) => ({ netId, netName: netId.toUpperCase(), identity, el });

// ---- tables -------------------------------------------------------------------

test('the grid takes the shape nearest the panel, columns dividing the count', () => {
  const w = loadCompositor();
  const rows = [
    // label, n, tile aspect, panel w × h, expected cols × rows
    ['two 16:9 in 16:9 tie: fewer columns, stacked', 2, 16 / 9, 1600, 900, [1, 2]],
    ['three 16:9 in 16:9 stack', 3, 16 / 9, 1600, 900, [1, 3]],
    ['three 16:9 in a 2.5 panel sit in a row', 3, 16 / 9, 2500, 1000, [3, 1]],
    ['four 16:9 in 16:9 make 2 × 2', 4, 16 / 9, 1600, 900, [2, 2]],
    ['five never leave an empty cell', 5, 16 / 9, 1600, 900, [1, 5]],
    ['one fills one cell', 1, 4 / 3, 1600, 900, [1, 1]],
    ['a panel without a size counts as 16:9', 4, 16 / 9, 0, 300, [2, 2]],
  ];
  for (const [label, n, tile, pw, ph, [cols, rowsN]] of rows) {
    const g = w.run(`camGridFor(${n}, ${tile}, ${pw}, ${ph}, 1)`);
    assert.deepEqual([g.cols, g.rows], [cols, rowsN], label);
    assert.ok(Math.abs(g.aspect - (cols * tile) / rowsN) < 1e-9, `${label}: canvas aspect`);
  }
  const none = w.run('camGridFor(0, 16 / 9, 480, 300, 0.5)');
  assert.deepEqual([none.cols, none.rows, none.aspect], [1, 1, 0.5], 'nothing picked keeps the last aspect');
  assert.equal(w.run('camTileAspectOf([{ el: { videoWidth: 1600, videoHeight: 900 } }, { el: { videoWidth: 4, videoHeight: 3 } }, { el: { videoWidth: 0, videoHeight: 0 } }])'),
    (16 / 9 + 4 / 3) / 2, 'the mean over the sources that report a size');
  assert.equal(w.run('camTileAspectOf([])'), 16 / 9);
});

test('the canvas fits inside the panel, within the budget, with even sides', () => {
  const w = loadCompositor();
  const rows = [
    ['1920 × 1080 panel, 16:9: the budget', 1920, 1080, 16 / 9, [1280, 720]],
    ['480 × 300 panel, 16:9: letterboxed', 480, 300, 16 / 9, [480, 270]],
    ['300 × 480 panel: 168.75 rounds to 169, made even', 300, 480, 16 / 9, [300, 170]],
    ['a tall grid in a wide panel fits the height', 800, 400, 8 / 9, [356, 400]],
    ['a tiny panel is at least 16', 4, 4, 16 / 9, [16, 16]],
    ['sizes that are not numbers count as 16', 'NaN', 'undefined', 1, [16, 16]],
    ['an aspect that is not above 0 is 16:9', 480, 300, 0, [480, 270]],
  ];
  for (const [label, pw, ph, aspect, size] of rows) {
    const s = w.run(`camSizeFor(${pw}, ${ph}, ${aspect})`);
    assert.deepEqual([s.w, s.h], size, label);
  }
});

test('labels grow with the tile between 9 and 16 pixels', () => {
  const w = loadCompositor();
  for (const [tileH, size] of [[100, 9], [126, 9], [168, 12], [210, 15], [300, 16], [2000, 16]]) {
    assert.equal(w.run(`camLabelSize(${tileH})`), size, `tile ${tileH} high`);
  }
});

test('single mode picks the selection, then its net, then the first stream; multi shows all', () => {
  const w = loadCompositor();
  w.run(`var S = [
    { netId: 'a', identity: 'BRAVO', el: {} }, { netId: 'b', identity: 'DELTA', el: {} },
    { netId: 'b', identity: 'ECHO', el: {} }, { netId: 7, identity: 'FOX', el: {} }]`);
  const pick = (ctl) => w.run(`camPick(S, ${JSON.stringify({ mode: 'single', netId: null, identity: null, ...ctl })}).map((s) => s.identity)`);
  assert.deepEqual(Array.from(pick({})), ['BRAVO'], 'AUTO: the first');
  assert.deepEqual(Array.from(pick({ netId: 'b', identity: 'ECHO' })), ['ECHO']);
  assert.deepEqual(Array.from(pick({ netId: 'b' })), ['DELTA'], 'a net without an identity: its first');
  assert.deepEqual(Array.from(pick({ netId: 'b', identity: 'GONE' })), ['DELTA'], 'the operator stopped: another on the net');
  assert.deepEqual(Array.from(pick({ netId: 'c', identity: 'GONE' })), ['BRAVO'], 'the whole net gone: the first stream');
  assert.deepEqual(Array.from(pick({ netId: '7' })), ['FOX'], 'a numeric net id matches its text');
  assert.deepEqual(Array.from(pick({ mode: 'multi', netId: 'b' })), ['BRAVO', 'DELTA', 'ECHO', 'FOX']);
  assert.deepEqual(Array.from(w.run('camPick([], { mode: "multi" })')), []);
});

// ---- lifecycle --------------------------------------------------------------------

test('nothing runs while the cam window is hidden, shares or not', async () => {
  const w = loadCompositor();
  assert.deepEqual(w.logs, ['CAM/main cam module armed']);
  assert.equal(w.handlers.get('quorix://cam-ctl').length, 1);
  assert.equal(w.handlers.get('quorix://cam-answer').length, 1);
  w.sources = [share('a', 'BRAVO')];
  w.clock.advance(1500);
  assert.deepEqual(w.emittedOf('quorix://cam-hello'), [{}], 'one hello, 1.5 s after arming');
  assert.equal(w.clock.timers.size, 0, 'no timer left running');
  w.clock.advance(60000);
  w.send('quorix://cam-ctl', { open: false, w: 640, h: 360 });
  w.clock.advance(5000);
  assert.equal(w.sourceCalls, 0, 'the sources are not even asked for');
  assert.equal(w.canvases.length, 0, 'no canvas');
  assert.equal(w.pcs.length, 0);
  assert.equal(w.clock.timers.size, 0);
  assert.equal(w.cam.running(), false);
  assert.equal(w.cam.size(), null);
});

test('shown with a share: one offer, frames at 15 per second, and the answer applied once', async () => {
  const w = loadCompositor();
  w.ctl({ w: 1920, h: 1080 });
  assert.equal(w.pcs.length, 0, 'no share yet: nothing starts');
  assert.equal(w.clock.timers.size, 2, 'only the hello and the 1 s step');
  w.sources = [share('a', 'BRAVO')];
  w.clock.advance(1000);
  assert.equal(w.pcs.length, 1, 'the next step starts');
  assert.deepEqual(w.pcs[0].config, { iceServers: [] });
  const canvas = w.canvases[0];
  assert.equal(canvas.fps, 15);
  assert.equal(w.pcs[0].track.contentHint, 'motion');
  await w.settle();
  assert.deepEqual(w.emittedOf('quorix://cam-offer'), [{ sdp: 'offer-0' }]);
  assert.ok(w.logs.includes('CAM/main offer emitted 1280x720 mode=single'), w.logs.join('\n'));
  assert.ok(w.logs.includes('CAM/main encoder capped: maxBitrate=1500000 maxFramerate=15 contentHint=motion'));
  assert.deepEqual(w.watch, [['a']], 'the panel watches the net it shows');

  const before = w.cam.frames();
  w.clock.advance(670);
  assert.equal(w.cam.frames() - before, 10, 'a frame every 67 ms');
  const draws = canvas.g.ops.filter((o) => o[0] === 'drawImage');
  assert.deepEqual(draws[draws.length - 1], ['drawImage', 'BRAVO', 0, 0, 1280, 720]);
  const label = canvas.g.ops.filter((o) => o[0] === 'fillText').pop();
  assert.deepEqual(label, ['fillText', 'BRAVO · A', 6, 714, 1270]);
  assert.equal(canvas.g.font, '16px Consolas, "Cascadia Mono", ui-monospace, monospace');

  w.send('quorix://cam-answer', { sdp: 'answer-1' });
  w.send('quorix://cam-answer', { sdp: 'answer-2' });
  w.send('quorix://cam-answer', {});
  await w.settle();
  assert.deepEqual(w.pcs[0].remote, [{ type: 'answer', sdp: 'answer-1' }], 'a second answer is ignored');
  assert.equal(w.cam.running(), true);
  assert.equal(w.cam.pcState(), 'new');
});

test('a resize resizes the canvas and nothing else; a mode change redraws at once', async () => {
  const w = loadCompositor();
  w.sources = [share('a', 'BRAVO'), share('b', 'DELTA')];
  w.ctl({ w: 480, h: 300 });
  await w.settle();
  assert.equal(w.pcs.length, 1, 'a cam-ctl with a live share starts at once');
  assert.deepEqual(w.cam.size(), { w: 480, h: 270 });
  w.ctl({ w: 0, h: 600 });
  assert.deepEqual(w.cam.ctl(), { open: true, mode: 'single', netId: null, identity: null, w: 480, h: 600 }, 'w 0 keeps the width');
  assert.deepEqual(w.cam.size(), { w: 480, h: 270 }, '16:9 fits a taller panel by width');
  w.ctl({ w: 720, h: 810, mode: 'multi' });
  assert.deepEqual(w.cam.size(), { w: 720, h: 810 }, 'two stacked 16:9 tiles: 8:9');
  const draws = w.canvases[0].g.ops.filter((o) => o[0] === 'drawImage').slice(-2);
  assert.deepEqual(draws, [['drawImage', 'BRAVO', 0, 0, 720, 405], ['drawImage', 'DELTA', 0, 405, 720, 405]]);
  await w.settle();
  assert.equal(w.pcs.length, 1, 'no renegotiation');
  assert.equal(w.emittedOf('quorix://cam-offer').length, 1);
  assert.deepEqual(w.watch, [['a'], ['a', 'b']]);
});

test('the last share ends: cam-idle, teardown, and a returning share gets a fresh offer', async () => {
  const w = loadCompositor();
  w.sources = [share('a', 'BRAVO')];
  w.ctl();
  await w.settle();
  const first = w.pcs[0];
  const track = first.track;
  w.sources = [share('a', 'BRAVO', video('BRAVO', 0, 0))];
  w.clock.advance(1000);
  assert.deepEqual(w.emittedOf('quorix://cam-idle'), [{}], 'a share without a picture is not usable');
  assert.ok(w.logs.includes('CAM/main no live sources -> immediate teardown'));
  assert.equal(first.closed, true);
  assert.equal(track.stopped, true);
  assert.equal(w.cam.running(), false);
  assert.deepEqual(w.watch, [['a'], []], 'the watch list is cleared');
  const frames = w.cam.frames();
  w.clock.advance(3000);
  assert.equal(w.cam.frames(), frames, 'no drawing while nothing is live');
  assert.equal(w.clock.timers.size, 1, 'only the 1 s step');
  w.send('quorix://cam-answer', { sdp: 'late' });
  assert.deepEqual(first.remote, [], 'an answer after the teardown is ignored');

  w.sources = [share('b', 'DELTA')];
  w.clock.advance(1000);
  await w.settle();
  assert.equal(w.pcs.length, 2);
  assert.deepEqual(w.emittedOf('quorix://cam-offer').map((o) => o.sdp), ['offer-0', 'offer-1']);
  assert.equal(w.emittedOf('quorix://cam-idle').length, 1);
});

test('hiding the cam window tears down at once and stops every timer', async () => {
  const w = loadCompositor();
  w.sources = [share('a', 'BRAVO')];
  w.clock.advance(1500);
  w.ctl();
  await w.settle();
  assert.equal(w.cam.running(), true);
  w.send('quorix://cam-ctl', { open: false });
  assert.equal(w.cam.running(), false);
  assert.equal(w.pcs[0].closed, true);
  assert.deepEqual(w.watch, [['a'], []]);
  assert.equal(w.clock.timers.size, 0, 'no timer runs while hidden');
  const frames = w.cam.frames();
  const calls = w.sourceCalls;
  w.clock.advance(10000);
  assert.equal(w.cam.frames(), frames);
  assert.equal(w.sourceCalls, calls);
  assert.equal(w.emittedOf('quorix://cam-idle').length, 0, 'a hide is not an idle');
  assert.ok(w.logs.includes('CAM/main ctl open=false mode=single net=null id=null 480x300'));
});

test('a failed connection tears down without retrying; the next step starts afresh', async () => {
  const w = loadCompositor();
  w.sources = [share('a', 'BRAVO')];
  w.ctl();
  await w.settle();
  const pc = w.pcs[0];
  pc.connectionState = 'failed';
  pc.fire('connectionstatechange');
  assert.ok(w.logs.includes('CAM/main connectionState=failed -> teardown'));
  assert.equal(pc.closed, true);
  assert.equal(w.pcs.length, 1, 'no self-retry');
  pc.fire('connectionstatechange');
  assert.equal(w.logs.filter((l) => l.includes('connectionState=')).length, 1, 'a late event of a dead connection is ignored');
  w.clock.advance(1000);
  assert.equal(w.pcs.length, 2);
});

test('an offer still waiting for ICE when the window hides is never sent', async () => {
  const w = loadCompositor();
  w.iceHangs = true;
  w.sources = [share('a', 'BRAVO')];
  w.clock.advance(1500);
  w.ctl();
  await w.settle();
  assert.equal(w.emittedOf('quorix://cam-offer').length, 0, 'waiting for ICE');
  w.send('quorix://cam-ctl', { open: false });
  await w.settle();
  assert.equal(w.emittedOf('quorix://cam-offer').length, 0);
  assert.equal(w.clock.timers.size, 0, 'the ICE wait ended with the teardown');

  w.ctl();
  await w.settle();
  w.clock.advance(8000);
  await w.settle();
  assert.deepEqual(w.emittedOf('quorix://cam-offer'), [{ sdp: 'offer-1' }], 'after 8 s it goes out with what was gathered');
});

test('a start that fails logs its step, tears down, and is tried again each second', async () => {
  const w = loadCompositor();
  w.captureFails = true;
  w.sources = [share('a', 'BRAVO')];
  w.ctl();
  w.clock.advance(2000);
  assert.equal(w.logs.filter((l) => l === 'CAM/main captureStream FAILED: no capture here').length, 3);
  assert.equal(w.cam.running(), false);
  assert.equal(w.pcs.length, 0);
  assert.equal(w.clock.timers.size, 1, 'no draw timer left behind: only the 1 s step');
});

test('in a multi grid a source that went away mid-frame loses its picture, not the frame', () => {
  const w = loadCompositor();
  const gone = video('DELTA');
  gone.gone = true;
  w.sources = [share('a', 'BRAVO'), share('b', 'DELTA', gone), share('a', 'ECHO'), share('c', 'FOX')];
  w.ctl({ mode: 'multi', w: 1280, h: 720 });
  const all = w.canvases[0].g.ops;
  const ops = all.slice(all.map((o) => o[0]).lastIndexOf('clearRect'));
  assert.deepEqual(ops.filter((o) => o[0] === 'drawImage').map((o) => o.slice(1)),
    [['BRAVO', 0, 0, 640, 360], ['ECHO', 0, 360, 640, 360], ['FOX', 640, 360, 640, 360]]);
  assert.deepEqual(ops.filter((o) => o[0] === 'fillText').map((o) => o[1]), ['BRAVO · A', 'DELTA · B', 'ECHO · A', 'FOX · C']);
  assert.deepEqual(w.watch, [['a', 'b', 'a', 'c']], 'ids as shown, duplicates included');
  assert.equal(ops.filter((o) => o[0] === 'clearRect').length, 1);
  assert.equal(ops.some((o) => o[0] === 'fillRect' && o[3] === 1280), false, 'the canvas is never filled');
});

test('without an event interface the compositor does not arm', () => {
  const w = loadCompositor({ noEvents: true });
  assert.equal(w.cam, undefined);
  assert.deepEqual(w.logs, []);
  assert.equal(w.clock.timers.size, 0);
});
