// Sign-in and session against the fake server: the server client, which session
// a page starts with, where an account lands, the Discord and callsign steps, and
// what signing out leaves behind.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeQuorixServer, installAccountRoutes } = require('./support/fake_server');
const { openComms, reopenComms, settled, nextModal, answerModal, stillPending } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');
const { installFakeMic } = require('./support/nets_session');
const { pageClock } = require('./support/clock');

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

useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One page for the whole file, loaded again for each test and row as openComms
// would open it; leave() ends it before the server is reset for the next.
let shared = null;
async function comms(opts = {}) {
  if (!shared) {
    shared = await openComms(h, server, opts);
    return shared;
  }
  return reopenComms(shared, opts);
}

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
  const page = await comms({});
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
  await page.evaluate(() => { session.token = 'tok-own'; });
  assert.deepEqual(await page.evaluate(() => apiFetch('/api/probe', { method: 'POST', body: '{}' })),
    { type: 'application/json', auth: 'Bearer tok-own' });
  assert.deepEqual(await page.evaluate(() => apiFetch('/api/probe', { method: 'POST', body: '{}', headers: { Authorization: 'Bearer other' } })),
    { type: 'application/json', auth: 'Bearer other' });
  assert.equal(server.requests('GET', '/api/health').at(-1).headers.authorization, undefined, 'the health check carries no token');
  assert.equal(await text(page, 'apiText'), 'API LIVE');
  await page.leave();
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
    const page = await comms({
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
    await page.leave();
  }
});

test('a sign-in error in the link is shown on the card and leaves the address', async () => {
  fresh();
  const page = await comms({ fragment: 'quorix_error=' + encodeURIComponent('Discord said no <b>x</b>') });
  assert.equal(await text(page, 'authError'), 'Discord said no <b>x</b>');
  assert.equal(await page.evaluate(() => location.href.includes('#')), false);
  await page.leave();
});

test('a dead session is forgotten; an unreachable server keeps it', async () => {
  const rows = [
    ['401', { status: 401, json: { error: 'nope' } }, false],
    ['403', { status: 403, json: { error: 'account refused' } }, false],
    ['a 500 whose message names the session', { status: 500, json: { error: 'Session store unavailable' } }, true],
    ['a 502 page from a proxy', { status: 502, json: {} }, true],
    ['a 503', { status: 503, json: { error: 'maintenance' } }, true],
    ['no answer at all', { drop: true }, true],
  ];
  for (const [label, failure, kept] of rows) {
    fresh();
    server.fail('GET', '/api/auth/me', failure);
    const page = await comms({ token: 'tok-b' });
    assert.equal(await stored(page), kept ? 'tok-b' : null, label);
    assert.equal(await page.evaluate(() => session.token), kept ? 'tok-b' : null, label);
    assert.equal(await text(page, 'authModeLabel'), 'OPERATOR SIGN-IN', label);
    // A slow machine may already be on a later retry when the card is read.
    const shown = await text(page, 'authError');
    if (kept) assert.match(shown, /^QUORIX is not reachable — your session was kept\. Retrying… \([1-6]\/6\)$/, label);
    else assert.equal(shown, '', label);
    await page.leave();
  }
});

// The page's start-up retry on the page clock: a retry armed with the page's own
// delay, BOOT_RETRY_MS, runs only when the test moves the clock on by that delay.
const retryClock = pageClock('start-up retries');

// Moves the page clock on by the retry delay each time a retry is armed on it,
// until `done` (page code) holds: answers how many retries ran.
async function runRetries(page, done) {
  for (let ran = 0; ; ran += 1) {
    const state = await page.waitForFunction(`(${done})() ? 'done' : (__clock.delays().length ? 'armed' : '')`);
    if (await state.jsonValue() === 'done') return ran;
    await page.evaluate(() => __clock.advance(BOOT_RETRY_MS));
  }
}

test('boot retries six times, then gives the final word and stops', async () => {
  // A token of its own, so a page of an earlier test still closing is not counted.
  fresh({ tokens: { ...TOKENS(), 'tok-retry': 'b2' } });
  server.fail('GET', '/api/auth/me', { status: 502 });
  const mine = () => meAuth().filter((a) => a === 'Bearer tok-retry').length;
  const page = await comms({ token: 'tok-retry', init: retryClock, settle: false });
  const retries = await runRetries(page, () => document.getElementById('authError').textContent.startsWith('QUORIX is not reachable. Your session'));
  assert.equal(await text(page, 'authError'), 'QUORIX is not reachable. Your session was kept — reload once the server is back.');
  const asked = mine();
  assert.equal(asked, 7, 'the first try and six retries');
  assert.equal(retries, 6, 'each retry waited the page\'s own delay');
  assert.deepEqual(await page.evaluate(() => __clock.delays()), [], 'no retry armed after the final word');
  await page.evaluate(() => __clock.advance(10 * BOOT_RETRY_MS));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(mine(), asked, 'no retry after the final word');
  assert.equal(await stored(page), 'tok-retry');
  await page.leave();
});

test('a retry that reaches the server lets the operator in', async () => {
  fresh();
  server.fail('GET', '/api/auth/me', { status: 503, times: 2 });
  const page = await comms({ token: 'tok-b', init: retryClock, settle: false });
  const retries = await runRetries(page, () => session.live);
  assert.equal(await page.evaluate(() => getCallsign()), 'BRAVO');
  assert.equal(retries, 2, 'two retries, each after the page\'s own delay');
  assert.equal(await page.evaluate(() => document.getElementById('authScreen').hidden), true);
  await page.leave();
});

test('an answer that is not QUORIX data (a portal page with 200) is no account: the session is kept and retried', async () => {
  fresh();
  server.fail('GET', '/api/auth/me', { status: 200, text: '<!DOCTYPE html><html><body>Sign in to the hotel Wi-Fi</body></html>', times: 1 });
  const page = await comms({ token: 'tok-a', init: retryClock, settle: false });
  const retries = await runRetries(page, () => session.live);
  assert.equal(await page.evaluate(() => getCallsign()), 'ALPHA');
  assert.equal(server.requests('GET', '/api/auth/me').length, 2, 'the portal answer, then the retry');
  assert.equal(retries, 1, 'the retry waited the page\'s own delay');
  assert.equal(await stored(page), 'tok-a');
  await page.leave();
  // The same answer from the callsign step is a failure there, not a new account.
  fresh();
  const step = await comms({ token: 'tok-n' });
  server.fail('POST', '/api/auth/callsign', { status: 200, text: '<html>portal</html>' });
  await step.evaluate(() => { document.getElementById('authCallsign').value = 'NEWBIE'; return submitCallsign(); });
  assert.match(await text(step, 'authError'), /not QUORIX data \(200\)/);
  assert.equal(await stored(step), 'tok-n');
  await step.leave();
});

test('sign-in runs once: a start-up retry still waiting is cancelled by a Discord sign-in', async () => {
  fresh({ discordAccount: 'b2' });
  server.fail('GET', '/api/auth/me', { status: 502, times: 1 });
  const page = await comms({ token: 'tok-b', answers: DISCORD_ANSWERS, init: retryClock });
  assert.equal(await text(page, 'authError'), 'QUORIX is not reachable — your session was kept. Retrying… (1/6)');
  assert.deepEqual(await page.evaluate(() => __clock.delays()), [await page.evaluate(() => BOOT_RETRY_MS)], 'the retry is waiting');
  // The structure poll's own fetches of the net list aside; a boot the retry
  // starts is kept, to wait for.
  await page.evaluate(() => {
    window.pollStructure = () => Promise.resolve();
    const realBoot = boot;
    window.__boots = [];
    window.boot = () => { const run = realBoot(); window.__boots.push(run); return run; };
  });
  await page.evaluate(() => startDiscordLogin());
  // Past the retry delay: nothing runs a second time.
  await page.evaluate(() => { __clock.advance(BOOT_RETRY_MS); return Promise.allSettled(window.__boots); });
  const authenticated = await page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent)
    .filter((l) => l.includes('authenticated')).length);
  assert.equal(authenticated, 1, 'one "authenticated" line');
  assert.equal(server.requests('GET', '/api/channels').length, 1, 'one net list fetch');
  await page.leave();
});

test('a known account lands on its step', async () => {
  const rows = [
    ['no callsign yet', 'tok-n', 'CHOOSE YOUR CALLSIGN', 'authStepCallsign', null],
    ['pending', 'tok-p', 'AWAITING CLEARANCE', 'authStepPending',
      'AWAITING COMMAND APPROVALYou are signed in as <b>pa</b> and requested the callsign PAPA. A COMMAND operator has to approve you before you can join a net. This screen checks every few seconds — leave it open, or come back later.'],
    ['revoked', 'tok-r', 'AWAITING CLEARANCE', 'authStepPending',
      'ACCESS WITHDRAWNYour QUORIX access has been revoked by COMMAND. Speak to your chain of command if you think this is a mistake.'],
  ];
  for (const [label, token, mode, step, message] of rows) {
    fresh();
    const page = await comms({ token });
    assert.equal(await text(page, 'authModeLabel'), mode, label);
    const shown = await page.evaluate(() => ['authStepLogin', 'authStepCallsign', 'authStepPending']
      .filter((id) => !document.getElementById(id).hidden));
    assert.deepEqual(shown, [step], label);
    if (message) assert.equal(await text(page, 'authPendingMsg'), message, label);
    assert.equal(await page.evaluate(() => session.pendingPoll !== null), step === 'authStepPending', `${label}: the 8 s check`);
    assert.equal(await page.evaluate(() => session.live), false, label);
    await page.leave();
  }
  fresh();
  const page = await comms({ token: 'tok-a' });
  assert.equal(await page.evaluate(() => document.getElementById('authScreen').hidden), true);
  assert.equal(await text(page, 'identityChip'), 'ALPHA · COMMAND');
  assert.equal(await text(page, 'pttIdentityReadout'), 'ALPHA COMMAND');
  const shown = await page.evaluate(() => ['logoutBtn', 'manageAccountsBtn', 'overrideBtn', 'atcBtn', 'profileBtn', 'audioBtn', 'bugBtn', 'bugAdminBtn']
    .filter((id) => !document.getElementById(id).hidden));
  assert.deepEqual(shown, ['logoutBtn', 'manageAccountsBtn', 'overrideBtn', 'atcBtn', 'profileBtn', 'audioBtn', 'bugBtn']);
  await page.leave();
});

test('CHECK AGAIN pressed twice after approval lets the operator in once; a dead session on the check signs out', async () => {
  fresh();
  const page = await comms({ token: 'tok-p' });
  await page.evaluate(() => { window.__logs = []; window.addLog = (...a) => window.__logs.push(a); });
  world.accounts.find((a) => a.id === 'p4').status = 'approved';
  server.fail('GET', '/api/auth/me', { delayMs: 150, times: 1 });
  await page.evaluate(() => {
    document.getElementById('pendingRecheck').click();
    document.getElementById('pendingRecheck').click();
  });
  await page.waitForFunction(() => session.live && !session.flights.has('status check'));
  const lines = await page.evaluate(() => window.__logs.map((a) => a.slice(0, 3).join(' | ')));
  assert.deepEqual(lines, ['SYSTEM | COMMAND NET | operator PAPA authenticated (MEMBER)']);
  assert.equal(await page.evaluate(() => session.pendingPoll), null, 'the pending poll stopped');
  await page.leave();

  fresh();
  const revoked = await comms({ token: 'tok-p' });
  delete world.tokens['tok-p'];
  await revoked.evaluate(() => recheckStatus());
  assert.equal(await stored(revoked), null);
  assert.equal(await text(revoked, 'authModeLabel'), 'OPERATOR SIGN-IN');
  assert.equal(await revoked.evaluate(() => session.pendingPoll), null);
  await revoked.leave();
});

// What a late answer could do to a signed-out page: let the operator back in,
// send requests without a token, or take the microphone.
async function signedOutState(page) {
  return page.evaluate(() => ({
    live: session.live, user: session.user, mode: document.getElementById('authModeLabel').textContent,
    card: !document.getElementById('authScreen').hidden, poll: session.pendingPoll, mics: __fakeMic.requests, mic: micGranted,
    log: document.getElementById('log').textContent,
  }));
}
const SIGNED_OUT = { live: false, user: null, mode: 'OPERATOR SIGN-IN', card: true, poll: null, mics: 0, mic: false, log: '' };
const AUTO_MIC = { get_config: { resolve: { auto_enable_mic: true } } };
const SESSION_PATHS = ['/api/channels', '/api/channels/presence', '/api/auth/pending', '/api/secure-channels'];
const sessionRequests = () => server.requests().filter((r) => SESSION_PATHS.includes(r.path)).map((r) => r.path);

test('"Sign out" on the pending step while a status check is out: its answer changes nothing', async () => {
  // [label, the account's status when the check lands]
  const rows = [['approved meanwhile', 'approved'], ['still pending', 'pending']];
  for (const [label, status] of rows) {
    fresh();
    const page = await comms({ token: 'tok-p', answers: AUTO_MIC, init: installFakeMic });
    world.accounts.find((a) => a.id === 'p4').status = status;
    // The check is answered only after the sign-out.
    let answer;
    server.fail('GET', '/api/auth/me', { until: new Promise((r) => { answer = r; }), times: 1 });
    await page.evaluate(() => { window.__check = recheckStatus(); });
    await page.evaluate(() => document.getElementById('authSignOut').click());
    answer();
    // The check belongs to the session that ended: its request never answers.
    assert.equal(await stillPending(page, 'window.__check'), true, label);
    await page.evaluate(() => checkApiHealth());
    assert.deepEqual(await signedOutState(page), SIGNED_OUT, label);
    assert.deepEqual(sessionRequests(), [], `${label}: no session request`);
    assert.equal(await stored(page), null, label);
    await page.leave();
  }
});

test('a sign-out while sign-in asks whether to take the microphone: the microphone stays untouched', async () => {
  fresh();
  const page = await comms({
    token: 'tok-a', answers: { get_config: { hold: true } }, init: installFakeMic, settle: false,
  });
  await page.waitForFunction(() => __shellRecorder.held.some((c) => c.cmd === 'get_config'));
  await page.evaluate(() => {
    signOut();
    __shellRecorder.held.find((c) => c.cmd === 'get_config').resolve({ auto_enable_mic: true });
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await page.evaluate(() => [__fakeMic.requests, micGranted, session.live]), [0, false, false]);
  await page.leave();
});

test('the callsign step: empty, taken, approved meanwhile, accepted', async () => {
  const rows = [
    ['empty', '  ', null, 'enter a callsign', 'CHOOSE YOUR CALLSIGN'],
    ['taken: the server words', 'bravo', null, 'callsign BRAVO is already taken', 'CHOOSE YOUR CALLSIGN'],
    ['approved meanwhile under another callsign', 'bravo', (w) => { Object.assign(w.accounts[2], { callsign: 'NOVA', status: 'approved' }); }, '', null],
    ['accepted: a new token, then the pending step', ' nova ', null, '', 'AWAITING CLEARANCE'],
  ];
  for (const [label, typed, meanwhile, error, mode] of rows) {
    fresh();
    const page = await comms({ token: 'tok-n' });
    if (meanwhile) meanwhile(world);
    await page.evaluate((t) => { document.getElementById('authCallsign').value = t; }, typed);
    await page.evaluate(() => submitCallsign());
    assert.equal(await text(page, 'authError'), error, label);
    if (mode) assert.equal(await text(page, 'authModeLabel'), mode, label);
    else assert.equal(await page.evaluate(() => session.live && getCallsign()), 'NOVA', label);
    assert.equal(await page.evaluate(() => document.getElementById('callsignSubmit').disabled), false, label);
    if (label.startsWith('accepted')) {
      assert.deepEqual(server.requests('POST', '/api/auth/callsign').at(-1).body, { callsign: 'nova' });
      const token = await stored(page);
      assert.notEqual(token, 'tok-n');
      assert.equal(world.tokens[token], 'n3');
    }
    await page.leave();
  }
});

const DISCORD_ANSWERS = {
  discord_redirect_uri: { resolve: 'http://127.0.0.1:47821/callback' },
  discord_login: { resolve: 'CODE-123' },
};

test('desktop Discord sign-in: loopback address, fresh state, the code exchanged, and the token kept away from the shell', async () => {
  fresh({ discordAccount: 'b2' });
  const page = await comms({ answers: DISCORD_ANSWERS });
  await page.evaluate(() => { Math.random = () => { throw new Error('Math.random used'); }; });
  await page.evaluate(() => startDiscordLogin());
  assert.equal(await page.evaluate(() => session.live && getCallsign()), 'BRAVO');

  const authorize = server.requests('GET', '/api/auth/discord/authorize-url')[0].query;
  const state = authorize.get('state');
  assert.equal(authorize.get('redirectUri'), 'http://127.0.0.1:47821/callback');
  assert.match(state, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const login = await page.evaluate(() => __shellRecorder.callsOf('discord_login')[0].args);
  assert.deepEqual(login, { url: `https://discord.com/oauth2/authorize?state=${state}`, state });
  assert.deepEqual(server.requests('POST', '/api/auth/discord/exchange')[0].body,
    { code: 'CODE-123', redirectUri: 'http://127.0.0.1:47821/callback' });

  const token = await stored(page);
  assert.equal(world.tokens[token], 'b2');
  const shellSaw = await page.evaluate(() => JSON.stringify(__shellRecorder.calls) + JSON.stringify(__shellRecorder.store));
  assert.equal(shellSaw.includes(token), false, 'the session token never reaches the shell');
  assert.equal(await page.evaluate(() => document.body.innerText.includes(session.token)), false, 'nor the screen');
  await page.leave();
});

test('desktop Discord sign-in: the exchange has no reader flag, so REPORTS waits for the follow-up check', async () => {
  fresh({ discordAccount: 'b2' });
  world.accounts[1].is_admin = true;
  const page = await comms({ answers: DISCORD_ANSWERS });
  // The check answers only once the button has been read.
  let answer;
  server.fail('GET', '/api/auth/me', { until: new Promise((r) => { answer = r; }), times: 1 });
  await page.evaluate(() => startDiscordLogin());
  assert.equal(await page.evaluate(() => document.getElementById('bugAdminBtn').hidden), true);
  answer();
  await page.waitForFunction(() => !document.getElementById('bugAdminBtn').hidden);
  await page.leave();
});

test('desktop Discord sign-in failures show their words and give the button back', async () => {
  const rows = [
    ['the operator cancelled', {}, { discord_login: { reject: 'You cancelled the Discord sign-in.' } }, null, 'You cancelled the Discord sign-in.'],
    ['not set up on the server', { discordConfigured: false }, {}, null, 'Discord sign-in is not set up on this server yet. Ask COMMAND.'],
    ['the exchange refused', {}, {}, { status: 400, json: { error: 'code already used' } }, 'code already used'],
  ];
  for (const [label, extra, answers, exchangeFailure, shown] of rows) {
    fresh({ discordAccount: 'b2', ...extra });
    if (exchangeFailure) server.fail('POST', '/api/auth/discord/exchange', exchangeFailure);
    const page = await comms({ answers: { ...DISCORD_ANSWERS, ...answers } });
    await page.evaluate(() => startDiscordLogin());
    assert.equal(await text(page, 'authError'), shown, label);
    const button = await page.evaluate(() => [document.getElementById('discordLoginBtn').textContent, document.getElementById('discordLoginBtn').disabled]);
    assert.deepEqual(button, ['SIGN IN WITH DISCORD', false], label);
    assert.equal(await stored(page), null, label);
    await page.leave();
  }
});

test('the sign-in state comes from the cryptographic source only', async () => {
  fresh();
  const page = await comms({});
  const states = await page.evaluate(() => {
    Math.random = () => 0.5;
    const out = { uuid: freshSignInState() };
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    out.bytes = freshSignInState();
    out.bytes2 = freshSignInState();
    Object.defineProperty(window, 'crypto', { value: undefined, configurable: true });
    try { out.none = freshSignInState(); } catch (e) { out.none = 'threw: ' + e.message; }
    return out;
  });
  assert.match(states.uuid, /^[0-9a-f-]{36}$/);
  assert.match(states.bytes, /^[0-9a-f]{32}$/);
  assert.notEqual(states.bytes, states.bytes2);
  assert.equal(states.none, 'threw: This browser has no secure random source, so the Discord sign-in cannot start.');
  await page.leave();
});

test('the desktop hides the installers; without the shell the button hands the whole page to the server', async () => {
  fresh();
  const page = await comms({});
  assert.equal(await page.evaluate(() => document.getElementById('authDownloads').hidden), true);
  await page.evaluate(() => { delete window.__QUORIX_SHELL__; });
  const nav = page.waitForRequest((r) => r.url().endsWith('/api/auth/discord/start'));
  await page.evaluate(() => { document.getElementById('discordLoginBtn').click(); });
  assert.equal((await nav).url(), `${server.origin}/api/auth/discord/start`);
  await page.leave();
});

test('the page announces signing in and out, so the desktop checks in at once', async () => {
  fresh();
  const page = await comms({
    token: 'tok-a',
    init: () => {
      window.__announced = [];
      // What a listener reads at the moment of the announcement.
      window.addEventListener('quorix:session-changed', () => window.__announced.push(session.live && !!session.user));
    },
  });
  await page.evaluate(() => signOut());
  assert.deepEqual(await page.evaluate(() => window.__announced), [true, false]);
  await page.leave();
});

test('signing out leaves nothing of the operator readable', async () => {
  fresh();
  const page = await comms({ token: 'tok-a' });
  await page.evaluate(async () => {
    session.keyBundle = { publicKey: '{}', wrappedPrivateKey: 'x' };
    const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    session.privateKey = pair.privateKey;
    session.publicJwk = { kty: 'EC' };
    await openAccountsManager();
    await openProfile('BRAVO');
    document.getElementById('bugText').value = 'half-written';
    session.identityChange = true;
    session.channelsLoaded = true;
  });
  assert.equal(await page.evaluate(() => document.getElementById('accountsList').textContent.includes('BRAVO')), true);
  await page.evaluate(() => { window.__ended = session; });
  await page.evaluate(() => signOut());
  const after = await page.evaluate(() => ({
    token: localStorage.getItem('quorix_token'), sessionToken: session.token, user: session.user, live: session.live,
    channelsLoaded: session.channelsLoaded, identityChange: session.identityChange,
    unlocked: identityUnlocked(), pub: session.publicJwk, bundle: session.keyBundle, cache: accountsCache.length, profTarget,
    reader: session.reportsReader, callsign: getCallsign(), replaced: window.__ended !== session && window.__ended.ended,
    text: ['identityChip', 'accountsList', 'profHistory', 'bugAdminList'].map((id) => document.getElementById(id).textContent).join(''),
    fields: ['profCallsign', 'profRank', 'profAssignment', 'profNotes'].map((id) => document.getElementById(id).value).join(''),
    readout: document.getElementById('pttIdentityReadout').textContent,
    shown: ['accountsOverlay', 'profileOverlay', 'bugOverlay', 'bugAdminOverlay', 'logoutBtn', 'manageAccountsBtn', 'profileBtn', 'bugBtn', 'bugAdminBtn']
      .filter((id) => !document.getElementById(id).hidden),
    mode: document.getElementById('authModeLabel').textContent,
  }));
  assert.deepEqual(after, {
    token: null, sessionToken: null, user: null, live: false, channelsLoaded: false, identityChange: false,
    unlocked: false, pub: null, bundle: null, cache: 0, profTarget: null, reader: false, callsign: 'UNKNOWN', replaced: true,
    text: '', fields: '', readout: '—', shown: [], mode: 'OPERATOR SIGN-IN',
  });
  await page.leave();
});
