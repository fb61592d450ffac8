// Duplicate suppression in node with a clock the test drives: which net's copy
// of a speaker heard on several nets is audible, and where the end-of-
// transmission marker goes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');

const net = (id, extra = {}) => ({ id, name: id.toUpperCase(), type: 'std', volume: 70, ...extra });

function world(nets, active) {
  const pushed = [];
  const page = loadFragments(['55-squelch.js'], {
    globals: {
      prefRead: () => null,
      channels: nets,
      activeChannel: active === undefined ? null : active,
      findNet: (id) => nets.find((n) => n.id === id) || null,
      applyNetVolume: (n) => { if (n) pushed.push(n.id); },
    },
  });
  const at = (ms) => page.clock.advance(ms - (page.clock.now - start));
  const start = page.clock.now;
  return {
    page,
    pushed,
    at,
    run: (code) => page.run(code),
    // What each net's copy of ECHO plays at: 0 when suppressed, else its volume.
    levels: () => Object.fromEntries(nets.map((n) => [n.id, page.run(`isDupSuppressed(${JSON.stringify(n.id)}, 'ECHO')`) ? 0 : n.volume])),
    audible: () => page.run('dupWinner.has("ECHO") ? dupWinner.get("ECHO") : null'),
  };
}

// [label, nets, active net, steps]; a step is [ms, action, net, expected answer or
// audible net]. Actions: start and stop (remote unmute and mute; stop answers the
// marker's net or null), vol (RX VOL to the value in the 4th field, then the
// net's winners are revisited), forget (the graph is torn down), drop (the net
// leaves the list).
const ROWS = [
  ['a command net takes over inside the settling window', [net('alpha'), net('cmd', { type: 'command' })], null, [
    [0, 'start', 'alpha', 'alpha'],
    [100, 'start', 'cmd', 'cmd'],
    // Still on the air on alpha: no marker yet, and alpha's copy is heard now.
    [900, 'stop', 'cmd', null],
    [950, 'stop', 'alpha', 'alpha'],
  ]],
  ['after 400 ms a further net does not move the voice', [net('alpha'), net('cmd', { type: 'command' })], null, [
    [0, 'start', 'alpha', 'alpha'],
    [401, 'start', 'cmd', 'alpha'],
    [900, 'stop', 'alpha', null],
    [1000, 'stop', 'cmd', 'cmd'],
  ]],
  ['the shown net wins over list order; command still first', [net('a'), net('b'), net('c', { type: 'command' })], 'b', [
    [0, 'start', 'a', 'a'],
    [10, 'start', 'b', 'b'],
    [20, 'start', 'c', 'c'],
  ]],
  ['RX VOL 0 on the audible net hands the voice over at once', [net('alpha'), net('bravo')], null, [
    [0, 'start', 'alpha', 'alpha'],
    [50, 'start', 'bravo', 'alpha'],
    [2000, 'vol', 'alpha', 0, 'bravo'],
    [2100, 'vol', 'alpha', 70, 'bravo'],
  ]],
  ['a net at 0 never wins while another is up', [net('cmd', { type: 'command', volume: 0 }), net('bravo')], null, [
    [0, 'start', 'cmd', 'cmd'],
    [10, 'start', 'bravo', 'bravo'],
  ]],
  ['the winning copy going away makes the held one audible', [net('alpha'), net('bravo')], null, [
    [0, 'start', 'alpha', 'alpha'],
    [10, 'start', 'bravo', 'alpha'],
    [3000, 'forget', 'alpha', 'bravo'],
    [3100, 'stop', 'bravo', 'bravo'],
  ]],
  ['a winner whose net left the list is chosen again', [net('alpha'), net('bravo')], null, [
    [0, 'start', 'alpha', 'alpha'],
    [10, 'start', 'bravo', 'alpha'],
    [3000, 'drop', 'alpha', 'bravo'],
  ]],
  ['one net: the marker plays where the voice was', [net('alpha')], null, [
    [0, 'start', 'alpha', 'alpha'],
    [500, 'stop', 'alpha', 'alpha'],
    [600, 'stop', 'alpha', 'alpha'],
  ]],
];

test('the audible copy and the marker net, step by step', () => {
  for (const [label, nets, active, steps] of ROWS) {
    const w = world(nets, active);
    for (const [ms, action, id, ...rest] of steps) {
      w.at(ms);
      const q = JSON.stringify(id);
      const where = `${label}: ${action} ${id} at ${ms} ms`;
      if (action === 'start') w.run(`noteTransmitStart(${q}, 'ECHO')`);
      if (action === 'stop') {
        assert.equal(w.run(`noteTransmitStop(${q}, 'ECHO')`), rest[0], `${where} (marker net)`);
        continue;
      }
      if (action === 'vol') {
        nets.find((n) => n.id === id).volume = rest[0];
        w.run(`revisitDupWinnersFor(findNet(${q}))`);
      }
      if (action === 'forget') w.run(`forgetSpeaker(${q}, 'ECHO')`);
      if (action === 'drop') {
        nets.splice(nets.findIndex((n) => n.id === id), 1);
        w.run(`revisitDupWinnersFor(${JSON.stringify(nets[0].id)})`);
      }
      assert.equal(w.audible(), rest[rest.length - 1], where);
    }
  }
});

test('exactly one copy is heard, every change is pushed to the copies, and all at 0 is silence', () => {
  const nets = [net('alpha'), net('bravo'), net('charlie')];
  const w = world(nets);
  w.run("noteTransmitStart('alpha', 'ECHO'); noteTransmitStart('bravo', 'ECHO'); noteTransmitStart('charlie', 'ECHO')");
  assert.deepEqual(w.levels(), { alpha: 70, bravo: 0, charlie: 0 });
  // Another speaker is untouched by ECHO's suppression.
  assert.equal(w.run("isDupSuppressed('bravo', 'FOXTROT')"), false);
  w.pushed.length = 0;
  w.at(1000);
  nets[0].volume = 0;
  w.run("revisitDupWinnersFor(findNet('alpha'))");
  assert.deepEqual(w.levels(), { alpha: 0, bravo: 70, charlie: 0 });
  assert.deepEqual(w.pushed.sort(), ['alpha', 'bravo', 'charlie'], 'every live copy re-applied');
  nets[1].volume = 0;
  nets[2].volume = 0;
  w.run("revisitDupWinnersFor(findNet('bravo')); revisitDupWinnersFor(findNet('charlie'))");
  assert.deepEqual(w.levels(), { alpha: 0, bravo: 0, charlie: 0 });
  // Released everywhere: nothing is held back any more.
  w.run("noteTransmitStop('alpha', 'ECHO'); noteTransmitStop('bravo', 'ECHO'); noteTransmitStop('charlie', 'ECHO')");
  assert.equal(w.audible(), null);
  assert.equal(w.run("isDupSuppressed('bravo', 'ECHO')"), false);
});
