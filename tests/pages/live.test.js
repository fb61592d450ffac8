// What keeps the comms page current and how a session ends: presence and the API
// chip, access requests, move orders, NOTICES, the structure poll, the ATC board
// and LOG OUT, in Chromium against the fake server and the fake LiveKit, with the
// page's timers on a clock the test drives.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { openComms, settled, nextModal, answerModal, painted, stillPending } = require('./support/comms_session');
const { netsWorld, openNets, reopenNets, row } = require('./support/nets_session');
const { quiet, advance, fakeNotifications } = require('./support/live_session');
const { pageClock } = require('./support/clock');

// The page's clock, polls and the pending step's check run on the page clock.
const manualTimers = pageClock('intervals of a second or more');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const XSS = '<img src=x onerror="window.__xss=1">';
const DISCORD_ANSWERS = {
  discord_redirect_uri: { resolve: 'http://127.0.0.1:47821/callback' },
  discord_login: { resolve: 'CODE-1' },
};

// A second COMMAND operator, for signing in as someone else on the same page.
function addCharlie(world) {
  world.accounts.push({ id: 'c3', callsign: 'CHARLIE', discord_username: 'charlie', status: 'approved', role: 'command' });
  world.tokens['tok-c'] = 'c3';
}

// One tab for the file: each test loads it anew, signed in, with its own init, and
// leaves it parked on an empty page so nothing of it reaches the next test.
// opts.clock: a page clock of more rules than the polls'.
let tab = null;
const open = async (opts = {}) => {
  const o = { answers: DISCORD_ANSWERS, ...opts, init: [opts.clock || manualTimers].concat(opts.init || []) };
  if (tab) return reopenNets(tab, o);
  tab = await openNets(h, server, o);
  return tab;
};
afterEach(() => tab?.park());
// The same tab as openComms would open it: with the token or none, the manual timers only.
const openBare = async (opts = {}) => {
  if (!tab) {
    tab = await openComms(h, server, { ...opts, init: manualTimers });
    return tab;
  }
  await tab.reopen({
    local: opts.token ? { quorix_token: opts.token } : {}, viewport: { width: 1400, height: 900 }, init: manualTimers, shell: { answers: {} },
  });
  if (opts.settle !== false) await settled(tab);
  return tab;
};
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
const logLines = async (page, text) => (await logTexts(page)).filter((l) => l.includes(text));
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'),
  (t) => [t.querySelector('.toast-title').textContent, t.querySelector('.toast-body').textContent]));
const clearToasts = (page) => page.evaluate(() => document.getElementById('toasts').replaceChildren());
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const rowMeta = (page, id) => page.evaluate((i) => document.querySelector(`#channels .channel[data-id="${i}"] .ch-meta`).textContent, id);

test('the API chip: one failed presence poll is no outage, two are, and a refused session never is', async () => {
  netsWorld(server);
  const page = await open();
  // [what the next presence poll meets, the chip after it]
  const steps = [
    ['an answer', null, 'API LIVE'],
    ['one 503', { status: 503 }, 'API LIVE'],
    ['a second 503', { status: 503 }, 'API UNREACHABLE'],
    ['an answer again', null, 'API LIVE'],
    ['a 401', { status: 401 }, 'API LIVE'],
    ['a second 401', { status: 401 }, 'API LIVE'],
    ['a 403', { status: 403 }, 'API LIVE'],
    ['an answer', null, 'API LIVE'],
    ['a dropped connection', { drop: true }, 'API LIVE'],
    ['a second dropped connection', { drop: true }, 'API UNREACHABLE'],
  ];
  for (const [label, failure, chip] of steps) {
    // No limit on the count: the browser tries a dropped GET again by itself.
    server.clearFailures();
    if (failure) server.fail('GET', '/api/channels/presence', failure);
    await page.evaluate(() => refreshPresence());
    assert.equal(await text(page, 'apiText'), chip, label);
    assert.equal(await page.evaluate(() => document.getElementById('apiDot').className), chip === 'API LIVE' ? 'dot' : 'dot bad', label);
  }
});

test('presence fills the rail and the operators count; one poll flies at a time', async () => {
  const { live } = netsWorld(server);
  live.presence = { nets: { alpha: ['BRAVO', 'DELTA'], bravo: ['BRAVO'], 'bravo-1': [] }, cams: {}, live: true };
  const page = await open();
  // The sign-in's own poll has been answered (on a loaded machine it can still be
  // in flight here, and the calls below would join it): they start one of their own.
  await page.waitForFunction(() => presenceNets !== null && !session.flights.has('presence'));
  server.fail('GET', '/api/channels/presence', { delayMs: 200, times: 1 });
  await page.evaluate(() => Promise.all([refreshPresence(), refreshPresence(), refreshPresence()]));
  assert.equal(server.requests('GET', '/api/channels/presence').length, 2, 'the sign-in poll and one more');
  await painted(page);
  assert.match(await rowMeta(page, 'alpha'), /2 ON NET/);
  assert.match(await rowMeta(page, 'bravo-1'), /EMPTY/, 'an empty server list is the answer for that net');
  assert.equal(await text(page, 'peerTotal'), '2', 'one operator on two nets counts once');
});

test('access requests: a backlog is one toast, later requests are named, logged and notified', async () => {
  // [label, waiting at sign-in, desktop permission]
  const rows = [
    ['a backlog of three', 3, 'granted'],
    ['an empty first list still seeds', 0, 'granted'],
    ['notifications not allowed: none shown, none asked for', 3, 'default'],
  ];
  for (const [label, backlog, permission] of rows) {
    const { live } = netsWorld(server);
    for (let i = 1; i <= backlog; i += 1) live.pending.push({ id: i, callsign: `REQ${i}`, discord_username: `req${i}` });
    const page = await open({ init: fakeNotifications(permission) });
    await quiet(page);
    assert.deepEqual(await toasts(page), backlog ? [['ACCESS REQUESTS WAITING', `${backlog} operator(s) awaiting approval.`]] : [], label);
    assert.deepEqual(await logLines(page, 'requesting access'), [], `${label}: no log lines for the backlog`);
    assert.equal(await page.evaluate(() => document.querySelector('#manageAccountsBtn .count-badge')?.textContent ?? null),
      backlog ? String(backlog) : null, `${label}: badge`);
    await clearToasts(page);

    live.pending.push({ id: 'late', callsign: 'NOVA', discord_username: 'nova' }, { id: 'x', callsign: null, discord_username: null });
    await advance(page, 10000);
    assert.deepEqual(await toasts(page), [
      ['ACCESS REQUEST', 'NOVA (discord: nova) is requesting access. Click to review.'],
      ['ACCESS REQUEST', 'an operator is requesting access. Click to review.'],
    ], label);
    assert.equal((await logLines(page, 'NOVA (discord: nova) is requesting access')).length, 1, label);
    assert.deepEqual(await page.evaluate(() => window.__notifications), permission === 'granted' ? [
      { title: 'QUORIX — access request', body: 'NOVA (discord: nova) is requesting access', tag: 'quorix-access' },
      { title: 'QUORIX — access request', body: 'an operator is requesting access', tag: 'quorix-access' },
    ] : [], `${label}: desktop notifications`);
    assert.equal(await page.evaluate(() => window.__permissionAsked), 0, `${label}: never asks`);
    assert.equal(await page.evaluate(() => window.QUORIX_APP.overlayState().pendingAccess), backlog + 2, label);
    // The same list again announces nothing.
    await clearToasts(page);
    await advance(page, 10000);
    assert.deepEqual(await toasts(page), [], `${label}: nothing twice`);
    // A click on the toast opens the accounts manager.
    live.pending.push({ id: 'later', callsign: 'OSCAR' });
    await advance(page, 10000);
    await page.evaluate(() => document.querySelector('#toasts .toast').click());
    await page.waitForFunction(() => !document.getElementById('accountsOverlay').hidden);
    await page.park();
  }
});

// A flood of requests: the newest have a toast each and one "+N more" counts the
// rest, never more than five standing however many polls bring more; every one
// is still named in the log and counted on the badge.
test('access requests in a flood: five toasts at most, the rest counted, every one logged', async () => {
  const { live } = netsWorld(server);
  const page = await open();
  await quiet(page);
  const req = (from, n) => Array.from({ length: n }, (_, i) => ({ id: `f${from + i}`, callsign: `REQ${from + i}` }));
  const named = (i) => ['ACCESS REQUEST', `REQ${i} is requesting access. Click to review.`];
  // [label, requests added this poll, the toasts standing after it]
  const rows = [
    ['two fit', req(1, 2), [named(1), named(2)]],
    ['nine more: two places left, one for the rest', req(3, 9), [named(1), named(2), ['ACCESS REQUESTS', '+7 more access requests — see ACCOUNTS'], named(10), named(11)]],
    ['three more while all five stand: only the count grows', req(12, 3),
      [named(1), named(2), named(10), named(11), ['ACCESS REQUESTS', '+10 more access requests — see ACCOUNTS']]],
  ];
  let total = 0;
  for (const [label, added, want] of rows) {
    live.pending.push(...added);
    total += added.length;
    await advance(page, 10000);
    assert.deepEqual(await toasts(page), want, label);
    for (const r of added) assert.equal((await logLines(page, `${r.callsign} is requesting access`)).length, 1, `${label}: ${r.callsign} logged`);
    assert.equal(await text(page, 'manageAccountsBtn').then((t) => t.replace(/\D/g, '')), String(total), `${label}: badge`);
  }
  // Once they have gone, a new request has a toast of its own again.
  await clearToasts(page);
  live.pending.push(...req(15, 1));
  await advance(page, 10000);
  assert.deepEqual(await toasts(page), [named(15)]);
});

test('an answer for one operator never seeds or paints the next operator\'s session', async () => {
  const { world, live } = netsWorld(server);
  addCharlie(world);
  world.discordAccount = 'c3';
  live.presence = { nets: { alpha: ['ALPHA'] }, cams: {}, live: true };
  live.pending.push({ id: 1, callsign: 'REQ' });
  live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO', body: 'for alpha only' });
  const page = await open();
  // ALPHA's polls are held at the server, and ALPHA signs out while they are out;
  // their answers go once CHARLIE is in.
  const polls = ['/api/channels/presence', '/api/auth/pending', '/api/channels/orders'];
  let answerAlpha;
  const alphaAnswers = new Promise((r) => { answerAlpha = r; });
  for (const path of polls) server.fail('GET', path, { until: alphaAnswers, times: 1 });
  const asked = () => polls.map((path) => server.requests('GET', path).length);
  const before = asked();
  await page.evaluate(() => {
    refreshPresence();
    refreshPendingRequests();
    pollOrders();
  });
  // Each has reached the server, and is held there, before the failures below
  // are set for CHARLIE's.
  while (asked().some((n, i) => n === before[i])) await new Promise((r) => setTimeout(r, 10));
  await page.evaluate(() => signOut());
  // CHARLIE's own first polls fail, so only a leak could seed or paint anything.
  for (const path of polls) {
    server.fail('GET', path, { status: 503, times: 1 });
  }
  await page.evaluate(() => startDiscordLogin());
  assert.equal(await page.evaluate(() => getCallsign()), 'CHARLIE');
  answerAlpha();
  await page.evaluate(() => pollOrders());
  await new Promise((r) => setTimeout(r, 300));
  await quiet(page);
  assert.deepEqual(await page.evaluate(() => ({
    presence: presenceNets, pendingSeeded, pending: pendingRequests.length, notifSeeded, unread: notifUnread,
    badge: document.getElementById('notifBadge').hidden,
  })), { presence: null, pendingSeeded: false, pending: 0, notifSeeded: false, unread: 0, badge: true });
  assert.deepEqual(await toasts(page), []);
  assert.doesNotMatch(await rowMeta(page, 'alpha'), /ON NET/);
});

test('move orders: a new net after one refetch, a deleted net named, a monitored net only made active', async () => {
  // [label, arrange the server, the order's net, the net joined, the log line]
  const rows = [
    ['a net seconds old', (nets) => nets.channels.push(row('fresh', 'FRESH NET', { sort_order: 3 })), 'fresh', 'fresh',
      ['FRESH NET', 'BRAVO moved you to this net']],
    ['a deleted net', null, 'gone', null,
      ['ALPHA', 'BRAVO moved you to GONE NET, which this client cannot see — the net may have been deleted']],
    ['a net already monitored', null, 'alpha', null, ['ALPHA NET', 'BRAVO moved you to this net']],
  ];
  let page = null;
  for (const [label, arrange, netId, joined, [where, line]] of rows) {
    const { nets, live } = netsWorld(server);
    page = page ? await reopenNets(page) : await open();
    await page.evaluate(() => toggleListen('alpha'));
    await page.evaluate(() => startChannelRename('bravo'));
    await page.evaluate(() => { document.querySelector('#channels input[data-rename="name"]').value = 'HALF TYPED'; });
    if (arrange) arrange(nets);
    const listsBefore = server.requests('GET', '/api/channels').length;
    const connectsBefore = await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'connect').length);
    live.giveOrder('ALPHA', { netId, netName: netId === 'gone' ? 'GONE NET' : 'X', from: 'BRAVO' });
    await page.evaluate(() => pollOrders());
    await quiet(page);
    const found = (await logTexts(page)).find((l) => l.includes(line));
    assert.ok(found && found.includes(where), `${label}: "${line}" under ${where}`);
    const connects = await page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'connect').map((o) => o.room));
    assert.deepEqual(connects.slice(connectsBefore), joined ? [joined] : [], `${label}: joins`);
    assert.equal(server.requests('GET', '/api/channels').length - listsBefore, netId === 'alpha' ? 0 : 1, `${label}: net list fetches`);
    assert.deepEqual(await page.evaluate(() => [activeChannel, session.orderMovedActive]),
      netId === 'gone' ? ['command', false] : [netId, true], `${label}: active net`);
    if (joined) assert.deepEqual(await page.evaluate((i) => [findNet(i).listening, findNet(i).pending, rooms.has(i)], joined), [true, false, true]);
    assert.deepEqual(await page.evaluate(() => [findNet('alpha').listening, findNet('bravo').editing,
      document.querySelector('#channels input[data-rename="name"]').value]), [true, true, 'HALF TYPED'], `${label}: nothing else moved`);
  }
});

test('who the server says this session is: a rename reloads once, a demotion takes the COMMAND nets off the air', async () => {
  let { world, live } = netsWorld(server);
  const page = await open();
  await page.evaluate(() => { window.__reloads = []; window.reloadUnderNewCallsign = (...a) => { window.__reloads.push(a.slice(0, 3)); return true; }; });
  live.you = () => ({ callsign: 'ALPHA-2', role: 'command' });
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => pollOrders());
  assert.deepEqual(await page.evaluate(() => window.__reloads), [['ALPHA-2', null, true]]);
  await page.park();

  // Absent `you` changes nothing; a demotion seen on the poll.
  ({ world, live } = netsWorld(server));
  const member = await open();
  live.you = null;
  await member.evaluate(() => pollOrders());
  assert.equal(await member.evaluate(() => isCommand()), true, 'no `you`, no change');
  await member.evaluate(async () => {
    await requestMic();
    await toggleTx('ops');
    await toggleTx('alpha');
    await window.QUORIX_APP.holdNets(['ops', 'alpha']);
  });
  world.accounts[0].role = 'member';
  live.you = (a) => ({ callsign: a.callsign, role: a.role });
  await member.evaluate(() => pollOrders());
  await quiet(member);
  assert.deepEqual(await member.evaluate(() => ({
    command: isCommand(), ops: [findNet('ops').listening, findNet('ops').tx, rooms.has('ops'), heldNets.has('ops')],
    alpha: [findNet('alpha').listening, findNet('alpha').tx, rooms.has('alpha'), heldNets.has('alpha')],
    rooms: __fakeLivekit.rooms(), atc: document.getElementById('atcBtn').hidden,
  })), { command: false, ops: [false, false, false, false], alpha: [true, true, true, true], rooms: ['alpha'], atc: true });
  assert.equal((await logLines(member, 'COMMAND clearance withdrawn — command-only nets and controls are gone')).length, 1);
});

test('a promotion or a rename seen on the poll repaints everything that shows the account', async () => {
  const { world, live } = netsWorld(server);
  const page = await open({ token: 'tok-b' });
  const looks = () => page.evaluate(() => ({
    chip: document.getElementById('identityChip').textContent,
    readout: document.getElementById('pttIdentityReadout').textContent,
    shown: ['manageAccountsBtn', 'overrideBtn', 'atcBtn', 'boardBtn'].filter((id) => !document.getElementById(id).hidden),
    share: document.getElementById('shareHint').textContent,
  }));
  assert.deepEqual(await looks(), {
    chip: 'BRAVO · MEMBER', readout: 'BRAVO MEMBER', shown: [], share: 'Zarezero Dod is granted by COMMAND.',
  });
  world.accounts[1].role = 'command';
  live.you = (a) => ({ callsign: a.callsign, role: a.role });
  await page.evaluate(() => pollOrders());
  await quiet(page);
  assert.deepEqual(await looks(), {
    chip: 'BRAVO · COMMAND', readout: 'BRAVO COMMAND', shown: ['manageAccountsBtn', 'overrideBtn', 'atcBtn', 'boardBtn'],
    share: 'Enable LISTEN on a net to broadcast to it.',
  });
  // A rename made elsewhere that cannot reload the page carries on under the new callsign.
  await page.evaluate(() => { window.reloadUnderNewCallsign = async () => false; });
  live.you = (a) => ({ callsign: 'BRAVO-2', role: a.role });
  await page.evaluate(() => pollOrders());
  await quiet(page);
  assert.equal((await looks()).chip, 'BRAVO-2 · COMMAND');
});

test('NOTICES: the first summary is waiting, not new; new ones are announced oldest first with one tone', async () => {
  const { live } = netsWorld(server);
  for (let i = 0; i < 5; i += 1) live.notify('ALPHA', { kind: 'ping', from_callsign: `OLD${i}` });
  const page = await open({ init: fakeNotifications('granted') });
  await page.evaluate(() => { window.__tones = 0; window.playPingTone = () => { window.__tones += 1; }; });
  await page.evaluate(() => pollOrders());
  const waiting = await logLines(page, 'unread notification');
  assert.equal(waiting.length, 1);
  assert.match(waiting[0], /ALPHA.*SYSTEM: 5 unread notification\(s\) waiting — open NOTICES/);
  assert.deepEqual([await toasts(page), await page.evaluate(() => [window.__tones, window.__notifications.length])], [[], [0, 0]]);
  assert.equal(await page.evaluate(() => [document.getElementById('notifBadge').textContent, document.getElementById('notifBadge').hidden].join()), '5,false');

  live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO', body: '' });
  live.notify('ALPHA', { kind: 'mention', from_callsign: 'DELTA', body: 'see @ALPHA', channel_id: 'bravo' });
  live.notify('ALPHA', { kind: 'mention', from_callsign: 'ECHO', body: '', channel_id: 'nowhere' });
  await page.evaluate(() => pollOrders());
  assert.deepEqual(await toasts(page), [
    ['PING', 'BRAVO pinged you'],
    ['MENTION', 'DELTA mentioned you in BRAVO NET — see @ALPHA'],
    ['MENTION', 'ECHO mentioned you in a net'],
  ]);
  assert.equal((await logLines(page, 'pinged you')).length + (await logLines(page, 'mentioned you')).length, 3);
  assert.deepEqual(await page.evaluate(() => [window.__tones, window.__notifications.map((n) => n.title)]),
    [1, ['QUORIX — ping', 'QUORIX — mention', 'QUORIX — mention']]);
  await page.evaluate(() => pollOrders());
  assert.equal(await page.evaluate(() => window.__tones), 1, 'nothing is announced twice');
  // The badge: "99+" above 99, hidden at 0.
  const badges = [];
  for (const unread of [150, 100, 99, 1, 0, 'x']) {
    badges.push(await page.evaluate((u) => {
      applyNotificationSummary({ unread: u, latest: [] });
      const b = document.getElementById('notifBadge');
      return b.hidden ? 'hidden' : b.textContent;
    }, unread));
  }
  assert.deepEqual(badges, ['99+', '99+', '99', '1', 'hidden', 'hidden']);
});

test('NOTICES: opening reads exactly the rows shown, ids sent back as the server wrote them', async () => {
  const { live } = netsWorld(server);
  const big = '18446744073709551615';
  live.notify('ALPHA', { id: big, kind: 'ping', from_callsign: XSS, body: XSS });
  live.notify('ALPHA', { id: '9007199254740993', kind: 'mention', from_callsign: 'DELTA', body: 'hi', channel_id: 'bravo' });
  live.notify('ALPHA', { id: '5', kind: 'ping', from_callsign: 'OLD', read_at: '2024-01-01T00:00:00Z' });
  const page = await open();
  await page.evaluate(() => pollOrders());
  // A ping that lands between the list and the read call stays unread.
  server.fail('POST', '/api/notifications/read', { delayMs: 300, times: 1 });
  const opening = page.evaluate(() => openNotifications());
  await page.waitForFunction(() => document.querySelectorAll('#notifList .notif-row').length === 3);
  const late = live.notify('ALPHA', { kind: 'ping', from_callsign: 'LATE' });
  await opening;
  const read = server.requests('POST', '/api/notifications/read');
  assert.equal(read.length, 1);
  assert.equal(read[0].raw, `{"ids":["9007199254740993","${big}"]}`, 'the ids go back byte for byte');
  const inbox = live.notifications.get('ALPHA');
  assert.equal(inbox.find((n) => n.id === late).read_at, null, 'the late ping stays unread');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#notifList .notif-row'),
    (r) => [r.dataset.id, r.classList.contains('unread'), r.querySelector('.notif-kind').textContent])),
  [['5', false, 'PING'], ['9007199254740993', false, '@'], [big, false, 'PING']]);
  const shown = await page.evaluate((id) => ({
    line: document.querySelector(`#notifList .notif-row[data-id="${id}"] .notif-line`).textContent,
    markup: document.querySelectorAll('#notifList img, #toasts img, #log img').length,
    xss: window.__xss === 1,
    badge: document.getElementById('notifBadge').hidden,
  }), big);
  assert.deepEqual(shown, { line: `${XSS} pinged you — ${XSS}`, markup: 0, xss: false, badge: true });
  // The next poll brings the late one: announced, the open panel repainted with it unread.
  await page.evaluate(() => pollOrders());
  await page.waitForFunction(() => document.querySelectorAll('#notifList .notif-row').length === 4);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#notifList .notif-row').classList.contains('unread'),
    document.getElementById('notifBadge').textContent]), [true, '1']);
  // A mention row on a known net goes there.
  await page.evaluate(() => document.querySelectorAll('#notifList .notif-row')[2].click());
  assert.deepEqual(await page.evaluate(() => [activeChannel, document.getElementById('notifOverlay').hidden]), ['bravo', true]);
});

test('NOTICES: a failed list keeps the rows shown, or says why the panel is empty, and marks nothing', async () => {
  const { live } = netsWorld(server);
  live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO' });
  const page = await open();
  server.fail('GET', '/api/notifications', { status: 500, json: { error: 'database asleep' }, times: 1 });
  await page.evaluate(() => openNotifications());
  assert.equal(await text(page, 'notifList'), 'could not load notifications: database asleep');
  await page.evaluate(() => openNotifications());
  server.fail('GET', '/api/notifications', { status: 500, times: 1 });
  await page.evaluate(() => renderNotifications());
  assert.equal(await page.evaluate(() => document.querySelectorAll('#notifList .notif-row').length), 1);
  assert.equal(server.requests('POST', '/api/notifications/read').length, 1, 'only the good opening read');
});

test('a ping note is cut to 140 characters and never splits a character', async () => {
  const { live } = netsWorld(server);
  const page = await open();
  const rows = [
    ['a short note', 'on channel 2', 'on channel 2'],
    ['200 characters', 'x'.repeat(200), 'x'.repeat(140)],
    ['a pair of code units across the cut', `${'y'.repeat(139)}😀tail`, 'y'.repeat(139)],
  ];
  for (const [label, typed, sent] of rows) {
    await page.evaluate(() => { window.__pinging = pingOperator('BRAVO'); });
    const modal = await nextModal(page);
    assert.deepEqual([modal.title, modal.body, modal.ok], ['PING BRAVO', 'Optional note, up to 140 characters. Anything longer belongs in net chat.', 'PING'], label);
    assert.equal(await page.evaluate(() => document.getElementById('modalInput').maxLength), 140, label);
    await answerModal(page, typed);
    await page.evaluate(() => window.__pinging);
    assert.deepEqual(live.pings.at(-1), { from: 'ALPHA', callsign: 'BRAVO', note: sent }, label);
  }
  assert.equal((await logLines(page, 'pinged BRAVO')).length, 3);
  server.fail('POST', '/api/notifications/ping', { status: 404, json: { error: 'no such operator' } });
  await page.evaluate(() => { window.__pinging = pingOperator('ZULU'); });
  await answerModal(page, '');
  await page.evaluate(() => window.__pinging);
  assert.equal((await logLines(page, 'could not ping ZULU: no such operator')).length, 1);
});

test('before sign-in and on the pending step only the health check and the account are asked for', async () => {
  for (const token of [undefined, 'tok-p']) {
    const { world } = netsWorld(server);
    world.accounts.push({ id: 'p4', callsign: 'PAPA', discord_username: 'papa', status: 'pending', role: 'member', is_admin: false });
    world.tokens['tok-p'] = 'p4';
    const page = await openBare({ token });
    assert.deepEqual((await page.evaluate(() => __clock.periods())).sort((a, b) => a - b),
      token ? [1000, 3000, 4000, 4000, 8000, 10000, 10000, 10000] : [1000, 3000, 4000, 4000, 10000, 10000, 10000]);
    await advance(page, 25000);
    const paths = new Set(server.requests().map((r) => r.path));
    assert.deepEqual([...paths].sort(), token ? ['/api/auth/me', '/api/health'] : ['/api/health'], token || 'signed out');
    if (token) assert.equal(server.requests('GET', '/api/auth/me').length, 4, 'the sign-in and three 8 s checks');
    assert.match(await text(page, 'clock'), /^\d\d:\d\d:\d\d$/);
    await page.park();
  }
});

test('the structure poll: a vanished net is left within one tick, a designator shows, a rename holds it', async () => {
  const { nets } = netsWorld(server);
  const page = await open();
  await page.evaluate(() => Promise.all([toggleListen('bravo-2'), toggleListen('alpha')]));
  await advance(page, 10000);
  nets.channels = nets.channels.filter((c) => c.id !== 'bravo-2');
  nets.channels.find((c) => c.id === 'alpha').designator = 'A1';
  await advance(page, 10000);
  assert.deepEqual(await page.evaluate(() => [rooms.has('bravo-2'), findNet('bravo-2'), __fakeLivekit.rooms()]), [false, null, ['alpha']]);
  const line = (await logLines(page, 'net was decommissioned by COMMAND'))[0];
  assert.ok(line && line.includes('BRAVO TWO'));
  assert.deepEqual(await logLines(page, 'connection to this net was lost'), []);
  assert.equal(await page.evaluate(() => document.querySelector('#channels .channel[data-id="alpha"] .ch-desig').textContent), 'A1');

  // A rename in progress holds the poll until it ends.
  await page.evaluate(() => startChannelRename('bravo'));
  nets.channels.find((c) => c.id === 'bravo').name = 'BRAVO RENAMED ELSEWHERE';
  const before = server.requests('GET', '/api/channels').length;
  await advance(page, 20000);
  assert.equal(server.requests('GET', '/api/channels').length, before, 'no structure fetch during a rename');
  assert.equal(await page.evaluate(() => !!document.querySelector('#channels input[data-rename="name"]')), true);
  await page.evaluate(() => cancelChannelRename('bravo'));
  await advance(page, 10000);
  assert.equal(await page.evaluate(() => document.querySelector('#channels .channel[data-id="bravo"] .ch-name').textContent), 'BRAVO RENAMED ELSEWHERE');

  // A net just created and joined is not left by an answer older than it.
  const old = JSON.parse(JSON.stringify(nets.channels));
  await page.evaluate(() => { window.__adding = addChannel(null); });
  await answerModal(page, 'new net');
  await answerModal(page, '');
  await page.evaluate(() => window.__adding);
  const created = nets.channels.at(-1).id;
  await page.evaluate((id) => toggleListen(id), created);
  server.fail('GET', '/api/channels', { status: 200, json: old, times: 1 });
  await advance(page, 10000);
  assert.deepEqual(await page.evaluate((id) => [rooms.has(id), !!findNet(id)], created), [true, true]);
});

test('the ATC board: groups, counts, a stale feed, chips and move orders', async () => {
  const { nets, live } = netsWorld(server, { channels: [
    row('p1', 'PRIMARY ONE', { sort_order: 0, designator: 'P1' }),
    row('s1', 'SUB ONE', { parent_id: 'p1', sort_order: 0 }),
    row('p2', 'PRIMARY TWO', { sort_order: 1, type: 'command' }),
    row('orphan', 'ORPHAN', { parent_id: 'deleted', sort_order: 0 }),
    row('s2', 'SUB TWO', { parent_id: 'p1', sort_order: 1 }),
  ] });
  live.presence = { nets: { p1: ['BRAVO', 'ALPHA'], s1: ['BRAVO'], p2: ['BRAVO'], orphan: [], s2: [XSS] }, cams: { s1: ['BRAVO'] }, live: true };
  const page = await open();
  await page.evaluate(() => refreshPresence());
  await page.click('#atcBtn');
  const board = async () => (await painted(page)) || page.evaluate(() => ({
    stats: document.getElementById('atcStats').textContent,
    groups: Array.from(document.querySelectorAll('#atcBoard .atc-group'), (g) => Array.from(g.querySelectorAll('.atc-net'), (n) => [
      n.className, n.querySelector('.atc-head').textContent,
      Array.from(n.querySelectorAll('.atc-chip'), (c) => [c.className, c.textContent, c.title]),
    ])),
  }));
  assert.deepEqual(await board(), {
    stats: '3 operators up4/5 nets active',
    groups: [
      [['atc-net', 'PRIMARY ONEP12', [['atc-chip', 'BRAVO', 'move BRAVO to another net'], ['atc-chip self', 'ALPHA', 'you']]],
        ['atc-net subnet', 'SUB ONE1', [['atc-chip', 'BRAVOCAM', 'move BRAVO to another net — live on Zarezero Dod']]],
        ['atc-net subnet', 'SUB TWO1', [['atc-chip', XSS, `move ${XSS} to another net`]]]],
      [['atc-net command', 'PRIMARY TWO1', [['atc-chip', 'BRAVO', 'move BRAVO to another net']]]],
      [['atc-net vacant', 'ORPHAN—', []]],
    ],
  });
  assert.equal(await page.evaluate(() => window.__xss === 1 || document.querySelectorAll('#atcBoard img').length), 0);

  // A move order: the choice, the request, the arrow until presence says otherwise.
  await page.evaluate(() => document.querySelector('#atcBoard .atc-chip').click());
  const modal = await nextModal(page);
  assert.equal(modal.title, 'MOVE BRAVO');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#modalSelect option'), (o) => [o.value, o.textContent])),
    [['s1', 'SUB ONE'], ['p2', 'PRIMARY TWO'], ['orphan', 'ORPHAN'], ['s2', 'SUB TWO']]);
  await page.evaluate(() => { document.getElementById('modalSelect').value = 'p2'; document.getElementById('modalSelect').dispatchEvent(new Event('change')); });
  assert.equal(await text(page, 'modalHelp'), 'COMMAND net — requires COMMAND clearance');
  await answerModal(page, true);
  await page.waitForFunction(() => outstandingOrders.has('BRAVO'));
  assert.deepEqual(live.moves, [{ by: 'ALPHA', callsign: 'BRAVO', netId: 'p2' }]);
  assert.equal((await logLines(page, 'ordered BRAVO to this net')).length, 1);
  assert.deepEqual((await board()).groups[0][0][2][0], ['atc-chip moving', 'BRAVO →', 'moving to PRIMARY TWO']);
  live.presence = { ...live.presence, orders: { BRAVO: { netId: 'p2', netName: 'PRIMARY TWO', from: 'ALPHA' } } };
  await page.evaluate(() => refreshPresence());
  assert.deepEqual((await board()).groups[0][0][2][0][1], 'BRAVO →');
  live.presence = { ...live.presence, orders: {} };
  await page.evaluate(() => refreshPresence());
  assert.deepEqual((await board()).groups[0][0][2][0][1], 'BRAVO');
  // A refused move says so.
  server.fail('POST', '/api/channels/s1/move', { status: 403, json: { error: 'not yours to move' }, times: 1 });
  await page.evaluate(() => { window.__moving = moveOperator('BRAVO', 'p1'); });
  await answerModal(page, true);
  assert.deepEqual(await nextModal(page).then((m) => [m.title, m.body]), ['COULD NOT MOVE', 'not yours to move']);
  await answerModal(page, true);

  // A feed that goes down shows the stale line at the second failure.
  server.fail('GET', '/api/channels/presence', { status: 503, times: 2 });
  await page.evaluate(() => refreshPresence());
  assert.doesNotMatch((await board()).stats, /STALE/);
  await page.evaluate(() => refreshPresence());
  await painted(page);
  assert.match((await board()).stats, /PRESENCE FEED IS STALE — showing the last good snapshot$/);
  assert.equal(nets.channels.length, 5);
});

// A presence change on one net makes that block's changed chips again and
// leaves every other block, and the chips that stand, the nodes they were.
test('the ATC board patches the block and the chips a presence change concerns', async () => {
  const { live } = netsWorld(server);
  live.presence = { nets: { alpha: ['BRAVO', 'CHARLIE'], bravo: ['DELTA'], ops: ['ECHO'] }, cams: {}, live: true };
  const page = await open();
  await page.evaluate(() => refreshPresence());
  await page.evaluate(() => openAtc());
  await painted(page);
  await page.evaluate(() => {
    window.__blocks = new Map(Array.from(document.querySelectorAll('#atcBoard .atc-net'), (n) => [n.querySelector('.atc-name').textContent, n]));
    window.__chips = new Map(Array.from(document.querySelectorAll('#atcBoard .atc-chip'), (c) => [c.textContent, c]));
  });
  live.presence = { ...live.presence, nets: { ...live.presence.nets, alpha: ['BRAVO', 'CHARLIE', 'FOXTROT'] } };
  await page.evaluate(() => refreshPresence());
  await painted(page);
  assert.deepEqual(await page.evaluate(() => ({
    blocks: Array.from(document.querySelectorAll('#atcBoard .atc-net'), (n) => [n.querySelector('.atc-name').textContent,
      window.__blocks.get(n.querySelector('.atc-name').textContent) === n]),
    chips: Array.from(document.querySelectorAll('#atcBoard .atc-chip'), (c) => [c.textContent, window.__chips.get(c.textContent) === c]),
    alpha: Array.from(document.querySelectorAll('#atcBoard .atc-net'))[2].querySelector('.atc-head').textContent,
  })), {
    blocks: [['COMMAND NET', true], ['OPS', true], ['ALPHA NET', true], ['BRAVO NET', true], ['BRAVO ONE', true], ['BRAVO TWO', true]],
    chips: [['ECHO', true], ['BRAVO', true], ['CHARLIE', true], ['FOXTROT', false], ['DELTA', true]],
    alpha: 'ALPHA NET3',
  });
});

// A board of many nets draws the rows near the view only: each group drawn sits
// where it sits on the whole board, whichever way the board was scrolled to it,
// and a presence change outside the view touches nothing drawn.
test('a long ATC board draws the rows near the view, follows the scroll and patches only what a presence change concerns', async () => {
  const channels = [];
  const nets = {};
  for (let i = 0; i < 240; i += 1) {
    channels.push(row(`n${i}`, `NET ${i}`, i % 3 ? { parent_id: `n${i - (i % 3)}`, sort_order: i % 3 } : { sort_order: i }));
    if (i % 5) nets[`n${i}`] = Array.from({ length: i % 5 }, (_, k) => `OP${i}X${k}`);
  }
  const groups = channels.filter((c) => c.parent_id === null).map((c) => c.name);
  const { live } = netsWorld(server, { channels });
  live.presence = { nets, cams: {}, live: true };
  const page = await open();
  await page.evaluate(() => refreshPresence());
  await page.evaluate(() => openAtc());
  // What is drawn once the board has settled: two frames running with no paint
  // waiting, so the sizes the resize observer reports have been taken in.
  const view = () => page.evaluate(async () => {
    for (let calm = 0; calm < 2;) {
      await new Promise((r) => requestAnimationFrame(r));
      calm = paintFrame ? 0 : calm + 1;
    }
    const board = document.getElementById('atcBoard');
    const box = board.getBoundingClientRect();
    const at = (node) => Math.round(node.getBoundingClientRect().top - box.top + board.scrollTop);
    return {
      top: board.scrollTop, height: board.clientHeight, scrollHeight: board.scrollHeight,
      groups: Array.from(board.querySelectorAll('.atc-group'), (g) => [g.querySelector('.atc-name').textContent, at(g),
        Math.round(g.getBoundingClientRect().bottom - box.top + board.scrollTop)]),
    };
  });
  const scrollTo = (top) => page.evaluate((t) => { document.getElementById('atcBoard').scrollTop = t; }, top);
  // The groups drawn are a run of the list in order, and they cover the view.
  const covers = (v, label) => {
    const names = v.groups.map((g) => g[0]);
    const from = groups.indexOf(names[0]);
    assert.deepEqual(names, groups.slice(from, from + names.length), `${label}: a run of the list`);
    assert.ok(v.groups.length < groups.length / 2, `${label}: ${v.groups.length} of ${groups.length} groups drawn`);
    assert.ok(v.groups[0][1] <= v.top && v.groups.at(-1)[2] >= Math.min(v.top + v.height, v.scrollHeight - 1), `${label}: the view is covered`);
  };

  // Down the board a view at a time: every row above has been drawn by then.
  const placed = new Map();
  let v = await view();
  assert.equal(v.groups[0][0], 'NET 0');
  while (true) {
    covers(v, `down at ${v.top}`);
    for (const [name, top] of v.groups) if (!placed.has(name)) placed.set(name, top);
    if (v.top + v.height >= v.scrollHeight) break;
    await scrollTo(v.top + v.height);
    v = await view();
  }
  assert.equal(v.groups.at(-1)[0], groups.at(-1));
  assert.equal(placed.size, groups.length);
  const whole = v.scrollHeight;
  // Back up in other steps, and by a jump from the end to the middle: the same
  // places and the same height.
  for (const top of [whole - 900, whole - 1700, Math.round(whole / 2), 2500, 1300, 0]) {
    await scrollTo(top);
    v = await view();
    covers(v, `back at ${top}`);
    assert.deepEqual(v.groups.map((g) => [g[0], g[1]]), v.groups.map((g) => [g[0], placed.get(g[0])]), `back at ${top}: the same places`);
    assert.equal(v.scrollHeight, whole);
  }

  // A presence change on a drawn net makes its one new chip; the one on a net
  // far below changes nothing drawn (but the spacer below, which its row may
  // lengthen), and shows on the way there.
  await page.evaluate(() => {
    window.__touched = [];
    new MutationObserver((list) => { for (const m of list) window.__touched.push(m.target.className); })
      .observe(document.getElementById('atcBoard'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const change = async (net, names) => {
    await page.evaluate(() => {
      window.__blocks = new Map(Array.from(document.querySelectorAll('#atcBoard .atc-net'), (n) => [n.querySelector('.atc-name').textContent, n]));
      window.__chips = new Map(Array.from(document.querySelectorAll('#atcBoard .atc-chip'), (c) => [c.textContent, c]));
      window.__touched.length = 0;
    });
    live.presence = { ...live.presence, nets: { ...live.presence.nets, [net]: names } };
    await page.evaluate(() => refreshPresence());
    await view();
    return page.evaluate(() => ({
      blocks: Array.from(document.querySelectorAll('#atcBoard .atc-net')).filter((n) => window.__blocks.get(n.querySelector('.atc-name').textContent) !== n).length,
      chips: Array.from(document.querySelectorAll('#atcBoard .atc-chip')).filter((c) => window.__chips.get(c.textContent) !== c).map((c) => c.textContent),
      touched: Array.from(new Set(window.__touched)).filter((c) => c !== 'atc-spacer').sort(),
    }));
  };
  assert.deepEqual(await change('n1', nets.n1.concat(['NEWCOMER'])), { blocks: 0, chips: ['NEWCOMER'], touched: ['atc-chips', 'atc-head'] });
  assert.deepEqual(await change('n225', ['FARAWAY']), { blocks: 0, chips: [], touched: [] });
  await scrollTo(whole);
  await view();
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#atcBoard .atc-net'))
    .filter((n) => n.querySelector('.atc-name').textContent === 'NET 225').map((n) => n.querySelector('.atc-chips').textContent)), ['FARAWAY']);
});

test('reordering a net fills its group\'s own slots and leaves every other net where it was', async () => {
  // Groups interleave in the list; [label, list as id:parent, net moved, direction, the list after].
  const rows = [
    ['the second of three subnets up, another group between them', 'a: b1:a x: b2:a y: b3:a', 'b2', -1, 'a b2 x b1 y b3'],
    ['the last subnet down: nothing', 'a: b1:a x: b2:a', 'b2', 1, 'a b1 x b2'],
    ['the first subnet up: nothing', 'a: b1:a x: b2:a', 'b1', -1, 'a b1 x b2'],
    ['a primary down past the others\' subnets', 'a: b1:a x: b2:a y:', 'a', 1, 'x b1 a b2 y'],
  ];
  netsWorld(server);
  const page = await open();
  for (const [label, list, id, dir, want] of rows) {
    const got = await page.evaluate((spec, netId, d) => {
      const nets = spec.split(' ').map((s) => {
        const [nid, parent] = s.split(':');
        return { id: nid, parentId: parent || null, sortOrder: 0 };
      });
      const group = nets.filter((n) => n.parentId === nets.find((x) => x.id === netId).parentId).map((n) => n.id);
      const from = group.indexOf(netId);
      if (from + d >= 0 && from + d < group.length) {
        group.splice(from, 1);
        group.splice(from + d, 0, netId);
      }
      const out = reorderBySlots(nets, group);
      return [out.map((n) => n.id).join(' '), group.every((g, i) => out.find((n) => n.id === g).sortOrder === i)];
    }, list, id, dir);
    assert.deepEqual(got, [want, true], label);
  }
});

test('moving a net through the rail: the server is told, a refusal snaps the list back', async () => {
  const { nets } = netsWorld(server);
  const page = await open();
  const order = () => page.evaluate(() => channels.map((n) => n.id).join(' '));
  await advance(page, 10000);
  assert.notEqual(await page.evaluate(() => structureSig), null);
  assert.equal(await order(), 'command ops alpha bravo bravo-1 bravo-2');
  await page.evaluate(() => moveNet('bravo-2', -1));
  assert.equal(await order(), 'command ops alpha bravo bravo-2 bravo-1');
  assert.deepEqual(server.requests('POST', '/api/channels/reorder').at(-1).body, { parentId: 'bravo', order: ['bravo-2', 'bravo-1'] });
  assert.equal(await page.evaluate(() => structureSig), null, 'the next structure tick takes the server\'s order');
  assert.deepEqual(nets.channels.map((c) => c.id), ['command', 'ops', 'alpha', 'bravo', 'bravo-2', 'bravo-1']);
  // Refused: the alert, then the server's order again.
  server.fail('POST', '/api/channels/reorder', { status: 403, json: { error: 'COMMAND clearance required' }, times: 1 });
  await page.evaluate(() => { window.__moving = moveNet('alpha', 1); });
  await painted(page);
  assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'), (r) => r.dataset.id).join(' ')),
    'command ops bravo bravo-2 bravo-1 alpha', 'the rail moves at once');
  assert.deepEqual(await nextModal(page).then((m) => [m.title, m.body]), ['COULD NOT REORDER', 'COMMAND clearance required']);
  await answerModal(page, true);
  await page.evaluate(() => window.__moving);
  assert.equal(await order(), 'command ops alpha bravo bravo-2 bravo-1');
  assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#channels .channel'), (r) => r.dataset.id).join(' ')),
    'command ops alpha bravo bravo-2 bravo-1');
});

test('LOG OUT: CANCEL sends nothing and changes nothing', async () => {
  netsWorld(server);
  const page = await open({ init: () => {
    window.__confirmed = 0;
    window.addEventListener('quorix:logout-confirmed', () => { window.__confirmed += 1; });
  } });
  await page.evaluate(() => toggleListen('alpha'));
  // The joined net's chat history is asked for once the room is up; let it land first.
  while (!server.requests('GET').some((r) => r.path.startsWith('/api/channels/alpha/messages'))) {
    await new Promise((r) => setTimeout(r, 20));
  }
  await quiet(page);
  const before = server.log.length;
  await page.click('#logoutBtn');
  const m = await nextModal(page);
  assert.deepEqual([m.title, m.body, m.ok], ['LOG OUT', 'End your session? Voice connections on this device will be closed.', 'CONFIRM']);
  await answerModal(page, false);
  await quiet(page);
  assert.equal(server.log.length, before, 'no request');
  assert.deepEqual(await page.evaluate(() => [window.__confirmed, session.live, getCallsign(), rooms.has('alpha'),
    __shellRecorder.callsOf('diag').some((c) => c.args.msg.startsWith('signed out'))]), [0, true, 'ALPHA', true, false]);
});

test('LOG OUT: off the air before any room drops, every room left, the microphone released', async () => {
  netsWorld(server);
  const page = await open({ init: () => {
    window.__confirmed = [];
    window.addEventListener('quorix:logout-confirmed', () => { window.__confirmed.push(session.live); });
  } });
  await page.evaluate(async () => {
    await requestMic();
    await toggleTx('alpha');
    await toggleTx('bravo');
    await toggleListen('bravo-1');
    await window.QUORIX_APP.holdNets(['bravo']);
    await setOpenMic(true);
    __fakeLivekit.mark('logout');
  });
  assert.deepEqual(await page.evaluate(() => __fakeLivekit.localMics('alpha')), [{ muted: false, enabled: true }]);
  await page.click('#logoutBtn');
  await answerModal(page, true);
  await page.waitForFunction(() => !session.user);
  await quiet(page);
  const ops = await page.evaluate(() => {
    const log = __fakeLivekit.log;
    return log.slice(log.map((o) => o.op).lastIndexOf('mark'));
  });
  for (const net of ['alpha', 'bravo']) {
    const silenced = ops.findIndex((o) => o.op === 'mute' && o.room === net);
    const gone = ops.findIndex((o) => o.op === 'disconnect' && o.room === net);
    assert.ok(silenced >= 0 && silenced < gone, `${net}: muted before the leave (${ops.map((o) => o.op).join()})`);
  }
  assert.deepEqual(await page.evaluate(() => ({
    confirmed: window.__confirmed, rooms: __fakeLivekit.rooms(), registered: rooms.size,
    flags: channels.filter((n) => n.listening || n.tx).length, held: heldNets.size, openMic: openMicActive,
    mic: [micGranted, micStream], diag: __shellRecorder.callsOf('diag').map((c) => c.args.msg).filter((m) => m.startsWith('signed out')),
    openMicText: document.getElementById('openMicBtn').textContent, dial: document.getElementById('pttBtn').classList.contains('no-mic'),
    card: document.getElementById('authModeLabel').textContent,
    micOffer: [document.getElementById('micBtn').hidden, document.getElementById('micText').textContent],
  })), {
    confirmed: [true], rooms: [], registered: 0, flags: 0, held: 0, openMic: false, mic: [false, null], micOffer: [false, 'MIC NOT REQUESTED'],
    diag: ['signed out — left 3 net(s)'], openMicText: 'OPEN MIC (continuous, no hold required)', dial: true, card: 'OPERATOR SIGN-IN',
  });
});

test('LOG OUT with a join still connecting ends within the wait limit, and the late join registers no room', async () => {
  netsWorld(server);
  const page = await open({ clock: pageClock('intervals of a second or more', 'logout join wait') });
  // The connect is held past the logout's wait limit, and let go after it.
  await page.evaluate(() => { __fakeLivekit.holdConnects(); toggleListen('alpha'); });
  await page.waitForFunction(() => session.joins.has('alpha'));
  await page.evaluate(() => { window.__out = logOut(); });
  await answerModal(page, true);
  // LOG OUT waits for the join, on the page clock, at most its limit.
  await page.waitForFunction(() => __clock.delays().some((ms) => ms > 0 && ms <= LOGOUT_JOIN_WAIT_MS));
  assert.equal(await stillPending(page, 'window.__out'), true, 'waiting for the join still connecting');
  await page.evaluate(() => __clock.advance(LOGOUT_JOIN_WAIT_MS));
  // Without the limit it would wait for the held connect.
  await page.evaluate(() => window.__out);
  assert.equal(await page.evaluate(() => session.user), null);
  await page.evaluate(() => __fakeLivekit.releaseConnects());
  await page.waitForFunction(() => !session.joins.has('alpha'));
  // The net list went with the session: nothing is left to be flagged.
  assert.deepEqual(await page.evaluate(() => [rooms.size, __fakeLivekit.rooms(), channels.length]), [0, [], 0]);
});

test('every other way out of a session leaves the air too', async () => {
  // [label, how the session ends, the sign-in card's line after it]
  const rows = [
    ['the pending step\'s sign-out, or a revoked account found by a status check', () => { signOut(); }, ''],
    ['a dead session found by the orders poll', (w) => { delete w.tokens['tok-a']; }, 'Your QUORIX session has ended. Sign in again.'],
  ];
  for (const [label, end, line] of rows) {
    const { world } = netsWorld(server);
    const page = await open();
    await page.evaluate(async () => {
      await requestMic();
      await toggleTx('alpha');
      await toggleListen('bravo');
      await window.QUORIX_APP.holdNets(['alpha']);
      await setOpenMic(true);
      window.__device = micRawStream.getAudioTracks()[0];
    });
    if (end.length) end(world);
    else await page.evaluate(end);
    await page.evaluate(() => typeof pollOrders === 'function' && pollOrders());
    await page.waitForFunction(() => !session.user);
    await page.waitForFunction(() => rooms.size === 0 && session.settles.size === 0);
    assert.deepEqual(await page.evaluate(() => ({
      rooms: __fakeLivekit.rooms(), held: heldNets.size, grants: heldGrants.size, openMic: openMicActive, transmitting: isTransmitting,
      flags: channels.filter((n) => n.listening || n.tx).map((n) => n.id), error: document.getElementById('authError').textContent,
      // The device is let go, as LOG OUT does: no microphone stays captured for a signed-out page.
      mic: [micGranted, micStream, window.__device.readyState], micOffer: [document.getElementById('micBtn').hidden, document.getElementById('micText').textContent],
    })), {
      rooms: [], held: 0, grants: 0, openMic: false, transmitting: false, flags: [], error: line,
      mic: [false, null, 'ended'], micOffer: [false, 'MIC NOT REQUESTED'],
    }, label);
    await page.park();
  }

  // A refusal the account itself does not confirm signs nobody out.
  netsWorld(server);
  const kept = await open();
  server.fail('GET', '/api/channels/orders', { status: 403, times: 1 });
  await kept.evaluate(() => pollOrders());
  await quiet(kept);
  assert.equal(await kept.evaluate(() => session.live && getCallsign()), 'ALPHA');
});

test('a sign-out while sign-in is still loading the nets ends that sign-in there', async () => {
  netsWorld(server);
  // The server holds the net list until the test lets it go.
  const list = server.routes.find((r) => r.method === 'GET' && r.path === '/api/channels');
  let release;
  const held = new Promise((r) => { release = r; });
  server.route('GET', '/api/channels', async (entry) => {
    await held;
    return list.handler(entry);
  });
  const page = await openBare({ token: 'tok-a', settle: false });
  // Sign out while the server holds the net list: watched from the server's side,
  // since a busy page can be slow to report its own state.
  while (!server.requests('GET', '/api/channels').length) await new Promise((r) => setTimeout(r, 10));
  await page.evaluate(() => signOut());
  // The sign-in's request went with its session: the answer the server now sends
  // reaches nobody.
  release();
  await page.evaluate(() => checkApiHealth());
  assert.deepEqual(await page.evaluate(() => ({
    loaded: session.channelsLoaded, nets: channels.length, log: document.getElementById('log').textContent,
  })), { loaded: false, nets: 0, log: '' });
});

test('signing out and in as another operator shows nothing of the first', async () => {
  const { world, live } = netsWorld(server);
  world.discordAccount = 'b2';
  live.pending.push({ id: 1, callsign: 'SECRETREQ', discord_username: 'secret' });
  live.presence = { nets: { alpha: ['ALPHA', 'SECRETOP'] }, cams: {}, live: true };
  live.notify('ALPHA', { kind: 'ping', from_callsign: 'SECRETPINGER', body: 'for ALPHA' });
  live.notify('BRAVO', { kind: 'ping', from_callsign: 'DELTA', body: 'old news' });
  live.notify('BRAVO', { kind: 'ping', from_callsign: 'DELTA', body: 'older news' });
  const page = await open();
  await page.evaluate(() => pollOrders());
  live.notify('ALPHA', { kind: 'ping', from_callsign: 'SECRETPINGER', body: 'fresh' });
  await page.evaluate(() => pollOrders());
  await page.evaluate(() => openNotifications());
  await page.evaluate(() => { closeNotifications(); openAtc(); toggleListen('alpha'); });
  await quiet(page);
  assert.match(await page.evaluate(() => document.body.textContent), /SECRETPINGER/);
  await page.evaluate(() => { window.__out = logOut(); });
  await answerModal(page, true);
  await page.evaluate(() => window.__out);
  const leftovers = () => page.evaluate(() => ({
    text: ['SECRETREQ', 'SECRETOP', 'SECRETPINGER', 'operator ALPHA'].filter((s) => document.body.textContent.includes(s)),
    notices: document.querySelectorAll('#notifList .notif-row').length, badge: document.getElementById('notifBadge').hidden,
    access: document.querySelector('#manageAccountsBtn .count-badge'), atc: document.getElementById('atcBoard').childElementCount,
    atcShown: !document.getElementById('atcOverlay').hidden, presence: presenceNets, pending: pendingRequests.length,
    orders: outstandingOrders.size, announced: notifAnnounced.size + notifiedRequestIds.size,
  }));
  assert.deepEqual(await leftovers(), {
    text: [], notices: 0, badge: true, access: null, atc: 0, atcShown: false, presence: null, pending: 0, orders: 0, announced: 0,
  });
  assert.equal(await page.evaluate(() => document.getElementById('log').childElementCount), 0, 'the transmission log went with the session');
  live.presence = { nets: {}, cams: {}, live: true };
  await page.evaluate(() => startDiscordLogin());
  assert.equal(await page.evaluate(() => getCallsign()), 'BRAVO');
  await page.evaluate(() => Promise.all([pollOrders(), refreshPresence()]));
  await quiet(page);
  assert.deepEqual((await leftovers()).text, []);
  assert.deepEqual(await toasts(page), [], 'the new operator\'s backlog is seeded quietly');
  assert.equal((await logLines(page, '2 unread notification(s) waiting')).length, 1);
});

test('a page at rest: twenty seconds of the same answers change nothing on screen but the clock', async () => {
  const { live } = netsWorld(server);
  live.presence = { nets: { alpha: ['ALPHA', 'BRAVO'], bravo: ['BRAVO'] }, cams: { bravo: ['BRAVO'] }, live: true };
  live.pending.push({ id: 1, callsign: 'NOVA' });
  live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO' });
  // Rest is measured in page time: a toast's life and the requests' limits run on
  // the clock too, else a slow machine sees the waiting-requests toast expire, or
  // a poll time out, before twenty page seconds have passed.
  const page = await open({ clock: pageClock('intervals of a second or more', 'request limits', 'toast life') });
  await page.evaluate(() => Promise.all([toggleListen('alpha'), openAtc()]));
  // The first orders poll seeds NOTICES; from then on every answer repeats itself,
  // the structure poll's first tick included.
  await advance(page, 4000);
  await page.evaluate(() => {
    window.__mutations = [];
    const clock = document.getElementById('clock');
    new MutationObserver((records) => {
      for (const r of records) {
        // The clock, and the beat stepping a pulsing look (the CAM tag), are
        // what rest shows moving.
        if (clock.contains(r.target) || r.attributeName === 'data-beat') continue;
        const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        window.__mutations.push(`${r.type} ${t && (t.id || t.className)} ${r.attributeName || ''}`);
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const before = server.requests().length;
  // A device list announced again unchanged is part of rest too.
  await page.evaluate(() => refreshAudioDevices());
  await advance(page, 20000);
  const asked = server.requests().slice(before).map((r) => r.path);
  const count = (p) => asked.filter((x) => x === p).length;
  assert.deepEqual([count('/api/channels/presence'), count('/api/channels/orders'), count('/api/auth/pending'), count('/api/channels')], [5, 5, 2, 2]);
  assert.deepEqual(await page.evaluate(() => window.__mutations), []);
});
