// How the comms page meets a server that answers badly, in Chromium against the
// fake server: a request that never answers ends at its route's time limit, a
// status decides what a failure means, a portal page is no live API, and a flood
// of notices stays readable. The page's request limits and polls run on the page
// clock, which the test moves on, so nothing here waits out a real limit.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { netsWorld, netsTab } = require('./support/nets_session');
const { fakeNotifications } = require('./support/live_session');
const { pageClock } = require('./support/clock');
const { painted } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew (with these timers) for each test.
const loadTab = netsTab(() => ({ h, server }));
const open = (opts = {}) => loadTab({ ...opts, init: [pageClock('intervals of a second or more', 'request limits')].concat(opts.init || []) });
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line .log-msg'), (l) => l.textContent));
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'),
  (t) => [t.querySelector('.toast-title').textContent, t.querySelector('.toast-body').textContent]));
const chip = (page) => page.evaluate(() => [document.getElementById('apiText').textContent, document.getElementById('apiDot').className]);

async function arrived(method, path, count) {
  while (server.requests(method, path).length < count) await new Promise((r) => setTimeout(r, 20));
}

const WAY_OUT = ' — check the connection, then try again';

test('a media token that never comes ends the join at 10 s with the route named, and LISTEN works again', async () => {
  const { nets } = netsWorld(server);
  const page = await open();
  server.fail('GET', '/api/livekit/token', { hang: true, times: 1 });
  const pressed = page.evaluate(() => toggleListen('alpha'));
  await arrived('GET', '/api/livekit/token', 1);
  assert.ok((await page.evaluate(() => __clock.delays())).includes(10000), 'the token request has a 10 s limit');
  await page.evaluate(() => __clock.advance(10000));
  await pressed;
  await painted(page);
  const reason = `/api/livekit/token did not answer within 10 s${WAY_OUT}`;
  assert.deepEqual(await page.evaluate(() => {
    const n = findNet('alpha');
    return [n.listening, n.pending, rooms.has('alpha'), session.joins.has('alpha'),
      document.querySelector('#channels .channel[data-id="alpha"] .ch-fault').textContent];
  }), [false, false, false, false, `failed to join: ${reason}`]);
  assert.ok((await logTexts(page)).includes(`SYSTEM: failed to join: ${reason}`));

  await page.evaluate(() => toggleListen('alpha'));
  await painted(page);
  assert.deepEqual(await page.evaluate(() => [rooms.has('alpha'), !!document.querySelector('#channels .channel[data-id="alpha"] .ch-fault')]),
    [true, false], 'the next LISTEN joins and the reason goes');

  // A refusal, then a sign-out: the next operator never reads this one's reason.
  nets.tokenFailures.set('bravo', { status: 403, error: 'clearance revoked' });
  await page.evaluate(() => toggleListen('bravo'));
  assert.equal(await page.evaluate(() => findNet('bravo').joinFault), 'clearance revoked');
  await page.evaluate(() => signOut());
  assert.deepEqual(await page.evaluate(() => channels.filter((n) => n.joinFault).map((n) => n.id)), [], 'no reason outlives the session');
});

test('every other way the page asks the server ends at its time limit', async () => {
  netsWorld(server);
  const page = await open();
  // [label, method, path the server holds, the call in the page, its limit, what the call ends with]
  const rows = [
    ['a JSON route', 'GET', '/api/probe', 'apiFetch("/api/probe?x=1").catch((e) => [e.message, e.timedOut, "status" in e])', 15000,
      [`/api/probe did not answer within 15 s${WAY_OUT}`, true, false]],
    ['a poll', 'GET', '/api/channels/presence', 'pollFetch("/api/channels/presence", true).catch((e) => e.message)', 15000,
      `/api/channels/presence did not answer within 15 s${WAY_OUT}`],
    ['the health check', 'GET', '/api/health',
      'checkApiHealth().then(() => document.getElementById("apiText").textContent)', 10000, 'API UNREACHABLE'],
    ['the release notes', 'GET', '/updates/release-notes.json', 'fetchReleaseNotes()', 15000, null],
    ['an attachment', 'GET', '/api/channels/alpha/attachments/f1.png',
      'attachmentUrl("alpha", "f1.png").catch((e) => e.message)', 60000,
      `/api/channels/alpha/attachments/f1.png did not answer within 60 s${WAY_OUT}`],
  ];
  for (const [label, method, path, call, limit, result] of rows) {
    server.fail(method, path, { hang: true, times: 1 });
    const before = server.requests(method, path).length;
    const done = page.evaluate(call);
    await arrived(method, path, before + 1);
    assert.ok((await page.evaluate(() => __clock.delays())).includes(limit), `${label}: a ${limit} ms limit`);
    await page.evaluate((ms) => __clock.advance(ms), limit);
    assert.deepEqual(await done, result, label);
  }
});

test('what a failed account check means: the status decides, the words only when there is none', async () => {
  netsWorld(server);
  const page = await open();
  // [label, the error's fields, a dead session]
  const rows = [
    ['401', { status: 401, message: 'nope' }, true],
    ['403', { status: 403, message: 'account refused' }, true],
    ['a 500 whose words name the session', { status: 500, message: 'Session store unavailable' }, false],
    ['a 502 from a proxy naming the session', { status: 502, message: 'upstream session pool exhausted' }, false],
    ['no status, words naming the session', { message: 'Session expired' }, true],
    ['no status, words saying not authenticated', { message: 'not authenticated' }, true],
    ['no status, a network failure', { message: 'Failed to fetch' }, false],
    ['a portal page', { status: 200, unreadable: true, message: 'not QUORIX data (session)' }, false],
    ['out of time', { timedOut: true, message: '/api/auth/session did not answer within 15 s' }, false],
  ];
  for (const [label, fields, dead] of rows) {
    assert.equal(await page.evaluate((f) => isAuthFailure(Object.assign(new Error(f.message), f)), fields), dead, label);
  }
});

test('a portal page answering 200 is no live API, for the presence poll and the health check alike', async () => {
  netsWorld(server);
  const page = await open();
  const PORTAL = { status: 200, text: '<html><body>Sign in to the hotel Wi-Fi</body></html>' };
  const LIVE = ['API LIVE', 'dot'];
  const DOWN = ['API UNREACHABLE', 'dot bad'];
  // [label, route, what it meets, the chip after]
  const steps = [
    ['presence answers', '/api/channels/presence', null, LIVE],
    ['one portal page', '/api/channels/presence', PORTAL, LIVE],
    ['a second portal page', '/api/channels/presence', PORTAL, DOWN],
    ['presence answers again', '/api/channels/presence', null, LIVE],
    ['a portal page for the health check', '/api/health', PORTAL, DOWN],
    ['the health check answers', '/api/health', null, LIVE],
    ['JSON that is not the server\'s health', '/api/health', { status: 200, json: { ok: 'yes' } }, DOWN],
  ];
  for (const [label, route, failure, want] of steps) {
    server.clearFailures();
    if (failure) server.fail('GET', route, failure);
    await page.evaluate((r) => (r === '/api/health' ? checkApiHealth() : refreshPresence()), route);
    assert.deepEqual(await chip(page), want, label);
  }
});

test('2003 new notices in one poll: the newest five announced, one notice for the rest, one tone', async () => {
  const { live } = netsWorld(server);
  live.latestMax = 5000;
  const page = await open({ init: fakeNotifications('granted') });
  await page.evaluate(() => { window.__tones = 0; window.playPingTone = () => { window.__tones += 1; }; });
  await page.evaluate(() => pollOrders());
  for (let i = 0; i < 2003; i += 1) live.notify('ALPHA', { kind: 'ping', from_callsign: `OP${i}` });
  await page.evaluate(() => document.getElementById('log').replaceChildren());
  await page.evaluate(() => pollOrders());
  const newest = [1998, 1999, 2000, 2001, 2002].map((i) => `OP${i} pinged you`);
  assert.deepEqual(await toasts(page), [['NOTICES', '+1998 more notices'], ...newest.map((line) => ['PING', line])]);
  assert.deepEqual((await logTexts(page)).reverse(),
    ['SYSTEM: +1998 more notices — open NOTICES', ...newest.map((line) => `SYSTEM: ${line}`)]);
  assert.deepEqual(await page.evaluate(() => [window.__tones, window.__notifications.length]), [1, 5]);
  assert.equal(await page.evaluate(() => document.getElementById('notifBadge').textContent), '99+');
  await page.evaluate(() => document.querySelector('#toasts .toast').click());
  assert.equal(await page.evaluate(() => document.getElementById('notifOverlay').hidden), false, 'the count opens NOTICES');
  await page.evaluate(() => pollOrders());
  assert.equal(await page.evaluate(() => window.__tones), 1, 'nothing is announced twice');
});
