// The bridge's feed to the side windows: the 200 ms state pump that emits only
// on change, and the overlay's collapse and net-control relays into the comms
// page's own handlers.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadBridge, fakeShell } = require('./support/bridge_env');

const COMMS = '<button id="pttBtn"></button>';

const states = (shell) => shell.emitted.filter((e) => e.name === 'quorix://state').map((e) => e.payload);
const diags = (shell) => shell.callsOf('diag').map((c) => c.args.msg);

// A comms page whose snapshot the test sets; every read is counted.
function commsApp(env, first) {
  const app = { current: first, reads: 0 };
  env.window.QUORIX_APP = {
    overlayState() {
      app.reads++;
      if (app.current instanceof Error) throw app.current;
      return JSON.parse(JSON.stringify(app.current));
    },
  };
  return app;
}

test('a snapshot is emitted only when its JSON text changed', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: COMMS, shell });
  const app = commsApp(env, { callsign: 'ALPHA', mic: false, nets: [] });
  env.clock.advance(199);
  assert.equal(app.reads, 0, 'the first tick comes one period after the start');
  env.clock.advance(1);
  env.clock.advance(200);
  assert.deepEqual(states(shell), [{ callsign: 'ALPHA', mic: false, nets: [] }], 'identical ticks: one emission');

  // Changed and changed back between two ticks: nothing to send.
  app.current = { callsign: 'BRAVO', mic: false, nets: [] };
  app.current = { callsign: 'ALPHA', mic: false, nets: [] };
  env.clock.advance(200);
  assert.equal(states(shell).length, 1);

  // A field no side page reads still counts.
  app.current = { callsign: 'ALPHA', mic: true, nets: [] };
  env.clock.advance(200);
  assert.equal(states(shell).length, 2);

  // No snapshot (a throw, a missing accessor): nothing sent, the check-in goes on.
  app.current = new Error('not ready');
  env.clock.advance(1000);
  delete env.window.QUORIX_APP;
  env.clock.advance(1000);
  assert.equal(states(shell).length, 2);
  assert.ok(shell.callsOf('webview_ping').length >= 3);
});

test('a refused emit is not repeated until the snapshot changes again', async () => {
  const shell = fakeShell();
  let refusals = 0;
  shell.api.event.emit = () => { refusals++; return Promise.reject('no listener'); };
  const env = await loadBridge({ html: COMMS, shell });
  const app = commsApp(env, { n: 1 });
  env.clock.advance(1000);
  assert.equal(refusals, 1);
  app.current = { n: 2 };
  env.clock.advance(400);
  assert.equal(refusals, 2);
  await env.settle();
  assert.deepEqual(env.errors, []);
});

test('no feed without pttBtn, and no emission without events', async () => {
  const setupShell = fakeShell();
  const setup = await loadBridge({ html: '<main id="setup"></main>', shell: setupShell });
  const setupApp = commsApp(setup, { n: 1 });
  setup.clock.advance(2000);
  assert.equal(setupApp.reads, 0);
  assert.deepEqual(setupShell.emitted, []);
  assert.equal(setupShell.listening('quorix://net-control'), 0);

  const bare = fakeShell();
  delete bare.api.event;
  const env = await loadBridge({ html: COMMS, shell: bare });
  commsApp(env, { n: 1 });
  env.clock.advance(1000);
  assert.deepEqual(bare.emitted, []);
  assert.equal(bare.callsOf('webview_ping').length, 1, 'the check-in does not need events');
});

test('collapse relays to setCollapsed as given', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: COMMS, shell });
  shell.send('quorix://collapse', { id: 'a', collapsed: true });
  const calls = [];
  env.window.QUORIX_APP = { setCollapsed: (id, collapsed) => { calls.push([id, collapsed]); return false; } };
  shell.send('quorix://collapse', { id: 'a', collapsed: true });
  shell.send('quorix://collapse', null);
  assert.deepEqual(calls, [['a', true], [undefined, undefined]]);
  assert.deepEqual(diags(shell), [], 'nothing is logged for a collapse');
});

test('net controls go to the comms page\'s own handlers; anything else is dropped and logged', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: COMMS, shell });
  const calls = [];
  env.window.QUORIX_APP = {
    toggleListen: (id) => { calls.push(['toggleListen', id]); return Promise.resolve(true); },
    toggleTx: (id) => { calls.push(['toggleTx', id]); return Promise.reject(new Error('publish failed')); },
    cycleNetPan: (id) => { calls.push(['cycleNetPan', id]); if (id === 'x') throw new Error('boom'); return null; },
  };
  const rows = [
    [{ control: 'listen', id: 'a' }, null],
    [{ control: 'ear', id: 'a' }, null],
    [{ control: 'tx', id: 'a' }, 'overlay net control tx failed: publish failed'],
    [{ control: 'ear', id: 'x' }, 'overlay net control ear threw: boom'],
    [{ control: 'mute', id: 'a' }, 'overlay net control dropped: mute on a'],
    [{ control: 'constructor', id: 'a' }, 'overlay net control dropped: constructor on a'],
    [{ control: 'listen', id: '' }, 'overlay net control dropped: listen on '],
    [undefined, 'overlay net control dropped: undefined on undefined'],
  ];
  for (const [payload, line] of rows) {
    const before = diags(shell).length;
    shell.send('quorix://net-control', payload);
    await env.settle();
    await env.settle();
    assert.deepEqual(diags(shell).slice(before), line ? [line] : [], JSON.stringify(payload));
  }
  assert.deepEqual(calls, [['toggleListen', 'a'], ['cycleNetPan', 'a'], ['toggleTx', 'a'], ['cycleNetPan', 'x']]);

  delete env.window.QUORIX_APP;
  shell.send('quorix://net-control', { control: 'listen', id: 'a' });
  await env.settle();
  assert.equal(diags(shell).at(-1), 'overlay net control dropped: listen on a', 'no comms page interface');
});

// A comms page with the versioned feed: as the real one does, an entry stays the
// same object until its net changes; `change(id, fields)` makes it anew.
function feedApp(env, nets, top = { callsign: 'ALPHA', mic: true, signedIn: true }) {
  const app = { top: { ...top }, nets: nets.map((n) => ({ ...n })) };
  app.change = (id, fields) => {
    app.nets = app.nets.map((n) => (n.id === id ? { ...n, ...fields } : n));
  };
  env.window.QUORIX_APP = {
    overlayState() { throw new Error('the feed is read instead'); },
    overlayFeed() { return { top: { ...app.top }, nets: app.nets.slice() }; },
  };
  return app;
}

const ops = (names, speaking = []) => names.map((callsign) => ({ callsign, speaking: speaking.includes(callsign) }));
const feedNet = (id, names = [], speaking = []) => ({
  id, name: id.toUpperCase(), listening: true, speakers: speaking.slice(), peers: names.slice(), ops: ops(names, speaking),
});
// As the side windows receive them: plain data.
const deltas = (shell) => shell.emitted.filter((e) => e.name === 'quorix://state-delta').map((e) => JSON.parse(JSON.stringify(e.payload)));

test('the feed: the whole state first, then deltas naming only the nets and operators that changed', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: COMMS, shell });
  const crowd = Array.from({ length: 200 }, (_, i) => `OP${String(i).padStart(3, '0')}`);
  const app = feedApp(env, [feedNet('a', ['BRAVO']), feedNet('b', crowd), feedNet('c')]);
  env.clock.advance(200);
  const [first] = states(shell);
  assert.deepEqual({ ...first, epoch: undefined }, { ...app.top, nets: app.nets, epoch: undefined, seq: 0 });
  assert.equal(typeof first.epoch, 'string');
  env.clock.advance(400);
  assert.deepEqual(deltas(shell), [], 'nothing changed, nothing sent');

  const cases = [
    ['one operator of 200 starts speaking', () => app.change('b', { speakers: ['OP150'], ops: ops(crowd, ['OP150']) }),
      { nets: [{ id: 'b', splice: { speakers: [0, 0, ['OP150']], ops: [150, 1, [{ callsign: 'OP150', speaking: true }]] } }] }],
    ['and stops', () => app.change('b', { speakers: [], ops: ops(crowd) }),
      { nets: [{ id: 'b', splice: { speakers: [0, 1, []], ops: [150, 1, [{ callsign: 'OP150', speaking: false }]] } }] }],
    ['one joins a net', () => app.change('a', { peers: ['BRAVO', 'CHARLIE'], ops: ops(['BRAVO', 'CHARLIE']) }),
      { nets: [{ id: 'a', splice: { peers: [1, 0, ['CHARLIE']], ops: [1, 0, [{ callsign: 'CHARLIE', speaking: false }]] } }] }],
    ['a flag and a top-level field', () => { app.change('c', { listening: false }); app.top.mic = false; },
      { top: { mic: false }, nets: [{ id: 'c', set: { listening: false } }] }],
    ['a net comes and one goes', () => { app.nets = [app.nets[0], feedNet('d'), app.nets[1]]; },
      { order: ['a', 'd', 'b'], nets: [{ id: 'd', set: feedNet('d') }] }],
    ['a new entry equal to the old one', () => app.change('a', {}), null],
  ];
  let seq = 0;
  for (const [label, act, want] of cases) {
    const before = deltas(shell).length;
    act();
    env.clock.advance(200);
    const sent = deltas(shell).slice(before);
    if (!want) {
      assert.deepEqual(sent, [], label);
      continue;
    }
    seq += 1;
    assert.deepEqual(sent, [{ ...want, epoch: first.epoch, seq }], label);
  }
  assert.equal(states(shell).length, 1, 'the whole state went out once');
});

test('a window that asks gets the whole state at once: to it alone when it names itself', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: COMMS, shell });
  const app = feedApp(env, [feedNet('a', ['BRAVO'])]);
  env.clock.advance(200);
  app.change('a', { speakers: ['BRAVO'], ops: ops(['BRAVO'], ['BRAVO']) });
  env.clock.advance(200);
  app.change('a', { listening: false });
  shell.send('quorix://state-resync', { label: 'roster' });
  const whole = shell.emitted.filter((e) => e.name === 'quorix://state');
  const last = shell.emitted.slice(-2);
  assert.deepEqual(last.map((e) => [e.label, e.name, e.payload.seq]), [
    [undefined, 'quorix://state-delta', 2],
    ['roster', 'quorix://state', 2],
  ], 'what changed first, then the whole state as of it');
  assert.deepEqual(whole.at(-1).payload.nets, app.nets);
  shell.send('quorix://state-resync', null);
  assert.deepEqual(shell.emitted.at(-1).label, undefined, 'a window that does not say who it is: every window');
  assert.equal(shell.emitted.at(-1).payload.seq, 2);
});
