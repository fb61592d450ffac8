// The transmit gate and window.QUORIX_APP in Chromium, against the fake server and
// the fake LiveKit: what each key-down and key-up opens and closes on the media
// tracks, and what every member of the shell interface answers.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { openComms, painted, answerModal, stillPending } = require('./support/comms_session');
const { netsWorld, netsTab } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');
const { pageClock } = require('./support/clock');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew (fresh storage) for each page a test asks for.
const loadTab = netsTab(() => ({ h, server }));

// Signed in with a microphone, TX armed (and so joined) on the given nets.
// opts.init is set up for this page only.
async function armed(ids, opts = {}) {
  netsWorld(server);
  const page = await loadTab({ ...opts, init: opts.init || [] });
  await page.evaluate(() => requestMic());
  for (const id of ids) assert.equal(await page.evaluate((i) => toggleTx(i), id), true, `TX on ${id}`);
  return page;
}

// What leaves the machine per net: one entry per microphone publication.
const mics = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) => [id, __fakeLivekit.localMics(id)])), ids);
const silent = [{ muted: true, enabled: false }];
const live = [{ muted: false, enabled: true }];
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
const diags = (page) => page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg));

test('an armed net publishes once, silent from its first frame, and stays silent until a key opens it', async () => {
  const page = await armed(['alpha']);
  const pubs = await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'publishTrack'));
  assert.equal(pubs.length, 1);
  assert.deepEqual([pubs[0].room, pubs[0].source, pubs[0].name, pubs[0].muted, pubs[0].enabled],
    ['alpha', 'microphone', 'mic', true, false], 'published muted, its media track disabled');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
  assert.deepEqual(await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'enabled' && o.value)), [],
    'nothing enabled the track before a key');
});

test('a release that lands while the unmute is still in flight ends silent, and the page never re-opens the track', async () => {
  // [label, press, release]
  const rows = [
    ['net hotkey', () => window.QUORIX_APP.holdNets(['alpha']), () => window.QUORIX_APP.releaseNets(['alpha'])],
    ['common push-to-talk', () => window.QUORIX_APP.startCommon(), () => window.QUORIX_APP.stopCommon()],
    ['active-net key', () => window.QUORIX_APP.holdActive(), () => window.QUORIX_APP.releaseActive()],
    ['dial', () => pressPtt(), () => stopTx()],
  ];
  const page = await armed(['alpha']);
  for (const [label, press, release] of rows) {
    // The release comes once the press's unmute is out, and the unmute lands after it.
    await page.evaluate(() => __fakeLivekit.holdUnmutes());
    await page.evaluate((p) => { window.__down = eval(`(${p})`)(); }, press.toString());
    await page.waitForFunction(() => __fakeLivekit.heldUnmutes() === 1, { polling: 10 });
    await page.evaluate(async (r) => {
      __fakeLivekit.mark('release');
      const up = eval(`(${r})`)();
      __fakeLivekit.releaseUnmutes();
      await Promise.all([window.__down, up]);
    }, release.toString());
    const after = await page.evaluate(() => {
      const log = __fakeLivekit.log;
      const at = log.map((o) => o.op).lastIndexOf('mark');
      return log.slice(at);
    });
    assert.ok(after.some((o) => o.op === 'unmute'), `${label}: the unmute did land after the release`);
    assert.deepEqual(after.filter((o) => o.op === 'enabled' && o.value), [], `${label}: the page never enabled the track after the release`);
    assert.deepEqual(await mics(page, ['alpha']), { alpha: silent }, `${label}: muted and disabled at the end`);
  }
});

// A quiet spell since the last transmission: the audio context rests, as it
// does on its own half a minute after a release while TX stays armed.
const quietSpell = async (page) => {
  await page.waitForFunction(() => audioCtx && audioCtx.state !== 'closed');
  await page.evaluate(() => audioCtx.suspend());
};

// Makes the page's audio context answer resume() as a row says: 'next' runs the
// real resume a task after the call, 'held' once __wake.open() is called,
// 'never' not at all. A resume that lands marks the fake's log with the
// context's state, so the log orders it against the unmute.
const wakeBy = (page, mode) => page.evaluate((how) => {
  const ctx = audioCtx;
  delete ctx.resume;
  const real = ctx.resume.bind(ctx);
  let open = () => {};
  const gate = how === 'never' ? new Promise(() => {}) : new Promise((r) => { open = r; });
  window.__wake = { asked: 0, open: () => open() };
  ctx.resume = () => {
    __wake.asked += 1;
    if (how === 'next') setTimeout(open, 0);
    return gate.then(() => real()).then(() => __fakeLivekit.mark(`resumed: ${ctx.state}`));
  };
}, mode);

// What reached the fake since the last mark labelled `label`: marks by label,
// enabled writes with their value, other operations by name.
const sinceMark = (page, label) => page.evaluate((l) => {
  const log = __fakeLivekit.log;
  const at = log.map((o) => (o.op === 'mark' ? o.label : '')).lastIndexOf(l);
  return log.slice(at + 1).map((o) => {
    if (o.op === 'mark') return o.label;
    return o.op === 'enabled' ? `enabled ${o.value}` : o.op;
  });
}, label);

test('a press from rest wakes the audio context before its unmute goes out, for each way of keying', async () => {
  // [label, press, release]
  const rows = [
    ['net hotkey', "QUORIX_APP.holdNets(['alpha'])", "QUORIX_APP.releaseNets(['alpha'])"],
    ['common push-to-talk', 'QUORIX_APP.startCommon()', 'QUORIX_APP.stopCommon()'],
    ['open mic', 'setOpenMic(true)', 'setOpenMic(false)'],
  ];
  const page = await armed(['alpha']);
  for (const [label, press, release] of rows) {
    await quietSpell(page);
    await wakeBy(page, 'next');
    await page.evaluate((expr) => {
      __fakeLivekit.mark('press');
      return eval(expr);
    }, press);
    assert.deepEqual(await mics(page, ['alpha']), { alpha: live }, `${label}: on air`);
    const seen = (await sinceMark(page, 'press')).filter((op) => op.startsWith('resumed') || op === 'unmute');
    const unmuted = seen.indexOf('unmute');
    assert.notEqual(unmuted, -1, `${label}: the unmute went out`);
    assert.deepEqual([...new Set(seen.slice(0, unmuted))], ['resumed: running'], `${label}: the context ran before the unmute went out`);
    await page.evaluate((expr) => eval(expr), release);
    assert.deepEqual(await mics(page, ['alpha']), { alpha: silent }, `${label}: off the air`);
  }
});

test('a release while the audio context wakes leaves the microphone off, and a context that never wakes does not hold up push-to-talk', async () => {
  const page = await armed(['alpha']);
  await quietSpell(page);
  await wakeBy(page, 'held');
  await page.evaluate(async () => {
    __fakeLivekit.mark('press');
    const down = window.QUORIX_APP.holdNets(['alpha']);
    // The press's pass is waiting on the wake by now (it was queued before this timer).
    await new Promise((r) => setTimeout(r, 20));
    const up = window.QUORIX_APP.releaseNets(['alpha']);
    __wake.open();
    await Promise.all([down, up]);
    await applyTrackStates();
  });
  assert.ok(await page.evaluate(() => __wake.asked > 0), 'the press asked the context to wake');
  const ops = await sinceMark(page, 'press');
  assert.deepEqual(ops.filter((op) => op === 'unmute' || op === 'enabled true'), [], 'nothing of the press went out');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });

  await quietSpell(page);
  await wakeBy(page, 'never');
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha']));
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live }, 'on air once the wait for the context ran out');
  assert.ok((await diags(page)).includes('gate: the audio context did not answer within 300 ms — the transmit gate moved on'));
  await page.evaluate(() => window.QUORIX_APP.releaseNets(['alpha']));
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
});

// Dispatched on the dial: a pointer-down presses it, a pointer-up reaches the
// window's release handler as a real one does.
const installDial = (page) => page.evaluate(() => {
  window.__dial = (type) => document.getElementById('pttBtn').dispatchEvent(new PointerEvent(type, { pointerId: 1, bubbles: true }));
});
// A hotkey on BRAVO NET (listened, not yet published) starts a pass that waits on
// BRAVO's publish until the test lets it through.
async function passStuckOnBravo(page) {
  await page.evaluate(() => {
    __fakeLivekit.holdPublishes();
    window.__stuck = window.QUORIX_APP.holdNets(['bravo']);
  });
  await page.waitForFunction(() => __fakeLivekit.heldPublishes() === 1);
}

test('every change that can only close a gate silences at once, even while the pass ahead waits on a publish', async () => {
  const page = await armed(['alpha']);
  await page.evaluate(() => toggleListen('bravo'));
  await installDial(page);
  const everyRow = ['alpha', 'bravo', 'bravo-1', 'bravo-2', 'command', 'ops'];
  // [label, what opens ALPHA NET, what closes it, what puts the page back]
  const rows = [
    ['net key-up', "QUORIX_APP.holdNets(['alpha'])", "QUORIX_APP.releaseNets(['alpha'])"],
    ['active-net key-up', 'QUORIX_APP.holdActive()', 'QUORIX_APP.releaseActive()'],
    ['releaseAll', "QUORIX_APP.holdNets(['alpha'])", 'QUORIX_APP.releaseAll()'],
    ['common key-up', 'QUORIX_APP.startCommon()', 'QUORIX_APP.stopCommon()'],
    ['dial pointer-up', "__dial('pointerdown')", "__dial('pointerup')"],
    ['open mic off', 'setOpenMic(true)', 'setOpenMic(false)'],
    ['TX disarm', 'startTx()', "toggleTx('alpha')", "stopTx().then(() => toggleTx('alpha'))"],
    ['LISTEN off', "QUORIX_APP.holdNets(['alpha'])", "toggleListen('alpha')",
      "QUORIX_APP.releaseNets(['alpha']).then(() => toggleTx('alpha'))"],
    // As the structure poll removes a net another operator deleted.
    ['net removed from the list', "QUORIX_APP.holdNets(['alpha'])",
      `(() => {
        Object.assign(findNet('alpha'), { listening: false, tx: false });
        settleNet('alpha');
        return refetchChannels(${JSON.stringify(everyRow.filter((id) => id !== 'alpha'))}.map((id) => __rows[id])).then(() => applyTrackStates());
      })()`,
      `refetchChannels(${JSON.stringify(everyRow)}.map((id) => __rows[id])).then(() => QUORIX_APP.releaseNets(['alpha'])).then(() => toggleTx('alpha'))`],
    ['sign-out', "QUORIX_APP.holdNets(['alpha'])", 'signOut()'],
  ];
  await page.evaluate(() => {
    window.__rows = Object.fromEntries(channels.map((n) => [n.id, { id: n.id, name: n.name, type: n.type, parent_id: n.parentId }]));
  });
  for (const [label, open, close, after] of rows) {
    await page.evaluate(`(${open})`);
    await page.evaluate(() => applyTrackStates());
    assert.deepEqual(await mics(page, ['alpha']), { alpha: live }, `${label}: ALPHA is on air`);
    await passStuckOnBravo(page);
    const atOnce = await page.evaluate((expr) => {
      __fakeLivekit.mark('close');
      window.__alphaTrack = localPubs.get('alpha').track.sid;
      window.__closing = Promise.resolve(eval(expr));
      return __fakeLivekit.localMics('alpha');
    }, close);
    assert.deepEqual(atOnce, silent, `${label}: off the air at once, not after BRAVO's publish`);
    await page.evaluate(async () => {
      __fakeLivekit.releasePublishes();
      await Promise.all([window.__closing, window.__stuck]);
      await applyTrackStates();
    });
    const reopened = await page.evaluate(() => {
      const log = __fakeLivekit.log;
      return log.slice(log.map((o) => o.op).lastIndexOf('mark'))
        .filter((o) => o.op === 'enabled' && o.value && o.track === window.__alphaTrack);
    });
    assert.deepEqual(reopened, [], `${label}: nothing enabled ALPHA's track after the close`);
    if (label === 'sign-out') break;
    // (LISTEN off has left the room by now: nothing is published there at all.)
    assert.ok((await mics(page, ['alpha'])).alpha.every((m) => m.muted && !m.enabled), `${label}: still silent once the pass went through`);
    // BRAVO NET back to listened and unpublished for the next row.
    await page.evaluate(async (undo) => {
      await window.QUORIX_APP.releaseNets(['bravo']);
      if (undo) await eval(undo);
      await toggleListen('bravo');
      await toggleListen('bravo');
    }, after || null);
  }
  // Sign-out leaves every room behind the gate; no publication outlives it.
  await page.waitForFunction(() => !localPubs.size && !rooms.size);
});

test('a pointer-up on the dial ends only a hold the pointer started', async () => {
  const page = await armed(['alpha']);
  await installDial(page);
  const step = (expr) => page.evaluate(`Promise.resolve(${expr}).then(() => applyTrackStates())`);
  // A key holds; the dial pressed and let go meanwhile leaves the key's hold on air.
  await step('QUORIX_APP.startCommon()');
  await step("__dial('pointerdown')");
  await step("__dial('pointerup')");
  assert.deepEqual([await page.evaluate(() => isTransmitting), await mics(page, ['alpha'])], [true, { alpha: live }]);
  await step('QUORIX_APP.stopCommon()');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
  // The pointer's hold ended by a key-up; the next hold is the key's, and the
  // pointer's late release leaves it alone.
  await step("__dial('pointerdown')");
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live });
  await step('QUORIX_APP.stopCommon()');
  await step('QUORIX_APP.startCommon()');
  await step("__dial('pointerup')");
  assert.deepEqual([await page.evaluate(() => isTransmitting), await mics(page, ['alpha'])], [true, { alpha: live }]);
  await step('QUORIX_APP.stopCommon()');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
});

test('the dial shows common push-to-talk at the next frame, not after a pass that is still waiting', async () => {
  const page = await armed(['alpha']);
  const label = () => page.evaluate(() => document.getElementById('pttLabel').innerText.replace(/\n/g, ' '));
  await page.evaluate(() => __fakeLivekit.holdUnmutes());
  await page.evaluate(() => { window.__down = startTx(); });
  await painted(page);
  assert.equal(await label(), 'ON AIR', 'while the unmute is still in flight');
  await page.evaluate(() => { window.__up = stopTx(); });
  await painted(page);
  assert.equal(await label(), 'HOLD TO TALK', 'the release shows at once');
  await page.evaluate(() => { __fakeLivekit.releaseUnmutes(); return Promise.all([window.__down, window.__up]); });
  assert.equal(await label(), 'HOLD TO TALK');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
});

test('hotkey holds per net: counted grants, simultaneous nets, and what a press cannot key', async () => {
  const page = await armed(['alpha', 'bravo', 'bravo-1']);
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);

  // Two binds on alpha: one release leaves it live, the second silences it.
  await app('holdNets', ['alpha']);
  await app('holdNets', ['alpha']);
  assert.deepEqual(await app('releaseNets', ['alpha']), { ok: true, released: [] });
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live }, 'still held by the other bind');
  assert.deepEqual(await app('releaseNets', ['alpha']), { ok: true, released: ['alpha'] });
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });

  // A SIM-TX list keys both nets at once and releases both.
  await app('holdNets', ['alpha', 'bravo']);
  assert.deepEqual(await mics(page, ['alpha', 'bravo', 'bravo-1']), { alpha: live, bravo: live, 'bravo-1': silent });
  // The gate changed at once; the label and tags follow at the next frame.
  await painted(page);
  assert.equal(await page.evaluate(() => document.getElementById('pttLabel').innerText.replace(/\n/g, ' ')), 'ON AIR 2 NET(S)');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'))
    .filter((r) => r.querySelector('.tag.hold')).map((r) => r.dataset.id)), ['alpha', 'bravo'], 'HOLD tags');
  assert.deepEqual(await app('releaseNets', ['alpha', 'bravo']), { ok: true, released: ['alpha', 'bravo'] });
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: silent, bravo: silent });

  // Not monitored, still connecting, deleted: reported; the rest is keyed.
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    toggleListen('bravo-2');
  });
  const answer = await app('holdNets', ['ops', 'bravo-2', 'gone-net', 'bravo-1']);
  assert.deepEqual(answer, { ok: true, missing: ['OPS'], connecting: ['BRAVO TWO'], gone: ['gone-net'] });
  assert.deepEqual(await mics(page, ['bravo-1']), { 'bravo-1': live });
  const log = await logTexts(page);
  for (const want of ['not monitoring: OPS — enable LISTEN first',
    'still connecting: BRAVO TWO — not on air there; key again once it has joined',
    'net no longer exists: gone-net — this key is bound to a deleted net; rebind it in HOTKEYS',
    'ALPHA: transmission started (hotkey)']) {
    assert.ok(log.some((l) => l.includes(want)), want);
  }
  assert.ok((await diags(page)).includes('PTT hold: 1 net(s) held'));
  assert.deepEqual(await app('releaseNets', ['ops', 'bravo-2', 'gone-net', 'bravo-1']), { ok: true, released: ['bravo-1'] });
  assert.deepEqual(await mics(page, ['bravo-1']), { 'bravo-1': silent });
  await page.evaluate(() => __fakeLivekit.releaseConnects());
});

// Without a GPU every frame a press asks for is a composite in the program: the
// dial does not ease (a frame every display refresh while it would), and the
// held row's tag line is the only node of the row that moves.
test('a hotkey press and its release change the dial at once and move nothing of the row but its tag line', async () => {
  const page = await armed(['alpha', 'bravo']);
  await painted(page);
  await page.evaluate(() => {
    window.__rowChanges = [];
    const row = document.querySelector('#channels .channel[data-id="alpha"]');
    window.__rowWatch = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of [...r.addedNodes, ...r.removedNodes]) window.__rowChanges.push(n.className);
      }
    });
    window.__rowWatch.observe(row, { childList: true });
  });
  const easing = [];
  for (const member of ['holdNets', 'releaseNets']) {
    await page.evaluate((m) => window.QUORIX_APP[m](['alpha']), member);
    await painted(page);
    easing.push(await page.evaluate(() => document.getAnimations()
      .filter((a) => a.effect && a.effect.target && a.effect.target.closest('#pttWrap'))
      .map((a) => a.transitionProperty || a.animationName)));
  }
  const changed = await page.evaluate(() => {
    window.__rowWatch.disconnect();
    return window.__rowChanges;
  });
  assert.deepEqual(easing, [[], []], 'the dial eases into nothing');
  assert.deepEqual(changed, ['ch-meta', 'ch-meta', 'ch-meta', 'ch-meta'], 'the HOLD line in, then out, and nothing else moved');
});

test('without a microphone a hold explains itself and its release touches nothing', async () => {
  netsWorld(server);
  // The page's Date.now is the clock's: the 3 s window passes only when the test says.
  const page = await loadTab({ init: pageClock('none') });
  await page.evaluate(() => toggleListen('alpha'));
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  assert.deepEqual(await app('holdNets', ['alpha']), { ok: false, reason: 'no-mic' });
  assert.deepEqual(await app('releaseNets', ['alpha']), { ok: true, released: [] });
  assert.deepEqual(await app('releaseNets', ['never-held']), { ok: true, released: [] });
  assert.equal(await page.evaluate(() => heldGrants.size), 0, 'the no-mic grant was given back');
  const toasts = await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent));
  assert.ok(toasts.some((t) => t.includes('CANNOT TRANSMIT') && t.includes('Microphone not enabled')));

  // A refusal shows once per reason per 3 s, but is diagnosed every time.
  await app('startCommon');
  await app('startCommon');
  const shown = () => page.evaluate(() => document.querySelectorAll('#toasts .toast').length);
  assert.equal(await shown(), 1);
  await page.evaluate(() => __clock.advance(TX_EXPLAIN_THROTTLE_MS - 1));
  await app('startCommon');
  assert.equal(await shown(), 1, 'not yet at 3 s');
  await page.evaluate(() => __clock.advance(1));
  await app('startCommon');
  assert.equal(await shown(), 2, 'shown again once 3 s have passed');
  assert.equal((await diags(page)).filter((d) => d.startsWith('PTT blocked: Microphone not enabled')).length, 5);
});

test('signed out, every kind of press says so, not that the microphone is off, and its release touches nothing', async () => {
  netsWorld(server);
  const page = await openComms(h, server, { init: pageClock('none') });
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  const presses = [
    ['holdNets', ['alpha'], 'releaseNets', ['alpha']],
    ['holdActive', [], 'releaseActive', []],
    ['startCommon', [], 'stopCommon', []],
  ];
  for (const [press, args, release, releaseArgs] of presses) {
    const answer = await app(press, ...args);
    if (press !== 'startCommon') assert.deepEqual(answer, { ok: false, reason: 'signed-out' }, press);
    await app(release, ...releaseArgs);
  }
  assert.deepEqual(await page.evaluate(() => [heldNets.size, heldGrants.size, activeHeldIds.length, isTransmitting]), [0, 0, 0, false]);
  const blocked = (await diags(page)).filter((d) => d.startsWith('PTT blocked: '));
  assert.equal(blocked.length, 3, blocked.join('\n'));
  assert.ok(blocked.every((d) => d.startsWith('PTT blocked: Not signed in — sign in to QUORIX before transmitting.')), blocked.join('\n'));
  const toasts = await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent));
  assert.deepEqual(toasts.filter((t) => t.includes('CANNOT TRANSMIT')).length, 1, 'shown once, diagnosed each time');
  await page.closeAll();
});

test('the active-net key keys what was selected at the press, and cycling moves only the selection', async () => {
  const page = await armed(['alpha', 'bravo', 'bravo-1']);
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  // The label says one net is selected once the arming of the others is painted.
  await page.waitForFunction(() => document.getElementById('activeChannelName').textContent.startsWith('▶'));
  assert.equal(await page.evaluate(() => document.getElementById('activeChannelName').textContent), '▶ ALPHA NET');
  assert.equal(await app('cycleNet', -1), 'bravo-1', 'back from the first armed net is the last');
  assert.equal(await app('cycleNet', 1), 'alpha');
  await app('holdActive');
  assert.equal(await app('cycleNet', 1), 'bravo');
  await painted(page);
  assert.equal(await page.evaluate(() => document.getElementById('activeChannelName').textContent), '▶ BRAVO NET B7');
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: live, bravo: silent });
  assert.deepEqual(await app('releaseActive'), { ok: true, released: ['alpha'] });
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: silent, bravo: silent });
  const log = await logTexts(page);
  assert.ok(log.some((l) => l.includes('talking on BRAVO NET')));
  assert.ok((await diags(page)).includes('active net -> BRAVO NET'));
});

test('two active-net keys down on different nets: each release gives back its own press, and the last leaves nothing keyed', async () => {
  const page = await armed(['alpha', 'bravo']);
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  await app('holdActive');
  assert.equal(await app('cycleNet', 1), 'bravo');
  await app('holdActive');
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: live, bravo: live });
  await app('releaseActive');
  await app('releaseActive');
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: silent, bravo: silent });
  assert.deepEqual(await page.evaluate(() => [heldNets.size, heldGrants.size, activeHeldIds.length]), [0, 0, 0]);
  // A refused press still pairs with its release: it must not give back another key's net.
  await app('holdActive');
  await page.evaluate(() => Promise.all([toggleTx('alpha'), toggleTx('bravo')]));
  assert.deepEqual(await app('holdActive'), { ok: false, reason: 'none-armed' });
  await page.evaluate(() => toggleTx('alpha'));
  assert.deepEqual(await app('releaseActive'), { ok: true, released: [] }, 'the refused press gives back nothing');
  assert.deepEqual(await mics(page, ['bravo']), { bravo: live }, 'the first key still holds its net');
  assert.deepEqual(await app('releaseActive'), { ok: true, released: ['bravo'] });
});

test('a microphone call that never answers does not hold up the release after it, nor the next press', async () => {
  // The gate's deadlines run on the page clock: the stuck call's runs out when the test moves it on.
  const page = await armed(['alpha'], { init: pageClock('transmit gate deadlines') });
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  await page.evaluate(() => __fakeLivekit.setUnmuteDelay(1e9));
  const pressed = app('holdNets', ['alpha']);
  await page.waitForFunction(() => __clock.delays().includes(GATE_STEP_MS));
  await page.evaluate(() => { window.__released = window.QUORIX_APP.releaseNets(['alpha']); });
  assert.equal(await stillPending(page, 'window.__released'), true, 'the release waits behind the stuck call');
  await page.evaluate(() => __clock.advance(GATE_STEP_MS));
  assert.deepEqual(await page.evaluate(() => window.__released), { ok: true, released: ['alpha'] },
    'the release went through once the stuck call timed out');
  await pressed;
  assert.deepEqual(await mics(page, ['alpha']), { alpha: [{ muted: true, enabled: false }] });
  assert.ok((await diags(page)).some((d) => d.startsWith('gate: microphone unmute on ALPHA NET did not answer within')));
  // The chain still runs: the next press opens the track (the gate decides even
  // while unmute() hangs), and its release closes it.
  await page.evaluate(() => __fakeLivekit.setUnmuteDelay(0));
  await app('holdNets', ['alpha']);
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live });
  await app('releaseNets', ['alpha']);
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
});

test('open mic, common push-to-talk and hotkeys share one gate; releaseAll closes every hotkey and the common key', async () => {
  const page = await armed(['alpha', 'bravo']);
  const app = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  await page.evaluate(() => setOpenMic(true));
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: live, bravo: live });
  assert.equal(await page.evaluate(() => document.getElementById('activeChannelName').textContent), 'OPEN MIC: ALPHA NET  +  BRAVO NET B7');
  await app('holdNets', ['alpha']);
  await app('releaseNets', ['alpha']);
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live }, 'open mic keeps it live after the key-up');
  // The dial is the one-click way out of open mic and does not start push-to-talk.
  await page.evaluate(() => pressPtt());
  assert.deepEqual(await page.evaluate(() => [openMicActive, isTransmitting]), [false, false]);
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: silent, bravo: silent });

  await app('holdNets', ['alpha']);
  await app('holdNets', ['bravo']);
  await app('startCommon');
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: live, bravo: live });
  await app('releaseAll');
  assert.deepEqual(await mics(page, ['alpha', 'bravo']), { alpha: silent, bravo: silent });
  assert.deepEqual(await page.evaluate(() => [isTransmitting, heldNets.size, heldGrants.size, activeHeldIds.length]), [false, 0, 0, 0]);
  // A key-up after releaseAll finds no grant and leaves everything silent.
  assert.deepEqual(await app('releaseNets', ['alpha']), { ok: true, released: [] });

  // Open mic is not hotkey state: releaseAll leaves it engaged.
  await page.evaluate(() => setOpenMic(true));
  await app('releaseAll');
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live });
});

test('a net deleted while keyed is silenced on the next pass; LISTEN off closes the gate before the room goes', async () => {
  const page = await armed(['alpha', 'bravo']);
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha', 'bravo']));
  await page.evaluate(async () => {
    await refetchChannels(channels.filter((n) => n.id !== 'alpha').map((n) => ({ id: n.id, name: n.name, type: n.type, parent_id: n.parentId })));
    await applyTrackStates();
  });
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent }, 'gone from the list, still connected, silent');

  await page.evaluate(() => __fakeLivekit.mark('leave'));
  await page.evaluate(() => toggleListen('bravo'));
  const ops = await page.evaluate(() => {
    const log = __fakeLivekit.log;
    return log.slice(log.map((o) => o.op).lastIndexOf('mark')).filter((o) => o.room === 'bravo' || o.op === 'enabled').map((o) => o.op);
  });
  assert.ok(ops.indexOf('mute') >= 0 && ops.indexOf('mute') < ops.indexOf('disconnect'), `muted before the disconnect: ${ops}`);
  assert.deepEqual(await page.evaluate(() => [findNet('bravo').listening, findNet('bravo').tx, rooms.has('bravo')]), [false, false, false]);
});

test('REMOVE NET confirmed after the net list was refreshed under its dialog still silences and leaves the keyed net', async () => {
  const page = await armed(['alpha']);
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha']));
  await page.evaluate(() => { window.__removing = removeChannel('alpha'); });
  // The structure poll rebuilds the records while the operator reads the dialog.
  await page.evaluate(() => refetchChannels());
  await page.evaluate(() => __fakeLivekit.mark('removing'));
  await answerModal(page, true);
  await page.evaluate(() => window.__removing);
  const ops = await page.evaluate(() => {
    const log = __fakeLivekit.log;
    return log.slice(log.map((o) => o.op).lastIndexOf('mark')).filter((o) => o.room === 'alpha').map((o) => o.op);
  });
  assert.ok(ops.includes('mute') && ops.indexOf('mute') < ops.indexOf('disconnect'), `muted, then left: ${ops}`);
  assert.deepEqual(await page.evaluate(() => [rooms.has('alpha'), __fakeLivekit.rooms().includes('alpha'), !!findNet('alpha')]), [false, false, false]);
});

test('a leave asked for at any moment of a settle\'s last round is carried out, not answered by the finished settle', async () => {
  const page = await armed(['alpha']);
  // Hand the page a leave a few microtasks after the running settle's last look at
  // the flags, at every depth that could fall between its end and its clean-up.
  for (let depth = 0; depth <= 8; depth += 1) {
    const left = await page.evaluate(async (d) => {
      const net = findNet('alpha');
      net.listening = true;
      net.tx = true;
      await settleNet('alpha');
      const real = applyTrackStates;
      let late = null;
      let armedOnce = true;
      window.applyTrackStates = async function (...args) {
        const answer = await real.apply(this, args);
        if (armedOnce) {
          armedOnce = false;
          let step = Promise.resolve();
          for (let i = 0; i < d; i += 1) step = step.then(() => {});
          late = step.then(() => {
            net.listening = false;
            net.tx = false;
            return settleNet('alpha');
          });
        }
        return answer;
      };
      try {
        await settleNet('alpha');
        await late;
      } finally {
        window.applyTrackStates = real;
      }
      return !rooms.has('alpha');
    }, depth);
    assert.equal(left, true, `leave asked ${depth} microtask(s) after the settle's last look`);
  }
});

test('after a full reconnect push-to-talk still opens and closes the net, with no second microphone published', async () => {
  const page = await armed(['alpha']);
  await page.evaluate(() => __fakeLivekit.fullReconnect('alpha'));
  await page.evaluate(() => applyTrackStates());
  assert.equal(await page.evaluate(() => localPubs.get('alpha') === __fakeLivekit.room('alpha').localParticipant.getTrackPublication('microphone')), true,
    'the cached publication follows the republished one');
  assert.ok((await diags(page)).includes('net reconnected: ALPHA NET — transmit gate re-applied'));
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha']));
  assert.deepEqual(await mics(page, ['alpha']), { alpha: live });
  await page.evaluate(() => window.QUORIX_APP.releaseNets(['alpha']));
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
  assert.equal(await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'publishTrack').length), 1);
});

test('the browser push-to-talk key: Space transmits outside the desktop program, never from a text field, never under it', async () => {
  const page = await armed(['alpha']);
  const onAir = () => page.evaluate(() => isTransmitting);
  await page.keyboard.down('Space');
  assert.equal(await onAir(), false, 'under the desktop program the page key does nothing');
  await page.keyboard.up('Space');
  await page.evaluate(() => { window.__QUORIX_SHELL__ = false; });
  await page.keyboard.down('Space');
  await page.waitForFunction(() => isTransmitting);
  await page.keyboard.up('Space');
  await page.waitForFunction(() => !isTransmitting);
  // Typing in a text field types the space; its key-up still ends a running transmission.
  await page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    input.disabled = false;
    input.focus();
  });
  await page.keyboard.down('Space');
  assert.equal(await onAir(), false);
  await page.keyboard.up('Space');
  assert.equal(await page.evaluate(() => document.getElementById('netChatInput').value), ' ');
  await page.evaluate(() => startTx());
  await page.keyboard.up('Space');
  await page.waitForFunction(() => !isTransmitting);
  assert.deepEqual(await mics(page, ['alpha']), { alpha: silent });
});

test('the side windows\' feed makes a net\'s entry anew only when that net changed, and reads as overlayState does', async () => {
  const page = await armed(['bravo']);
  // Which nets' entries are new objects since the last read.
  const moved = () => page.evaluate(() => {
    const before = window.__feed;
    const now = window.QUORIX_APP.overlayFeed();
    window.__feed = now;
    const state = window.QUORIX_APP.overlayState();
    return {
      nets: before ? now.nets.filter((n, i) => n !== before.nets[i]).map((n) => n.id) : null,
      same: JSON.stringify(now.nets) === JSON.stringify(state.nets) && Object.keys(now.top).every((k) => now.top[k] === state[k]),
    };
  });
  await moved();
  const steps = [
    ['nothing changed', () => {}, []],
    ['an operator joins the room', () => __fakeLivekit.addParticipant('bravo', 'CHARLIE'), ['bravo']],
    ['and speaks', () => __fakeLivekit.setActiveSpeakers('bravo', ['CHARLIE']), ['bravo']],
    ['the same speakers again', () => __fakeLivekit.setActiveSpeakers('bravo', ['CHARLIE']), []],
    ['a net is collapsed', () => window.QUORIX_APP.setCollapsed('alpha', true), ['alpha']],
    ['a hotkey keys a net', () => window.QUORIX_APP.holdNets(['bravo']), ['bravo']],
  ];
  for (const [label, act, want] of steps) {
    await page.evaluate(act);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const got = await moved();
    assert.deepEqual(got, { nets: want, same: true }, label);
  }
  await page.evaluate(() => window.QUORIX_APP.releaseAll());
});

test('window.QUORIX_APP: its members in order, each answer, and the state payload', async () => {
  // Before sign-in the interface exists and its state says nobody.
  netsWorld(server);
  const out = await openComms(h, server, {});
  const state0 = await out.evaluate(() => window.QUORIX_APP.overlayState());
  assert.deepEqual([state0.callsign, state0.pendingAccess, state0.nets, state0.mic, state0.signedIn], ['UNKNOWN', 0, [], false, false]);
  await out.closeAll();

  const page = await armed(['bravo']);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.QUORIX_APP)), [
    'version', 'netList', 'overlayState', 'overlayFeed', 'setCollapsed', 'toggleListen', 'toggleTx', 'cycleNetPan',
    'noteUpdateAvailable', 'updateFailed', 'camSources', 'setOverlayCamWatch', 'holdNets', 'releaseNets',
    'startCommon', 'stopCommon', 'holdActive', 'releaseActive', 'cycleNet', 'releaseAll',
  ]);
  const call = (name, ...args) => page.evaluate((n, a) => window.QUORIX_APP[n](...a), name, args);
  const rows = [
    // [label, member, args, answer]
    ['version is the number 1', null, [], 1],
    ['setCollapsed on an unknown net', 'setCollapsed', ['nope', true], false],
    ['setCollapsed stores the flag', 'setCollapsed', ['bravo', 1], true],
    ['toggleListen on an unknown net', 'toggleListen', ['nope'], false],
    ['toggleTx on an unknown net', 'toggleTx', ['nope'], false],
    ['cycleNetPan on an unknown net', 'cycleNetPan', ['nope'], null],
    ['cycleNetPan on a net not listened to', 'cycleNetPan', ['alpha'], null],
    ['cycleNetPan from centre goes right', 'cycleNetPan', ['bravo'], 1],
    ['then left', 'cycleNetPan', ['bravo'], -1],
    ['then centre', 'cycleNetPan', ['bravo'], 0],
    ['noteUpdateAvailable', 'noteUpdateAvailable', ['1.2.3'], true],
    ['updateFailed', 'updateFailed', ['1.2.3'], true],
    ['camSources with no shares', 'camSources', [], []],
    ['setOverlayCamWatch', 'setOverlayCamWatch', [['bravo']], true],
    ['toggleListen joins', 'toggleListen', ['alpha'], true],
    ['toggleTx on a COMMAND-only net for COMMAND', 'toggleTx', ['ops'], true],
    ['cycleNet pins the first armed net and moves on', 'cycleNet', [1], 'bravo'],
  ];
  for (const [label, member, args, answer] of rows) {
    const got = member ? await call(member, ...args) : await page.evaluate(() => window.QUORIX_APP.version);
    assert.deepEqual(got, answer, label);
  }
  assert.deepEqual(await call('netList'), [
    { id: 'command', name: 'COMMAND NET', designator: '', type: 'command', listening: false, tx: false },
    { id: 'ops', name: 'OPS', designator: '', type: 'command', listening: true, tx: true },
    { id: 'alpha', name: 'ALPHA NET', designator: '', type: 'std', listening: true, tx: false },
    { id: 'bravo', name: 'BRAVO NET', designator: 'B7', type: 'std', listening: true, tx: true },
    { id: 'bravo-1', name: 'BRAVO ONE', designator: '', type: 'std', listening: false, tx: false },
    { id: 'bravo-2', name: 'BRAVO TWO', designator: '', type: 'std', listening: false, tx: false },
  ]);

  await page.evaluate(() => {
    __fakeLivekit.addParticipant('bravo', 'CHARLIE');
    __fakeLivekit.addParticipant('bravo', 'DELTA');
    __fakeLivekit.setActiveSpeakers('bravo', ['DELTA', 'ALPHA']);
  });
  await call('holdNets', ['bravo']);
  const state = await call('overlayState');
  assert.deepEqual(Object.keys(state), ['callsign', 'mic', 'pendingAccess', 'transmitting', 'openMic', 'override', 'netControls', 'overlayScale', 'nets', 'signedIn']);
  assert.deepEqual({ ...state, nets: undefined }, {
    callsign: 'ALPHA', mic: true, pendingAccess: 0, transmitting: false, openMic: false, override: false,
    netControls: true, overlayScale: 100, nets: undefined, signedIn: true,
  });
  const bravo = state.nets.find((n) => n.id === 'bravo');
  assert.deepEqual(Object.keys(bravo), ['id', 'name', 'designator', 'type', 'parentId', 'collapsed', 'listening', 'tx',
    'volume', 'muted', 'pan', 'pending', 'locked', 'live', 'held', 'cam', 'speakers', 'peers', 'ops']);
  assert.deepEqual(bravo, {
    id: 'bravo', name: 'BRAVO NET', designator: 'B7', type: 'std', parentId: null, collapsed: true, listening: true, tx: true,
    volume: 70, muted: false, pan: 0, pending: false, locked: false, live: true, held: true, cam: [],
    speakers: ['DELTA'], peers: ['CHARLIE', 'DELTA'],
    ops: [{ callsign: 'ALPHA', speaking: true }, { callsign: 'CHARLIE', speaking: false }, { callsign: 'DELTA', speaking: true }],
  });
  assert.deepEqual(state.nets.find((n) => n.id === 'bravo-2').ops, [], 'a net not joined lists nobody');
  assert.equal(state.nets.find((n) => n.id === 'ops').parentId, 'command');
  await call('releaseAll');

  // A MEMBER sees COMMAND nets locked, and the overlay's toggles are refused there.
  const member = await armed([], { token: 'tok-b' });
  const memberState = await member.evaluate(() => window.QUORIX_APP.overlayState());
  assert.deepEqual(memberState.nets.filter((n) => n.locked).map((n) => n.id), ['command', 'ops']);
  assert.equal(await member.evaluate(() => window.QUORIX_APP.toggleListen('ops')), false);
  assert.equal(await member.evaluate(() => document.getElementById('modalTitle').textContent), 'ACCESS DENIED');
  assert.deepEqual(await member.evaluate(() => window.QUORIX_APP.holdActive()), { ok: false, reason: 'none-armed' });
  assert.equal(await member.evaluate(() => window.QUORIX_APP.cycleNet(1)), null);
});
