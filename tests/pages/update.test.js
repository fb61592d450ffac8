// The update notice, RESTART & UPDATE, the station put back after an update or a
// rename, and WHAT'S NEW with the guides, in Chromium against the fake server and
// the fake LiveKit, with the shell recorder standing in for the program.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { answerModal, nextModal, painted, settled } = require('./support/comms_session');
const { netsWorld, netsTab, reopenNets } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');
const { pageClock } = require('./support/clock');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew for each test with that test's program store,
// shell answers and init (none given is none, not the last test's).
const loadTab = netsTab(() => ({ h, server }));
const open = (opts = {}) => loadTab({
  ...opts,
  prefs: opts.prefs,
  init: opts.init || [],
  answers: { app_version: { resolve: '2.4.9' }, ...(opts.answers || {}) },
});
// "net column | sender: text", newest first.
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'),
  (l) => `${l.querySelector('.log-net').textContent} | ${l.querySelector('.log-msg').textContent}`));
const logHas = async (page, text) => (await logTexts(page)).filter((l) => l.includes(text));
const toastTitles = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast-title'), (t) => t.textContent));
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'),
  (t) => [t.querySelector('.toast-title').textContent, t.querySelector('.toast-body').textContent]));
const diags = (page) => page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg));
const notice = (page) => page.evaluate(() => {
  const btn = document.getElementById('updateBtn');
  const go = document.getElementById('updateGoBtn');
  return { btn: btn.hidden ? null : btn.textContent, bar: !document.getElementById('updateBar').hidden, go: [go.textContent, go.disabled] };
});
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const reload = async (page) => {
  await page.reload({ waitUntil: 'load' });
  await settled(page);
  await page.waitForFunction(() => session.channelsLoaded);
};

test('the notice: offered when a newer build is published, toasted once per version across reloads, LATER survives a reload', async () => {
  const { live } = netsWorld(server);
  live.presence.clientVersion = '2.4.10';
  const page = await open();
  await page.waitForFunction(() => !document.getElementById('updateBtn').hidden);
  assert.deepEqual(await notice(page), { btn: 'UPDATE 2.4.10', bar: true, go: ['RESTART & UPDATE', false] });
  assert.equal(await page.evaluate(() => document.getElementById('updateBarBody').textContent),
    'QUORIX 2.4.10 is published. You are running 2.4.9. Updating restarts the app and puts your nets, TX arming and active net back afterwards.');
  // The toasts stand above the bar.
  assert.deepEqual(await page.evaluate(() => {
    const stack = document.getElementById('toasts');
    return [stack.classList.contains('lifted'), stack.style.getPropertyValue('--update-bar-h') === `${document.getElementById('updateBar').offsetHeight}px`];
  }), [true, true]);

  // The same version again from the poll and from the shell, a stale one, and ones the compare cannot read.
  await page.evaluate(async () => {
    await refreshPresence();
    window.QUORIX_APP.noteUpdateAvailable('2.4.10');
    window.QUORIX_APP.noteUpdateAvailable('2.4.8');
    window.QUORIX_APP.noteUpdateAvailable('latest');
    window.QUORIX_APP.noteUpdateAvailable('9.9');
  });
  assert.deepEqual(await toasts(page), [['UPDATE AVAILABLE', 'QUORIX 2.4.10 is published. Update when you are clear — your nets come back afterwards.']]);
  assert.equal((await notice(page)).btn, 'UPDATE 2.4.10', 'a stale report never pulls the notice back');

  await reload(page);
  await page.waitForFunction(() => !document.getElementById('updateBtn').hidden);
  assert.deepEqual(await toastTitles(page), [], 'toasted once per version, across reloads');
  assert.equal((await notice(page)).bar, true);

  await page.click('#updateLaterBtn');
  assert.deepEqual(await notice(page), { btn: 'UPDATE 2.4.10', bar: false, go: ['RESTART & UPDATE', false] });
  assert.equal(await page.evaluate(() => document.getElementById('toasts').classList.contains('lifted')), false);
  await reload(page);
  await page.waitForFunction(() => !document.getElementById('updateBtn').hidden);
  assert.deepEqual(await notice(page), { btn: 'UPDATE 2.4.10', bar: false, go: ['RESTART & UPDATE', false] }, 'LATER holds across a reload');
  await page.click('#updateBtn');
  assert.equal((await notice(page)).bar, true, 'the header button raises the bar again');
  assert.equal(await stored(page, 'quorix_update_later'), null);

  // A newer version gets its own toast.
  await page.evaluate(() => window.QUORIX_APP.noteUpdateAvailable('2.5.0'));
  assert.deepEqual(await toastTitles(page), ['UPDATE AVAILABLE']);
  assert.equal((await notice(page)).btn, 'UPDATE 2.5.0');

  // Advertised older than the running build, or a shell without app_version: nothing.
  // The same tab, loaded again with fresh storage and the shell answering otherwise.
  for (const [label, answers] of [['older advertised', { app_version: { resolve: '2.4.11' } }], ['older shell', { app_version: { reject: 'Command app_version not found' } }]]) {
    const p = await reopenNets(page, { answers });
    await p.evaluate(() => refreshPresence());
    assert.deepEqual(await notice(p), { btn: null, bar: false, go: ['RESTART & UPDATE', false] }, label);
    assert.deepEqual(await toastTitles(p), [], label);
  }
});

test('RESTART & UPDATE writes the snapshot before it asks the shell, passes the offer on, and a failure unlatches it', async () => {
  const { live } = netsWorld(server);
  live.presence.clientVersion = '2.4.10';
  const page = await open({ answers: { update_install_now: { hold: true } } });
  await page.waitForFunction(() => !document.getElementById('updateBtn').hidden);
  await page.evaluate(async () => {
    await toggleListen('bravo');
    await toggleTx('alpha');
    selectChannel('bravo');
    switchView('text');
  });
  const before = Date.now();
  await page.click('#updateGoBtn');
  await page.click('#updateGoBtn');
  await page.waitForFunction(() => __shellRecorder.callsOf('update_install_now').length > 0);
  const calls = await page.evaluate(() => __shellRecorder.calls.filter((c) => ['pref_set', 'update_install_now'].includes(c.cmd))
    .map((c) => [c.cmd, c.args.key || c.args.version]));
  assert.deepEqual(calls, [['pref_set', 'quorix_session_snapshot'], ['update_install_now', '2.4.10']],
    'the snapshot is in the program\'s store before the install is asked for, and one request while one is in flight, naming the offer');
  assert.deepEqual((await notice(page)).go, ['UPDATING…', true]);
  assert.equal(await page.evaluate(() => __shellRecorder.store.quorix_session_snapshot), await stored(page, 'quorix_session_snapshot'),
    'the same snapshot in local storage, for a reload');
  const snap = JSON.parse(await stored(page, 'quorix_session_snapshot'));
  assert.ok(snap.at >= before - 1000 && snap.at <= Date.now() + 1000, 'stamped now');
  delete snap.at;
  assert.deepEqual(snap, {
    fromVersion: '2.4.9', server: server.origin, callsign: 'ALPHA',
    monitored: ['alpha', 'bravo'], tx: ['alpha'], active: 'bravo', view: 'text', openMic: false, override: false,
  });

  // The shell refuses: the button comes back with the shell's words.
  await page.evaluate(() => __shellRecorder.held[0].reject(new Error('the update server could not be asked (timeout)')));
  await page.waitForFunction(() => !document.getElementById('updateGoBtn').disabled);
  assert.deepEqual((await notice(page)).go, ['RESTART & UPDATE', false]);
  assert.equal((await logHas(page, 'ALPHA | SYSTEM: could not start the update: the update server could not be asked (timeout)')).length, 1);

  // The shell takes it, then its "failed" notice arrives.
  await page.click('#updateGoBtn');
  await page.evaluate(() => __shellRecorder.held[1].resolve(null));
  assert.deepEqual((await notice(page)).go, ['UPDATING…', true], 'an answer alone does not unlatch');
  await page.evaluate(() => window.QUORIX_APP.updateFailed('2.4.10'));
  assert.deepEqual(await notice(page), { btn: 'UPDATE 2.4.10', bar: true, go: ['RESTART & UPDATE', false] }, 'still published, still offered');
  assert.equal((await logHas(page, 'ALPHA | SYSTEM: the update to 2.4.10 did not install — nothing has changed, you are still on this build. Try RESTART & UPDATE again, or install it by hand.')).length, 1);
  // Its installer said why.
  await page.evaluate(() => window.QUORIX_APP.updateFailed('2.4.10', 'its program cannot be unpacked in /opt/q: No space left on device'));
  assert.equal((await logHas(page, 'ALPHA | SYSTEM: the update to 2.4.10 did not install (its program cannot be unpacked in /opt/q: No space left on device) — nothing has changed, you are still on this build. Try RESTART & UPDATE again, or install it by hand.')).length, 1);
});

test('a snapshot over the program store\'s limit goes to it trimmed and logged, and whole to local storage; a refusal is logged', async () => {
  netsWorld(server);
  const page = await open();
  const many = Array.from({ length: 120 }, (_, i) => `net-${i}-${'x'.repeat(30)}`);
  const snapshot = { at: Date.now(), fromVersion: '2.4.9', monitored: many, tx: [many[90]], active: many[119], view: 'voice', openMic: false, override: false };
  await page.evaluate((snap) => saveSessionSnapshot(snap), snapshot);
  const [local, kept] = await page.evaluate(() => [localStorage.getItem('quorix_session_snapshot'), __shellRecorder.store.quorix_session_snapshot]);
  assert.equal(local, JSON.stringify(snapshot));
  assert.ok(Buffer.byteLength(kept, 'utf8') <= 4096, 'within the store\'s limit');
  const trimmed = JSON.parse(kept);
  assert.deepEqual([trimmed.tx, trimmed.active, trimmed.monitored.includes(many[90]), trimmed.monitored.includes(many[119])],
    [[many[90]], many[119], true, true]);
  const left = 120 - trimmed.monitored.length;
  assert.ok(left > 0);
  assert.deepEqual((await diags(page)).filter((m) => m.startsWith('session snapshot')),
    [`session snapshot over 4096 bytes: the program keeps it without ${left} net(s) and 0 TX arming(s); local storage keeps it whole`]);

  await page.evaluate(() => __shellRecorder.answer('pref_set', { reject: 'the prefs store already holds 64 keys; "quorix_session_snapshot" was not added' }));
  await page.evaluate(() => saveSessionSnapshot({ at: 1, monitored: [], tx: [] }));
  assert.equal((await diags(page)).at(-1), 'session snapshot not kept by the program: the prefs store already holds 64 keys; "quorix_session_snapshot" was not added');
});

test('restore: a MEMBER is told about a COMMAND net, open mic and override never come back, the microphone stays shut', async () => {
  netsWorld(server);
  const snapshot = {
    at: Date.now(), fromVersion: '2.4.8', server: server.origin, callsign: 'BRAVO',
    monitored: ['command', 'alpha', 'bravo', 'gone'], tx: ['alpha', 'command'],
    active: 'bravo', view: 'text', openMic: true, override: true,
  };
  // In the program's store only: local storage lost it when the installer ended the process.
  const page = await open({
    token: 'tok-b',
    prefs: { quorix_session_snapshot: JSON.stringify(snapshot) },
    answers: { get_config: { resolve: { auto_enable_mic: true } } },
  });
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#log .log-msg')).some((l) => l.textContent.includes('session restored')));
  await painted(page);
  assert.deepEqual(await page.evaluate(() => ({
    mic: !!micStream,
    nets: ['command', 'alpha', 'bravo'].map((id) => [id, findNet(id).listening, findNet(id).tx, rooms.has(id)]),
    active: activeChannel, view: currentView, openMic: openMicActive, override: overrideActive || overrideArming,
    modal: document.getElementById('modalOverlay').hidden,
    stored: [localStorage.getItem('quorix_session_snapshot'), __shellRecorder.store.quorix_session_snapshot],
    sent: Object.fromEntries(['alpha', 'bravo'].map((id) => [id, __fakeLivekit.localMics(id)])),
  })), {
    mic: true,
    nets: [['command', false, false, false], ['alpha', true, true, true], ['bravo', true, false, true]],
    active: 'bravo', view: 'text', openMic: false, override: false,
    modal: true, stored: [null, ''],
    sent: { alpha: [{ muted: true, enabled: false }], bravo: [] },
  });
  assert.deepEqual(await logHas(page, 'restore'), [
    'BRAVO | SYSTEM: COMMAND OVERRIDE was NOT restored — re-engage it',
    'BRAVO | SYSTEM: OPEN MIC was NOT restored — re-enable it',
    'BRAVO | SYSTEM: could not restore: COMMAND NET, gone',
    'BRAVO | SYSTEM: session restored after the update — 2 net(s) rejoined',
  ]);
  assert.deepEqual(await toastTitles(page), ['PARTIALLY RESTORED', 'OPEN MIC IS OFF', 'OVERRIDE IS OFF']);
  assert.equal((await toasts(page))[0][1], 'These did not come back: COMMAND NET, gone.');
});

test('restore: a snapshot that does not apply is named to the shell and removed all the same', async () => {
  const now = Date.now();
  const base = {
    at: now, fromVersion: '2.4.8', server: server.origin, callsign: 'ALPHA',
    monitored: ['alpha'], tx: [], active: 'alpha', view: 'voice', openMic: false, override: false,
  };
  const stale = JSON.stringify({ ...base, at: now - 16 * 60000 });
  // [label, in local storage, in the program's store, the reason named]
  const rows = [
    ['another operator\'s station', JSON.stringify({ ...base, callsign: 'BRAVO' }), null, 'other-operator'],
    ['the same callsign on another server', JSON.stringify({ ...base, server: 'https://other.example' }), null, 'other-operator'],
    ['a snapshot that names nobody, and no ALPHA', JSON.stringify({ ...base, server: undefined, callsign: null }), null, 'other-operator'],
    ['16 minutes old', stale, null, 'stale'],
    ['an ordinary relaunch of the same build', JSON.stringify({ ...base, fromVersion: '2.4.9' }), null, 'same-version'],
    ['a rename 61 s ago', JSON.stringify({ ...base, reason: 'rename', at: now - 61000 }), null, 'stale'],
    ['no time', JSON.stringify({ ...base, at: 'later' }), null, 'malformed'],
    ['text that is not JSON', '{"at":', null, 'none'],
    ['in both stores the later one is the snapshot', stale, JSON.stringify({ ...base, fromVersion: '2.4.9' }), 'same-version'],
  ];
  // One tab, loaded again with fresh storage and the program's store for each row.
  let page = null;
  for (const [label, local, shell, reason] of rows) {
    netsWorld(server);
    const stores = { local: { quorix_session_snapshot: local }, prefs: shell === null ? {} : { quorix_session_snapshot: shell } };
    page = page ? await reopenNets(page, stores) : await open(stores);
    await page.waitForFunction(() => __shellRecorder.callsOf('diag').some((c) => c.args.msg.startsWith('session snapshot')));
    assert.deepEqual((await diags(page)).filter((m) => m.startsWith('session snapshot')), [`session snapshot not restored: ${reason}`], label);
    assert.deepEqual(await page.evaluate(() => [findNet('alpha').listening, localStorage.getItem('quorix_session_snapshot'),
      __shellRecorder.store.quorix_session_snapshot || null]), [false, null, null], label);
  }
});

test('an update from the release whose snapshots named nobody puts the station back for the session resumed at start-up, and for no other sign-in', async () => {
  // As that release wrote it: no server, no callsign.
  const older = JSON.stringify({ at: Date.now(), fromVersion: '2.4.8', monitored: ['alpha', 'bravo'], tx: ['alpha'], active: 'bravo', view: 'voice', openMic: false, override: false });
  netsWorld(server);
  const page = await open({ prefs: { quorix_session_snapshot: older } });
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#log .log-msg')).some((l) => l.textContent.includes('session restored')));
  assert.deepEqual(await page.evaluate(() => ({
    nets: ['alpha', 'bravo'].map((id) => [id, findNet(id).listening, findNet(id).tx, rooms.has(id)]),
    active: activeChannel,
    stored: [localStorage.getItem('quorix_session_snapshot'), __shellRecorder.store.quorix_session_snapshot],
  })), { nets: [['alpha', true, true, true], ['bravo', true, false, true]], active: 'bravo', stored: [null, ''] });
  assert.deepEqual(await logHas(page, 'session restored'), ['ALPHA | SYSTEM: session restored after the update — 2 net(s) rejoined']);

  // The same snapshot, but the operator comes in by a sign-in link: not the
  // session that was on when it was written.
  netsWorld(server);
  await page.reopen({ path: 'index.html#quorix_token=tok-a', local: { quorix_session_snapshot: older }, shell: { prefs: {} } });
  await settled(page);
  await page.waitForFunction(() => session.channelsLoaded
    && __shellRecorder.callsOf('diag').some((c) => c.args.msg.startsWith('session snapshot')));
  assert.deepEqual((await diags(page)).filter((m) => m.startsWith('session snapshot')), ['session snapshot not restored: other-operator']);
  assert.deepEqual(await page.evaluate(() => [getCallsign(), findNet('alpha').listening, localStorage.getItem('quorix_session_snapshot')]),
    ['ALPHA', false, null]);
  await page.reopen({ path: 'index.html' });
});

test('a rename reloads the page under the new callsign and puts the nets back', async () => {
  const { world, live } = netsWorld(server);
  const page = await open();
  await page.evaluate(async () => {
    await toggleListen('alpha');
    await toggleTx('bravo');
  });
  live.you = () => ({ callsign: 'ALPHA-2', role: 'command' });
  world.accounts[0].callsign = 'ALPHA-2';
  const polled = page.evaluate(() => pollOrders());
  const alert = await nextModal(page);
  assert.deepEqual([alert.title, alert.body], ['CALLSIGN CHANGED',
    'COMMAND has changed your callsign. You are now ALPHA-2. Reloading to rejoin your 2 net(s) under the new callsign.']);
  live.you = null;
  const navigated = page.waitForNavigation({ waitUntil: 'load' });
  await answerModal(page, true).catch(() => {}); // the page goes away under the answer
  await navigated;
  await polled.catch(() => {});
  await settled(page);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#log .log-msg')).some((l) => l.textContent.includes('session restored')));
  assert.deepEqual(await page.evaluate(() => [getCallsign(), findNet('alpha').listening, findNet('bravo').listening, findNet('bravo').tx, rooms.has('bravo')]),
    ['ALPHA-2', true, true, true, true]);
  assert.deepEqual(await logHas(page, 'session restored'), ['ALPHA-2 | SYSTEM: session restored after the callsign change — 2 net(s) rejoined']);
});

const rel = (version, extra = {}) => ({ version, date: '', highlights: [`${version} news`], fixes: [], ...extra });
const SIX = { releases: [rel('2.4.5'), rel('2.4.4'), rel('2.4.3', { date: '2026-11-02', fixes: ['<img src=x onerror="window.__xss=1">'] }), rel('2.4.2'), rel('2.4.1'), rel('2.4.0')] };
const dialog = (page) => page.evaluate(() => ({
  shown: !document.getElementById('whatsNewOverlay').hidden,
  releases: Array.from(document.querySelectorAll('#whatsNewList .notes-release'), (r) => [
    r.querySelector('.notes-head').textContent, Array.from(r.querySelectorAll('.notes-group-title'), (g) => g.textContent).join(' ')]),
  docs: Array.from(document.getElementById('whatsNewDocs').children, (c) => `${c.tagName}:${c.textContent}`),
}));

test('WHAT\'S NEW: what this build has, once; CHANGELOG shows what shipped but closing still marks only this build', async () => {
  netsWorld(server);
  server.route('GET', '/updates/release-notes.json', () => ({ json: SIX }));
  const page = await open({ answers: { app_version: { resolve: '2.4.3' } }, prefs: {} });
  await page.waitForFunction(() => !document.getElementById('whatsNewOverlay').hidden);
  assert.deepEqual(await dialog(page), {
    shown: true,
    releases: [['QUORIX 2.4.3' + '2026-11-02', 'NEW FIXED'], ['QUORIX 2.4.2', 'NEW'], ['QUORIX 2.4.1', 'NEW']],
    docs: ['SPAN:DOCUMENTS', "BUTTON:OPERATOR'S GUIDE", 'BUTTON:QUICK START'],
  });
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'notes are text, never markup');
  const requests = server.requests('GET', '/updates/release-notes.json');
  assert.equal(requests.length, 1);
  assert.equal(requests[0].headers.authorization, undefined, 'no bearer token goes with the notes');
  await page.click('#whatsNewDismissBtn');
  await page.waitForFunction(() => __shellRecorder.store.quorix_notes_seen === '2.4.3');

  // From SETTINGS: uncapped, and Escape closes only this dialog.
  await page.click('#audioBtn');
  await page.click('#changelogLinkBtn');
  await page.waitForFunction(() => !document.getElementById('whatsNewOverlay').hidden);
  assert.deepEqual((await dialog(page)).releases.map((r) => r[0].slice(0, 12)),
    ['QUORIX 2.4.5', 'QUORIX 2.4.4', 'QUORIX 2.4.3', 'QUORIX 2.4.2', 'QUORIX 2.4.1']);
  await page.evaluate(() => { __shellRecorder.store.quorix_notes_seen = 'x'; });
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('whatsNewOverlay').hidden, document.getElementById('audioOverlay').hidden]), [true, false]);
  await page.waitForFunction(() => __shellRecorder.store.quorix_notes_seen === '2.4.3'); // closing marks the running build, not 2.4.5
  assert.equal(server.requests('GET', '/updates/release-notes.json').length, 1, 'the notes are read once per page life');

  // A guide the shell cannot open: one line naming the address; one it opens: nothing.
  await page.evaluate(() => __shellRecorder.answer('open_guide', { reject: 'Command open_guide not found' }));
  await page.click('#changelogLinkBtn');
  await page.waitForFunction(() => !document.getElementById('whatsNewOverlay').hidden);
  await page.click('#whatsNewDocs button:nth-of-type(1)');
  await page.waitForFunction(() => __shellRecorder.callsOf('open_guide').length === 1);
  await page.evaluate(() => __shellRecorder.answer('open_guide', { resolve: null }));
  await page.click('#whatsNewDocs button:nth-of-type(2)');
  await painted(page);
  assert.deepEqual(await page.evaluate(() => __shellRecorder.callsOf('open_guide').map((c) => c.args)), [{ which: 'operators' }, { which: 'quickstart' }]);
  assert.deepEqual(await logHas(page, 'GUIDES'),
    [`GUIDES | SYSTEM: could not open OPERATOR'S GUIDE from the app — open this address in your browser: ${server.origin}/updates/QUORIX-Operators-Guide.pdf`]);
});

test('WHAT\'S NEW: a notes file that cannot be read shows nothing and tells the shell once a minute per cause', async () => {
  netsWorld(server);
  let answer = { json: SIX, cors: false };
  server.route('GET', '/updates/release-notes.json', () => answer);
  // The page's Date.now is the clock's: the minute passes only when the test moves it on.
  const page = await open({ answers: { app_version: { resolve: '2.4.3' } }, init: pageClock('none') });
  const notesDiags = async () => (await diags(page)).filter((m) => m.startsWith('release notes unavailable'));
  await page.waitForFunction(() => __shellRecorder.callsOf('diag').some((c) => c.args.msg.startsWith('release notes')));
  const tail = ' -- CHANGELOG and WHAT\'S NEW will show nothing. On the desktop this fetch is cross-origin (the app runs on its own origin), so the usual cause is /updates/* missing an Access-Control-Allow-Origin header on the server; see the Caddyfile.';
  assert.deepEqual(await notesDiags(), [`release notes unavailable: the request never completed (Failed to fetch)${tail}`]);
  // [what the server answers, the clock moved on by, the diagnostics added]
  const steps = [
    [{ json: SIX, cors: false }, 0, []],
    [{ status: 503, json: {} }, 0, ['release notes unavailable: the server answered 503']],
    [{ status: 503, json: {} }, 30000, []],
    [{ text: '<html>portal</html>' }, 0, ['release notes unavailable: the response was not readable JSON (']],
    [{ json: SIX, cors: false }, 61000, ['release notes unavailable: the request never completed (Failed to fetch)']],
  ];
  let seen = 1;
  for (const [given, skew, added] of steps) {
    answer = given;
    if (skew) await page.evaluate((ms) => __clock.advance(ms), skew);
    await page.evaluate(() => openWhatsNewManually());
    const all = await notesDiags();
    assert.equal(all.length, seen + added.length, JSON.stringify(given));
    added.forEach((start, i) => assert.ok(all[seen + i].startsWith(start), all[seen + i]));
    seen = all.length;
  }
  assert.deepEqual([(await dialog(page)).shown, await toastTitles(page), await logHas(page, 'notes')], [false, [], []]);
});

test('WHAT\'S NEW in a browser: the guides and the downloads are links that open a new tab without an opener', async () => {
  const page = await h.open({ shell: false, signInCard: false });
  await page.evaluate(() => openWhatsNewDialog({ releases: [{ version: '1.0.0', highlights: [], fixes: ['fixed'] }] }));
  assert.deepEqual(await page.evaluate(() => Array.from(document.getElementById('whatsNewDocs').children,
    (c) => (c.tagName === 'A' ? [c.textContent, c.getAttribute('href'), c.target, c.rel] : c.textContent))), [
    'DOCUMENTS',
    ["OPERATOR'S GUIDE", '/updates/QUORIX-Operators-Guide.pdf', '_blank', 'noopener noreferrer'],
    ['QUICK START', '/updates/QUORIX-Quick-Start.pdf', '_blank', 'noopener noreferrer'],
    'DOWNLOADS',
    ['WINDOWS CLIENT', '/updates/QUORIX-latest-setup.exe', '_blank', 'noopener noreferrer'],
    ['LINUX CLIENT', '/updates/QUORIX-latest.AppImage', '_blank', 'noopener noreferrer'],
  ]);
  assert.deepEqual((await dialog(page)).releases, [['QUORIX 1.0.0', 'FIXED']], 'an empty group has no heading');
  await page.closeAll();
});
