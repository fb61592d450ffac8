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
