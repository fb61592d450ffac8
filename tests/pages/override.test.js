// COMMAND OVERRIDE in Chromium against the fake server and the fake LiveKit:
// nothing keyed until every net is joined and published, a disengage gives back
// exactly what override joined, and a demotion silences before it leaves.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { netsWorld, netsTab, row, CHANNELS } = require('./support/nets_session');
const { painted } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const TEN = Array.from({ length: 10 }, (_, i) => `n${i + 1}`);
const tenNets = () => TEN.map((id, i) => row(id, id.toUpperCase(), { sort_order: i }));

// One tab for the file, loaded anew for each test.
const loadTab = netsTab(() => ({ h, server }));

// Signed in with a microphone and monitoring `listening`.
async function monitoring(listening, opts = {}) {
  netsWorld(server, { channels: opts.channels || tenNets() });
  const page = await loadTab({ token: opts.token });
  await page.evaluate(async (ids) => {
    await requestMic();
    for (const id of ids) await toggleListen(id);
    __fakeLivekit.clearLog();
    document.getElementById('log').replaceChildren();
  }, listening);
  return page;
}

const ops = (page, op) => page.evaluate((o) => __fakeLivekit.log.filter((e) => e.op === o), op);
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'),
  (l) => `${l.querySelector('.log-net').textContent} | ${l.querySelector('.log-msg').textContent}`).reverse());
const mics = (page, ids) => page.evaluate((list) => list.map((id) => __fakeLivekit.localMics(id)), ids);
const joined = (page) => page.evaluate(() => ({
  rooms: Array.from(rooms.keys()).sort(),
  media: __fakeLivekit.rooms().sort(),
  listening: channels.filter((n) => n.listening).map((n) => n.id).sort(),
}));
const settledAll = (page) => page.evaluate(async () => {
  for (let i = 0; i < 10 && session.settles.size; i += 1) await Promise.allSettled(Array.from(session.settles.values()));
  await applyTrackStates();
});

test('engaging with 2 of 10 nets monitored joins the other 8 and keys nothing until every net is up', async () => {
  const page = await monitoring(['n1', 'n2']);
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    document.getElementById('overrideBtn').click();
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 8);
  assert.deepEqual(await page.evaluate(() => ({
    pending: channels.filter((n) => n.pending).map((n) => n.id),
    button: document.getElementById('overrideBtn').textContent,
    label: document.getElementById('activeChannelName').textContent,
  })), { pending: TEN.slice(2), button: 'OVERRIDE ARMING — CONNECTING NETS…', label: 'OVERRIDE ARMING…' });
  assert.deepEqual(await ops(page, 'unmute'), [], 'nothing keyed while joining');
  assert.ok((await logTexts(page)).includes('COMMAND NET | SYSTEM: override arming — joining 8 net(s) not currently monitored'));

  await page.evaluate(() => __fakeLivekit.releaseConnects());
  await page.waitForFunction(() => overrideActive && !overrideArming);
  await settledAll(page);
  assert.deepEqual(await mics(page, TEN), TEN.map(() => [{ muted: false, enabled: true }]), 'all 10 nets live');
  const log = await page.evaluate(() => __fakeLivekit.log.map((e) => e.op));
  assert.ok(log.lastIndexOf('publishTrack') < log.indexOf('unmute'), 'the first unmute follows the last publish');
  assert.ok((await logTexts(page)).includes('COMMAND NET | ACTUAL: *** PRIORITY OVERRIDE ENGAGED — LIVE ON 10 NET(S) ***'));
  assert.equal(await page.evaluate(() => document.getElementById('overrideBtn').textContent), '● OVERRIDE ENGAGED — CLICK TO END');
});

test('a disengage while the joins are in flight leaves exactly the nets the operator had, and nothing is ever keyed', async () => {
  const page = await monitoring(['n1', 'n2']);
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    window.__engaging = engageOverride();
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 8);
  assert.equal(await page.evaluate(() => disengageOverride()), true);
  await page.evaluate(async () => {
    __fakeLivekit.releaseConnects();
    await window.__engaging;
  });
  await settledAll(page);
  assert.deepEqual(await joined(page), { rooms: ['n1', 'n2'], media: ['n1', 'n2'], listening: ['n1', 'n2'] });
  assert.deepEqual(await ops(page, 'publishTrack'), [], 'the microphone was never published');
  assert.deepEqual(await ops(page, 'unmute'), []);
  assert.deepEqual(await page.evaluate(() => [overrideActive, overrideArming, overrideJoined.size, channels.some((n) => n.pending)]),
    [false, false, 0, false]);
});

test('engaging again while the first joins are still in flight keeps every net the second engagement joined', async () => {
  const page = await monitoring(['n1', 'n2']);
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    window.__first = engageOverride();
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 8);
  await page.evaluate(() => {
    disengageOverride();
    window.__second = engageOverride();
  });
  await page.evaluate(async () => {
    __fakeLivekit.releaseConnects();
    await Promise.all([window.__first, window.__second]);
  });
  await settledAll(page);
  assert.deepEqual(await page.evaluate(() => [overrideActive, overrideArming, overrideJoined.size]), [true, false, 8]);
  assert.deepEqual((await joined(page)).rooms, [...TEN].sort());
  assert.deepEqual(await mics(page, TEN), TEN.map(() => [{ muted: false, enabled: true }]));
});

test('a net armed for TX while override held it stays joined and armed after the disengage', async () => {
  const page = await monitoring(['n1']);
  // Reading N5, which override is about to join: its chat opens with it.
  assert.equal(await page.evaluate(() => {
    activeChannel = 'n5';
    renderRoster();
    return engageOverride();
  }), true);
  await painted(page);
  assert.equal(await page.evaluate(() => document.getElementById('netChatInput').disabled), false);
  await page.evaluate(() => toggleTx('n5'));
  await page.evaluate(() => disengageOverride());
  await settledAll(page);
  assert.deepEqual(await joined(page), { rooms: ['n1', 'n5'], media: ['n1', 'n5'], listening: ['n1', 'n5'] });
  assert.equal(await page.evaluate(() => findNet('n5').tx), true);
  assert.deepEqual(await mics(page, ['n1', 'n5']), [[{ muted: true, enabled: false }], [{ muted: true, enabled: false }]],
    'joined and armed is not live');
});

test('override refusals and failures are written to the log', async () => {
  // A MEMBER gets the one line and nothing else happens.
  const member = await monitoring([], { token: 'tok-b' });
  await member.evaluate(() => engageOverride());
  assert.deepEqual(await logTexts(member), ['COMMAND NET | SYSTEM: override requires COMMAND clearance']);
  assert.deepEqual(await member.evaluate(() => [overrideActive, __fakeLivekit.log.length]), [false, 0]);
  await member.park();

  // A net that cannot be joined is named with its reason and again in the summary.
  const page = await monitoring([]);
  await page.evaluate(() => __fakeLivekit.failNextConnect('n7', 'signal refused'));
  assert.equal(await page.evaluate(() => engageOverride()), true);
  const log = await logTexts(page);
  assert.ok(log.includes('N7 | SYSTEM: override could not join: signal refused'), log.join('\n'));
  assert.ok(log.includes('COMMAND NET | ACTUAL: *** PRIORITY OVERRIDE ENGAGED — LIVE ON 9 NET(S) ***'));
  assert.equal(log[log.length - 1], 'COMMAND NET | SYSTEM: override is NOT reaching: N7');
  assert.deepEqual((await joined(page)).listening, TEN.filter((id) => id !== 'n7').sort());
});

test('a demotion while engaged ends override with its reason and silences every net before any room is left', async () => {
  const page = await monitoring(['alpha'], { channels: CHANNELS() });
  assert.equal(await page.evaluate(() => engageOverride()), true);
  await settledAll(page);
  await page.evaluate(() => __fakeLivekit.clearLog());
  await page.evaluate(() => applyOwnRoleChange('member', 'clearance withdrawn'));
  await settledAll(page);
  const log = await page.evaluate(() => __fakeLivekit.log.filter((e) => e.op === 'mute' || e.op === 'disconnect'));
  const firstLeave = log.findIndex((e) => e.op === 'disconnect');
  assert.ok(firstLeave > 0, 'rooms were left');
  const mutedBefore = new Set(log.slice(0, firstLeave).filter((e) => e.op === 'mute').map((e) => e.room));
  assert.deepEqual([...mutedBefore].sort(), ['alpha', 'bravo', 'bravo-1', 'bravo-2', 'command', 'ops'],
    'every live net was muted before the first leave');
  assert.deepEqual((await joined(page)).rooms, ['alpha']);
  assert.ok((await logTexts(page)).includes('COMMAND NET | SYSTEM: override disengaged — clearance withdrawn'));
});

test('a disengage while the publishes are in flight leaves no net keyed, joined or holding a live track, and the gate shut', async () => {
  const page = await monitoring(['n1', 'n2']);
  await page.evaluate(() => {
    __fakeLivekit.holdPublishes();
    window.__engaging = engageOverride();
  });
  // Every join has landed; all ten publishes are waiting.
  await page.waitForFunction(() => __fakeLivekit.heldPublishes() === 10);
  assert.equal(await page.evaluate(() => disengageOverride()), true);
  assert.equal(await page.evaluate(async () => {
    __fakeLivekit.releasePublishes();
    return window.__engaging;
  }), false);
  await settledAll(page);
  await page.waitForFunction(() => !publishInFlight.size);
  await settledAll(page);
  await painted(page);

  assert.deepEqual(await joined(page), { rooms: ['n1', 'n2'], media: ['n1', 'n2'], listening: ['n1', 'n2'] });
  assert.deepEqual(await ops(page, 'unmute'), [], 'nothing was ever keyed');
  assert.deepEqual(await page.evaluate(() => ({
    flags: [overrideActive, overrideArming, overrideJoined.size, channels.some((n) => n.pending)],
    gate: channels.filter((n) => shouldChannelBeLive(n)).map((n) => n.id),
    stale: Array.from(localPubs.keys()).filter((id) => !rooms.has(id)),
    button: document.getElementById('overrideBtn').textContent,
  })), { flags: [false, false, 0, false], gate: [], stale: [], button: 'COMMAND OVERRIDE (all nets)' });
  for (const id of TEN) {
    assert.ok((await mics(page, [id]))[0].every((m) => m.muted && !m.enabled), `${id} is silent`);
  }
  // A publish that landed on a net already given back stops its track.
  const log = await page.evaluate(() => __fakeLivekit.log);
  const leftBehind = log.filter((e) => e.op === 'publishTrack' && !['n1', 'n2'].includes(e.room))
    .filter((p) => !log.some((e) => e.op === 'stop' && e.track === p.track));
  assert.deepEqual(leftBehind, []);
  assert.ok(!(await logTexts(page)).some((l) => l.includes('ENGAGED')), 'override never reported itself engaged');
});

test('ending an engaged override while a pass waits on a publish takes every net off the air at once', async () => {
  const page = await monitoring(['n1', 'n2']);
  // N10 cannot be joined at the engagement; the operator joins it afterwards, and
  // override's gate opens its publish, which the media server holds.
  await page.evaluate(() => __fakeLivekit.failNextConnect('n10', 'signal refused'));
  assert.equal(await page.evaluate(() => engageOverride()), true);
  const nine = TEN.slice(0, 9);
  assert.deepEqual(await mics(page, nine), nine.map(() => [{ muted: false, enabled: true }]));
  await page.evaluate(() => {
    __fakeLivekit.holdPublishes();
    window.__listen = toggleListen('n10');
  });
  await page.waitForFunction(() => __fakeLivekit.heldPublishes() === 1);
  assert.deepEqual(await page.evaluate((ids) => {
    window.__ending = disengageOverride();
    return ids.map((id) => __fakeLivekit.localMics(id));
  }, nine), nine.map(() => [{ muted: true, enabled: false }]), 'silent at once, not after N10\'s publish');

  await page.evaluate(async () => {
    __fakeLivekit.releasePublishes();
    await Promise.all([window.__ending, window.__listen]);
  });
  await settledAll(page);
  assert.deepEqual(await joined(page), { rooms: ['n1', 'n10', 'n2'], media: ['n1', 'n10', 'n2'], listening: ['n1', 'n10', 'n2'] },
    'override gave back what it joined; N10 is the operator\'s');
  assert.deepEqual(await mics(page, ['n1', 'n2', 'n10']), ['n1', 'n2', 'n10'].map(() => [{ muted: true, enabled: false }]));
});

test('a disengage whose pass is still waiting leaves a new engagement\'s nets alone', async () => {
  const page = await monitoring(['n1', 'n2']);
  await page.evaluate(() => __fakeLivekit.failNextConnect('n10', 'signal refused'));
  assert.equal(await page.evaluate(() => engageOverride()), true);
  await page.evaluate(() => {
    __fakeLivekit.holdPublishes();
    window.__listen = toggleListen('n10');
  });
  await page.waitForFunction(() => __fakeLivekit.heldPublishes() === 1);
  // Ended, and engaged again before the first disengage's pass has gone through.
  await page.evaluate(() => {
    window.__ending = disengageOverride();
    window.__again = engageOverride();
  });
  await page.evaluate(async () => {
    __fakeLivekit.releasePublishes();
    await Promise.all([window.__ending, window.__again, window.__listen]);
  });
  await settledAll(page);
  assert.deepEqual(await page.evaluate(() => [overrideActive, overrideArming]), [true, false]);
  assert.deepEqual((await joined(page)).rooms, [...TEN].sort(), 'every net stays joined under the new engagement');
  assert.deepEqual(await mics(page, TEN), TEN.map(() => [{ muted: false, enabled: true }]), 'and on air');
  await page.evaluate(() => disengageOverride());
  await settledAll(page);
  assert.deepEqual((await joined(page)).rooms, ['n1', 'n10', 'n2'], 'its end gives them back');
});
