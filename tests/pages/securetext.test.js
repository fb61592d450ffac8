// Secure text in Chromium's WebCrypto against the fake server. The server side
// of each channel (wrapped keys, sealed messages) is made here with node's own
// WebCrypto, so the page is checked against an independent implementation of
// the wire form as well as against itself.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { answerModal, nextModal, painted } = require('./support/comms_session');
const { netsWorld, openNets, reopenNets } = require('./support/nets_session');
const { pageClock } = require('./support/clock');
const { installSecureRoutes } = require('./support/chat_routes');
const { useBrowserAndServer, waitUntil } = require('./support/suite');
const {
  makeIdentity, makeMember, wrapFor, unwrapAs, fingerprint, channelFingerprint, seal, newChannelKey, b64, unb64,
} = require('./support/secure_keys');

let h;
let server;
let ids;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

async function identities() {
  if (!ids) ids = { ALPHA: await makeIdentity('alpha passphrase'), BRAVO: await makeIdentity('bravo passphrase') };
  return ids;
}

async function secureWorld() {
  const { ALPHA, BRAVO } = await identities();
  const { world } = netsWorld(server);
  world.accounts[0].keyBundle = ALPHA.bundle;
  world.accounts[1].keyBundle = BRAVO.bundle;
  const sec = installSecureRoutes(server, world);
  return { world, sec };
}

// An account the test adds: its key pair is `identity` (its bundle on file).
function addAccount(world, callsign, identity, role = 'member') {
  const id = `x-${callsign}`;
  world.accounts.push({ id, callsign, discord_username: callsign.toLowerCase(), status: 'approved', role, keyBundle: identity && identity.bundle });
  world.tokens[`tok-${callsign}`] = id;
}

// A channel made on the server side: its raw key, an entry per holder (wrapped
// by ALPHA), and the given messages sealed under it.
async function addChannel(sec, { id, name, level = 'ORG INTERNAL', high = false, cleared, holders = cleared, messages = [] }) {
  const rawKey = newChannelKey();
  const keys = {};
  for (const who of holders) keys[who] = await wrapFor(rawKey, ids.ALPHA, ids[who]);
  const sealed = [];
  for (const [i, [who, text]] of messages.entries()) {
    sealed.push({ id: `${id}-m${i}`, who, created_at: '2030-05-04T10:2' + i + ':00Z', ...(await seal(rawKey, text)) });
  }
  const channel = { id, name, level, high, cleared: cleared.slice(), keys, messages: sealed };
  sec.channels.push(channel);
  return { channel, rawKey };
}

// Two tabs for the file, as A and B may be open at once: each openSecure takes
// the next one, loaded anew with its own storage, init and program store; after
// each test both are parked on an empty page, so nothing reaches the next test.
const tabs = [];
let taken = 0;
afterEach(async () => {
  for (const t of tabs) await t.park();
  taken = 0;
});

// Signed in as `who`, optionally unlocked (with `identity`, by default theirs),
// on the secure-text tab. `trust` is what the program's key store holds at the
// start, `local` the page's local storage: a restart passes on what the last
// run left (restartState).
async function openSecure(who, { unlock = true, view = true, init, prefs, trust = {}, local, answers, identity } = {}) {
  const token = { ALPHA: 'tok-a', BRAVO: 'tok-b' }[who] || `tok-${who}`;
  const opts = { token, init: init || [], prefs, trust, local, answers };
  const i = taken++;
  if (!tabs[i]) tabs[i] = await openNets(h, server, opts);
  else await reopenNets(tabs[i], opts);
  const page = tabs[i];
  const me = identity || ids[who];
  if (unlock) {
    await page.evaluate(async (bundle, pass) => {
      await unlockIdentity(pass, bundle);
      resetSecureTextCaches();
      await refetchThreads();
    }, me.bundle, me.passphrase);
  }
  if (view) {
    await page.evaluate(() => switchView('text'));
    await settledPane(page);
  }
  return page;
}

// The newest load has finished (nothing is running that could still paint): a
// poll tick may start a load during ours, which then stops unfinished, so the
// wait ends only on a load that no newer one overtook.
async function settledPane(page) {
  await page.evaluate(async () => {
    await new Promise((r) => setTimeout(r, 30));
    for (;;) {
      const load = loadAndRenderMessages();
      const mine = msgRenderGen;
      await load;
      if (msgRenderGen === mine) return;
    }
  });
}

const pane = (page) => page.evaluate(() => ({
  header: document.getElementById('threadHeaderName').textContent,
  rows: Array.from(document.querySelectorAll('#messages .msg'), (m) => [m.querySelector('.msg-meta').textContent.split(' · ')[0],
    m.querySelector('.msg-bubble').textContent, m.classList.contains('self')]),
  note: document.querySelector('#messages .secure-note') ? document.querySelector('#messages .secure-note').textContent : null,
  band: [document.getElementById('classifyBar').textContent, document.getElementById('classifyBar').className],
  clearance: [document.getElementById('clearanceLevel').textContent, document.getElementById('clearanceLevel').className],
  roster: Array.from(document.querySelectorAll('#clearedRoster .cleared-row'), (r) => r.textContent),
  warnings: Array.from(document.querySelectorAll('#messages .secure-warn:not(.notice)'), (w) => w.firstChild.textContent),
  notices: Array.from(document.querySelectorAll('#messages .secure-warn.notice'), (w) => w.firstChild.textContent),
  prints: ['ownKeyPrint', 'channelKeyPrint'].map((id) => { const n = document.getElementById(id); return n && !n.hidden ? n.textContent : null; }),
}));

test('a channel key made by A and granted to B: B unwraps the same key and reads A\'s message', async () => {
  const { sec } = await secureWorld();
  const a = await openSecure('ALPHA');
  assert.equal((await pane(a)).header, 'NO CHANNEL AVAILABLE');

  await a.evaluate(() => document.querySelector('#threadList .thread-add').click());
  assert.equal((await nextModal(a)).title, 'NEW SECURE CHANNEL');
  await answerModal(a, 'Ops Secure');
  const choice = await nextModal(a);
  assert.deepEqual([choice.title, choice.ok], ['CLASSIFICATION', 'CREATE CHANNEL']);
  assert.deepEqual(await a.evaluate(() => Array.from(document.getElementById('modalSelect').options, (o) => [o.value, o.textContent])),
    [['ORG INTERNAL', 'VARNHOLT INTERNAL'], ['RESTRICTED', 'VARNHOLT RESTRICTED'], ['SECRET', 'VARNHOLT SECRET']]);
  await a.evaluate(() => { document.getElementById('modalSelect').value = 'RESTRICTED'; });
  await answerModal(a, true);
  await a.waitForFunction(() => renderedThread === 's1');
  const created = server.requests('POST', '/api/secure-channels')[0].body;
  assert.deepEqual([created.name, created.level, Object.keys(created).sort()],
    ['Ops Secure', 'RESTRICTED', ['iv', 'level', 'name', 'senderPublicKey', 'wrappedKey']]);
  assert.deepEqual(JSON.parse(created.senderPublicKey), ids.ALPHA.publicJwk);

  await a.evaluate(() => { document.getElementById('msgInput').value = 'hello bravo <b>x</b>'; document.getElementById('sendBtn').click(); });
  await a.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1 && document.getElementById('msgInput').value === '');
  const sealedMsg = sec.channels[0].messages[0];
  assert.equal(JSON.stringify(sealedMsg).includes('hello'), false, 'the server holds no plaintext');

  await a.evaluate(() => {
    const field = document.querySelector('#clearedRoster .grant-input');
    field.value = ' bravo ';
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await a.waitForFunction(() => document.querySelectorAll('#clearedRoster .cleared-row').length === 2);
  assert.equal(server.requests('GET', '/api/auth/public-key/BRAVO').length, 1);
  const entry = sec.channels[0].keys.BRAVO;
  const aRaw = Buffer.from(await a.evaluate(async () => Array.from(new Uint8Array(await crypto.subtle.exportKey('raw', session.channelKeys.get('s1'))))));
  assert.deepEqual(await unwrapAs(entry, ids.BRAVO), aRaw, 'an independent unwrap as B gives A\'s key');

  // B starts locked, unlocks from the pane, and reads it.
  const b = await openSecure('BRAVO', { unlock: false });
  const locked = await pane(b);
  assert.deepEqual([locked.header, locked.note, locked.clearance[0]],
    ['SECURE TEXT LOCKED', 'your encryption key is locked.messages cannot be decrypted until you unlock it.UNLOCK SECURE TEXT', 'LOCKED']);
  await b.evaluate(() => document.querySelector('#messages .secure-note button').click());
  assert.equal((await nextModal(b)).title, 'UNLOCK SECURE TEXT');
  await answerModal(b, ids.BRAVO.passphrase);
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const seen = await pane(b);
  assert.deepEqual(seen.rows, [['ALPHA', 'hello bravo <b>x</b>', false]]);
  assert.deepEqual([seen.header, seen.band, seen.clearance], ['OPS SECURE',
    ['VARNHOLT RESTRICTED // QUORIX SECURE CHANNEL', 'classify-bar restricted'], ['VARNHOLT RESTRICTED', 'classify-bar restricted']]);
  assert.equal(await b.evaluate(() => document.querySelector('#messages b')), null, 'plaintext is text');
  const bRaw = Buffer.from(await b.evaluate(async () => Array.from(new Uint8Array(await crypto.subtle.exportKey('raw', session.channelKeys.get('s1'))))));
  assert.deepEqual(bRaw, aRaw, 'B unwrapped the key A made');
  assert.deepEqual(seen.roster, [`ALPHA${fingerprint(ids.ALPHA.publicJwk).text}✓ CLEARED`, `BRAVO${fingerprint(ids.BRAVO.publicJwk).text}✓ CLEARED`],
    'a member sees the roster, with each key\'s fingerprint and no controls');
  assert.equal(await b.evaluate(() => document.querySelectorAll('#threadList .thread-act, #threadList .thread-add, #clearedRoster input').length), 0);
});

test('an altered message fails alone, a channel without a key shows every message locked, and the page reads node\'s sealing', async () => {
  const { sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'],
    messages: [['ALPHA', 'first'], ['BRAVO', 'second'], ['ALPHA', 'third']] });
  const flipped = unb64(channel.messages[1].ciphertext);
  flipped[3] ^= 0x01;
  channel.messages[1].ciphertext = b64(flipped);
  await addChannel(sec, { id: 's2', name: 'TWO', cleared: ['ALPHA', 'BRAVO'], holders: ['ALPHA'], messages: [['ALPHA', 'hidden'], ['ALPHA', 'also']] });
  const b = await openSecure('BRAVO');
  // A poll tick can supersede the explicit load on a slow machine; its own paint follows.
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 3);
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'first', false], ['BRAVO', '[decryption failed]', true], ['ALPHA', 'third', false]]);
  await b.evaluate(() => selectThread('s2'));
  await b.waitForFunction(() => document.getElementById('threadHeaderName').textContent === 'TWO'
    && document.querySelectorAll('#messages .msg').length === 2);
  assert.deepEqual((await pane(b)).rows, [['ALPHA', '[locked — no key for this channel]', false], ['ALPHA', '[locked — no key for this channel]', false]]);
});

test('switching A to B and back never shows B\'s plaintext under A\'s header or marking, however late B\'s answer lands', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', level: 'RESTRICTED', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'one-secret']] });
  await addChannel(sec, { id: 's2', name: 'TWO', level: 'SECRET', high: true, cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'two-secret']] });
  // The polls run on a clock the test drives: a poll's load overtakes the test's
  // own only where the test puts a tick, never because the machine was slow.
  const b = await openSecure('BRAVO', { init: pageClock('intervals of a second or more') });
  await b.evaluate(() => primeClassificationLevels());
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'one-secret', false]]);
  // Every state the document passes through is checked.
  await b.evaluate(() => {
    window.__bad = [];
    const check = () => {
      const header = document.getElementById('threadHeaderName').textContent;
      const text = document.getElementById('messages').textContent;
      const band = document.getElementById('classifyBar').textContent;
      if (text.includes('two-secret') && (header !== 'TWO' || !band.startsWith('VARNHOLT SECRET'))) window.__bad.push([header, band, text]);
      if (text.includes('one-secret') && (header !== 'ONE' || !band.startsWith('VARNHOLT RESTRICTED'))) window.__bad.push([header, band, text]);
    };
    new MutationObserver(check).observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const release = sec.hold('s2');
  // The load of B is kept: it ends once B's late answer has been taken in or dropped.
  await b.evaluate(() => { window.__loadB = selectThread('s2'); });
  await b.waitForFunction(() => document.getElementById('threadHeaderName').textContent === 'TWO');
  await b.evaluate(() => selectThread('s1'));
  release();
  await b.evaluate(() => window.__loadB);
  const end = await pane(b);
  assert.deepEqual([end.header, end.rows, end.band], ['ONE', [['ALPHA', 'one-secret', false]],
    ['VARNHOLT RESTRICTED // QUORIX SECURE CHANNEL', 'classify-bar restricted']]);
  // Same message count both ways, no delay: A's own rows come back.
  await b.evaluate(async () => { await selectThread('s2'); await selectThread('s1'); });
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'one-secret', false]]);
  // A poll tick overtakes the switch back: the switch's load stops unpainted and
  // the poll's paints A's rows in its place.
  await b.evaluate(async () => {
    await selectThread('s2');
    const back = selectThread('s1');
    __clock.advance(SECURE_MSG_POLL_MS);
    await Promise.all([back, ...session.flights.values()]);
  });
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'one-secret', false]]);
  assert.deepEqual(await b.evaluate(() => window.__bad), []);
});

test('COMMAND\'s controls: no grant without the key, never the last cleared operator, rename and remove', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['BRAVO'], holders: ['BRAVO'] });
  await addChannel(sec, { id: 's2', name: 'TWO', cleared: ['ALPHA'] });
  const a = await openSecure('ALPHA');
  assert.equal((await pane(a)).header, 'ONE');
  await a.evaluate(() => {
    const field = document.querySelector('#clearedRoster .grant-input');
    field.value = 'charlie';
    document.querySelector('#clearedRoster .grant-btn').click();
  });
  const refused = await nextModal(a);
  assert.deepEqual([refused.title, refused.body], ['ERROR', 'you do not hold this channel key, so you cannot grant it']);
  await answerModal(a, true);
  assert.equal(server.requests('POST', /clearance$/).length + server.requests('GET', /public-key\/CHARLIE/).length, 0, 'nothing asked, nothing granted');

  await a.evaluate(() => document.querySelector('#clearedRoster .cleared-row button').click());
  const last = await nextModal(a);
  assert.deepEqual([last.title, last.body], ['CANNOT REMOVE', 'A channel needs at least one cleared operator.']);
  await answerModal(a, true);
  assert.equal(server.requests('DELETE', /clearance/).length, 0);

  // Rename the second row: Enter confirms, capitals unchanged send nothing.
  const rowButton = (i, text) => a.evaluate((n, t) => Array.from(document.querySelectorAll('#threadList .thread-row')[n].querySelectorAll('button'))
    .find((x) => x.textContent === t).click(), i, text);
  await rowButton(1, '✎');
  assert.equal(await a.evaluate(() => document.activeElement.className), 'thread-rename');
  await a.evaluate(() => {
    const f = document.querySelector('#threadList .thread-rename');
    f.value = '  two  ';
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await a.waitForFunction(() => !document.querySelector('#threadList .thread-rename'));
  assert.equal(server.requests('PATCH', /^\/api\/secure-channels\//).length, 0);
  await rowButton(1, '✎');
  await a.evaluate(() => {
    const f = document.querySelector('#threadList .thread-rename');
    f.value = 'Two Renamed';
    f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await a.waitForFunction(() => Array.from(document.querySelectorAll('#threadList .thread-name'), (n) => n.textContent).join() === 'ONE,TWO RENAMED');

  await rowButton(0, '✕');
  const confirm = await nextModal(a);
  assert.deepEqual([confirm.title, confirm.body], ['REMOVE CHANNEL', 'Remove secure channel "ONE"? Its message history will be deleted too.']);
  await answerModal(a, true);
  await a.waitForFunction(() => document.getElementById('threadHeaderName').textContent === 'TWO RENAMED');
  assert.deepEqual(server.requests('DELETE', /^\/api\/secure-channels\//).map((r) => r.path), ['/api/secure-channels/s1']);
});

test('sending: sealed and stored, single-flight; while locked the typed text stays', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 'a b/c', name: 'SPACED', cleared: ['ALPHA', 'BRAVO'] });
  const b = await openSecure('BRAVO', { unlock: false });
  await b.evaluate(() => {
    document.getElementById('msgInput').value = 'keep me';
    document.getElementById('sendBtn').click();
  });
  const refused = await nextModal(b);
  assert.deepEqual([refused.title, refused.body], ['ERROR', 'no channel key available — cannot encrypt']);
  await answerModal(b, true);
  assert.equal(await b.evaluate(() => document.getElementById('msgInput').value), 'keep me');
  assert.equal(server.requests('POST', /messages$/).length, 0);

  await b.evaluate(async (bundle, pass) => { await unlockIdentity(pass, bundle); resetSecureTextCaches(); await refetchThreads(); }, ids.BRAVO.bundle, ids.BRAVO.passphrase);
  await b.evaluate(() => {
    const input = document.getElementById('msgInput');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const posts = server.requests('POST', /messages$/);
  assert.deepEqual(posts.map((p) => p.path), ['/api/secure-channels/a%20b%2Fc/messages'], 'once, with the channel id encoded');
  assert.deepEqual(Object.keys(posts[0].body).sort(), ['ciphertext', 'iv']);
  assert.deepEqual((await pane(b)).rows, [['BRAVO', 'keep me', true]]);
  assert.equal(await b.evaluate(() => document.getElementById('msgInput').value), '');
});

test('the 3 s poll never overlaps a slow answer, and runs only while the secure-text view is shown', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'hi']] });
  // The poll runs on a clock the test drives; a short real pause lets a request it sent arrive.
  const b = await openSecure('BRAVO', { view: false, init: pageClock('intervals of a second or more') });
  const gets = () => server.requests('GET', '/api/secure-channels/s1/messages').length;
  const tick = async (ms) => {
    await b.evaluate((step) => __clock.advance(step), ms);
    await new Promise((r) => setTimeout(r, 300));
  };
  await tick(3500);
  assert.equal(gets(), 0, 'not while the voice view is shown');
  await b.evaluate(() => switchView('text'));
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const release = sec.hold('s1');
  const started = gets() + 1;
  // The tick's request has reached the server (a second one would show as more).
  const until = (n, step) => waitUntil(() => gets() >= n, step).then(gets);
  await tick(3000);
  assert.equal(await until(started, 'the next tick asks'), started, 'the next tick asks, and its answer is held');
  await tick(7000);
  assert.equal(gets(), started, 'two more ticks passed, no second request');
  release();
  await b.waitForFunction(() => !session.flights.has('secure messages'));
  await tick(3000);
  assert.equal(await until(started + 1, 'the tick after the answer asks again'), started + 1, 'the poll goes on once the answer landed');
});

test('a message list that never answers ends at its 15 s limit and the 3 s poll goes on', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'hi']] });
  const b = await openSecure('BRAVO', { init: pageClock('request limits') });
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const gets = () => server.requests('GET', '/api/secure-channels/s1/messages').length;
  const release = sec.hold('s1');
  const asked = gets() + 1;
  await waitUntil(() => gets() >= asked, 'the held list request');
  await b.waitForFunction(() => session.flights.has('secure messages'));
  assert.ok((await b.evaluate(() => __clock.delays())).includes(15000), 'the held list request has a 15 s limit');
  await b.evaluate(() => __clock.advance(15000));
  await b.waitForFunction(() => !session.flights.has('secure messages'));
  await waitUntil(() => gets() >= asked + 1, 'the 3 s poll\'s next request after the limit');
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'hi', false]], 'what was shown stays');
  release();
});

test('markings: the ladder, its offline rung, a level off the ladder, the band on each tab, and no promise of self-destruct', async () => {
  const { sec } = await secureWorld();
  sec.levels = null;
  await addChannel(sec, { id: 's1', name: 'ONE', level: 'COSMIC', high: true, cleared: ['ALPHA'] });
  const a = await openSecure('ALPHA');
  let p = await pane(a);
  assert.deepEqual([p.band, p.clearance], [['COSMIC // QUORIX SECURE CHANNEL', 'classify-bar critical'], ['COSMIC', 'classify-bar critical']],
    'off the ladder and high: its raw id, drawn as the highest rung');
  assert.equal(await a.evaluate(() => document.querySelector('#threadList .mark-chip').className), 'mark-chip critical');
  await a.evaluate(() => { addThread(); });
  await answerModal(a, 'X');
  await nextModal(a);
  assert.deepEqual(await a.evaluate(() => Array.from(document.getElementById('modalSelect').options, (o) => o.textContent)), ['VARNHOLT INTERNAL'],
    'with the ladder unreachable the one offline rung is offered');
  await answerModal(a, false);
  assert.equal(server.requests('POST', '/api/secure-channels').length, 0);

  sec.levels = { levels: [{ id: 'COSMIC', label: 'COSMIC TOP', high: true, tone: 'high' }, { id: 'ORG INTERNAL', label: 'HOUSE', tone: 'routine' }], default: 'ORG INTERNAL' };
  await a.evaluate(() => primeClassificationLevels());
  p = await pane(a);
  assert.deepEqual([p.band, p.clearance], [['COSMIC TOP // QUORIX SECURE CHANNEL', 'classify-bar high'], ['COSMIC TOP', 'classify-bar high']], 'the ladder arrived: repainted');
  await a.evaluate(() => switchView('voice'));
  assert.deepEqual((await pane(a)).band, ['HOUSE // QUORIX SECURE CHANNEL', 'classify-bar routine']);
  await a.evaluate(() => switchView('text'));
  await painted(a);
  assert.deepEqual((await pane(a)).band, ['COSMIC TOP // QUORIX SECURE CHANNEL', 'classify-bar high'], 'back on the tab, the channel\'s marking again');
  assert.deepEqual(await a.evaluate(() => { const t = document.getElementById('ttlToggle'); return [t.disabled, /not available/i.test(t.title)]; }), [true, true]);
});

test('signing out forgets every key, channel and line of secure text', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'eyes only']] });
  const b = await openSecure('BRAVO');
  assert.deepEqual((await pane(b)).rows, [['ALPHA', 'eyes only', false]]);
  // A key kept just before the sign-out is still saved to its operator's store.
  await b.evaluate(() => { session.trust.keepMember('ZULU', 'a'.repeat(32)); signOut(); });
  await b.waitForFunction(() => Object.values(window.__shellRecorder.trust).some((t) => JSON.parse(t).members.ZULU));
  const after = await b.evaluate(() => ({
    keys: session.channelKeys.size, threads: threadsMeta.length, unlocked: identityUnlocked(), text: document.getElementById('textView').textContent.includes('eyes only'),
    list: document.getElementById('threadList').children.length, header: document.getElementById('threadHeaderName').textContent,
    band: document.getElementById('classifyBar').textContent, voice: voiceViewShown(),
  }));
  assert.deepEqual(after, { keys: 0, threads: 0, unlocked: false, text: false, list: 0, header: 'SECURE TEXT LOCKED',
    band: 'VARNHOLT INTERNAL // QUORIX SECURE CHANNEL', voice: true });
});

// What a run leaves for the next, once its saves have landed: the program's key
// store, and the page's own record of what a failed save may have lost.
async function restartState(page) {
  await page.waitForFunction(() => !session.trust || (!session.trust.saving && session.trust.saveTimer === null));
  return page.evaluate(() => ({
    trust: Object.assign({}, window.__shellRecorder.trust),
    local: Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith('quorix_trust'))),
  }));
}

// The store of `callsign` as saved, or null.
function keptFor(trust, callsign) {
  return Object.values(trust).map((t) => JSON.parse(t)).find((t) => t.callsign === callsign) || null;
}

async function clickNote(page, label) {
  await page.evaluate((l) => Array.from(document.querySelectorAll('#messages .secure-warn button')).find((b) => b.textContent === l).click(), label);
}

const CHANGED_ALPHA = 'ALPHA\'s secure key changed — messages from them are not shown until you accept the new key';
const CHANNEL_KEY_CHANGED = 'the key the server gave for this channel is not the one you held for it before — refused, so its messages stay locked until you accept it';
const LOCKED = '[locked — no key for this channel]';

// The server turning hostile after BRAVO has read a channel: a key of its own
// (EVE) handed out as ALPHA's, a channel key wrapped with it, and a message
// forged as ALPHA under that channel key.
async function turnHostile(world, channel) {
  const eve = await makeIdentity('server made this');
  const forgedKey = newChannelKey();
  world.accounts[0].keyBundle = { ...ids.ALPHA.bundle, publicKey: JSON.stringify(eve.publicJwk) };
  channel.keys.BRAVO = await wrapFor(forgedKey, eve, ids.BRAVO);
  channel.messages = [{ id: 'f1', who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(forgedKey, 'forged order')) }];
  return { eve, forgedKey };
}

test('a member key the server swaps in is refused after a restart until accepted, and the channel key it wrapped then too', async () => {
  const { world, sec } = await secureWorld();
  const { channel, rawKey } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const first = await openSecure('BRAVO');
  assert.deepEqual((await pane(first)).rows, [['ALPHA', 'real order', false]]);
  const { trust } = await restartState(first);
  const kept = keptFor(trust, 'BRAVO');
  assert.deepEqual([kept.origin, kept.own, kept.members, kept.channels],
    [server.origin, fingerprint(ids.BRAVO.publicJwk).hex, { ALPHA: fingerprint(ids.ALPHA.publicJwk).hex },
      { s1: { key: channelFingerprint(rawKey).hex, cleared: ['ALPHA', 'BRAVO'] } }],
    'ALPHA\'s key and the channel\'s, kept in the program\'s store for this server and operator');
  assert.equal(await first.evaluate(() => window.__shellRecorder.callsOf('pref_set').length), 0, 'no preference holds them');
  assert.match(await first.evaluate(() => document.querySelector('.clearance-note').textContent),
    /cannot read messages.*checked against your passphrase.*refused in red until you accept it.*can still withhold, reorder and replay messages, and relabel who sent them and when.*revoking someone stops the server handing them the channel key, but the key itself does not change/);
  await first.park();

  const { eve, forgedKey } = await turnHostile(world, channel);
  const page = await openSecure('BRAVO', { trust });
  const refused = await pane(page);
  assert.deepEqual([refused.rows, refused.warnings, refused.roster[0]], [[], [CHANGED_ALPHA], 'ALPHAKEY CHANGED✓ CLEARED']);
  assert.equal(await page.evaluate(() => session.channelKeys.has('s1')), false, 'the forged channel key was never taken');
  await page.evaluate(() => { document.getElementById('msgInput').value = 'reply'; document.getElementById('sendBtn').click(); });
  assert.deepEqual(await nextModal(page).then((m) => m.body), 'no channel key available — cannot encrypt');
  await answerModal(page, true);
  assert.equal(server.requests('POST', /messages$/).length, 0, 'nothing sealed under the server\'s key');

  // On purpose, after comparing fingerprints: the new member key is taken and
  // kept, and the channel key it wrapped is still not the one held before.
  await clickNote(page, 'ACCEPT NEW KEY');
  const ask = await nextModal(page);
  assert.equal(ask.title, 'ACCEPT NEW KEY');
  assert.ok(ask.body.includes(fingerprint(eve.publicJwk).text), ask.body);
  await answerModal(page, true);
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#messages .secure-warn')).some((w) => w.firstChild.textContent === t), {}, CHANNEL_KEY_CHANGED);
  assert.deepEqual((await pane(page)).rows, [['ALPHA', LOCKED, false]]);
  await clickNote(page, 'ACCEPT CHANNEL KEY');
  const channelAsk = await nextModal(page);
  assert.ok(channelAsk.body.includes(channelFingerprint(forgedKey).text), channelAsk.body);
  await answerModal(page, true);
  await page.waitForFunction(() => document.querySelector('#messages .msg .msg-bubble')?.textContent === 'forged order');
  const { trust: after } = await restartState(page);
  assert.deepEqual([keptFor(after, 'BRAVO').members.ALPHA, keptFor(after, 'BRAVO').channels.s1.key],
    [fingerprint(eve.publicJwk).hex, channelFingerprint(forgedKey).hex]);
});

test('between runs the server adds a member and hands out a channel key of its own: the key is refused and the addition said', async () => {
  const { world, sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const first = await openSecure('BRAVO');
  assert.deepEqual((await pane(first)).notices, [], 'the first list seen is only kept');
  const { trust } = await restartState(first);
  await first.park();

  const eve = await makeIdentity('server made this');
  addAccount(world, 'EVE', eve);
  const forged = newChannelKey();
  channel.cleared.push('EVE');
  channel.keys.BRAVO = await wrapFor(forged, eve, ids.BRAVO);
  channel.messages.push({ id: 'f1', who: 'EVE', created_at: '2030-05-04T11:00:00Z', ...(await seal(forged, 'eve reads along')) });
  const page = await openSecure('BRAVO', { trust });
  const p = await pane(page);
  assert.deepEqual([p.rows, p.warnings, p.notices], [[['ALPHA', LOCKED, false], ['EVE', LOCKED, false]],
    [CHANNEL_KEY_CHANGED], ['EVE was added to this channel']]);
  assert.equal(p.prints[1], null, 'no channel key held, none shown');
  assert.equal(await page.evaluate(() => session.channelKeys.has('s1')), false);

  await clickNote(page, 'SEEN');
  await page.waitForFunction(() => !document.querySelector('#messages .secure-warn.notice'));
  assert.deepEqual(keptFor((await restartState(page)).trust, 'BRAVO').channels.s1.cleared, ['ALPHA', 'BRAVO', 'EVE']);
  // Dropped and added again, a member is news again; several at once are one note.
  channel.cleared = ['ALPHA', 'BRAVO', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7'];
  await page.evaluate(async () => { await refetchThreads(); forceThreadRedraw('s1'); });
  await settledPane(page);
  channel.cleared.push('EVE');
  await page.evaluate(async () => { await refetchThreads(); forceThreadRedraw('s1'); });
  await settledPane(page);
  assert.deepEqual((await pane(page)).notices, ['F1, F2, F3, F4, F5 and 3 more were added to this channel']);
});

test('one channel\'s key and messages served as another\'s stay locked under its header, and no reply is sealed with that key', async () => {
  const { sec } = await secureWorld();
  const routine = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'lunch at noon']] });
  const secret = await addChannel(sec, { id: 's2', name: 'TWO', level: 'SECRET', high: true, cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'secret plans']] });
  const first = await openSecure('BRAVO', { view: false });
  await first.evaluate(() => { activeThread = 's2'; switchView('text'); });
  await settledPane(first);
  assert.deepEqual((await pane(first)).rows, [['ALPHA', 'secret plans', false]]);
  const { trust } = await restartState(first);
  await first.park();

  // BRAVO has never held ONE's key: the first one offered for it is TWO's.
  routine.channel.keys.BRAVO = secret.channel.keys.BRAVO;
  routine.channel.messages = secret.channel.messages;
  const page = await openSecure('BRAVO', { trust });
  const p = await pane(page);
  assert.deepEqual([p.header, p.band[0], p.rows, p.warnings], ['ONE', 'VARNHOLT INTERNAL // QUORIX SECURE CHANNEL', [['ALPHA', LOCKED, false]],
    ['the key the server gave for this channel is the key of channel TWO — refused, so its messages stay locked until you accept it']]);
  assert.equal(await page.evaluate(() => document.getElementById('textView').textContent.includes('secret plans')), false);
  await page.evaluate(() => { document.getElementById('msgInput').value = 'reply'; document.getElementById('sendBtn').click(); });
  assert.equal((await nextModal(page)).body, 'no channel key available — cannot encrypt');
  await answerModal(page, true);
  assert.equal(server.requests('POST', /messages$/).length, 0);
});

test('a failed save of the kept keys is said in red, and after a restart a key it lost is unknown, never a first sight', async () => {
  const { sec } = await secureWorld();
  const { rawKey } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const failing = await openSecure('BRAVO', { answers: { trust_set: { reject: 'could not write the kept keys: No space left on device (os error 28)' } } });
  await failing.waitForFunction(() => document.querySelectorAll('#messages .secure-warn').length === 1);
  const p = await pane(failing);
  assert.deepEqual([p.rows, p.warnings], [[['ALPHA', 'real order', false]], ['your kept secure keys were not saved (could not write the kept keys: '
    + 'No space left on device (os error 28)) — after a restart the keys kept since show as unknown until you compare them by voice; saving is tried again']]);
  assert.match(await failing.evaluate(() => document.getElementById('log').textContent), /secure keys not saved to disk \(could not write the kept keys/);
  const left = await restartState(failing);
  assert.deepEqual(left.trust, {}, 'nothing reached the store');
  await failing.park();

  const page = await openSecure('BRAVO', { local: left.local });
  const unknown = await pane(page);
  assert.deepEqual([unknown.rows, unknown.warnings, unknown.roster[0]], [[], [
    'ALPHA\'s secure key is unknown: your kept keys may have lost it, so it is not taken as a first sight — messages from them are not shown until you compare fingerprints by voice and accept it',
  ], 'ALPHAKEY UNKNOWN✓ CLEARED']);
  await clickNote(page, 'ACCEPT KEY');
  assert.ok((await nextModal(page)).body.includes(fingerprint(ids.ALPHA.publicJwk).text));
  await answerModal(page, true);
  // The channel's key was lost with it.
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#messages .secure-warn button'), (b) => b.textContent).join() === 'ACCEPT CHANNEL KEY');
  await clickNote(page, 'ACCEPT CHANNEL KEY');
  assert.ok((await nextModal(page)).body.includes(channelFingerprint(rawKey).text));
  await answerModal(page, true);
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1 && !document.querySelector('#messages .secure-warn'));
  const saved = await restartState(page);
  assert.deepEqual([keptFor(saved.trust, 'BRAVO').members, keptFor(saved.trust, 'BRAVO').lost, saved.local],
    [{ ALPHA: fingerprint(ids.ALPHA.publicJwk).hex }, [], {}], 'kept once accepted, and nothing left marked lost');
});

test('kept keys that cannot be read are never saved over, and with them no key is a first sight', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const scope = require('node:crypto').createHash('sha256').update(`${server.origin.toLowerCase()}\nBRAVO`).digest('hex');
  const newer = JSON.stringify({ v: 2, origin: server.origin, callsign: 'BRAVO', members: {} });
  const UNKNOWN_ALPHA = 'ALPHA\'s secure key is unknown: your kept keys may have lost it, so it is not taken as a first sight — '
    + 'messages from them are not shown until you compare fingerprints by voice and accept it';
  const rows = [
    // label, page options, the first warning, what the store holds afterwards (undefined: as it was)
    ['the program could not read them', { answers: { trust_get: { reject: 'could not read the kept keys: Input/output error (os error 5)' } } },
      'your kept secure keys could not be read (could not read the kept keys: Input/output error (os error 5)) — '
      + 'no key is taken on first sight this run and nothing is saved over them; restart QUORIX to read them again', undefined],
    ['a newer version wrote them', { trust: { [scope]: newer } },
      'your kept secure keys could not be read (they were saved by a newer version of QUORIX (format 2)) — '
      + 'no key is taken on first sight this run and nothing is saved over them; restart QUORIX to read them again', newer],
    ['they are damaged', { trust: { [scope]: '{"v":1,"members":' } },
      'your kept secure keys were damaged and have been started again — a key not kept since is unknown until you compare it by voice', 'gap'],
  ];
  for (const [label, opts, first, after] of rows) {
    const page = await openSecure('BRAVO', opts);
    const p = await pane(page);
    assert.deepEqual([p.rows, p.warnings], [[], [first, UNKNOWN_ALPHA]], label);
    const left = (await restartState(page)).trust[scope];
    if (after === 'gap') assert.equal(JSON.parse(left).gap, true, label);
    else assert.equal(left, after, label);
    await page.park();
    taken = 0;
  }
});

test('kept keys are each operator\'s: a second operator on the machine neither inherits them nor wipes them by making keys', async () => {
  const { world, sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  addAccount(world, 'CHARLIE', null);
  const first = await openSecure('BRAVO');
  const machine = await restartState(first);
  await first.park();

  const charlie = await openSecure('CHARLIE', { unlock: false, trust: machine.trust });
  await charlie.evaluate(() => { window.__made = promptUnlockIdentity(); });
  await answerModal(charlie, 'charlie passphrase');
  await answerModal(charlie, 'charlie passphrase');
  assert.equal(await charlie.evaluate(() => window.__made), true);
  const shared = await restartState(charlie);
  const charlieStore = keptFor(shared.trust, 'CHARLIE');
  assert.deepEqual([Object.keys(shared.trust).length, charlieStore.members, charlieStore.own],
    [2, {}, fingerprint(JSON.parse(world.accounts.find((a) => a.callsign === 'CHARLIE').keyBundle.publicKey)).hex]);
  assert.deepEqual(keptFor(shared.trust, 'BRAVO'), keptFor(machine.trust, 'BRAVO'), 'BRAVO\'s store untouched');
  await charlie.park();

  await turnHostile(world, channel);
  const page = await openSecure('BRAVO', { trust: shared.trust });
  assert.deepEqual((await pane(page)).warnings, [CHANGED_ALPHA]);
});

test('the operator\'s own key: its fingerprint always shown, kept, and a different one since the last run warned until accepted', async () => {
  const { world, sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['BRAVO'], holders: ['BRAVO'] });
  const first = await openSecure('ALPHA');
  const own = (jwk) => `YOUR KEY ${fingerprint(jwk).text}`;
  const p = await pane(first);
  assert.deepEqual([p.header, p.roster.length, p.prints], ['ONE', 1, [own(ids.ALPHA.publicJwk), null]], 'shown where ALPHA is not cleared');
  const { trust } = await restartState(first);
  await first.park();

  // New keys made on another device, with the same passphrase.
  const renewed = await makeIdentity(ids.ALPHA.passphrase);
  world.accounts[0].keyBundle = renewed.bundle;
  const page = await openSecure('ALPHA', { trust, identity: renewed });
  const warned = await pane(page);
  assert.deepEqual([warned.prints[0], warned.warnings], [own(renewed.publicJwk), [
    `your own secure key changed since this machine kept it (kept ${fingerprint(ids.ALPHA.publicJwk).text}, now ${fingerprint(renewed.publicJwk).text}) — `
    + 'if you did not make new keys, tell COMMAND: whoever did knows your passphrase']]);
  await clickNote(page, 'ACCEPT NEW KEY');
  await answerModal(page, true);
  await page.waitForFunction(() => !document.querySelector('#messages .secure-warn'));
  assert.equal(keptFor((await restartState(page)).trust, 'ALPHA').own, fingerprint(renewed.publicJwk).hex);
});

test('two callsigns presenting one key are flagged', async () => {
  const { world, sec } = await secureWorld();
  addAccount(world, 'EVE', { bundle: { publicKey: ids.ALPHA.bundle.publicKey } });
  addAccount(world, 'MIRROR', { bundle: { publicKey: ids.BRAVO.bundle.publicKey } });
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO', 'EVE', 'MIRROR'], holders: ['BRAVO'], messages: [['ALPHA', 'hello']] });
  const page = await openSecure('BRAVO');
  const p = await pane(page);
  const fp = (who) => fingerprint(ids[who].publicJwk).text;
  assert.deepEqual([p.rows, p.warnings], [[['ALPHA', 'hello', false]], [
    'BRAVO and MIRROR present the same secure key — the server may be passing one off as another',
    'ALPHA and EVE present the same secure key — the server may be passing one off as another',
  ]]);
  assert.deepEqual(p.roster, [`ALPHA${fp('ALPHA')} · SAME KEY AS EVE✓ CLEARED`, `BRAVO${fp('BRAVO')} · SAME KEY AS MIRROR✓ CLEARED`,
    `EVE${fp('ALPHA')} · SAME KEY AS ALPHA✓ CLEARED`, `MIRROR${fp('BRAVO')} · SAME KEY AS BRAVO✓ CLEARED`]);
});

test('a key entry counts only when a cleared member\'s kept key made it', async () => {
  const { sec } = await secureWorld();
  const eve = await makeIdentity('server made this');
  const cases = [
    // label, cleared, who wrapped BRAVO's entry, read
    ['made by a cleared member', ['ALPHA', 'BRAVO'], 'ALPHA', true],
    ['made by a key nobody kept', ['ALPHA', 'BRAVO'], 'EVE', false],
    ['made by a kept key of someone not cleared here', ['BRAVO'], 'ALPHA', false],
    ['made by BRAVO itself', ['BRAVO'], 'BRAVO', true],
  ];
  for (const [i, [label, cleared, wrapper]] of cases.entries()) {
    const rawKey = newChannelKey();
    const sealed = await seal(rawKey, label);
    const keys = { BRAVO: await wrapFor(rawKey, wrapper === 'EVE' ? eve : ids[wrapper], ids.BRAVO) };
    sec.channels.push({ id: `c${i}`, name: `C${i}`, level: 'ORG INTERNAL', high: false, cleared, keys,
      messages: [{ id: `c${i}-m`, who: 'BRAVO', created_at: '2030-05-04T10:00:00Z', ...sealed }] });
  }
  const page = await openSecure('BRAVO');
  for (const [i, [label, , , read]] of cases.entries()) {
    await page.evaluate((id) => { activeThread = id; }, `c${i}`);
    await settledPane(page);
    const p = await pane(page);
    assert.deepEqual([p.rows[0][1], p.warnings], read ? [label, []]
      : [LOCKED, ['the key the server gave for this channel was not wrapped by anyone cleared on it — refused, so its messages stay locked']], label);
  }
});

test('keys kept by an earlier version for this server are taken into the first unlocking operator\'s store', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const older = (await makeMember()).publicJwk;
  const legacy = JSON.stringify({ [server.origin]: { ALPHA: fingerprint(older).hex }, 'https://other.example': { ALPHA: 'f'.repeat(32) } });
  const page = await openSecure('BRAVO', { prefs: { quorix_kept_keys: legacy } });
  assert.deepEqual((await pane(page)).warnings, [CHANGED_ALPHA], 'the key kept then is still what ALPHA\'s is checked against');
  const { trust } = await restartState(page);
  assert.equal(keptFor(trust, 'BRAVO').members.ALPHA, fingerprint(older).hex);
  assert.deepEqual(JSON.parse(await page.evaluate(() => window.__shellRecorder.store.quorix_kept_keys)),
    { 'https://other.example': { ALPHA: 'f'.repeat(32) } }, 'taken out of the machine-wide list once saved');
});

test('COMMAND grants nobody under a key that differs from the one kept', async () => {
  const { world, sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'] });
  await addChannel(sec, { id: 's2', name: 'TWO', cleared: ['ALPHA'] });
  const a = await openSecure('ALPHA');
  assert.equal((await pane(a)).roster[1], `BRAVO${fingerprint(ids.BRAVO.publicJwk).text}✕`, 'BRAVO\'s key seen and kept');
  const eve = await makeIdentity('server made this');
  world.accounts[1].keyBundle = { ...ids.BRAVO.bundle, publicKey: JSON.stringify(eve.publicJwk) };
  await a.evaluate(() => { activeThread = 's2'; });
  await settledPane(a);
  await a.evaluate(() => {
    document.querySelector('#clearedRoster .grant-input').value = 'bravo';
    document.querySelector('#clearedRoster .grant-btn').click();
  });
  const refused = await nextModal(a);
  assert.deepEqual([refused.title, refused.body], ['ERROR', 'BRAVO\'s secure key changed — not granted until you accept the new key']);
  await answerModal(a, true);
  assert.equal(server.requests('POST', /clearance$/).length, 0);
  await a.waitForFunction(() => document.querySelectorAll('#messages .secure-warn').length === 1);
});

test('a stored message served again under another id or author is marked as a replay, also after a restart', async () => {
  const { sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'move to grid 7']] });
  const original = channel.messages[0];
  const copy = (id, who) => ({ ...original, id, who, created_at: '2030-05-04T12:00:00Z' });
  // Junk under the same nonce, listed first, claims nothing.
  const junk = { ...original, id: 'j0', ciphertext: b64(Buffer.alloc(unb64(original.ciphertext).length, 7)) };
  channel.messages = [junk, original, copy('s1-m0', 'ALPHA'), copy('x1', 'BRAVO'), copy('x2', 'ALPHA')];
  const page = await openSecure('BRAVO');
  assert.deepEqual((await pane(page)).rows, [
    ['ALPHA', '[decryption failed]', false],
    ['ALPHA', 'move to grid 7', false],
    ['ALPHA', 'move to grid 7', false],   // the same message listed twice is no replay
    ['BRAVO', 'replayed — not shown', true],
    ['ALPHA', 'replayed — not shown', false],
  ]);
  const { trust } = await restartState(page);
  await page.park();
  // The original gone, its copy alone is still the replay it was, in the next run too.
  channel.messages = [copy('x3', 'BRAVO')];
  const next = await openSecure('BRAVO', { trust });
  assert.deepEqual((await pane(next)).rows, [['BRAVO', 'replayed — not shown', true]]);
});

test('each message is opened once and a redraw after a send opens only the new one; new members\' keys are asked a few at a time', async () => {
  const { world, sec } = await secureWorld();
  const messages = Array.from({ length: 30 }, (_, i) => [i % 2 ? 'ALPHA' : 'BRAVO', `line ${i}`]);
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages });
  // Counts what the page opens and how many member key requests it has out at once.
  const count = () => {
    const decrypt = crypto.subtle.decrypt.bind(crypto.subtle);
    window.__opened = 0;
    crypto.subtle.decrypt = (...args) => { window.__opened += 1; return decrypt(...args); };
    const fetchNow = window.fetch;
    window.__keysOut = { now: 0, most: 0, asked: 0 };
    window.fetch = (input, ...rest) => {
      if (!/\/api\/auth\/public-key\//.test(String(input))) return fetchNow(input, ...rest);
      const out = window.__keysOut;
      out.now += 1;
      out.asked += 1;
      out.most = Math.max(out.most, out.now);
      return fetchNow(input, ...rest).finally(() => { out.now -= 1; });
    };
  };
  // The polls run on a clock the test drives: the member keys are asked for by
  // the list tick the test runs, never by one of the page's own before it.
  const page = await openSecure('BRAVO', { init: [count, pageClock('intervals of a second or more')] });
  assert.equal((await pane(page)).rows.length, 30);
  await page.evaluate(() => { window.__opened = 0; });
  await page.evaluate(() => { document.getElementById('msgInput').value = 'one more'; document.getElementById('sendBtn').click(); });
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 31);
  await settledPane(page);
  assert.equal(await page.evaluate(() => window.__opened), 1, 'only the new message was opened');

  for (let i = 0; i < 40; i += 1) {
    const callsign = `NEW-MEMBER-${i}`;
    addAccount(world, callsign, { bundle: { publicKey: JSON.stringify((await makeMember()).publicJwk) } });
    channel.cleared.push(callsign);
  }
  await page.evaluate(() => { window.__keysOut.most = 0; window.__keysOut.asked = 0; });
  await page.evaluate(() => secureListTick());
  await settledPane(page);
  const out = await page.evaluate(() => window.__keysOut);
  assert.deepEqual([out.asked, out.most <= 4, out.most > 1], [40, true, true], JSON.stringify(out));
  assert.equal((await pane(page)).roster.length, 42);
});

// Counts the messages the page opens, in window.__opened.
const countOpens = () => {
  const decrypt = crypto.subtle.decrypt.bind(crypto.subtle);
  window.__opened = 0;
  crypto.subtle.decrypt = (...args) => { window.__opened += 1; return decrypt(...args); };
};

// One load of the pane, watched: every row drawn before it is marked, and every
// change to the pane counted while it runs. Answers the messages it opened (with
// countOpens), the changes, the rows drawn anew and the texts of the rows.
async function watchedLoad(page) {
  await page.evaluate(() => {
    window.__opened = 0;
    for (const row of document.querySelectorAll('#messages .msg')) row.dataset.seen = '1';
    window.__changes = 0;
    window.__watch = new MutationObserver((list) => { window.__changes += list.length; });
    window.__watch.observe(document.getElementById('messages'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await settledPane(page);
  return page.evaluate(() => {
    window.__watch.disconnect();
    return { opened: window.__opened, changes: window.__changes,
      fresh: document.querySelectorAll('#messages .msg:not([data-seen])').length,
      texts: Array.from(document.querySelectorAll('#messages .msg .msg-bubble'), (b) => b.textContent) };
  });
}

test('a long history: the pane draws a bounded window, a poll with nothing new opens and draws nothing, a new message draws one row, older rows come on scroll', async () => {
  const { sec } = await secureWorld();
  const messages = Array.from({ length: 450 }, (_, i) => [i % 2 ? 'ALPHA' : 'BRAVO', `line ${i}`]);
  const { channel, rawKey } = await addChannel(sec, { id: 'long', name: 'LONG', cleared: ['ALPHA', 'BRAVO'], messages });
  // The polls run on a clock the test drives: the new message is taken in by the
  // watched load, never by a poll of the page's own just before it.
  const page = await openSecure('BRAVO', { init: [countOpens, pageClock('intervals of a second or more')] });
  const texts = () => page.evaluate(() => Array.from(document.querySelectorAll('#messages .msg .msg-bubble'), (b) => b.textContent));
  const shown = await texts();
  assert.deepEqual([shown.length, shown[0], shown.at(-1)], [200, 'line 250', 'line 449'], 'the newest 200 rows');

  const nothing = await watchedLoad(page);
  assert.deepEqual([nothing.opened, nothing.changes, nothing.fresh], [0, 0, 0], 'nothing new: nothing opened, nothing drawn');

  channel.messages.push({ id: 'long-new', who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(rawKey, 'the new one')) });
  const after = await watchedLoad(page);
  assert.deepEqual([after.opened, after.fresh], [1, 1], 'one message opened, one row drawn');
  const now = await texts();
  assert.deepEqual([now.length, now[0], now.at(-1)], [200, 'line 251', 'the new one'], 'the window keeps its size');

  const scrollTo = (where) => page.evaluate(async (w) => {
    const pane = document.getElementById('messages');
    pane.scrollTop = w === 'top' ? 0 : pane.scrollHeight;
    pane.dispatchEvent(new Event('scroll'));
    await new Promise((r) => requestAnimationFrame(r));
    // The first row wholly in view.
    const top = pane.getBoundingClientRect().top;
    const first = Array.from(pane.querySelectorAll('.msg')).find((m) => m.getBoundingClientRect().top >= top - 1);
    return first.querySelector('.msg-bubble').textContent;
  }, where);
  assert.equal(await scrollTo('top'), 'line 251', 'the row at the top stays in view as older ones come in above it');
  const older = await texts();
  assert.deepEqual([older.length, older[0], older.at(-1)], [200, 'line 151', 'line 350'], 'scrolled up: 100 older rows in, 100 newer out');
  assert.equal(await page.evaluate(() => window.__opened), 1, 'scrolling opens nothing');
  await scrollTo('bottom');
  const back = await texts();
  assert.deepEqual([back.length, back[0], back.at(-1)], [200, 'line 251', 'the new one'], 'scrolled down again: the newest rows');
});

// What the worker answered the page since `since` (an index into them): each
// answer's kind and how many messages it carried across.
const WORKER_ANSWERS = () => {
  window.__answers = [];
  const spy = () => {
    if (!secureLists || secureLists.spied) return;
    secureLists.spied = true;
    secureLists.worker.addEventListener('message', (ev) => {
      const a = ev.data;
      const carried = a.kind === 'full' ? JSON.parse(a.text).length
        : a.kind === 'delta' ? a.ops.reduce((n, op) => n + (Array.isArray(op) ? 0 : op.add.length), 0) : 0;
      window.__answers.push({ kind: a.kind, carried });
    });
  };
  window.__spyWorker = spy;
};

test('a long channel\'s list is read by the worker: nothing new crosses nothing and changes nothing, an added message crosses alone and draws one row, a removed one goes', async () => {
  const { sec } = await secureWorld();
  const messages = Array.from({ length: 450 }, (_, i) => [i % 2 ? 'ALPHA' : 'BRAVO', `line ${i}`]);
  const { channel, rawKey } = await addChannel(sec, { id: 'long', name: 'LONG', cleared: ['ALPHA', 'BRAVO'], messages });
  // The polls wait for the test: each load below is the only one.
  const page = await openSecure('BRAVO', { init: [countOpens, WORKER_ANSWERS, pageClock('intervals of a second or more')] });
  assert.equal(await page.evaluate(() => !!(secureLists && secureLists.worker)), true, 'the lists are read by a worker');
  await page.evaluate(() => window.__spyWorker());
  const sealed = async (id, text) => ({ id, who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(rawKey, text)) });
  const without = (text) => channel.messages.findIndex((m) => m.id === `long-m${text.split(' ')[1]}`);

  // step, what the server's list becomes, then: the worker's answers, messages opened,
  // rows drawn that were not there, changes to the pane, and the first and last rows.
  const steps = [
    ['nothing new', () => {}, [{ kind: 'same', carried: 0 }], 0, 0, 0, ['line 250', 'line 449']],
    ['one new message', async () => { channel.messages.push(await sealed('n1', 'new one')); },
      [{ kind: 'delta', carried: 1 }], 1, 1, null, ['line 251', 'new one']],
    ['a message in view removed', () => { channel.messages.splice(without('line 300'), 1); },
      [{ kind: 'delta', carried: 0 }], 0, null, null, ['line 250', 'new one']],
    ['the oldest gone and one new at once', async () => { channel.messages.shift(); channel.messages.push(await sealed('n2', 'newer one')); },
      [{ kind: 'delta', carried: 1 }], 1, null, null, ['line 251', 'newer one']],
    ['nothing new again', () => {}, [{ kind: 'same', carried: 0 }], 0, 0, 0, ['line 251', 'newer one']],
    // Every message kept, each in a run of its own.
    ['the same messages in reverse order', () => { channel.messages.reverse(); },
      [{ kind: 'delta', carried: 0 }], 0, null, null, ['line 200', 'line 1']],
  ];
  for (const [label, change, answers, opened, fresh, changes, [first, last]] of steps) {
    await change();
    await page.evaluate(() => { window.__answers.length = 0; });
    const got = await watchedLoad(page);
    got.answers = await page.evaluate(() => window.__answers);
    assert.deepEqual(got.answers, answers, `${label}: what the worker sent`);
    assert.equal(got.opened, opened, `${label}: messages opened`);
    if (fresh !== null) assert.equal(got.fresh, fresh, `${label}: rows drawn anew`);
    if (changes !== null) assert.equal(got.changes, changes, `${label}: changes to the pane`);
    const shown = channel.messages.slice(-200).map((m) => ({ n1: 'new one', n2: 'newer one' }[m.id] || `line ${m.id.split('-m')[1]}`));
    assert.deepEqual([got.texts.length, got.texts[0], got.texts.at(-1)], [200, first, last], `${label}: the window`);
    assert.deepEqual(got.texts, shown, `${label}: the rows are the newest 200 of the server's list, in its order`);
  }
});

test('where no worker runs, or its script cannot load, the page reads the lists itself and draws them', async () => {
  const { sec } = await secureWorld();
  const { channel, rawKey } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'one'], ['BRAVO', 'two']] });
  const cases = [
    ['no worker in this engine', () => { delete window.Worker; }],
    ['a worker script that is not there', () => {
      const Real = window.Worker;
      window.Worker = function MissingWorker() { return new Real('no-such-worker.js'); };
    }],
  ];
  const texts = ['one', 'two'];
  for (const [label, engine] of cases) {
    const page = await openSecure('BRAVO', { init: [engine, pageClock('intervals of a second or more')] });
    await page.waitForFunction((n) => document.querySelectorAll('#messages .msg').length === n, {}, texts.length);
    assert.deepEqual((await pane(page)).rows.map((r) => r[1]), texts, label);
    assert.equal(await page.evaluate(() => secureLists), false, `${label}: read on the page`);
    channel.messages.push({ id: `s1-${label}`, who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(rawKey, label)) });
    texts.push(label);
    await settledPane(page);
    assert.deepEqual((await pane(page)).rows.map((r) => r[1]), texts, `${label}: a new message comes in`);
    await tabs[0].park();
    taken = 0;
  }
});

// The next request for a path fails as `failNext.failure` says, asked from the
// page (window.__failNext(path)) so that it lands just before the request.
const failNext = { failure: null };
const failExposed = new WeakSet();
async function exposeFailNext(page) {
  if (failExposed.has(page)) return;
  failExposed.add(page);
  await page.exposeFunction('__failNext', (path) => { server.fail('GET', path, { ...failNext.failure, times: 1 }); });
}

test('a list the worker reads fails or answers as apiFetch reads it, and a failure keeps what the pane shows', async () => {
  const { sec } = await secureWorld();
  const { channel, rawKey } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'one'], ['BRAVO', 'two']] });
  await addChannel(sec, { id: 's2', name: 'TWO', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'other']] });
  const page = await openSecure('BRAVO', { init: pageClock('intervals of a second or more') });
  assert.equal(await page.evaluate(() => !!(secureLists && secureLists.worker)), true, 'the lists are read by a worker');
  assert.deepEqual((await pane(page)).rows.map((r) => r[1]), ['one', 'two']);
  // How a request ended, as the page's code sees it.
  await exposeFailNext(page);
  const path = '/api/secure-channels/s1/messages';
  const outcomes = () => page.evaluate(async (p) => {
    const outcome = (job) => job.then((v) => ({ answered: JSON.stringify(v) }),
      (e) => ({ failed: e.message, status: e.status === undefined ? null : e.status, timedOut: !!e.timedOut }));
    await window.__failNext(p);
    const viaWorker = await outcome(fetchSecureList('s1', session));
    await window.__failNext(p);
    const viaPage = await outcome(apiFetch(p));
    return { viaWorker, viaPage };
  }, path);
  const cases = [
    ['a refusal that names its reason', { status: 403, json: { error: 'not cleared' } }, { failed: 'not cleared', status: 403, timedOut: false }],
    ['a dead session', { status: 401 }, { failed: 'injected 401', status: 401, timedOut: false }],
    ['a server error with no body', { status: 502, text: '' }, { failed: 'request failed (502)', status: 502, timedOut: false }],
    ['a success that is not JSON', { status: 200, text: '<html>portal</html>' }, { answered: '{}' }],
    ['a proxy\'s page in place of an error', { status: 502, text: '<html>bad gateway</html>' }, { failed: 'request failed (502)', status: 502, timedOut: false }],
  ];
  for (const [label, failure, expected] of cases) {
    failNext.failure = failure;
    const { viaWorker, viaPage } = await outcomes();
    assert.deepEqual(viaWorker, viaPage, `${label}: as apiFetch reads it`);
    assert.deepEqual(viaWorker, expected, label);
    // Drawn already: the rows stay.
    await page.evaluate(async (p) => {
      await window.__failNext(p);
      await loadAndRenderMessages();
    }, path);
    assert.deepEqual((await pane(page)).rows.map((r) => r[1]), ['one', 'two'], `${label}: the pane keeps its rows`);
  }
  // Not drawn yet: said, and tried again.
  failNext.failure = { status: 500 };
  await page.evaluate(async () => {
    await window.__failNext('/api/secure-channels/s2/messages');
    await selectThread('s2');
  });
  const failed = await pane(page);
  assert.deepEqual([failed.header, failed.rows, failed.note], ['TWO', [], 'could not load this channel — retrying']);
  // None of it spoiled the list the worker diffs from: a message added meanwhile comes in.
  channel.messages.push({ id: 's1-new', who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(rawKey, 'three')) });
  await page.evaluate(() => selectThread('s1'));
  await settledPane(page);
  assert.deepEqual((await pane(page)).rows.map((r) => r[1]), ['one', 'two', 'three']);
});

// Window B's key store is window A's: both go through A's stand-in for the
// program, as two windows (or two copies) of one configuration share its file.
const sharedShell = { page: null };
const exposed = new WeakSet();
async function shareStoreOf(owner, page) {
  sharedShell.page = owner;
  if (exposed.has(page)) return;
  exposed.add(page);
  await page.exposeFunction('__otherWindowShell', (cmd, args) => sharedShell.page.evaluate((c, a) => window.__shellRecorder.shell(c, a), cmd, args));
}
const VIA_A = { trust_get: { call: '__otherWindowShell' }, trust_set: { call: '__otherWindowShell' }, trust_move: { call: '__otherWindowShell' } };

async function unlockAs(page, me) {
  await page.evaluate(async (bundle, pass) => {
    await unlockIdentity(pass, bundle);
    resetSecureTextCaches();
    await refetchThreads();
  }, me.bundle, me.passphrase);
}

async function showThread(page, id) {
  await page.evaluate((t) => { activeThread = t; switchView('text'); }, id);
  await settledPane(page);
}

// The window's store has been read, and whatever it changed is saved.
async function saved(page) {
  await page.evaluate(() => trustReady());
  await page.waitForFunction(() => session.trust.state === 'ready'
    && !session.trust.saving && session.trust.saveTimer === null && session.trust.saveError === null);
}

test('two windows on one store: neither save drops a key the other kept, and a member they kept differently comes back unknown', async () => {
  const { world, sec } = await secureWorld();
  const charlie = await makeIdentity('charlie passphrase');
  const delta = await makeIdentity('delta passphrase');
  addAccount(world, 'CHARLIE', charlie);
  addAccount(world, 'DELTA', delta);
  const one = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'from alpha']] });
  const twoKey = newChannelKey();
  sec.channels.push({ id: 's2', name: 'TWO', level: 'ORG INTERNAL', high: false, cleared: ['BRAVO', 'CHARLIE'],
    keys: { BRAVO: await wrapFor(twoKey, charlie, ids.BRAVO) },
    messages: [{ id: 's2-m0', who: 'CHARLIE', created_at: '2030-05-04T10:20:00Z', ...(await seal(twoKey, 'from charlie')) }] });

  // Both windows read the store before either has kept a member.
  const a = await openSecure('BRAVO', { view: false });
  await saved(a);
  const b = await openSecure('BRAVO', { unlock: false, view: false, answers: VIA_A });
  await shareStoreOf(a, b);
  await unlockAs(b, ids.BRAVO);
  await saved(b);

  // A keeps ALPHA's key; B, still on what it read, keeps CHARLIE's.
  await showThread(a, 's1');
  assert.deepEqual((await pane(a)).rows, [['ALPHA', 'from alpha', false]]);
  await saved(a);
  await showThread(b, 's2');
  assert.deepEqual((await pane(b)).rows, [['CHARLIE', 'from charlie', false]]);
  await saved(b);
  const fp = (who) => fingerprint(who.publicJwk).hex;
  let store = keptFor((await restartState(a)).trust, 'BRAVO');
  assert.deepEqual([store.members, Object.keys(store.channels).sort(), store.lost],
    [{ ALPHA: fp(ids.ALPHA), CHARLIE: fp(charlie) }, ['s1', 's2'], []], 'B\'s save kept the member A kept');
  assert.equal(await b.evaluate(() => session.trust.member('ALPHA')), fp(ids.ALPHA), 'and B, which never showed ONE, now knows it too');

  // Each window is handed a different key for DELTA: neither is taken over the other.
  await a.evaluate((t) => session.trust.keepMember('DELTA', t), 'a'.repeat(32));
  await saved(a);
  await b.evaluate((t) => session.trust.keepMember('DELTA', t), 'b'.repeat(32));
  await saved(b);
  store = keptFor((await restartState(a)).trust, 'BRAVO');
  assert.deepEqual([store.members, store.lost], [{ ALPHA: fp(ids.ALPHA), CHARLIE: fp(charlie) }, ['DELTA']]);

  // After a restart the server swaps ALPHA's key: a change, not a first sight;
  // DELTA's key is unknown until compared by voice.
  const { trust } = await restartState(a);
  await a.park();
  await b.park();
  taken = 0;
  one.channel.cleared.push('DELTA');
  await turnHostile(world, one.channel);
  const page = await openSecure('BRAVO', { trust, view: false });
  await showThread(page, 's1');
  assert.deepEqual((await pane(page)).warnings.sort(), [CHANGED_ALPHA,
    'DELTA\'s secure key is unknown: your kept keys may have lost it, so it is not taken as a first sight — '
    + 'messages from them are not shown until you compare fingerprints by voice and accept it'].sort());
});

test('one server however its address is spelled: one key store, and the store kept under the address as typed carries over', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const port = new URL(server.origin).port;
  const sha = (text) => require('node:crypto').createHash('sha256').update(text).digest('hex');
  const scope = sha(`${server.origin}\nBRAVO`);
  const typedAs = (address) => `window.__QUORIX_ORIGIN__ = ${JSON.stringify(address)};`;

  // How the page keys a server, for addresses it cannot reach here too.
  const first = await openSecure('BRAVO', { unlock: false, view: false });
  const origins = [
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'], ['http://127.0.0.1:08080', 'http://127.0.0.1:8080'],
    ['http://127.1:8080', 'http://127.0.0.1:8080'], ['http://0x7f.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['https://Q.Example', 'https://q.example'], ['https://q.example:443', 'https://q.example'],
    ['https://q.example:0443/', 'https://q.example'], ['https://q.example:8443//', 'https://q.example:8443'],
    ['http://q.example:80/quorix', 'http://q.example'], ['not an address', 'not an address'],
  ];
  assert.deepEqual(await first.evaluate((rows) => rows.map(([typed]) => originOfServer(typed)), origins), origins.map((r) => r[1]));
  await first.park();
  taken = 0;

  // ALPHA's key as an earlier version kept it under the address as typed (not
  // ALPHA's key now, so a carried store shows as a changed key).
  const typed = `http://127.1:0${port}/`;
  const typedKey = `http://127.1:0${port}`;
  const older = fingerprint((await makeMember()).publicJwk).hex;
  const oldStore = JSON.stringify({ v: 1, origin: typedKey, callsign: 'BRAVO', own: null, gap: false, members: { ALPHA: older },
    channels: {}, nonces: {}, lost: [], lostChannels: [] });
  let trust = { [sha(`${typedKey}\nBRAVO`)]: oldStore };
  const spellings = [typed, server.origin, `http://127.0.0.1:0${port}`, `http://0x7f.0.0.1:${port}`, `HTTP://127.0.0.1:${port}//`];
  for (const spelling of spellings) {
    const page = await openSecure('BRAVO', { trust, init: [typedAs(spelling)] });
    assert.deepEqual([await page.evaluate(() => session.trust.scope), (await pane(page)).warnings], [scope, [CHANGED_ALPHA]], spelling);
    ({ trust } = await restartState(page));
    assert.deepEqual(Object.keys(trust), [scope], spelling);
    await page.park();
    taken = 0;
  }
  const kept = JSON.parse(trust[scope]);
  assert.deepEqual([kept.origin, kept.members.ALPHA], [server.origin, older], 'saved under the origin, the carried key still kept');
});
