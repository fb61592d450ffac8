// Nets, rooms, the net list, the roster and log, and net management, in Chromium
// against the fake server and the fake LiveKit (rebuild rules in a bare VM).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');
const { answerModal, nextModal, painted, stillPending } = require('./support/comms_session');
const { netsWorld, reopenNets, netsTab, CHANNELS, row } = require('./support/nets_session');
const { pageClock } = require('./support/clock');
const { useBrowserAndServer } = require('./support/suite');

const XSS = '<img src=x onerror="window.__xss=1">';

test('a rebuild keeps local state, defaults new nets, and derives COMMAND clearance through the ancestry', () => {
  const page = loadFragments(['00-prefs.js', '51-nets.js'], { local: { quorix_net_pan: '{"n3":-1,"n4":2}' } });
  const { buildNetRecords, loadNetPan } = page.context;
  const before = buildNetRecords([row('n1', 'ONE'), row('n2', 'TWO')], [], loadNetPan);
  Object.assign(before[0], { listening: true, tx: true, volume: 15, pan: 1, collapsed: true, pending: true, editing: true });
  const rows = [
    row('n1', 'ONE RENAMED', { designator: 'A1' }),
    row('n3', 'THREE', { designator: undefined }),
    row('n4', 'FOUR'),
    row('top', 'TOP', { type: 'command' }),
    row('mid', 'MID', { parent_id: 'top' }),
    row('low', 'LOW', { parent_id: 'mid' }),
    row('c1', 'CYCLE ONE', { parent_id: 'c2' }),
    row('c2', 'CYCLE TWO', { parent_id: 'c1' }),
  ];
  const nets = Object.fromEntries(buildNetRecords(rows, before, loadNetPan).map((n) => [n.id, n]));
  const pick = (n) => [n.name, n.type, n.designator, n.listening, n.tx, n.volume, n.pan, n.collapsed, n.pending, n.editing];
  const cases = [
    ['kept local state, server fields new, rename mode dropped', 'n1', ['ONE RENAMED', 'std', 'A1', true, true, 15, 1, true, true, false]],
    ['a new net: volume 70, its saved ear, everything else off', 'n3', ['THREE', 'std', '', false, false, 70, -1, false, false, false]],
    ['a saved ear that is not exactly -1 or 1 is centre', 'n4', ['FOUR', 'std', '', false, false, 70, 0, false, false, false]],
    ['a std subnet two levels under COMMAND is COMMAND', 'low', ['LOW', 'command', '', false, false, 70, 0, false, false, false]],
    ['a parent cycle ends at the step limit', 'c1', ['CYCLE ONE', 'std', '', false, false, 70, 0, false, false, false]],
  ];
  for (const [label, id, want] of cases) assert.deepEqual(pick(nets[id]), want, label);
  assert.equal(nets.n2, undefined, 'a net the server no longer lists takes its state with it');
});

// As a maintainer adds a field of a net: one line in the table of 51-nets.js. The
// structure poll's check, the rail's repaint and the side windows' feed must all
// see a change of it, or it shows once and never updates.
test('a net field added to the one table is compared by the poll, repainted on the rail and fed to the side windows', () => {
  const line = "  { name: 'freq', row: 'frequency', read: (row) => rowText(row.frequency) },\n";
  const nobody = [];
  const page = loadFragments(['00-prefs.js', '51-nets.js', '62-polling.js', '75-shell-app.js'], {
    edit: {
      '51-nets.js': (text) => {
        const at = text.indexOf("  { name: 'listening'");
        assert.ok(at > 0, 'the table is where the recipe says');
        return text.slice(0, at) + line + text.slice(at);
      },
    },
    globals: {
      isCommand: () => false, shouldChannelBeLive: () => false, getCallsign: () => 'ME', presenceFor: () => nobody,
      heldNets: new Map(), activeSpeakers: new Map(), rooms: new Map(),
    },
  });
  const { buildNetRecords, loadNetPan, structureSignature, changedNetIds, feedInputs } = page.context;
  const rows = (freq) => [row('n1', 'ONE', { frequency: freq }), row('n2', 'TWO', { frequency: '118.1' })];
  const before = buildNetRecords(rows('121.5'), [], loadNetPan);
  const after = buildNetRecords(rows('243.0'), before, loadNetPan);
  assert.equal(after[0].freq, '243.0', 'the record takes it from the row');
  assert.notEqual(structureSignature(rows('243.0')), structureSignature(rows('121.5')), 'the poll sees the change');
  assert.deepEqual([...changedNetIds(before, after)], ['n1'], 'the rail repaints that row alone');
  assert.ok(page.run('NET_DRAWN_FIELDS').includes('freq'), "the row's meta line is drawn again when it changes");
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  assert.ok(!same(feedInputs(before[0]), feedInputs(after[0])), "the side windows' entry is made again");
  assert.ok(same(feedInputs(before[1]), feedInputs(after[1])), 'and only that net\'s');
});

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew per page a test asks for, parked between tests.
// One tab for the file, loaded anew with each test's init (none given is none, not the last test's).
const nextTab = netsTab(() => ({ h, server }));
const loadTab = (opts = {}) => nextTab({ ...opts, init: opts.init || [] });

const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
const hasLog = async (page, text) => (await logTexts(page)).some((l) => l.includes(text));
const diags = (page) => page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg));
const flags = (page, id) => page.evaluate((i) => {
  const n = findNet(i);
  return { listening: n.listening, tx: n.tx, pending: n.pending, room: rooms.has(i) };
}, id);
const rowFault = (page, id) => page.evaluate((i) => {
  const fault = document.querySelector(`#channels .channel[data-id="${i}"] .ch-fault`);
  return fault ? fault.textContent : null;
}, id);
const rowButton = (page, id, cls) => page.evaluate((i, c) => {
  const r = Array.from(document.querySelectorAll('#channels .channel')).find((x) => x.dataset.id === i);
  r.querySelector(c).click();
}, id, cls);

test('LISTEN joins and leaves the net\'s room, one connection however many ask, and the rail shows it', async () => {
  const { nets } = netsWorld(server, { channels: [...CHANNELS(), row('a b/c', 'SPACED NET', { sort_order: 3 })] });
  nets.mayShare = true;
  const page = await loadTab();
  await rowButton(page, 'alpha', '.ch-listen');
  await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
  assert.deepEqual(await flags(page, 'alpha'), { listening: true, tx: false, pending: false, room: true });
  // The rail repaints on the frame after the join settles.
  await painted(page);
  assert.equal(await page.evaluate(() => document.getElementById('listenCount').textContent), '1 MONITORED');
  const connect = await page.evaluate(() => __fakeLivekit.log.find((o) => o.op === 'connect'));
  assert.deepEqual(connect, { op: 'connect', room: 'alpha', url: 'wss://media.quorix.invalid', identity: 'ALPHA' });
  assert.equal(await page.evaluate(() => session.mayShare), true, 'the token\'s share grant is taken');
  assert.ok(await hasLog(page, 'now monitoring net'));

  await rowButton(page, 'alpha', '.ch-listen');
  await page.waitForFunction(() => !rooms.has('alpha') && !findNet('alpha').pending);
  assert.ok(await hasLog(page, 'stopped monitoring net'));
  assert.deepEqual(await page.evaluate(() => __fakeLivekit.rooms()), []);

  // Concurrent joins share one connection; on-off-on while connecting ends joined once.
  // The connects are held until every click is in, however slow the machine.
  await page.evaluate(() => __fakeLivekit.holdConnects());
  await page.evaluate(() => { window.__joins = Promise.all([joinRoom('bravo'), joinRoom('bravo'), toggleListen('a b/c')]); });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 2);
  await page.evaluate(() => { __fakeLivekit.releaseConnects(); return window.__joins; });
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    window.__first = toggleListen('bravo-1');
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 1);
  await page.evaluate(() => {
    const second = toggleListen('bravo-1');
    const third = toggleListen('bravo-1');
    __fakeLivekit.releaseConnects();
    return Promise.all([window.__first, second, third]);
  });
  const connects = await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'connect').map((o) => o.room));
  // The two concurrent joins connect in whichever order their tokens come back.
  const joined = connects.filter((r) => r !== 'alpha');
  assert.deepEqual([...joined.slice(0, 2).sort(), ...joined.slice(2)], ['a b/c', 'bravo', 'bravo-1']);
  assert.deepEqual(await flags(page, 'bravo-1'), { listening: true, tx: false, pending: false, room: true });
  // On then off while connecting: the join leaves what it connected.
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    window.__first = toggleListen('bravo-2');
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 1);
  await page.evaluate(() => {
    const off = toggleListen('bravo-2');
    __fakeLivekit.releaseConnects();
    return Promise.all([window.__first, off]);
  });
  assert.deepEqual(await flags(page, 'bravo-2'), { listening: false, tx: false, pending: false, room: false });
  assert.ok(server.requests('GET', '/api/livekit/token').some((r) => r.query.get('room') === 'a b/c'), 'the net id is percent-encoded');
});

// What the rail shows for a net, next to what is really connected.
const shown = async (page, id) => (await painted(page)) || page.evaluate((i) => {
  const rowOf = document.querySelector(`#channels .channel[data-id="${i}"]`);
  return {
    listen: rowOf.querySelector('.ch-listen').classList.contains('on'),
    tx: rowOf.querySelector('.ch-tx').classList.contains('on'),
    connected: __fakeLivekit.rooms().includes(i),
  };
}, id);

test('every way of joining settles on the flags: LISTEN off during a join, on during a leave, twice in a row', async () => {
  netsWorld(server);
  const page = await loadTab();
  const idle = () => page.waitForFunction(() => session.settles.size === 0 && !channels.some((n) => n.pending));

  // Selecting a net joins it; LISTEN off while that join connects leaves nothing connected.
  await page.evaluate(() => {
    __fakeLivekit.holdConnects();
    selectChannel('alpha');
  });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() === 1);
  await page.evaluate(() => {
    const off = toggleListen('alpha');
    __fakeLivekit.releaseConnects();
    return off;
  });
  await idle();
  assert.deepEqual(await flags(page, 'alpha'), { listening: false, tx: false, pending: false, room: false });
  assert.deepEqual(await shown(page, 'alpha'), { listen: false, tx: false, connected: false }, 'selected, then LISTEN off mid-join');

  // LISTEN pressed twice on a joined net: still joined, and no drop is reported.
  await page.evaluate(() => toggleListen('bravo'));
  await page.evaluate(() => { document.getElementById('log').replaceChildren(); });
  await page.evaluate(() => Promise.all([toggleListen('bravo'), toggleListen('bravo')]));
  await idle();
  assert.deepEqual(await shown(page, 'bravo'), { listen: true, tx: false, connected: true }, 'double click');
  assert.equal(await hasLog(page, 'connection to this net was lost'), false, 'a planned leave is not a drop');

  // LISTEN back on while the leave is still disconnecting: a fresh room, whose peers
  // the old room's teardown never touches.
  await page.evaluate(() => {
    __fakeLivekit.holdDisconnects();
    window.__off = toggleListen('bravo');
  });
  await page.waitForFunction(() => __fakeLivekit.heldDisconnects() === 1);
  await page.evaluate(async () => {
    const on = toggleListen('bravo');
    __fakeLivekit.releaseDisconnects();
    await Promise.all([window.__off, on]);
    __fakeLivekit.addParticipant('bravo', 'CHARLIE');
    __fakeLivekit.publishAudio('bravo', 'CHARLIE');
  });
  await idle();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await shown(page, 'bravo'), { listen: true, tx: false, connected: true }, 'on during a leave');
  assert.deepEqual(await page.evaluate(() => [knownPeers.get('bravo') && knownPeers.get('bravo').has('CHARLIE'),
    (remoteAudioEls.get('bravo') || new Map()).size, document.querySelectorAll('audio').length]), [true, 1, 1], 'the new room keeps its peer');
  assert.equal(await hasLog(page, 'connection to this net was lost'), false);
});

test('a publish that fails at sign-in disarms TX and leaves LISTEN as connected', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(async () => {
    await requestMic();
    session.live = false;
    Object.assign(findNet('alpha'), { listening: true, tx: true });
    __fakeLivekit.failNextPublish('alpha', 'publishing refused');
    await finishInit();
  });
  assert.deepEqual(await flags(page, 'alpha'), { listening: true, tx: false, pending: false, room: true });
  assert.deepEqual(await shown(page, 'alpha'), { listen: true, tx: false, connected: true });
  assert.ok(await hasLog(page, 'could not publish microphone: publishing refused'));
});

test('a failed join says why under the net\'s name and leaves both flags off', async () => {
  const rows = [
    // [label, arrange, action, log text]
    ['a refused token carries the server\'s words', (n) => n.tokenFailures.set('alpha', { status: 403, error: 'clearance revoked' }),
      'toggleListen', 'failed to join: clearance revoked'],
    ['a media connection that fails', null, 'toggleListen', 'failed to join: could not establish signal connection'],
    ['TX on an unmonitored net joins it, and a failure clears both', (n) => n.tokenFailures.set('alpha', { status: 500, error: 'media server down' }),
      'toggleTx', 'failed to join: media server down'],
  ];
  let page = null;
  for (const [label, arrange, action, text] of rows) {
    const { nets } = netsWorld(server);
    if (arrange) arrange(nets);
    page = page ? await reopenNets(page) : await loadTab();
    if (!arrange) await page.evaluate(() => __fakeLivekit.failNextConnect('alpha'));
    const answer = await page.evaluate((a) => window[a]('alpha'), action);
    assert.equal(answer, action === 'toggleListen', `${label}: answer`);
    assert.deepEqual(await flags(page, 'alpha'), { listening: false, tx: false, pending: false, room: false }, label);
    const line = (await logTexts(page)).find((l) => l.includes(text));
    assert.ok(line && line.includes('ALPHA NET'), `${label}: "${text}" under the net's name`);
    await painted(page);
    assert.equal(await rowFault(page, 'alpha'), text, `${label}: the reason shows on the net's row, not only behind LOG`);
    // The next LISTEN tries again from scratch.
    assert.equal(await page.evaluate(() => toggleListen('alpha')), true);
    assert.equal((await flags(page, 'alpha')).room, true, `${label}: a retry joins`);
    await painted(page);
    assert.equal(await rowFault(page, 'alpha'), null, `${label}: the reason goes with the retry`);
  }
});

test('net names on COMMAND rows stay readable beside the edit controls at the smallest window', async () => {
  const names = ['JOINT OPERATIONS', 'COMMAND NET', 'LOGISTICS AND SUPPORT'];
  netsWorld(server, { channels: [
    row('joint', names[0], { designator: 'J7' }),
    row('joint-1', 'ONE', { parent_id: 'joint' }),
    row('command', names[1], { type: 'command', designator: 'C1' }),
    row('log', names[2]),
    row('long', 'A NET NAME FAR LONGER THAN ANY RAIL CAN HOLD AT ONCE'),
  ] });
  const page = await loadTab();
  // The main window's smallest inner size, at the rail's default width.
  await page.setViewport({ width: 960, height: 640 });
  await painted(page);
  const measured = await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'), (r) => {
    const name = r.querySelector('.ch-name');
    const line = r.querySelector('.ch-line');
    return { id: r.dataset.id, shown: name.getBoundingClientRect().width, full: name.scrollWidth, line: line.clientWidth,
      actions: !!r.querySelector('.ch-actions') };
  }));
  const byId = Object.fromEntries(measured.map((m) => [m.id, m]));
  for (const id of ['joint', 'command', 'log']) {
    assert.ok(byId[id].actions, `${id}: the edit controls are there`);
    assert.ok(byId[id].shown >= byId[id].full, `${id}: the whole name shows (${byId[id].shown} of ${byId[id].full} px)`);
  }
  assert.ok(byId.long.shown >= byId.long.line * 0.75,
    `a name wider than the rail keeps most of the line (${byId.long.shown} of ${byId.long.line} px)`);
});

test('an unexpected drop is classified, logged and cleared; a planned leave is not a drop', async () => {
  const rows = [
    // [label, reason, kick window, log line, diagnostic prefix, toast, recorded as a server removal]
    ['a second sign-in with the same callsign', 2, false,
      'signed in somewhere else — QUORIX allows one session per callsign, so this window was disconnected from ALPHA NET',
      'DUPLICATE SESSION evicted us from ', 'SIGNED IN ELSEWHEREAnother window or device is signed in as ALPHA. Close it, then press LISTEN to rejoin.', false],
    ['a reason text naming a duplicate', 'duplicate_identity', false, 'signed in somewhere else', 'DUPLICATE SESSION evicted us from ', 'SIGNED IN ELSEWHERE', false],
    ['the room deleted', 5, false, 'net was decommissioned by COMMAND', 'net decommissioned by COMMAND (room deleted): ', null, false],
    ['removed by the server', 4, false, 'removed from this net by the server — your clearance or callsign changed; press LISTEN to rejoin',
      'removed from net by the server: ', null, true],
    ['any drop inside the own demotion window', 3, true, 'removed from this net by the server', 'removed from net by the server: ', null, true],
    ['anything else', 3, false, 'connection to this net was lost — press LISTEN to rejoin', 'net connection lost: ', null, false],
  ];
  netsWorld(server);
  // The page's Date.now is the clock's: a row's demotion window lasts however slow the machine.
  const page = await loadTab({ init: pageClock('none') });
  await page.evaluate(() => requestMic());
  for (const [label, reason, kick, line, prefix, toast, removed] of rows) {
    await page.evaluate(async (k) => {
      document.getElementById('toasts').replaceChildren();
      serverDroppedNets.clear();
      session.expectKickUntil = k ? Date.now() + 15000 : 0;
      await toggleTx('alpha');
      __fakeLivekit.addParticipant('alpha', 'BRAVO');
      __fakeLivekit.publishAudio('alpha', 'BRAVO');
    }, kick);
    assert.equal(await page.evaluate(() => document.querySelectorAll('audio').length), 1, `${label}: remote audio playing`);
    await page.evaluate((r) => __fakeLivekit.serverDisconnect('alpha', r), reason);
    assert.deepEqual(await flags(page, 'alpha'), { listening: false, tx: false, pending: false, room: false }, label);
    assert.ok(await hasLog(page, line), `${label}: log`);
    assert.ok((await diags(page)).includes(`${prefix}ALPHA NET — LISTEN and TX were cleared [reason=${reason}]`), `${label}: diagnostic`);
    const toasts = await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent.replace('✕', '')));
    if (toast) assert.ok(toasts.some((t) => t.startsWith(toast)), `${label}: toast`);
    else assert.deepEqual(toasts, [], `${label}: no toast`);
    assert.deepEqual(await page.evaluate(() => serverDroppedNets.has('alpha') && serverDroppedNets.get('alpha').tx), removed, `${label}: removal record`);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('audio').length, localPubs.has('alpha'), knownPeers.has('alpha')]),
      [0, false, false], `${label}: nothing of the room outlives it`);
  }
  // A planned leave clears the flags first, so it logs no lost connection.
  await page.evaluate(() => toggleListen('alpha'));
  await page.evaluate(() => { document.getElementById('log').replaceChildren(); return toggleListen('alpha'); });
  assert.equal(await hasLog(page, 'connection to this net was lost'), false);
  // A drop on a net deleted a moment earlier still removes its audio.
  await page.evaluate(async () => {
    await toggleListen('bravo');
    __fakeLivekit.addParticipant('bravo', 'CHARLIE');
    __fakeLivekit.publishAudio('bravo', 'CHARLIE');
    await refetchChannels(channels.filter((n) => n.id !== 'bravo').map((n) => ({ id: n.id, name: n.name, type: n.type, parent_id: n.parentId })));
    __fakeLivekit.serverDisconnect('bravo', 5);
  });
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('audio').length, rooms.has('bravo'), remoteAudioEls.has('bravo')]), [0, false, false]);
});

test('the side windows lose the nets with the session, and their clicks then do nothing', async () => {
  // [label, how the operator leaves, whether the net list is gone yet]
  const rows = [
    ['signed out', () => { signOut(); }, true],
    ['LOG OUT still leaving the rooms', () => { session.live = false; }, false],
  ];
  for (const [label, leave, signedOut] of rows) {
    netsWorld(server);
    const page = await loadTab();
    await page.evaluate(() => toggleListen('alpha'));
    assert.ok(await page.evaluate(() => window.QUORIX_APP.overlayState().nets.length > 0), label);
    await page.evaluate(leave);
    const nets = await page.evaluate(() => [window.QUORIX_APP.overlayState().nets.length, window.QUORIX_APP.netList().length]);
    if (signedOut) assert.deepEqual(nets, [0, 0], `${label}: no net listed`);
    assert.equal(await page.evaluate(() => window.QUORIX_APP.overlayState().signedIn), false, `${label}: the side windows are told`);
    const before = await page.evaluate(() => document.getElementById('log').textContent);
    const tokens = server.requests('GET', '/api/livekit/token').length;
    const answers = await page.evaluate(async () => {
      const app = window.QUORIX_APP;
      const pans = () => channels.map((n) => n.pan);
      const pan = pans();
      return [await app.toggleListen('bravo'), await app.toggleTx('alpha'), app.cycleNetPan('alpha'), app.setCollapsed('bravo', true),
        JSON.stringify(pans()) === JSON.stringify(pan), channels.some((n) => n.collapsed || (n.id !== 'alpha' && n.listening))];
    });
    assert.deepEqual(answers, [false, false, null, false, true, false], `${label}: every relay refused`);
    assert.equal(await page.evaluate(() => document.getElementById('log').textContent), before, `${label}: nothing logged`);
    assert.equal(server.requests('GET', '/api/livekit/token').length, tokens, `${label}: no join`);
    if (signedOut) {
      await painted(page);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#channels .channel').length), 0, 'the rail is empty too');
    }
    await page.park();
  }
});

test('signing out while a join is in flight leaves no room connected and no net flagged', async () => {
  for (const stage of ['token', 'connect']) {
    netsWorld(server);
    let answerToken = () => {};
    if (stage === 'token') {
      server.fail('GET', '/api/livekit/token', { until: new Promise((r) => { answerToken = r; }), times: 1 });
    }
    const page = await loadTab();
    if (stage === 'connect') await page.evaluate(() => __fakeLivekit.holdConnects());
    await page.evaluate(() => { window.__join = toggleListen('alpha'); });
    // The sign-out lands in the stage under test: the connect held at the fake's gate,
    // or (for the token) while the token request is held unanswered.
    if (stage === 'connect') await page.waitForFunction(() => __fakeLivekit.heldConnects() === 1);
    else await new Promise((r) => setTimeout(r, 100));
    await page.evaluate(() => {
      window.__ended = session;
      signOut();
      __fakeLivekit.releaseConnects();
    });
    answerToken();
    if (stage === 'token') {
      // The token request went with the session: the join never goes on.
      assert.equal(await stillPending(page, 'window.__join'), true, stage);
    } else {
      // Connected for an ended session: disconnected, never registered.
      await page.waitForFunction(() => window.__ended.joins.size === 0);
    }
    assert.deepEqual(await page.evaluate(() => [__fakeLivekit.rooms(), rooms.size, channels.length]), [[], 0, 0], stage);
    assert.equal(await hasLog(page, 'failed to join'), false, `${stage}: nothing of it reaches the signed-out page`);
    await page.park();
  }
});

// Cards are kept per peer: an arrival adds its card, a departure removes its card,
// a speaker change relights one, and no other card is made again or moved.
test('the roster patches the card an event concerns and leaves every other card node in place', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => selectChannel('alpha'));
  await page.waitForFunction(() => rooms.has('alpha'));
  await page.evaluate(() => { for (const id of ['BRAVO', 'CHARLIE', 'DELTA']) __fakeLivekit.addParticipant('alpha', id); });
  await painted(page);
  // [label, the event, the cards after it, the count after it]
  const rows = [
    ['an arrival', () => __fakeLivekit.addParticipant('alpha', 'ECHO'), ['ALPHA •', 'BRAVO', 'CHARLIE', 'DELTA', 'ECHO'], '5 KNOWN', 1, 0],
    ['a departure from the middle', () => __fakeLivekit.removeParticipant('alpha', 'CHARLIE'), ['ALPHA •', 'BRAVO', 'DELTA', 'ECHO'], '4 KNOWN', 0, 1],
    ['a speaker change', () => __fakeLivekit.setActiveSpeakers('alpha', ['DELTA']), ['ALPHA •', 'BRAVO', 'DELTA', 'ECHO'], '4 KNOWN', 0, 0],
    ['a repaint with chat and nothing new', () => renderRoster(), ['ALPHA •', 'BRAVO', 'DELTA', 'ECHO'], '4 KNOWN', 0, 0],
  ];
  for (const [label, event, cards, count, added, removed] of rows) {
    const seen = await page.evaluate(async (src) => {
      const box = document.getElementById('roster');
      const before = new Map(Array.from(box.children, (c) => [c.querySelector('.peer-name').textContent, c]));
      const changes = { added: 0, removed: 0 };
      const watch = new MutationObserver((list) => {
        for (const r of list) {
          changes.added += r.addedNodes.length;
          changes.removed += r.removedNodes.length;
        }
      });
      watch.observe(box, { childList: true });
      // eslint-disable-next-line no-new-func
      new Function(`(${src})()`)();
      await new Promise((r) => requestAnimationFrame(() => r()));
      watch.disconnect();
      const after = Array.from(box.children);
      return {
        cards: after.map((c) => c.querySelector('.peer-name').textContent),
        count: document.getElementById('rosterCount').textContent,
        kept: after.filter((c) => before.get(c.querySelector('.peer-name').textContent) === c).length,
        ...changes,
      };
    }, event.toString());
    assert.deepEqual([seen.cards, seen.count], [cards, count], label);
    assert.deepEqual([seen.added, seen.removed], [added, removed], `${label}: cards placed or taken out`);
    assert.equal(seen.kept, cards.length - added, `${label}: every other card is the node it was`);
  }
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#roster .peer-card.transmitting .peer-role'), (r) => r.textContent)),
    ['TRANSMITTING']);
  // Another net is another set of cards.
  await page.evaluate(() => selectChannel('bravo'));
  await painted(page);
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#roster .peer-card .peer-name'), (n) => n.textContent)), ['ALPHA •']);
});

// The structure poll finding a net renamed repaints that net's row (and, for a
// primary, its "+ ADD SUBNET" line) and nothing else of the rail or the roster.
test('a rename found by the structure poll repaints that row alone', async () => {
  const { nets } = netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => selectChannel('bravo'));
  await page.waitForFunction(() => rooms.has('bravo'));
  await page.evaluate(() => { for (const id of ['CHARLIE', 'DELTA']) __fakeLivekit.addParticipant('bravo', id); });
  await painted(page);
  // [label, net renamed, its new name, where the rail changed, the rows looked at
  // (a subnet's parent is, as its group buttons read the subnets), whether the
  // roster, which shows one net, was painted again]
  const rows = [
    ['a subnet', 'bravo-1', 'BRAVO UNO', ['bravo-1'], ['bravo-1', 'bravo'], false],
    ['the shown primary: its row and its adder line', 'bravo', 'BRAVO MAIN', ['+ ADD SUBNET TO BRAVO MAIN', 'bravo'], ['bravo'], true],
    ['a COMMAND net', 'command', 'HQ', ['+ ADD SUBNET TO HQ', 'command'], ['command'], false],
  ];
  for (const [label, id, name, where, looked, rosterPainted] of rows) {
    nets.channels.find((c) => c.id === id).name = name;
    const seen = await page.evaluate(async () => {
      const cards = Array.from(document.querySelectorAll('#roster .peer-card'));
      const touched = new Set();
      const watch = new MutationObserver((list) => {
        for (const r of list) {
          const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
          const row = node.closest('.channel');
          touched.add(row ? row.dataset.id : node.textContent);
        }
      });
      watch.observe(document.getElementById('channels'), { childList: true, subtree: true, attributes: true, characterData: true });
      // The rows looked at, not only the ones that changed.
      const visited = [];
      const draw = window.drawRow;
      window.drawRow = (net, ...rest) => {
        visited.push(net.id);
        return draw(net, ...rest);
      };
      let rosterPaints = 0;
      const roster = window.renderRoster;
      window.renderRoster = (...args) => {
        rosterPaints += 1;
        return roster(...args);
      };
      await pollStructure();
      await new Promise((r) => requestAnimationFrame(() => r()));
      window.drawRow = draw;
      window.renderRoster = roster;
      watch.disconnect();
      return {
        rosterPainted: rosterPaints > 0,
        visited,
        touched: Array.from(touched).sort(),
        cardsKept: Array.from(document.querySelectorAll('#roster .peer-card')).every((c, i) => c === cards[i]),
        title: document.getElementById('rosterTitle').textContent,
      };
    });
    assert.deepEqual(seen.touched, where, label);
    assert.deepEqual(seen.visited, looked, `${label}: the rows looked at`);
    assert.equal(seen.cardsKept, true, `${label}: the roster's cards stay`);
    assert.equal(seen.rosterPainted, rosterPainted, `${label}: the roster painted again`);
    assert.equal(await page.evaluate((i) => document.querySelector(`#channels .channel[data-id="${i}"] .ch-name`).textContent, id), name, label);
    if (id === 'bravo') assert.equal(seen.title, 'ROSTER — BRAVO MAIN', label);
  }
  // A net added changes the list's shape: its row appears where it belongs.
  nets.channels.push(row('bravo-3', 'BRAVO THREE', { parent_id: 'bravo', sort_order: 2 }));
  await page.evaluate(() => pollStructure());
  await painted(page);
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'), (r) => r.dataset.id)),
    ['command', 'ops', 'alpha', 'bravo', 'bravo-1', 'bravo-2', 'bravo-3']);
});

// A roster of hundreds draws the cards near the view, and the grid keeps the
// height of all of them, so scrolling reaches every one.
test('a long roster draws the cards near the view and follows the scroll', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => selectChannel('alpha'));
  await page.waitForFunction(() => rooms.has('alpha'));
  await page.evaluate(() => { for (let i = 1; i <= 900; i += 1) __fakeLivekit.addParticipant('alpha', `OP${i}`); });
  await painted(page);
  await painted(page);
  const look = () => page.evaluate(() => {
    const box = document.getElementById('roster');
    const names = Array.from(box.querySelectorAll('.peer-card .peer-name'), (n) => n.textContent);
    const inView = Array.from(box.querySelectorAll('.peer-card')).filter((c) => {
      const r = c.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return r.bottom > b.top && r.top < b.bottom;
    }).length;
    return { drawn: names.length, first: names[0], last: names[names.length - 1], inView,
      count: document.getElementById('rosterCount').textContent, tall: box.scrollHeight > 20 * box.clientHeight };
  });
  const top = await look();
  assert.equal(top.count, '901 KNOWN');
  assert.equal(top.first, 'ALPHA •');
  assert.ok(top.drawn < 300, `${top.drawn} cards drawn of 901`);
  assert.ok(top.inView > 0 && top.tall, 'cards fill the view and the grid keeps the height of all of them');
  await page.evaluate(() => { const box = document.getElementById('roster'); box.scrollTop = box.scrollHeight; });
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#roster .peer-name')).some((n) => n.textContent === 'OP900'));
  const bottom = await look();
  assert.equal(bottom.last, 'OP900');
  assert.notEqual(bottom.first, 'ALPHA •');
  assert.ok(bottom.drawn < 300 && bottom.inView > 0, `${bottom.drawn} cards drawn at the bottom, ${bottom.inView} in view`);
  // The beat: a speaker far down lights its card; the others stay as they were.
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', ['OP899']));
  await page.waitForFunction(() => !!document.querySelector('#roster .peer-card.transmitting .lvl[data-beat]'));
});

// A rail of hundreds of nets draws the rows near the view between spacers that
// keep its height, follows the scroll and the keyboard, draws a row that comes
// into view with the state it has now, and never takes away a row in use.
test('a long rail draws the rows near the view, follows the scroll, and keeps the rows in use', async () => {
  const many = CHANNELS();
  let parent = null;
  for (let i = 6; i < 240; i += 1) {
    if (i % 5 === 0) parent = `n${i}`;
    many.push(row(`n${i}`, `NET ${i}`, i % 5 === 0 ? { sort_order: i } : { parent_id: parent, sort_order: i }));
  }
  netsWorld(server, { channels: many });
  const page = await loadTab();
  await painted(page);
  const look = () => page.evaluate(() => {
    const rail = document.getElementById('channels');
    const ids = Array.from(rail.querySelectorAll('.channel'), (r) => r.dataset.id);
    const box = rail.getBoundingClientRect();
    const inView = Array.from(rail.querySelectorAll('.channel')).filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    }).length;
    return { ids, inView, tall: rail.scrollHeight > 20 * rail.clientHeight, last: rail.lastElementChild.textContent };
  });
  const top = await look();
  assert.equal(top.ids[0], 'command');
  assert.ok(top.ids.length < 60, `${top.ids.length} rows drawn of 240`);
  assert.ok(top.inView > 0 && top.tall, 'rows fill the view and the rail keeps the height of all of them');

  // Rows in use: a rename with half-typed text and the focus, and a slider held down.
  await page.evaluate(() => {
    startChannelRename('alpha');
    document.querySelector('#channels input[data-rename="name"]').value = 'HALF TYPED';
    toggleListen('bravo');
  });
  await painted(page);
  const inUse = await page.evaluate(() => {
    const rename = document.querySelector('#channels .channel[data-id="alpha"]');
    const slider = document.querySelector('#channels .channel[data-id="bravo"] .ch-vol-range');
    slider.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    window.__inUse = { rename, slider };
    return document.activeElement.dataset.rename;
  });
  assert.equal(inUse, 'name');
  // A net out of view changes meanwhile: its row shows it once drawn.
  await page.evaluate(() => toggleListen('n230'));
  await page.evaluate(() => { const rail = document.getElementById('channels'); rail.scrollTop = rail.scrollHeight; });
  await page.waitForFunction(() => !!document.querySelector('#channels .channel[data-id="n239"]'));
  const bottom = await look();
  assert.equal(bottom.last, '+ ADD PRIMARY NET');
  assert.ok(bottom.ids.length < 60 && bottom.inView > 0, `${bottom.ids.length} rows drawn at the bottom, ${bottom.inView} in view`);
  assert.ok(!bottom.ids.includes('ops') && bottom.ids.includes('alpha') && bottom.ids.includes('bravo'),
    'far rows go; the rows in use stay');
  assert.deepEqual(await page.evaluate(() => {
    const { rename, slider } = window.__inUse;
    const n230 = document.querySelector('#channels .channel[data-id="n230"]');
    return [rename.isConnected, slider.isConnected, document.activeElement === rename.querySelector('input[data-rename="name"]'),
      rename.querySelector('input[data-rename="name"]').value, n230.querySelector('.ch-listen').classList.contains('on')];
  }), [true, true, true, 'HALF TYPED', true]);

  // Let go of both: far from the view, their rows go at the next scroll.
  await page.evaluate(() => {
    cancelChannelRename('alpha');
    window.__inUse.slider.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    const rail = document.getElementById('channels');
    rail.scrollTop -= 300;
  });
  await page.waitForFunction(() => !document.querySelector('#channels .channel[data-id="alpha"]')
    && !document.querySelector('#channels .channel[data-id="bravo"]'));

  // The keyboard walks down past the rows first drawn.
  await page.evaluate(() => { document.getElementById('channels').scrollTop = 0; });
  await page.waitForFunction(() => !!document.querySelector('#channels .channel[data-id="command"]'));
  await page.evaluate(() => document.querySelector('#channels .channel[data-id="command"] .ch-listen').focus());
  const firstDrawn = new Set((await look()).ids);
  let reached = null;
  for (let i = 0; i < 600 && !reached; i += 1) {
    await page.keyboard.press('Tab');
    await painted(page);
    reached = await page.evaluate((seen) => {
      const at = document.activeElement;
      if (!at || !document.getElementById('channels').contains(at)) throw new Error(`the focus left the rail at ${at && at.outerHTML.slice(0, 80)}`);
      const r = at.closest('.channel');
      return !r || seen.includes(r.dataset.id) ? null : r.dataset.id;
    }, Array.from(firstDrawn));
  }
  assert.ok(reached, 'the focus reached a row that was not drawn at first');
  assert.ok((await look()).ids.length < 60);
});

// The beat watches the elements that can pulse, not the document: nothing observes
// the whole tree, a change elsewhere costs it no query, and a card that starts
// and stops transmitting (or leaves while it does) starts and stops it.
test('the beat starts and stops with the elements that pulse, without watching the whole document', async () => {
  netsWorld(server);
  const page = await loadTab({ init: () => {
    window.__wholeTree = 0;
    const observe = MutationObserver.prototype.observe;
    MutationObserver.prototype.observe = function (target, opts) {
      // The page's own observers (its script has started); the test kit's are not counted.
      const page = typeof findNet === 'function';
      if (page && (target === document || target === document.documentElement || target === document.body) && opts && opts.subtree) {
        window.__wholeTree += 1;
      }
      return observe.call(this, target, opts);
    };
  } });
  await page.evaluate(() => selectChannel('alpha'));
  await page.waitForFunction(() => rooms.has('alpha'));
  await page.evaluate(() => { for (const id of ['BRAVO', 'CHARLIE']) __fakeLivekit.addParticipant('alpha', id); });
  await painted(page);
  const beat = () => page.evaluate(() => ({
    running: beatRunning(),
    stepping: Array.from(document.querySelectorAll('[data-beat]'), (n) => (n.closest('.peer-card') || n).querySelector('.peer-name')?.textContent || n.id),
  }));
  assert.deepEqual(await beat(), { running: false, stepping: [] });
  const queries = await page.evaluate(async () => {
    let n = 0;
    const all = Document.prototype.querySelectorAll;
    Document.prototype.querySelectorAll = function (sel) {
      if (sel === BEAT_SELECTOR) n += 1;
      return all.call(this, sel);
    };
    for (let i = 0; i < 20; i += 1) addLog('SYSTEM', 'TEST', `line ${i}`, true);
    __fakeLivekit.addParticipant('alpha', 'DELTA');
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    Document.prototype.querySelectorAll = all;
    return n;
  });
  assert.equal(queries, 0, 'no query of the whole document');
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE']));
  await painted(page);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await beat(), { running: true, stepping: ['CHARLIE'] });
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', []));
  await painted(page);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await beat(), { running: false, stepping: [] }, 'stops as the state ends');
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', ['BRAVO']));
  await painted(page);
  await page.evaluate(() => __fakeLivekit.removeParticipant('alpha', 'BRAVO'));
  await page.waitForFunction(() => !beatRunning() && !document.querySelector('[data-beat]'));
  assert.equal(await page.evaluate(() => window.__wholeTree), 0, 'nothing observes the whole document');
});

test('room events: peers, speakers and remote audio on the roster, volume and ear on the rail', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => selectChannel('alpha'));
  await page.waitForFunction(() => rooms.has('alpha'));
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'BRAVO');
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.publishAudio('alpha', 'BRAVO');
  });
  const roster = async () => (await painted(page)) || page.evaluate(() => ({
    title: document.getElementById('rosterTitle').textContent,
    count: document.getElementById('rosterCount').textContent,
    cards: Array.from(document.querySelectorAll('#roster .peer-card'), (c) => [c.querySelector('.peer-name').textContent,
      c.querySelector('.peer-role').textContent, c.classList.contains('transmitting')]),
  }));
  assert.deepEqual(await roster(), {
    title: 'ROSTER — ALPHA NET', count: '3 KNOWN',
    cards: [['ALPHA •', 'YOU', false], ['BRAVO', 'LINKED', false], ['CHARLIE', 'LINKED', false]],
  });
  // Speakers only relight the cards already drawn.
  await page.evaluate(() => { window.__bravoCard = document.querySelectorAll('#roster .peer-card')[1]; });
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', ['BRAVO']));
  assert.deepEqual((await roster()).cards[1], ['BRAVO', 'TRANSMITTING', true]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#roster .peer-card')[1] === window.__bravoCard), true);
  // The media server repeats the list while the same people talk: a repeat asks
  // for no frame, a change does.
  const frames = await page.evaluate(() => {
    const asked = [];
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (fn) => { asked.push(fn); return raf(fn); };
    for (let i = 0; i < 5; i += 1) __fakeLivekit.setActiveSpeakers('alpha', ['BRAVO']);
    const repeats = asked.length;
    __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE', 'BRAVO']);
    window.requestAnimationFrame = raf;
    return { repeats, change: asked.length - repeats };
  });
  assert.deepEqual(frames, { repeats: 0, change: 1 });
  assert.deepEqual((await roster()).cards.map((c) => c[2]), [false, true, true]);
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', ['BRAVO']));
  // A departed speaker drops out at once, and a stale library list cannot bring it back.
  await page.evaluate(() => {
    const stale = __fakeLivekit.room('alpha').remoteParticipants.get('BRAVO');
    __fakeLivekit.removeParticipant('alpha', 'BRAVO');
    __fakeLivekit.room('alpha').emit('activeSpeakersChanged', [stale]);
  });
  assert.deepEqual(await roster(), { title: 'ROSTER — ALPHA NET', count: '2 KNOWN', cards: [['ALPHA •', 'YOU', false], ['CHARLIE', 'LINKED', false]] });
  await page.evaluate(() => __fakeLivekit.removeParticipant('alpha', 'CHARLIE'));
  await painted(page);
  assert.equal(await page.evaluate(() => document.querySelector('#roster .roster-empty').textContent), 'no other peers currently monitoring this net.');

  // RX VOL reaches the remote track; the ear cycles and survives a reload through the ear map.
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'DELTA');
    __fakeLivekit.publishAudio('alpha', 'DELTA');
    const slider = Array.from(document.querySelectorAll('#channels .channel')).find((r) => r.dataset.id === 'alpha').querySelector('.ch-vol-range');
    slider.value = '0';
    slider.dispatchEvent(new Event('input'));
  });
  assert.deepEqual(await page.evaluate(() => [findNet('alpha').volume, remoteAudioTracks.get('alpha').get('DELTA').volume,
    Array.from(document.querySelectorAll('#channels .channel')).find((r) => r.dataset.id === 'alpha').querySelector('.ch-vol-val').textContent]),
  [0, 0, 'MUTE']);
  const pans = [];
  for (let i = 0; i < 3; i += 1) pans.push(await page.evaluate(() => cycleNetPan('alpha')));
  assert.deepEqual(pans, [1, -1, 0], 'C → R → L → C');
  await page.evaluate(() => setNetPan('alpha', -1));
  assert.equal(await page.evaluate(() => prefRead('quorix_net_pan')), '{"alpha":-1}');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'))
    .find((r) => r.dataset.id === 'alpha').querySelector('.ch-pan.on').textContent), 'L');
});

test('names, callsigns and designators reach the page as text, tooltips included', async () => {
  netsWorld(server, { channels: [row('x', XSS, { designator: '<b>D</b>', description: '<i>d</i>' }), row('y', 'PLAIN', { parent_id: 'x' })] });
  const page = await loadTab();
  await page.evaluate(() => selectChannel('x'));
  await page.waitForFunction(() => rooms.has('x'));
  await page.evaluate((evil) => {
    __fakeLivekit.addParticipant('x', evil);
    __fakeLivekit.publishAudio('x', evil);
    toggleTx('x');
  }, XSS);
  await page.evaluate(() => renderChannels());
  // The roster paints at the next frame after the peer arrives.
  await page.waitForFunction(() => document.querySelectorAll('#roster .peer-name').length > 1);
  await painted(page);
  const seen = await page.evaluate(() => {
    const r = document.querySelector('#channels .channel');
    return {
      name: r.querySelector('.ch-name').textContent,
      desig: r.querySelector('.ch-desig').textContent,
      desc: r.querySelector('.ch-desc').textContent,
      onNet: r.querySelector('.tag.here').title,
      add: Array.from(document.querySelectorAll('#channels .add-net'), (b) => b.textContent)[0],
      label: document.getElementById('activeChannelName').textContent,
      title: document.getElementById('rosterTitle').textContent,
      peer: document.querySelectorAll('#roster .peer-name')[1].textContent,
      ping: document.querySelector('#roster .peer-ping').title,
      log: Array.from(document.querySelectorAll('#log .log-net'), (l) => l.textContent).includes(findNet('x').name),
      markup: document.querySelectorAll('#channels img, #channels b, #channels i, #roster img, #log img, #activeChannelName *').length,
      xss: window.__xss === 1,
    };
  });
  assert.deepEqual(seen, {
    name: XSS, desig: '<b>D</b>', desc: '<i>d</i>', onNet: `${XSS}, ALPHA`, add: `+ ADD SUBNET TO ${XSS}`,
    label: `${XSS} <b>D</b>`, title: `ROSTER — ${XSS}`, peer: XSS, ping: `Get ${XSS}'s attention wherever they are`,
    log: true, markup: 0, xss: false,
  });
});

test('clearance, group controls and the transmit label', async () => {
  netsWorld(server);
  const member = await loadTab({ token: 'tok-b' });
  await rowButton(member, 'ops', '.ch-listen');
  assert.deepEqual(await nextModal(member).then((m) => [m.title, m.body]), ['ACCESS DENIED', 'COMMAND clearance required to join this net.']);
  await answerModal(member, true);
  assert.equal(await member.evaluate(() => toggleTx('ops')), false);
  assert.deepEqual(await nextModal(member).then((m) => m.body), 'COMMAND clearance required to transmit on this net.');
  await answerModal(member, true);
  // The COMMAND group holds only restricted nets for a MEMBER: locked, refused.
  assert.equal(await member.evaluate(() => toggleListenAll('command')), false);
  assert.equal(await member.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'))
    .find((r) => r.dataset.id === 'command').querySelector('.ch-group .ch-btn').classList.contains('locked')), true);
  assert.equal(await member.evaluate(() => document.querySelectorAll('#channels .add-net, #channels .ch-actions').length), 0, 'no management for MEMBER');
  // Selecting a restricted net shows its roster without joining.
  await member.evaluate(() => selectChannel('ops'));
  assert.equal(await member.evaluate(() => rooms.has('ops') || findNet('ops').listening), false);
  assert.ok(await hasLog(member, 'viewing roster (COMMAND clearance required to join)'));

  // LISTEN ALL joins only the nets still out, then reads LEAVE ALL.
  await member.evaluate(() => toggleListen('bravo-1'));
  await member.evaluate(() => toggleListenAll('bravo'));
  assert.deepEqual(await member.evaluate(() => ['bravo', 'bravo-1', 'bravo-2'].map((i) => findNet(i).listening)), [true, true, true]);
  assert.equal(await member.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'connect' && o.room === 'bravo-1').length), 1);
  await painted(member);
  assert.equal(await member.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'))
    .find((r) => r.dataset.id === 'bravo').querySelector('.ch-group .ch-btn').textContent), 'LEAVE ALL');

  const label = async () => {
    await painted(member);
    return member.evaluate(() => [document.getElementById('activeChannelName').textContent, document.getElementById('txSubhint').textContent]);
  };
  const rows = [
    ['nothing armed', () => null, ['NO NET SELECTED', 'toggle TX on at least one net to transmit']],
    ['one net with its designator', () => toggleTx('bravo'), ['BRAVO NET B7', 'toggle TX on more nets to speak into several at once']],
    ['two nets: the active one', () => toggleTx('bravo-1'), ['▶ BRAVO NET B7', 'selected of 2 armed net(s) — your next/previous net keys change this; Common PTT still hits all of them']],
  ];
  for (const [name, act, want] of rows) {
    await member.evaluate(act);
    assert.deepEqual(await label(), want, name);
  }
  await member.evaluate(() => requestMic());
  await member.evaluate(() => setOpenMic(true));
  assert.deepEqual(await label(), ['OPEN MIC: BRAVO NET B7  +  BRAVO ONE', 'transmitting continuously — no need to hold PTT while open mic is engaged']);
});

test('COMMAND manages nets from the rail: add, rename, remove', async () => {
  const { nets } = netsWorld(server);
  const page = await loadTab();
  const requests = (method) => server.requests(method).filter((r) => r.path.startsWith('/api/channels'));

  // Move buttons at the ends of a sibling group are disabled.
  assert.deepEqual(await page.evaluate(() => ['bravo-1', 'bravo-2'].map((id) => Array.from(document.querySelectorAll('#channels .channel'))
    .find((r) => r.dataset.id === id).querySelectorAll('.ch-act')).map((b) => [b[0].disabled, b[1].disabled])), [[true, false], [false, true]]);

  // Add a subnet: cancelling the designator creates nothing; a name is capped at 48.
  await page.evaluate(() => { addChannel('bravo'); });
  const first = await nextModal(page);
  assert.equal(first.title, 'NEW SUBNET UNDER BRAVO NET');
  assert.equal(await page.evaluate(() => [document.getElementById('modalInput').value, document.getElementById('modalInput').maxLength].join('|')), 'NEW DEPARTMENT|48');
  await answerModal(page, 'bravo three');
  assert.equal((await nextModal(page)).title, 'FREQUENCY DESIGNATOR (OPTIONAL)');
  assert.equal(await page.evaluate(() => document.getElementById('modalInput').maxLength), 12);
  await answerModal(page, false);
  assert.equal(requests('POST').length, 0, 'cancelled designator: nothing sent');
  await page.evaluate(() => { window.__adding = addChannel('bravo'); });
  await answerModal(page, '  bravo three ');
  await answerModal(page, 'b3');
  await page.evaluate(() => window.__adding);
  assert.deepEqual(requests('POST').at(-1).body, { name: 'bravo three', type: 'std', description: 'Department net', parentId: 'bravo', designator: 'b3' });
  assert.ok(await hasLog(page, 'subnet created'));
  assert.equal(await page.evaluate(() => findNet('net-new-1') && findNet('net-new-1').name), 'BRAVO THREE');

  // Rename: only what changed is sent.
  const renames = [
    ['no change, other case and spaces', '  alpha net ', '', null],
    ['name only', 'ALPHA PRIME', '', { name: 'ALPHA PRIME' }],
    ['designator only, then cleared', 'ALPHA PRIME', 'a9', { designator: 'a9' }],
    ['clearing the designator sends it empty', '', '', { designator: '' }],
  ];
  for (const [label, name, designator, body] of renames) {
    const before = requests('PATCH').length;
    await page.evaluate(() => startChannelRename('alpha'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.rename), 'name', `${label}: the name input has the focus`);
    await page.evaluate((n, d) => {
      document.querySelector('#channels input[data-rename="name"]').value = n;
      document.querySelector('#channels input[data-rename="designator"]').value = d;
      return confirmChannelRename('alpha');
    }, name, designator);
    const sent = requests('PATCH').slice(before);
    assert.deepEqual(sent.map((r) => r.body), body ? [body] : [], label);
    if (body) assert.equal(sent[0].path, '/api/channels/alpha');
  }
  assert.deepEqual(await page.evaluate(() => [findNet('alpha').name, findNet('alpha').designator, findNet('alpha').editing]), ['ALPHA PRIME', '', false]);
  // Whatever repaints the rail during a rename (a hotkey, a room event, the overlay's
  // LISTEN and TX, a join completing) leaves the typed text, the focus and the caret,
  // and still shows what changed on the other rows and on the renamed one.
  await page.evaluate(() => requestMic());
  await page.evaluate(() => startChannelRename('bravo'));
  await page.evaluate(() => {
    const input = document.querySelector('#channels input[data-rename="name"]');
    input.value = 'TYPING';
    input.setSelectionRange(2, 4);
    window.__renameInput = input;
  });
  const repaints = [
    ['a hotkey keys the renamed net', () => window.QUORIX_APP.holdNets(['bravo'])],
    ['the overlay turns LISTEN on for another net', () => window.QUORIX_APP.toggleListen('bravo-1')],
    ['the overlay arms TX on another net', () => window.QUORIX_APP.toggleTx('alpha')],
    ['a peer arrives', () => { __fakeLivekit.addParticipant('alpha', 'CHARLIE'); }],
    ['a hotkey cycles the active net', () => { window.QUORIX_APP.cycleNet(1); }],
    ['a row is selected and joined', () => selectChannel('bravo-2')],
    ['the hotkey lets go', () => window.QUORIX_APP.releaseNets(['bravo'])],
  ];
  for (const [label, action] of repaints) {
    await page.evaluate(action);
    await page.waitForFunction(() => !channels.some((n) => n.pending));
    assert.deepEqual(await page.evaluate(() => {
      const input = document.querySelector('#channels input[data-rename="name"]');
      return [input === window.__renameInput, input.value, document.activeElement === input, input.selectionStart, input.selectionEnd];
    }), [true, 'TYPING', true, 2, 4], label);
  }
  assert.deepEqual(await page.evaluate(() => ['bravo-1', 'alpha', 'bravo-2'].map((id) => document.querySelector(`#channels .channel[data-id="${id}"] .ch-listen`).classList.contains('on'))),
    [true, true, true], 'the other rows show their new state meanwhile');
  await page.evaluate(() => cancelChannelRename('bravo'));
  await page.evaluate(() => Promise.all(['bravo-1', 'alpha', 'bravo-2'].map((id) => toggleListen(id))));

  // Remove a net with subnets while keyed: silent before its rooms go, then deleted.
  await page.evaluate(() => requestMic());
  await page.evaluate(() => toggleTx('bravo'));
  await page.evaluate(() => window.QUORIX_APP.holdNets(['bravo']));
  await page.evaluate(() => { window.__removing = removeChannel('bravo'); });
  const confirm = await nextModal(page);
  assert.deepEqual([confirm.title, confirm.body], ['REMOVE NET', 'Remove "BRAVO NET" and its 3 subnet(s)? This disconnects anyone linked on any of them.']);
  await page.evaluate(() => __fakeLivekit.mark('remove'));
  await answerModal(page, true);
  await page.evaluate(() => window.__removing);
  const ops = await page.evaluate(() => {
    const log = __fakeLivekit.log;
    return log.slice(log.map((o) => o.op).lastIndexOf('mark')).filter((o) => o.room === 'bravo').map((o) => o.op);
  });
  assert.ok(ops.indexOf('mute') >= 0 && ops.indexOf('mute') < ops.indexOf('disconnect'), `silenced before the leave: ${ops}`);
  assert.deepEqual(requests('DELETE').map((r) => r.path), ['/api/channels/bravo']);
  assert.ok(await hasLog(page, 'net and subnets decommissioned'));
  assert.deepEqual(await page.evaluate(() => channels.map((n) => n.id)), nets.channels.map((c) => c.id));
  assert.equal(await page.evaluate(() => findNet('bravo')), null);

  // A delete the server refuses: the nets were already left, and the rail says so.
  await page.evaluate(() => toggleTx('alpha'));
  server.fail('DELETE', '/api/channels/alpha', { status: 403, json: { error: 'COMMAND clearance required' } });
  await page.evaluate(() => { window.__removing = removeChannel('alpha'); });
  await answerModal(page, true);
  await answerModal(page, true);
  await page.evaluate(() => window.__removing);
  assert.deepEqual(await shown(page, 'alpha'), { listen: false, tx: false, connected: false }, 'a refused delete');
  assert.notEqual(await page.evaluate(() => findNet('alpha')), null);

  // The last net cannot go.
  await page.evaluate(() => refetchChannels([{ id: 'only', name: 'ONLY', type: 'std' }]));
  await page.evaluate(() => { removeChannel('only'); });
  assert.deepEqual(await nextModal(page).then((m) => [m.title, m.body]), ['CANNOT REMOVE', 'At least one net must remain.']);
  await answerModal(page, true);
});

test('a failed net fetch keeps the list; deleting the shown net moves the roster to the first net', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => selectChannel('alpha'));
  server.fail('GET', '/api/channels', { status: 503, times: 1 });
  await page.evaluate(() => refetchChannels());
  assert.equal(await page.evaluate(() => channels.length), 6, 'the previous nets stay');
  assert.equal(await page.evaluate(() => findNet('alpha').listening), true);
  await page.evaluate(() => refetchChannels(channels.filter((n) => n.id !== 'alpha').map((n) => ({ id: n.id, name: n.name, type: n.type, parent_id: n.parentId }))));
  assert.equal(await page.evaluate(() => activeChannel), 'command');
});

test('the transmission log: newest on top, 60 lines, a dot for system lines while closed', async () => {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(() => {
    document.getElementById('log').replaceChildren();
    for (let i = 1; i <= 61; i += 1) addLog('ALPHA', 'NET', `line ${i}`, false);
  });
  assert.deepEqual(await page.evaluate(() => {
    const lines = Array.from(document.querySelectorAll('#log .log-line .log-msg'), (l) => l.textContent);
    return [lines.length, lines[0], lines.at(-1)];
  }), [60, 'ALPHA: line 61', 'ALPHA: line 2']);
  assert.match(await page.evaluate(() => document.querySelector('#log .log-time').textContent), /^\d\d:\d\d:\d\d$/);
  await page.evaluate(() => { document.getElementById('logDot').hidden = true; addLog('SYSTEM', 'NET', 'note', true); });
  assert.equal(await page.evaluate(() => document.getElementById('logDot').hidden), false);
  await page.click('#logBtn');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('logOverlay').hidden, document.getElementById('logDot').hidden]), [false, true]);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('logOverlay').hidden), true);
  // Hidden voice tab: nothing is painted until it returns.
  await page.evaluate(() => { switchView('text'); findNet('alpha').name = 'RENAMED'; renderChannels(); renderRoster(); });
  assert.equal(await page.evaluate(() => document.getElementById('channels').textContent.includes('RENAMED')), false);
  await page.evaluate(() => switchView('voice'));
  assert.equal(await page.evaluate(() => document.getElementById('channels').textContent.includes('RENAMED')), true);
});

test('a net change whose answer lands after a sign-out asks for no net list and shows nothing', async () => {
  // [label, method, path, start]
  const rows = [
    ['REMOVE NET', 'DELETE', '/api/channels/alpha', () => removeChannel('alpha')],
    ['a new net', 'POST', '/api/channels', () => addChannel(null)],
  ];
  for (const [label, method, path, start] of rows) {
    netsWorld(server);
    const page = await loadTab();
    server.fail(method, path, { delayMs: 400, times: 1 });
    await page.evaluate((src) => {
      customConfirm = async () => true;
      customPrompt = async () => 'LATE NET';
      window.__change = eval(`(${src})`)();
    }, start.toString());
    while (!server.requests(method, path).length) await new Promise((r) => setTimeout(r, 20));
    await page.evaluate(() => signOut());
    const since = server.log.length;
    // The change went with its session: its answer reaches nobody.
    assert.equal(await stillPending(page, 'window.__change'), true, label);
    await painted(page);
    const after = server.log.slice(since).filter((r) => !r.preflight && r.path !== '/api/health').map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(after, [], `${label}: nothing asked after the sign-out`);
    assert.equal(await page.evaluate(() => channels.length), 0, `${label}: no nets come back`);
    assert.equal(await page.evaluate(() => document.getElementById('modalOverlay').hidden), true, `${label}: no dialog`);
    await page.park();
  }
});
