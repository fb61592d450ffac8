// The overlay page in jsdom: its draw plan, the parsing of opacity, scale and
// key names, the relay gates and the refusal throttle, repaints held back under
// a press, and a DOM that changes only where its input did.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadSidePage, fakeKit } = require('./support/side_page');

const net = (id, extra = {}) => ({
  id, name: id.toUpperCase(), designator: '', type: 'standard', parentId: null, collapsed: false,
  listening: true, tx: false, volume: 1, muted: false, pan: 0, pending: false, locked: false, live: false,
  held: false, cam: [], speakers: [], peers: [], ops: [], ...extra,
});
const snap = (nets, extra = {}) => ({
  callsign: 'ALPHA', mic: true, pendingAccess: 0, transmitting: false, openMic: false, override: false,
  netControls: true, overlayScale: 100, nets, ...extra,
});

async function overlay(plans = {}, opts = {}) {
  const kit = fakeKit({ overlay_mode: { resolve: true }, ...plans }, opts);
  const env = await loadSidePage('overlay.html', { kit });
  return { kit, env };
}

// The list as text: one line per row, indented child rows, "#" for group headers.
function rows(env) {
  return env.$$('#list > *').map((el) => {
    if (el.classList.contains('msg')) return el.textContent;
    if (el.classList.contains('group')) return '# ' + el.querySelector('.gname').textContent;
    if (el.classList.contains('roster')) return (el.classList.contains('child') ? '    ' : '  ') + '[' + [...el.children].map((c) => c.textContent).join(' ') + ']';
    return (el.classList.contains('child') ? '  ' : '') + el.querySelector('.name').textContent;
  });
}

const rowOf = (env, name) => env.$$('#list .row').find((r) => r.querySelector('.name').textContent === name);

test('the plan: groups, collapsed groups keep live children, orphans at top level', async () => {
  const { kit, env } = await overlay();
  assert.deepEqual(rows(env), ['Waiting for the comms window…']);
  const cases = [
    ['no nets', [], ['No nets. Sign in on the QUORIX window.']],
    ['flat nets, in snapshot order', [net('a'), net('b')], ['A', 'B']],
    ['a group: header, its own row and the children, indented',
      [net('cmd'), net('x', { parentId: 'cmd' }), net('solo'), net('y', { parentId: 'cmd' })],
      ['# CMD', '  CMD', '  X', '  Y', 'SOLO']],
    ['a collapsed group still shows its own row and a live child',
      [net('cmd', { collapsed: true }), net('x', { parentId: 'cmd' }), net('y', { parentId: 'cmd', live: true })],
      ['# CMD', '  CMD', '  Y']],
    ['a subnet whose parent is missing is drawn at the top',
      [net('x', { parentId: 'gone' }), net('b')], ['X', 'B']],
    ['a third level is not drawn', [net('a'), net('b', { parentId: 'a' }), net('c', { parentId: 'b' })],
      ['# A', '  A', '  B']],
  ];
  for (const [label, nets, want] of cases) {
    kit.send('quorix://state', snap(nets));
    assert.deepEqual(rows(env), want, label);
  }
});

test('rosters open from the handle, only in interactive mode and only with ops', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  const ops = [{ callsign: 'BRAVO', speaking: true }, { callsign: 'ALPHA', speaking: false }];
  kit.send('quorix://state', snap([net('a', { ops }), net('b'), net('c', { parentId: 'a' })]));
  const handle = (name) => rowOf(env, name).querySelector('.handle');
  assert.equal(handle('A').textContent, '▸2');
  assert.equal(handle('B').textContent, '', 'no ops: a blank handle');
  env.click(handle('B'));
  env.click(handle('A'));
  assert.deepEqual(rows(env), ['# A', '  A', '    [BRAVO ALPHA]', '  C', 'B']);
  assert.equal(handle('A').textContent, '▾2');
  const chips = env.$$('.roster .chip');
  assert.deepEqual(chips.map((c) => [c.className, c.title]),
    [['chip speaking', 'BRAVO — transmitting'], ['chip me', 'ALPHA']]);

  kit.send('quorix://overlay-mode', false);
  env.click(handle('A'));
  assert.equal(rows(env).length, 5, 'pass-through: the click changes nothing');
});

test('opacity, scale and key names read as the table says', async () => {
  const { kit, env } = await overlay();
  const alpha = [[0, 0.85], [10, 0.2], [150, 1], [55, 0.55], ['abc', 0.85], [null, 0.85], [undefined, 0.85]];
  for (const [given, want] of alpha) assert.equal(env.window.opacityAlpha(given), want, String(given));
  kit.send('quorix://overlay-opacity', 40);
  assert.equal(env.document.documentElement.style.getPropertyValue('--alpha'), '0.4');

  // A jsdom without the zoom property reads undefined until the page sets it: no zoom either way.
  const zoom = () => env.document.documentElement.style.zoom || '';
  const scales = [[90, ''], [125.9, '125%'], ['150', '125%'], [150, '150%'], [100, '']];
  for (const [given, want] of scales) {
    kit.send('quorix://state', snap([net('a')], { overlayScale: given }));
    assert.equal(zoom(), want, `overlayScale ${JSON.stringify(given)}`);
  }
  kit.send('quorix://state', snap([net('a')], { overlayScale: 110 }));
  assert.equal(env.document.documentElement.style.getPropertyValue('--gap'), `${700 / 110}px`, 'the gap stays 7 window pixels');

  const labels = [['ScrollLock', 'SCROLL LOCK'], ['JoyButton5', 'JOY BUTTON 5'], ['Mouse4', 'MOUSE 4'],
    ['JoyHat1Up', 'JOY HAT 1 UP'], ['Numpad5', 'NUMPAD 5'], ['F13', 'F13'], ['Control+KeyM', 'CONTROL+KEY M']];
  for (const [given, want] of labels) assert.equal(env.window.keyLabel(given), want, given);
});

test('the hint names the binds in pass-through and is gone in interactive mode', async () => {
  const cases = [
    ['get_config refused', { reject: 'no' }, 'PASS-THROUGH', false],
    ['interact key, no hide key', { resolve: { overlay: { opacity: 85 }, actions: [{ action: 'overlay_interactive', accelerator: 'ScrollLock' }] } },
      'PASS-THROUGH — SCROLL LOCK TO INTERACT', false],
    ['no interact key, a hide key', { resolve: { actions: [{ action: 'overlay_visible', accelerator: 'F13' }, { action: 'overlay_visible', accelerator: 'F14' }] } },
      'NO INTERACT KEY BOUND — SET ONE IN HOTKEYS, OR USE THE UNLOCK BUTTON · F13 TO HIDE', true],
    ['an empty interact key', { resolve: { actions: [{ action: 'overlay_interactive', accelerator: '' }] } },
      'NO INTERACT KEY BOUND — SET ONE IN HOTKEYS, OR USE THE UNLOCK BUTTON', true],
  ];
  for (const [label, config, text, warn] of cases) {
    const { kit, env } = await overlay({ get_config: config, overlay_mode: { reject: 'Command overlay_mode not found' } });
    await env.settle();
    const hint = env.$('#hint');
    assert.equal(hint.hidden, false, label);
    assert.equal(hint.textContent, text, label);
    assert.equal(hint.classList.contains('warn'), warn, label);
    assert.equal(env.document.body.classList.contains('interactive'), false, `${label}: a refused mode query is pass-through`);
    kit.send('quorix://overlay-mode', true);
    await env.settle();
    assert.equal(hint.hidden, true, label);
    assert.equal(hint.textContent, '', label);
    assert.equal(env.$('#modeChip').textContent, 'INTERACTIVE — drag me, then DONE');
  }
});

test('relay gates: each refusal is logged, shown, and nothing is emitted', async () => {
  const world = () => snap([
    net('open', { listening: false }),
    net('cmd', { locked: true, name: 'COMMAND NET' }),
    net('on'),
  ]);
  const cases = [
    ['a net without controls', { netControls: false }, 'open', 'listen', 'this control needs a newer QUORIX window'],
    ['a locked net, the ear too', {}, 'cmd', 'ear', 'COMMAND clearance required for COMMAND NET'],
    ['an ear on a net not monitored', {}, 'open', 'ear', 'enable LISTEN on OPEN before assigning an ear'],
  ];
  for (const [label, extra, id, control, reason] of cases) {
    const { kit, env } = await overlay();
    await env.settle();
    kit.send('quorix://state', { ...world(), ...extra });
    env.window.relay(control, id);
    await env.settle();
    assert.deepEqual(kit.emittedOf('quorix://net-control'), [], label);
    assert.deepEqual(kit.callsOf('diag').map((c) => c.args.msg), [`overlay control refused: ${reason}`], label);
    assert.equal(env.$('#note').textContent, reason, label);
  }

  const { kit, env } = await overlay();
  await env.settle();
  kit.send('quorix://state', world());
  env.click(rowOf(env, 'ON').querySelector('.ctl.tx'));
  env.click(rowOf(env, 'OPEN').querySelector('.ctl.lsn'));
  env.window.relay('mute', 'on');
  env.window.relay('tx', 'nowhere');
  assert.deepEqual(kit.emittedOf('quorix://net-control'), [{ control: 'tx', id: 'on' }, { control: 'listen', id: 'open' }]);
  kit.send('quorix://overlay-mode', false);
  env.click(rowOf(env, 'ON').querySelector('.ctl.tx'));
  assert.equal(kit.emittedOf('quorix://net-control').length, 2, 'pass-through clicks change nothing');

  const dead = await overlay({}, { emitRejects: true });
  await dead.env.settle();
  dead.kit.send('quorix://state', world());
  dead.env.window.relay('listen', 'on');
  await dead.env.settle();
  assert.equal(dead.env.$('#note').textContent, 'could not reach the comms window');
});

test('the same refusal three times in 3 s is logged three times and shown once', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  kit.send('quorix://state', snap([net('a', { locked: true })]));
  const note = env.$('#note');
  env.window.relay('tx', 'a');
  assert.equal(note.hidden, false);
  env.clock.advance(1000);
  env.window.relay('tx', 'a');
  env.clock.advance(1000);
  env.window.relay('tx', 'a');
  await env.settle();
  assert.equal(kit.callsOf('diag').length, 3);
  env.clock.advance(2000);
  assert.equal(note.hidden, true, 'hidden 4 s after it was shown: the repeats did not show it again');
  assert.equal(note.textContent, '');
  env.window.relay('tx', 'a');
  assert.equal(note.hidden, false, 'shown again once 3 s have passed');
});

test('a snapshot during a press is drawn after the release, and the click is relayed', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  kit.send('quorix://state', snap([net('a', { listening: false })]));
  const lsn = rowOf(env, 'A').querySelector('.ctl.lsn');
  env.press(lsn);
  kit.send('quorix://state', snap([net('new'), net('a', { listening: false, pending: true })], { pendingAccess: 2 }));
  assert.deepEqual(rows(env), ['A'], 'nothing moves under the press');
  assert.equal(env.$('#accessAlert').hidden, true);
  assert.ok(lsn.isConnected);
  env.release();
  env.click(lsn);
  assert.deepEqual(kit.emittedOf('quorix://net-control'), [{ control: 'listen', id: 'a' }]);
  assert.deepEqual(rows(env), ['A'], 'the repaint waits for the click to be delivered');
  env.clock.advance(0);
  assert.deepEqual(rows(env), ['NEW', 'A']);
  assert.equal(env.$('#accessAlert').textContent, '2 ACCESS REQUESTS AWAITING YOU');
  // A cancelled press never freezes the repaints.
  env.press(env.$('#list .row'));
  env.window.dispatchEvent(new env.window.Event('pointercancel'));
  env.clock.advance(0);
  kit.send('quorix://state', snap([net('a')]));
  assert.deepEqual(rows(env), ['A']);
});

test('repaints touch only what changed, and a change in an unread field touches nothing', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  const base = [net('a', { ops: [{ callsign: 'BRAVO', speaking: false }] }), net('b')];
  kit.send('quorix://state', snap(base));
  const rowA = rowOf(env, 'A');
  const quiet = snap(base.map((n) => ({ ...n, volume: 0.4 })), { mic: false, transmitting: true });
  assert.equal(await env.mutations(() => kit.send('quorix://state', quiet)), 0);

  const talking = snap([net('a', { speakers: ['BRAVO'], ops: [{ callsign: 'BRAVO', speaking: true }, { callsign: 'ALPHA', speaking: true }], pan: 1 }), net('b')]);
  kit.send('quorix://state', talking);
  assert.equal(rowOf(env, 'A'), rowA, 'the row is repainted in place');
  assert.equal(rowA.querySelector('.spk').textContent, 'BRAVO, ALPHA');
  assert.ok(rowA.querySelector('.dot').classList.contains('rx'));
  assert.equal(rowA.querySelector('.ctl.ear').textContent, 'R');

  kit.send('quorix://state', snap([net('a', { speakers: [], ops: [{ callsign: 'ALPHA', speaking: true }] }), net('b')]));
  assert.equal(rowA.querySelector('.spk').textContent, 'ALPHA', 'the operator is named from ops');
  assert.equal(rowA.querySelector('.dot').classList.contains('rx'), false, 'but lights no receive dot');

  kit.send('quorix://state', snap([net('a', { live: true, held: true }), net('b')]));
  assert.equal(rowOf(env, 'A'), rowA, 'a TX tag is shown in place');
  assert.ok(rowA.querySelector('.tag.live.held:not([hidden])'));
});

test('push-to-talk presses, mutes, LISTEN and speaker changes make no node after the first state', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  const visibleTags = (name) => rowOf(env, name).querySelectorAll('.tag:not([hidden])');
  const tags = (name) => [...visibleTags(name)].map((t) => `${t.className} ${t.textContent}`);
  // [label, controls shown, net A, its tags]
  const cases = [
    ['at rest', true, {}, []],
    ['a press: live, held', true, { tx: true, live: true, held: true }, ['tag live held TX']],
    ['latched', true, { tx: true, live: true }, ['tag live TX']],
    ['released, still armed', true, { tx: true }, []],
    ['muted', true, { muted: true }, ['tag mute M']],
    ['an older comms window: armed', false, { tx: true }, ['tag armed TX']],
    ['an older comms window: not listening', false, { listening: false }, ['tag off OFF']],
  ];
  for (const [label, controls, a, want] of cases) {
    kit.send('quorix://state', snap([net('a', a), net('b')], { netControls: controls }));
    assert.deepEqual(tags('A'), want, label);
  }
  // The first speaker gives the speaker line its text node.
  kit.send('quorix://state', snap([net('a', { speakers: ['BRAVO'] }), net('b')]));
  kit.send('quorix://state', snap([net('a'), net('b')]));
  const row = rowOf(env, 'A');
  const added = [];
  const observer = new env.window.MutationObserver((list) => { for (const r of list) added.push(...r.addedNodes); });
  observer.observe(env.document.documentElement, { subtree: true, childList: true });
  const speakerLine = () => row.querySelector('.spk').textContent;
  for (let i = 0; i < 3; i++) {
    kit.send('quorix://state', snap([net('a', { tx: true, live: true, held: true }), net('b')]));
    kit.send('quorix://state', snap([net('a', { tx: true, muted: true }), net('b')]));
    kit.send('quorix://state', snap([net('a', { tx: true, listening: false }), net('b')]));
    kit.send('quorix://state', snap([net('a', { speakers: ['BRAVO'] }), net('b')]));
    assert.equal(speakerLine(), 'BRAVO');
    kit.send('quorix://state', snap([net('a', { speakers: ['CHARLIE', 'DELTA'] }), net('b')]));
    assert.equal(speakerLine(), 'CHARLIE, DELTA');
    kit.send('quorix://state', snap([net('a'), net('b')]));
    assert.equal(speakerLine(), '');
  }
  await env.settle();
  observer.disconnect();
  assert.deepEqual(added, [], 'nothing was made');
  assert.equal(rowOf(env, 'A'), row);
});

test('operator text is only ever text', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  const evil = '<img src=x onerror="window.__pwned=1">';
  kit.send('quorix://state', snap([
    net('a', { name: evil, designator: evil, speakers: [evil], ops: [{ callsign: evil, speaking: true }], cam: [evil] }),
    net('b', { parentId: 'a', name: evil }),
  ], { callsign: evil }));
  env.click(rowOf(env, evil).querySelector('.handle'));
  assert.equal(env.$$('img').length, 0);
  assert.equal(env.window.__pwned, undefined);
  assert.equal(env.$('.group .gname').textContent, evil);
  assert.equal(env.$('.roster .chip').textContent, evil);
});

test('header controls: DONE, × HIDE with its refusal, CAM tags, group headers and the grip', async () => {
  const { kit, env } = await overlay({ set_overlay_visible: { reject: 'Command set_overlay_visible not found' } });
  await env.settle();
  kit.send('quorix://state', snap([net('a', { cam: ['BRAVO'] }), net('b', { parentId: 'a' })]));
  env.click(env.$('#doneBtn'));
  env.click(env.$('#hideBtn'));
  env.click(rowOf(env, 'A').querySelector('.tag.cam'));
  env.click(env.$('.group'));
  env.$('#grip').dispatchEvent(new env.window.MouseEvent('mousedown', { bubbles: true, cancelable: true }));
  await env.settle();
  assert.deepEqual(kit.calls.filter((c) => !['get_config', 'overlay_mode', 'diag'].includes(c.cmd)), [
    { cmd: 'set_overlay_interactive', args: { interactive: false } },
    { cmd: 'set_overlay_visible', args: { visible: false } },
    { cmd: 'set_cam_visible', args: { visible: true } },
  ]);
  assert.deepEqual(kit.emitted.filter((e) => e.name !== 'quorix://state-resync').map((e) => [e.name, e.payload]), [
    ['quorix://cam-select', { netId: 'a' }],
    ['quorix://collapse', { id: 'a', collapsed: true }],
  ]);
  assert.deepEqual(kit.windowCalls, [{ op: 'startResizeDragging', arg: 'SouthEast' }]);
  assert.equal(env.$('#note').textContent, 'this QUORIX window is too old to hide the overlay — use your hotkey or HOTKEYS');
});

test('access alert band', async () => {
  const { kit, env } = await overlay();
  const band = env.$('#accessAlert');
  for (const [n, text, hidden] of [[1, '1 ACCESS REQUEST AWAITING YOU', false], [3, '3 ACCESS REQUESTS AWAITING YOU', false], [0, null, true]]) {
    kit.send('quorix://state', snap([net('a')], { pendingAccess: n }));
    assert.equal(band.hidden, hidden, String(n));
    if (text) assert.equal(band.textContent, text);
  }
});

test('a pulsing state steps on a four-phase beat of its own elements, only while such a state is drawn', async () => {
  const { kit, env } = await overlay();
  await env.settle();
  const root = env.document.documentElement;
  // The root is never written on a step: a phase there restyles the whole document.
  const rootWrites = [];
  const observer = new env.window.MutationObserver((list) => rootWrites.push(...list.map((r) => r.attributeName)));
  observer.observe(root, { attributes: true });
  // The elements carrying a phase, as the sorted "selector-they-match=phase" seen.
  const PULSING = ['#accessAlert', '.dot.rx', '.tag.live.held', '.ctl.pending', '.chip.speaking', '.tag.cam'];
  const stepping = () => [...new Set(env.$$('[data-beat]').map((el) =>
    `${PULSING.find((sel) => el.matches(sel)) || el.className}=${el.dataset.beat}`))].sort();
  const phases = (n) => Array.from({ length: n }, () => {
    env.clock.advance(250);
    return stepping().join(' ');
  });
  const idle = snap([net('a', { ops: [{ callsign: 'BRAVO', speaking: false }] }), net('b')]);
  kit.send('quorix://state', idle);
  env.click(rowOf(env, 'A').querySelector('.handle'));
  assert.deepEqual(rows(env), ['A', '  [BRAVO]', 'B'], 'the roster of A is open');
  assert.deepEqual(phases(4), ['', '', '', ''], 'at rest nothing ticks');
  // [state, snapshot, what steps]
  const talking = net('a', { speakers: ['BRAVO'], ops: [{ callsign: 'BRAVO', speaking: true }] });
  const states = [
    ['a speaker on a net', snap([talking, net('b')]), ['.dot.rx', '.chip.speaking']],
    ['a held transmission', snap([net('a', { live: true, held: true }), net('b')]), ['.tag.live.held']],
    ['a join in flight', snap([net('a'), net('b', { pending: true })]), ['.ctl.pending']],
    ['an access request', snap([net('a')], { pendingAccess: 1 }), ['#accessAlert']],
    ['a camera', snap([net('a', { cam: ['BRAVO'] }), net('b')]), ['.tag.cam']],
  ];
  const at = (sels, phase) => sels.map((sel) => `${sel}=${phase}`).sort().join(' ');
  for (const [label, state, sels] of states) {
    kit.send('quorix://state', state);
    assert.equal(stepping().join(' '), at(sels, 0), `${label}: the look shows at once, on its elements alone`);
    assert.deepEqual(phases(5), ['1', '2', '3', '0', '1'].map((p) => at(sels, p)), label);
    kit.send('quorix://state', idle);
    assert.deepEqual(stepping(), [], `${label}: the beat stops with the state`);
    assert.deepEqual(phases(2), ['', ''], `${label}: and stays stopped`);
  }
  // A state drawn while the beat runs joins at the phase the others are at.
  kit.send('quorix://state', snap([talking, net('b')]));
  phases(2);
  kit.send('quorix://state', snap([talking, net('b', { pending: true })]));
  assert.equal(env.$('.ctl.pending').dataset.beat, '2');
  assert.equal(env.$('.dot.rx').dataset.beat, '2');
  // The look of a step: dimmer toward the middle of the beat, none of its own at phase 0.
  const opacity = (el) => env.window.getComputedStyle(el).opacity;
  const look = () => ['.dot.rx', '.ctl.pending', '.chip.speaking'].map((sel) => opacity(env.$(sel))).join(' ');
  const looks = Array.from({ length: 4 }, () => {
    env.clock.advance(250);
    return `${env.$('.dot.rx').dataset.beat}: ${look()}`;
  });
  assert.deepEqual(looks, ['3: 0.72 0.72 0.72', '0:   ', '1: 0.72 0.72 0.72', '2: 0.45 0.45 0.45']);
  assert.equal(opacity(rowOf(env, 'B').querySelector('.dot')), '', 'what does not pulse keeps its look');
  await env.settle();
  observer.disconnect();
  assert.deepEqual(rootWrites, [], 'the root was never written');
});

test('the feed: a speaker change writes into the row of its net and nowhere else', async () => {
  const { kit, env } = await overlay();
  const nets = Array.from({ length: 40 }, (_, i) => net(`n${i}`, i % 5 ? { parentId: `n${i - (i % 5)}` } : {}));
  kit.send('quorix://state', { ...snap(nets), epoch: 'e1', seq: 0 });
  const row = rowOf(env, 'N17');
  const targets = [];
  const observer = new env.window.MutationObserver((list) => targets.push(...list.map((r) => r.target)));
  observer.observe(env.document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  kit.send('quorix://state-delta', { epoch: 'e1', seq: 1, nets: [{ id: 'n17', splice: {
    speakers: [0, 0, ['BRAVO']], ops: [0, 0, [{ callsign: 'BRAVO', speaking: true }]], cam: [0, 0, []] } }] });
  await env.settle();
  observer.disconnect();
  assert.ok(targets.length > 0);
  assert.deepEqual(targets.filter((t) => !row.contains(t)), [], 'only the row of N17 changed');
  assert.equal(row.querySelector('.spk').textContent, 'BRAVO');
  assert.ok(row.querySelector('.dot').classList.contains('rx'));
  assert.equal(row.querySelector('.handle').textContent, '▸1');
  assert.ok(row.isConnected, 'the row was written into, not made again');

  kit.send('quorix://state-delta', { epoch: 'e1', seq: 2, nets: [{ id: 'n17', set: { name: 'RENAMED' } }] });
  assert.ok(rowOf(env, 'RENAMED'), 'a field that may change the rows redraws as a whole snapshot does');
});
