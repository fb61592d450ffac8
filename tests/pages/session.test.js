// Sign-in and session against the fake server: the server client, which session
// a page starts with, where an account lands, the Discord and callsign steps, and
// what signing out leaves behind.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./support/browser');
const { FakeQuorixServer, installAccountRoutes } = require('./support/fake_server');
const { openComms, settled, nextModal, answerModal } = require('./support/comms_session');

let h;
let server;
let world;

const ACCOUNTS = () => [
  { id: 'a1', callsign: 'ALPHA', discord_username: 'alpha#1', status: 'approved', role: 'command', is_admin: false },
  { id: 'b2', callsign: 'BRAVO', discord_username: 'bravo#2', status: 'approved', role: 'member' },
  { id: 'n3', callsign: null, discord_username: 'newbie', status: 'pending', role: 'member', is_admin: false },
  { id: 'p4', callsign: 'PAPA', discord_username: '<b>pa</b>', status: 'pending', role: 'member', is_admin: false },
  { id: 'r5', callsign: 'ROMEO', discord_username: 'romeo', status: 'revoked', role: 'member', is_admin: false },
];
const TOKENS = () => ({ 'tok-a': 'a1', 'tok-b': 'b2', 'tok-n': 'n3', 'tok-p': 'p4', 'tok-r': 'r5' });

before(async () => {
  h = await startHarness();
  server = new FakeQuorixServer();
  await server.start();
});
after(async () => {
  await server.close();
  await h.close();
});

function fresh(extra = {}) {
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  world = installAccountRoutes(server, { accounts: ACCOUNTS(), tokens: TOKENS(), ...extra });
}

const stored = (page) => page.evaluate(() => localStorage.getItem('quorix_token'));
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const meAuth = () => server.requests('GET', '/api/auth/me').map((r) => r.headers.authorization);

test('apiFetch: refusals carry the server message and status, odd bodies read as empty objects', async () => {
  fresh();
  const page = await openComms(h, server, {});
  const rows = [
    ['a 502 HTML page names the status', { status: 502, text: '<html>bad gateway</html>' }, { error: 'request failed (502)', status: 502 }],
    ['a 400 with an empty error names the status', { status: 400, json: { error: '' } }, { error: 'request failed (400)', status: 400 }],
    ['a 409 shows the server words unchanged', { status: 409, json: { error: 'callsign  TAKEN ' } }, { error: 'callsign  TAKEN ', status: 409 }],
    ['a 200 with an empty body is an empty object', { status: 200, text: '' }, { value: {} }],
    ['a 200 with JSON null is an empty object', { status: 200, text: 'null' }, { value: {} }],
    ['a 200 list comes back as the list', { status: 200, json: [1, 2] }, { value: [1, 2] }],
  ];
  for (const [label, answer, expected] of rows) {
    server.route('GET', '/api/probe', () => answer);
    const got = await page.evaluate(() => apiFetch('/api/probe').then((value) => ({ value }), (e) => ({ error: e.message, status: e.status })));
    assert.deepEqual(got, expected, label);
  }
  server.fail('GET', '/api/probe', { drop: true });
  const dropped = await page.evaluate(() => apiFetch('/api/probe').catch((e) => ({ status: e.status, hasStatus: 'status' in e })));
  assert.deepEqual(dropped, { hasStatus: false }, 'a network failure has no status');
  server.clearFailures();

  // Header order: JSON type, then the session token, then the caller's own (which wins).
  server.route('POST', '/api/probe', ({ headers }) => ({ json: { type: headers['content-type'], auth: headers.authorization } }));
  await page.evaluate(() => { authToken = 'tok-own'; });
  assert.deepEqual(await page.evaluate(() => apiFetch('/api/probe', { method: 'POST', body: '{}' })),
    { type: 'application/json', auth: 'Bearer tok-own' });
  assert.deepEqual(await page.evaluate(() => apiFetch('/api/probe', { method: 'POST', body: '{}', headers: { Authorization: 'Bearer other' } })),
    { type: 'application/json', auth: 'Bearer other' });
  assert.equal(server.requests('GET', '/api/health').at(-1).headers.authorization, undefined, 'the health check carries no token');
  assert.equal(await text(page, 'apiText'), 'API LIVE');
  await page.closeAll();
});

test('which session a page starts with: stored, link, or the operator\'s choice', async () => {
  // [label, stored, link token, link /me status, dialog answer (undefined: no dialog), token taken]
  const rows = [
    ['no link: the stored session', 'tok-b', null, null, undefined, 'tok-b'],
    ['nothing stored: the link', null, 'tok-a', null, undefined, 'tok-a'],
    ['the same token: no question', 'tok-b', 'tok-b', null, undefined, 'tok-b'],
    ['a dead link keeps the stored session without asking', 'tok-b', 'tok-dead', 401, undefined, 'tok-b'],
    ['a live link, confirmed', 'tok-b', 'tok-a', 200, true, 'tok-a'],
    ['a live link, cancelled', 'tok-b', 'tok-a', 200, false, 'tok-b'],
    ['no evidence either way still asks, without a name', 'tok-b', 'tok-a', 502, true, 'tok-a'],
  ];
  for (const [label, storedToken, link, linkStatus, answer, taken] of rows) {
    fresh();
    if (linkStatus === 502) server.fail('GET', '/api/auth/me', { status: 502, times: 1 });
    const page = await openComms(h, server, {
      token: storedToken || undefined, fragment: link ? `quorix_token=${link}` : undefined, settle: false,
    });
    if (answer !== undefined) {
      const m = await nextModal(page);
      assert.equal(m.title, 'SWITCH SESSION?', label);
      const name = linkStatus === 502 ? 'a different account' : 'ALPHA';
      assert.ok(m.body.startsWith(`This page was opened with a sign-in link for ${name}, but this browser is already signed in.`), label);
      assert.ok(m.body.includes('CANCEL keeps the session you already had.'), label);
      await answerModal(page, answer);
    }
    await settled(page);
    assert.equal(await stored(page), taken, label);
    assert.equal(meAuth().at(-1), `Bearer ${taken}`, `${label}: the session used`);
    assert.equal(await page.evaluate(() => location.hash), '', `${label}: the token left the address bar`);
    assert.equal(await page.evaluate(() => document.getElementById('modalOverlay').hidden), true, label);
    await page.closeAll();
  }
});

test('a sign-in error in the link is shown on the card and leaves the address', async () => {
  fresh();
  const page = await openComms(h, server, { fragment: 'quorix_error=' + encodeURIComponent('Discord said no <b>x</b>') });
  assert.equal(await text(page, 'authError'), 'Discord said no <b>x</b>');
  assert.equal(await page.evaluate(() => location.href.includes('#')), false);
  await page.closeAll();
});

test('a dead session is forgotten; an unreachable server keeps it', async () => {
  const rows = [
    ['401', { status: 401, json: { error: 'nope' } }, false],
    ['403', { status: 403, json: { error: 'account refused' } }, false],
    ['a message naming the session', { status: 500, json: { error: 'Session expired' } }, false],
    ['a 502 page from a proxy', { status: 502, json: {} }, true],
    ['a 503', { status: 503, json: { error: 'maintenance' } }, true],
    ['no answer at all', { drop: true }, true],
  ];
  for (const [label, failure, kept] of rows) {
    fresh();
    server.fail('GET', '/api/auth/me', failure);
    const page = await openComms(h, server, { token: 'tok-b' });
    assert.equal(await stored(page), kept ? 'tok-b' : null, label);
    assert.equal(await page.evaluate(() => authToken), kept ? 'tok-b' : null, label);
    assert.equal(await text(page, 'authModeLabel'), 'OPERATOR SIGN-IN', label);
    assert.equal(await text(page, 'authError'),
      kept ? 'QUORIX is not reachable — your session was kept. Retrying… (1/6)' : '', label);
    await page.closeAll();
  }
});

// The retry delay is the page's own constant; these pages run that timer faster.
function fastRetries() {
  const real = window.setTimeout;
  window.setTimeout = (fn, ms, ...a) => real(fn, ms === 5000 ? 5 : ms, ...a);
}

test('boot retries six times, then gives the final word and stops', async () => {
  fresh();
  server.fail('GET', '/api/auth/me', { status: 502 });
  const page = await openComms(h, server, { token: 'tok-b', init: fastRetries, settle: false });
  await page.waitForFunction(() => document.getElementById('authError').textContent.startsWith('QUORIX is not reachable. Your session'));
  assert.equal(await text(page, 'authError'), 'QUORIX is not reachable. Your session was kept — reload once the server is back.');
  const asked = server.requests('GET', '/api/auth/me').length;
  assert.equal(asked, 7, 'the first try and six retries');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(server.requests('GET', '/api/auth/me').length, asked, 'no retry after the final word');
  assert.equal(await stored(page), 'tok-b');
  await page.closeAll();
});

test('a retry that reaches the server lets the operator in', async () => {
  fresh();
  server.fail('GET', '/api/auth/me', { status: 503, times: 2 });
  const page = await openComms(h, server, { token: 'tok-b', init: fastRetries, settle: false });
  await page.waitForFunction(() => sessionLive);
  assert.equal(await page.evaluate(() => getCallsign()), 'BRAVO');
  assert.equal(await page.evaluate(() => document.getElementById('authScreen').hidden), true);
  await page.closeAll();
});
