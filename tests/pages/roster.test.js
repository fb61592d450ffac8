// The roster page in jsdom: the people map, its chips and CAM buttons, repaints
// held back under a press, and no DOM work for changes it does not show.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadSidePage, fakeKit } = require('./support/side_page');

const net = (id, extra = {}) => ({
  id, name: id.toUpperCase(), listening: true, speakers: [], peers: [], cam: [], volume: 1, ...extra,
});
const snap = (nets, extra = {}) => ({ callsign: 'ALPHA', mic: true, nets, ...extra });

async function roster(plans = {}) {
  const kit = fakeKit(plans);
  const env = await loadSidePage('roster.html', { kit });
  return { kit, env };
}

const chips = (env) => env.$$('#body .chip').map((c) => ({
  text: c.firstChild.textContent,
  nets: (c.querySelector('.nets') || {}).textContent || null,
  cam: c.querySelector('button') ? c.querySelector('button').title : null,
  speaking: c.classList.contains('speaking'),
  title: c.title,
}));

test('the people map: monitored nets only, net counts, speaking anywhere, the first cam net', async () => {
  const { env } = await roster();
  const person = (nets, speaking = false, cam = null) => ({ nets, speaking, cam });
  const cases = [
    ['nobody on a monitored net; a net not monitored contributes nobody',
      snap([net('a', { peers: [] }), net('b', { listening: false, peers: ['X'] })]), []],
    ['one operator on three nets, speaking on one, live on two', snap([
      net('a', { peers: ['BRAVO'], cam: ['BRAVO'] }),
      net('b', { peers: ['BRAVO'], speakers: ['BRAVO'] }),
      net('c', { peers: ['BRAVO'], cam: ['BRAVO'] }),
      net('d', { listening: false, peers: ['BRAVO', 'ZULU'] }),
    ]), [['BRAVO', person(['A', 'B', 'C'], true, { netId: 'a', netName: 'A' })]]],
    ['callsigns that name prototype members are ordinary keys',
      snap([net('a', { peers: ['__proto__', 'constructor', 'toString'], speakers: ['__proto__'] })]),
      [['__proto__', person(['A'], true)], ['constructor', person(['A'])], ['toString', person(['A'])]]],
    ['missing lists count as empty', snap([{ id: 'a', name: 'A', listening: true }, net('b', { peers: ['Y'] })]),
      [['Y', person(['B'])]]],
  ];
  for (const [label, given, want] of cases) {
    const people = env.window.peopleOf(given);
    assert.deepEqual([...people].map(([k, v]) => [k, env.plain(v)]), want, label);
  }
});

test('chips: own first and dim, others sorted by character code with counts, CAM buttons and tooltips', async () => {
  const { kit, env } = await roster();
  assert.equal(env.$('#body').textContent, 'Waiting for the comms window…');
  assert.equal(env.$('#count').textContent, '—');
  kit.send('quorix://state', snap([net('a', { peers: [] })]));
  assert.equal(env.$('#count').textContent, '1 ON NET');
  assert.deepEqual(chips(env).map((c) => c.text), ['ALPHA (you)']);
  assert.equal(env.$('#body .empty').textContent, 'No one else on the nets you are monitoring.');

  kit.send('quorix://state', snap([
    net('a', { peers: ['bravo', 'Zulu', '__proto__'], cam: ['Zulu'] }),
    net('b', { peers: ['Zulu'], speakers: ['Zulu'] }),
  ]));
  assert.equal(env.$('#count').textContent, '4 ON NET');
  assert.deepEqual(chips(env), [
    { text: 'ALPHA (you)', nets: null, cam: null, speaking: false, title: '' },
    { text: 'Zulu', nets: '×2', cam: 'Zulu is live on Zarezero Dod (A) — click to open the cam panel on them', speaking: true, title: 'A, B' },
    { text: '__proto__', nets: null, cam: null, speaking: false, title: 'A' },
    { text: 'bravo', nets: null, cam: null, speaking: false, title: 'A' },
  ]);
  assert.equal(env.$('#body .empty'), null);

  env.click(env.$('#body .chip button'));
  await env.settle();
  assert.deepEqual(kit.callsOf('set_cam_visible').map((c) => c.args), [{ visible: true }]);
  assert.deepEqual(kit.emittedOf('quorix://cam-select'), [{ netId: 'a', identity: 'Zulu' }]);
});

test('signed out, the roster lists nobody, not even an "UNKNOWN (you)", until a sign-in', async () => {
  const { kit, env } = await roster();
  const shown = () => [env.$('#count').textContent, env.$('#body').textContent];
  const signedOut = 'Not signed in. Sign in on the QUORIX window.';
  kit.send('quorix://state', snap([net('a', { peers: ['BRAVO'] })]));
  kit.send('quorix://state', snap([], { callsign: 'UNKNOWN', mic: false, signedIn: false }));
  assert.deepEqual(shown(), ['—', signedOut], 'after LOG OUT');
  kit.send('quorix://state', snap([net('a', { peers: ['BRAVO'] })], { signedIn: true }));
  assert.deepEqual(shown(), ['2 ON NET', 'ALPHA (you)BRAVO'], 'signed in again');
  kit.send('quorix://state', snap([net('a', { peers: ['BRAVO'] })]));
  assert.deepEqual(shown(), ['2 ON NET', 'ALPHA (you)BRAVO'], 'a comms window that does not say counts as signed in');
});

test('operator text is only ever text', async () => {
  const { kit, env } = await roster();
  const evil = '<img src=x onerror="window.__pwned=1">';
  kit.send('quorix://state', snap([net(evil, { name: evil, peers: [evil], cam: [evil] })], { callsign: evil }));
  assert.equal(env.$$('img').length, 0);
  assert.equal(env.window.__pwned, undefined);
  assert.deepEqual(chips(env).map((c) => c.text), [`${evil} (you)`, evil]);
});

test('a CAM press lands on the button it started on; the redraw follows the release', async () => {
  const { kit, env } = await roster();
  kit.send('quorix://state', snap([net('a', { peers: ['BRAVO'], cam: ['BRAVO'] })]));
  const button = env.$('#body .chip button');
  env.press(button);
  kit.send('quorix://state', snap([net('a', { peers: ['AARON', 'BRAVO'], cam: ['BRAVO'] })]));
  assert.deepEqual(chips(env).map((c) => c.text), ['ALPHA (you)', 'BRAVO'], 'nothing redrawn under the press');
  env.release();
  env.click(button);
  assert.deepEqual(kit.emittedOf('quorix://cam-select'), [{ netId: 'a', identity: 'BRAVO' }]);
  assert.deepEqual(chips(env).map((c) => c.text), ['ALPHA (you)', 'BRAVO'], 'the redraw waits for the click');
  env.clock.advance(0);
  assert.deepEqual(chips(env).map((c) => c.text), ['ALPHA (you)', 'AARON', 'BRAVO']);
  assert.ok(button.isConnected, 'BRAVO\'s chip did not change, so it is the one kept');
});

test('a snapshot that changes nothing the roster shows changes no DOM', async () => {
  const { kit, env } = await roster();
  const nets = [net('a', { peers: ['BRAVO'] }), net('b', { listening: false, peers: ['X'] })];
  kit.send('quorix://state', snap(nets));
  const quiet = snap([{ ...nets[0], volume: 0.2, speakers: [] }, { ...nets[1], speakers: ['X'] }], { mic: false });
  assert.equal(await env.mutations(() => kit.send('quorix://state', quiet)), 0);
  assert.ok(await env.mutations(() => kit.send('quorix://state', snap([net('a', { peers: ['BRAVO'], speakers: ['BRAVO'] })]))) > 0);
});

test('close asks the shell to toggle the roster, and hides the window itself when refused', async () => {
  for (const [plan, hides] of [[{ resolve: false }, false], [{ reject: 'Command toggle_roster not found' }, true]]) {
    const { kit, env } = await roster({ toggle_roster: plan });
    env.click(env.$('#closeBtn'));
    await env.settle();
    assert.deepEqual(kit.callsOf('toggle_roster').length, 1);
    assert.deepEqual(kit.windowCalls.map((c) => c.op), hides ? ['hide'] : []);
  }
});

test('the feed: a loaded page asks for the whole state; a speaker change redraws one chip; a missed change asks again', async () => {
  const kit = fakeKit();
  kit.api.window.label = 'roster';
  const env = await loadSidePage('roster.html', { kit });
  const asked = () => kit.emittedOf('quorix://state-resync');
  assert.deepEqual(asked(), [{ label: 'roster' }], 'asked at load');
  const crowd = Array.from({ length: 300 }, (_, i) => `OP${String(i).padStart(3, '0')}`);
  kit.send('quorix://state', { ...snap([net('a', { peers: crowd }), net('b')]), epoch: 'e1', seq: 4 });
  const speaking = () => chips(env).filter((c) => c.speaking).map((c) => c.text);
  const before = env.$$('#body .chip');
  const speak = { epoch: 'e1', seq: 5, nets: [{ id: 'a', splice: { speakers: [0, 0, ['OP150']] } }] };
  assert.equal(await env.mutations(() => kit.send('quorix://state-delta', speak)), 1, 'one change to the DOM: the speaker\'s chip recoloured');
  assert.deepEqual(env.$$('#body .chip').filter((c, i) => c !== before[i]), [], 'no chip made anew');
  assert.deepEqual(speaking(), ['OP150']);
  assert.equal(await env.mutations(() => kit.send('quorix://state-delta', { epoch: 'e1', seq: 6, top: { mic: false } })), 0,
    'a field the roster does not read draws nothing');

  const rows = [
    ['a change skipped (7 never came)', { epoch: 'e1', seq: 8, nets: [{ id: 'a', splice: { speakers: [0, 1, []] } }] }, 2],
    ['changes while waiting are dropped, and the question is not repeated at once', { epoch: 'e1', seq: 9 }, 2],
  ];
  for (const [label, delta, asks] of rows) {
    kit.send('quorix://state-delta', delta);
    assert.equal(asked().length, asks, label);
    assert.deepEqual(speaking(), ['OP150'], `${label}: the last picture stays`);
  }
  env.clock.advance(1000);
  kit.send('quorix://state-delta', { epoch: 'e1', seq: 10 });
  assert.equal(asked().length, 3, 'still nothing after a second: asked again');

  kit.send('quorix://state', { ...snap([net('a', { peers: crowd, speakers: ['OP001'] })]), epoch: 'e1', seq: 10 });
  assert.deepEqual(speaking(), ['OP001'], 'the whole state is drawn');
  kit.send('quorix://state-delta', { epoch: 'e1', seq: 11, nets: [{ id: 'a', splice: { peers: [300, 0, ['ZULU']] } }] });
  assert.equal(env.$('#count').textContent, '302 ON NET');
  assert.equal(chips(env).at(-1).text, 'ZULU');
  kit.send('quorix://state-delta', { epoch: 'e2', seq: 1, top: { callsign: 'X' } });
  assert.equal(asked().length, 4, 'a reloaded comms window starts another epoch: the whole state is asked for');
});

test('a side window whose state changed collects its garbage once, a minute after the change; at rest it never does', async () => {
  const kit = fakeKit();
  const env = await loadSidePage('roster.html', { kit });
  let collected = 0;
  env.window.__quorixCollect = () => { collected += 1; };
  env.clock.advance(5 * 60000);
  assert.equal(collected, 0, 'nothing changed: nothing collected');
  kit.send('quorix://state', { ...snap([net('a', { peers: ['ALPHA'] })]), epoch: 'e1', seq: 1 });
  for (let seq = 2; seq < 12; seq++) {
    env.clock.advance(5000);
    kit.send('quorix://state-delta', { epoch: 'e1', seq, nets: [{ id: 'a', splice: { speakers: [0, seq % 2 ? 1 : 0, seq % 2 ? [] : ['ALPHA']] } }] });
  }
  env.clock.advance(9999);
  assert.equal(collected, 0, 'not before a minute has passed since the first change');
  env.clock.advance(1);
  assert.equal(collected, 1, 'one collection for the minute\'s changes');
  env.clock.advance(10 * 60000);
  assert.equal(collected, 1, 'and none while nothing changes');
  kit.send('quorix://state-delta', { epoch: 'e1', seq: 12, top: { mic: true } });
  env.clock.advance(60000);
  assert.equal(collected, 2, 'a later change: one more');
  delete env.window.__quorixCollect;
  kit.send('quorix://state-delta', { epoch: 'e1', seq: 13, top: { mic: false } });
  env.clock.advance(60000);
  assert.equal(collected, 2, 'a program that hands no collector: the page goes on without');
});
