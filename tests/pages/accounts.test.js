// The accounts manager, the operator profile and problem reports: COMMAND's
// decisions as requests, what each dialog sends, and that no name from the
// server is ever read as markup.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');
const { FakeQuorixServer, installAccountRoutes } = require('./support/fake_server');
const { openComms, reopenComms, nextModal, answerModal } = require('./support/comms_session');
const { useBrowserAndServer, waitUntil } = require('./support/suite');

const XSS = '<img src=x onerror="window.__xss=1">';
const NOW = Date.parse('2024-05-01T12:00:00Z');
const ago = (minutes) => new Date(NOW - minutes * 60000).toISOString();

test('filter, relative time and callsign rules', () => {
  const page = loadFragments(['15-session-scope.js', '20-utils.js', '40-api.js', '45-accounts.js'], { globals: { document: { getElementById: () => null } } });
  const { filterAccounts, agoText, normalizeCallsignLocal } = page.context;
  const list = [
    { callsign: 'ALPHA', discord_username: 'al', status: 'approved', role: 'command' },
    { callsign: 'PENDINGTON', discord_username: 'pd', status: 'approved', role: 'member' },
    { callsign: null, discord_username: 'newbie', status: 'pending', role: 'member' },
    { callsign: 'ZED', discord_username: null, status: 'pending', role: 'command' },
    { callsign: 'ROMEO', discord_username: 'ro', status: 'revoked', role: 'member' },
  ];
  const rows = [
    ['empty query filters nothing', '  ', ['ALPHA', 'PENDINGTON', null, 'ZED', 'ROMEO'], 0],
    ['"pending" matches the status and a callsign containing it', 'pending', ['PENDINGTON', null, 'ZED'], 0],
    ['"command" matches the role whatever the status', 'COMMAND', ['ALPHA', 'ZED'], 1],
    ['a second word narrows', 'pending command', ['ZED'], 1],
    ['a discord name', 'newb', [null], 1],
    ['hiding two pending requests', 'approved', ['ALPHA', 'PENDINGTON'], 2],
  ];
  for (const [label, query, shown, hiddenPending] of rows) {
    const got = filterAccounts(list, query);
    assert.deepEqual(Array.from(got.shown, (a) => a.callsign), shown, label);
    assert.equal(got.hidden, list.length - shown.length, label);
    assert.equal(got.hiddenPending, hiddenPending, label);
  }
  const times = [
    ['missing', null, null], ['unparseable', 'yesterday-ish', null], ['9 minutes', ago(9), 'just now'],
    ['10 minutes', ago(10), '10 min ago'], ['59 minutes', ago(59), '59 min ago'], ['61 minutes', ago(61), '1 hour ago'],
    ['23 hours', ago(23 * 60 + 59), '23 hours ago'], ['25 hours', ago(25 * 60), '1 day ago'], ['49 hours', ago(49 * 60), '2 days ago'],
  ];
  for (const [label, iso, expected] of times) assert.equal(agoText(iso, NOW), expected, label);
  const names = [['trim and upper', '  bravo-1 ', 'BRAVO-1'], ['drops the rest', 'a b!c_d.é', 'ABC_D'], ['nothing left', '!!', ''], ['none', null, '']];
  for (const [label, raw, expected] of names) assert.equal(normalizeCallsignLocal(raw), expected, label);
});

let h;
let server;
let world;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const ACCOUNTS = () => [
  { id: 'a/1', callsign: 'ALPHA', discord_username: 'alpha', status: 'approved', role: 'command', is_admin: true, last_seen: new Date().toISOString() },
  { id: 'b?2', callsign: 'BR/AVO', discord_username: 'bravo', status: 'approved', role: 'member', last_seen: null, rank: 'LT', assignment: 'Ship' },
  { id: 'n 3', callsign: null, discord_username: 'newbie', status: 'pending', role: 'member' },
  { id: 'p#4', callsign: 'PAPA', discord_username: 'papa', status: 'pending', role: 'member' },
  { id: 'r5', callsign: 'ROMEO', discord_username: null, status: 'revoked', role: 'member' },
  { id: 'c6', callsign: 'CHARLIE', discord_username: 'ch', status: 'approved', role: 'command' },
];

// One page for the file, loaded anew (fresh storage) for each test and row
// instead of a new one opened; leave() ends it before the server is reset.
let shared = null;
async function asOperator(token, accounts = ACCOUNTS()) {
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  world = installAccountRoutes(server, { accounts, tokens: { 'tok-a': 'a/1', 'tok-b': 'b?2' } });
  if (shared) return reopenComms(shared, { token });
  shared = await openComms(h, server, { token });
  return shared;
}

const rowButton = (page, callsignOrDiscord, label) => page.evaluate((who, l) => {
  const row = [...document.querySelectorAll('#accountsList .acct-row')].find((r) => r.textContent.includes(who));
  [...row.querySelectorAll('button')].find((b) => b.textContent === l).click();
}, callsignOrDiscord, label);

test('each COMMAND decision sends its request, ids and callsigns encoded, and the list is asked for again', async () => {
  // [label, row, button, dialog answers, method, path, body]
  const rows = [
    ['approve under the requested callsign', 'PAPA', 'APPROVE', [true], 'POST', '/api/auth/accounts/p%234/approve', { role: 'member' }],
    ['approve without a callsign assigns one', 'newbie', 'APPROVE', ['nova'], 'POST', '/api/auth/accounts/n%203/approve', { role: 'member', callsign: 'nova' }],
    ['deny', 'PAPA', 'DENY', [true], 'POST', '/api/auth/accounts/p%234/revoke', null],
    ['revoke', 'BR/AVO', 'REVOKE', [true], 'POST', '/api/auth/accounts/b%3F2/revoke', null],
    ['restore', 'ROMEO', 'RESTORE', [true], 'POST', '/api/auth/accounts/r5/approve', { role: 'member' }],
    ['promote', 'BR/AVO', 'PROMOTE', [], 'PATCH', '/api/auth/accounts/BR%2FAVO/role', { role: 'command' }],
    ['demote another', 'CHARLIE', 'DEMOTE', [], 'PATCH', '/api/auth/accounts/CHARLIE/role', { role: 'member' }],
    ['demote oneself asks first', 'ALPHA', 'DEMOTE', [true], 'PATCH', '/api/auth/accounts/ALPHA/role', { role: 'member' }],
  ];
  for (const [label, who, button, answers, method, path, body] of rows) {
    const page = await asOperator('tok-a');
    await page.evaluate(() => openAccountsManager());
    await rowButton(page, who, button);
    for (const a of answers) await answerModal(page, a);
    await until(() => server.requests('GET', '/api/auth/accounts').length >= 2);
    await page.waitForFunction(() => !document.getElementById('accountsList').textContent.includes('loading…'));
    const sent = server.requests(method).filter((r) => r.path.startsWith('/api/auth/accounts/'));
    assert.deepEqual(sent.map((r) => [r.path, r.body]), [[path, body]], label);
    if (label.includes('oneself')) {
      assert.deepEqual(await page.evaluate(() => [session.user.role, session.identityChange]), ['member', false], label);
    }
    await page.leave();
  }
});

// What the fake server has seen, waited for however slow the machine.
const until = (fn) => waitUntil(fn, String(fn));

test('stopped decisions send nothing; refused ones still refresh the list', async () => {
  let page = await asOperator('tok-a');
  await page.evaluate(() => openAccountsManager());
  await rowButton(page, 'newbie', 'APPROVE');
  await answerModal(page, '!!');
  assert.equal((await nextModal(page)).title, 'CALLSIGN REQUIRED');
  await answerModal(page, true);
  await rowButton(page, 'ALPHA', 'DEMOTE');
  await answerModal(page, false);
  assert.equal(server.log.filter((r) => !r.preflight && r.method !== 'GET').length, 0, 'nothing sent');
  await page.leave();

  page = await asOperator('tok-a');
  await page.evaluate(() => openAccountsManager());
  server.fail('POST', /\/approve$/, { status: 409, json: { error: 'already decided by CHARLIE' } });
  await rowButton(page, 'PAPA', 'APPROVE');
  await answerModal(page, true);
  const alert = await nextModal(page);
  assert.deepEqual([alert.title, alert.body], ['COULD NOT APPROVE', 'already decided by CHARLIE']);
  await answerModal(page, true);
  await until(() => server.requests('GET', '/api/auth/accounts').length >= 2);
  await page.leave();
});

test('the list: hint for hidden requests, tags, and the filter kept across refreshes', async () => {
  const page = await asOperator('tok-a');
  await page.evaluate(() => openAccountsManager());
  const read = () => page.evaluate(() => ({
    hint: document.getElementById('accountsHint').textContent,
    amber: document.getElementById('accountsHint').classList.contains('pending'),
    rows: [...document.querySelectorAll('#accountsList .acct-row')].map((r) => r.querySelector('.acct-main').innerText.replace(/\s+/g, ' ').trim()),
    head: (document.querySelector('#accountsList .list-head') || {}).textContent || null,
  }));
  let got = await read();
  assert.equal(got.head, '2 ACCESS REQUESTS AWAITING YOU');
  assert.deepEqual(got.rows.slice(1, 4), ['BR/AVO · MEMBER discord: bravo not seen since tracking began', 'no callsign yet · PENDING discord: newbie', 'PAPA · PENDING discord: papa']);
  await page.type('#accountsFilter', 'approved');
  got = await read();
  assert.deepEqual([got.hint, got.amber, got.rows.length], ['3 hidden by filter — including 2 AWAITING APPROVAL', true, 3]);
  await page.evaluate(() => openAccountsManager());
  got = await read();
  assert.equal(got.rows.length, 3, 'a refresh keeps the filter');
  await page.leave();
});

test('profile: a load that fails shows nothing of the operator shown before', async () => {
  const page = await asOperator('tok-a');
  await page.evaluate(() => openProfile('BR/AVO'));
  await page.waitForFunction(() => profTarget && document.getElementById('profRank').value === 'LT');
  await page.evaluate(() => { document.getElementById('profCanShare').checked = true; closeProfile(); });
  server.fail('GET', '/api/auth/profile/CHARLIE', { status: 500, json: { error: 'profile store down' } });
  await page.evaluate(() => openProfile('CHARLIE'));
  const view = await page.evaluate(() => {
    const v = (id) => document.getElementById(id).value;
    const t = (id) => document.getElementById(id).textContent;
    return {
      title: t('profTitle'), error: t('profError'), fields: [v('profCallsign'), v('profRank'), v('profAssignment'), v('profNotes')],
      texts: [t('profDiscord'), t('profRole'), t('profHistory')], share: document.getElementById('profCanShare').checked,
      block: document.getElementById('profCommandBlock').hidden, save: document.getElementById('profSave').disabled,
    };
  });
  assert.deepEqual(view, {
    title: 'OPERATOR PROFILE — CHARLIE', error: 'profile store down', fields: ['', '', '', ''], texts: ['', '', ''],
    share: false, block: true, save: true,
  });
  await page.leave();
});

test('profile: stale loads are dropped, SAVE sends only what changed, MEMBERs read others only', async () => {
  const accounts = ACCOUNTS();
  accounts[1].callsign = 'BRAVO';
  let page = await asOperator('tok-a', accounts);
  // CHARLIE's answer is held until BRAVO's load has painted, then let go; the
  // test waits for the page to have taken it in.
  let release;
  server.fail('GET', '/api/auth/profile/CHARLIE', { until: new Promise((r) => { release = r; }), times: 1 });
  await page.evaluate(() => { window.__staleLoad = openProfile('CHARLIE'); closeProfile(); });
  await page.evaluate(() => openProfile('BRAVO'));
  release();
  await page.evaluate(() => window.__staleLoad);
  assert.deepEqual(await page.evaluate(() => [profTarget.id, document.getElementById('profCallsign').value,
    document.getElementById('profTitle').textContent]), ['b?2', 'BRAVO', 'OPERATOR PROFILE — BRAVO']);

  // [label, edits, body sent]
  const rows = [
    ['a rank-only edit', { profRank: 'CDR' }, { rank: 'CDR' }],
    ['a callsign equal after normalising is no rename', { profCallsign: '  bravo ', profAssignment: ' Ship ' }, {}],
    ['notes and one grant', { profNotes: 'watch him', profCanShare: true }, { notes: 'watch him', canScreenshare: true }],
    ['a rename', { profCallsign: 'bravo2' }, { callsign: 'bravo2' }],
  ];
  for (const [label, edits, body] of rows) {
    server.log.length = 0;
    await page.evaluate(() => openProfile('BRAVO'));
    await page.waitForFunction(() => !!profTarget);
    await page.evaluate((e) => {
      for (const [id, v] of Object.entries(e)) {
        const f = document.getElementById(id);
        if (f.type === 'checkbox') f.checked = v; else f.value = v;
      }
    }, edits);
    await page.evaluate(() => saveProfile());
    const sent = server.requests('PATCH', '/api/auth/accounts/b%3F2/profile');
    assert.deepEqual(sent.map((r) => r.body), [body], label);
    world.accounts[1].callsign = 'BRAVO';
  }
  await page.leave();

  page = await asOperator('tok-b');
  await page.evaluate(() => openProfile());
  await page.waitForFunction(() => !!profTarget);
  let view = await page.evaluate(() => ({
    note: document.getElementById('profCallsignNote').className.includes('warn'),
    block: document.getElementById('profCommandBlock').hidden, save: document.getElementById('profSave').hidden,
  }));
  assert.deepEqual(view, { note: true, block: true, save: false });
  await page.evaluate(() => openProfile('ALPHA'));
  await page.waitForFunction(() => !!profTarget);
  view = await page.evaluate(() => ({
    note: document.getElementById('profCallsignNote').textContent, disabled: document.getElementById('profRank').disabled,
    save: document.getElementById('profSave').hidden, block: document.getElementById('profCommandBlock').hidden,
  }));
  assert.deepEqual(view, { note: 'Read only — you can edit your own profile, or any profile as COMMAND.', disabled: true, save: true, block: true });
  await page.evaluate(() => openProfile('NOBODY'));
  await page.waitForFunction(() => document.getElementById('profError').textContent === 'no such operator');
  assert.equal(await page.evaluate(() => document.getElementById('profSave').disabled), true);
  await page.leave();
});

test('problem reports: filing, the reader\'s views, archive without asking and delete after asking', async () => {
  let page = await asOperator('tok-b');
  await page.evaluate(() => { document.getElementById('bugBtn').click(); });
  await page.evaluate(() => submitBugReport());
  assert.equal(await page.evaluate(() => document.getElementById('bugError').textContent), 'Describe the problem before sending.');
  server.fail('POST', '/api/bug-reports', { status: 500, json: { error: 'disk full' }, times: 1 });
  await page.evaluate(() => { document.getElementById('bugText').value = 'PTT sticks'; return submitBugReport(); });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('bugError').textContent, document.getElementById('bugText').value,
    document.getElementById('bugOverlay').hidden]), ['disk full', 'PTT sticks', false]);
  // Served by the server to a browser: the surface is web and there is no version.
  await page.evaluate(() => { delete window.__QUORIX_SHELL__; document.getElementById('bugBtn').click(); });
  await page.waitForFunction(() => document.getElementById('bugAttachLine').textContent.includes(' · web —'));
  await page.evaluate(() => submitBugReport());
  assert.deepEqual(server.requests('POST', '/api/bug-reports').at(-1).body, { body: 'PTT sticks', surface: 'web', version: null });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('bugText').value, document.getElementById('bugOverlay').hidden]), ['', true]);
  await page.leave();

  page = await asOperator('tok-a');
  world.reports.push(
    { id: 'r/1', callsign: 'BRAVO', created_at: new Date().toISOString(), surface: 'desktop', version: '0.1.45', user_agent: 'UA', archived_at: null, body: 'one' },
    { id: 'r2', callsign: 'ALPHA', created_at: 'junk', surface: 'web', version: null, user_agent: 'UA', archived_at: new Date().toISOString(), body: 'two' });
  server.fail('GET', '/api/bug-reports', { delayMs: 300, times: 1 });
  await page.evaluate(() => { document.getElementById('bugAdminBtn').click(); });
  await page.evaluate(() => { document.getElementById('bugTabArchived').click(); });
  await page.waitForFunction(() => !session.flights.has('bug reports'));
  const list = () => page.evaluate(() => [...document.querySelectorAll('#bugAdminList .bug-body')].map((b) => b.textContent));
  assert.deepEqual(await list(), ['two'], 'the superseded active list never paints');
  assert.equal(await page.evaluate(() => document.getElementById('bugTabArchived').textContent), 'ARCHIVED (1)');

  await page.evaluate(() => { document.getElementById('bugTabActive').click(); });
  await page.waitForFunction(() => !session.flights.has('bug reports') && document.querySelectorAll('#bugAdminList .bug-body').length === 1);
  await page.evaluate(() => [...document.querySelectorAll('#bugAdminList button')].find((b) => b.textContent === 'ARCHIVE').click());
  await until(() => server.requests('POST', '/api/bug-reports/r%2F1/archive').length === 1);
  await page.waitForFunction(() => document.getElementById('bugAdminList').textContent.includes('No open reports.'));
  await page.evaluate(() => { document.getElementById('bugTabArchived').click(); });
  await page.waitForFunction(() => !session.flights.has('bug reports') && document.querySelectorAll('#bugAdminList .bug-body').length === 2);
  await page.evaluate(() => [...document.querySelectorAll('#bugAdminList button')].find((b) => b.textContent === '✕').click());
  const ask = await nextModal(page);
  assert.deepEqual([ask.title, ask.body], ['DELETE REPORT', 'Delete this report permanently? Nothing else keeps a copy of it.']);
  await answerModal(page, true);
  await until(() => server.requests('DELETE').length === 1);
  assert.equal(server.requests('DELETE')[0].path, '/api/bug-reports/r%2F1');
  await page.leave();
});

test('a callsign or name made of markup stays text everywhere it is shown', async () => {
  const accounts = ACCOUNTS();
  Object.assign(accounts[0], { callsign: XSS, discord_username: XSS, callsignHistory: [{ at: ago(5), old_callsign: XSS, new_callsign: XSS, changed_by: XSS }] });
  Object.assign(accounts[2], { discord_username: XSS });
  const page = await asOperator('tok-a', accounts);
  world.reports.push({ id: 'x', callsign: XSS, created_at: ago(1), surface: XSS, version: XSS, user_agent: XSS, archived_at: null, body: XSS });
  await page.evaluate(async (x) => {
    await openAccountsManager();
    await openProfile(x);
    openBugAdmin();
    document.getElementById('bugBtn').click();
    renderPending({ status: 'pending', discordUsername: x, callsign: x });
  }, XSS);
  await page.waitForFunction(() => !session.flights.has('bug reports'));
  const seen = await page.evaluate((x) => ({
    xss: window.__xss === undefined,
    imgs: document.querySelectorAll('img[src="x"]').length,
    shown: ['identityChip', 'pttIdentityReadout', 'accountsList', 'profTitle', 'profDiscord', 'profHistory', 'bugAdminList', 'bugAttachLine', 'authPendingMsg']
      .filter((id) => document.getElementById(id).textContent.includes(x)),
  }), XSS);
  assert.deepEqual(seen, {
    xss: true, imgs: 0,
    shown: ['identityChip', 'pttIdentityReadout', 'accountsList', 'profTitle', 'profDiscord', 'profHistory', 'bugAdminList', 'bugAttachLine', 'authPendingMsg'],
  });
  assert.equal(server.requests('GET', `/api/auth/profile/${encodeURIComponent(XSS)}`).length, 1, 'the callsign is encoded in the path');
  assert.deepEqual(page.pageErrors, []);
  await page.leave();
});
