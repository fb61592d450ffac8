// Secure text in Chromium's WebCrypto against the fake server. The server side
// of each channel (wrapped keys, sealed messages) is made here with node's own
// WebCrypto, so the page is checked against an independent implementation of
// the wire form as well as against itself.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { webcrypto } = require('node:crypto');
const { answerModal, nextModal, painted } = require('./support/comms_session');
const { netsWorld, openNets, reopenNets } = require('./support/nets_session');
const { holdRequestTimers, manualTimers } = require('./support/live_session');
const { installSecureRoutes } = require('./support/chat_routes');
const { useBrowserAndServer } = require('./support/suite');

const { subtle } = webcrypto;
const EC = { name: 'ECDH', namedCurve: 'P-256' };
const b64 = (buf) => Buffer.from(buf).toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64');

// An identity as the page makes one: ECDH P-256, the private key wrapped under
// PBKDF2-SHA-256 (250000 rounds) of the passphrase.
async function makeIdentity(passphrase) {
  const pair = await subtle.generateKey(EC, true, ['deriveKey', 'deriveBits']);
  const publicJwk = await subtle.exportKey('jwk', pair.publicKey);
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const material = await subtle.importKey('raw', Buffer.from(passphrase), 'PBKDF2', false, ['deriveKey']);
  const wrapKey = await subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 250000 }, material,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv }, wrapKey, await subtle.exportKey('pkcs8', pair.privateKey));
  return {
    passphrase, privateKey: pair.privateKey, publicJwk,
    bundle: { publicKey: JSON.stringify(publicJwk), wrappedPrivateKey: b64(sealed), wrapIv: b64(iv), wrapSalt: b64(salt) },
  };
}

async function pairKey(mine, theirJwk) {
  const theirs = await subtle.importKey('jwk', theirJwk, EC, false, []);
  return subtle.deriveKey({ name: 'ECDH', public: theirs }, mine.privateKey, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// A channel key wrapped by `sender` for `recipient`, as a key entry.
async function wrapFor(rawKey, sender, recipient) {
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv }, await pairKey(sender, recipient.publicJwk), rawKey);
  return { wrappedKey: b64(sealed), iv: b64(iv), senderPublicKey: JSON.stringify(sender.publicJwk) };
}

async function unwrapAs(entry, recipient) {
  const key = await pairKey(recipient, JSON.parse(entry.senderPublicKey));
  return Buffer.from(await subtle.decrypt({ name: 'AES-GCM', iv: unb64(entry.iv) }, key, unb64(entry.wrappedKey)));
}

// The key's fingerprint as every client must show it: the standard JWK
// thumbprint, its first 20 hex digits in groups of four.
function fingerprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  const hex = require('node:crypto').createHash('sha256').update(canonical).digest('hex');
  return { hex: hex.slice(0, 32), text: hex.slice(0, 20).toUpperCase().match(/.{4}/g).join(' ') };
}

async function seal(rawKey, text) {
  const key = await subtle.importKey('raw', rawKey, 'AES-GCM', false, ['encrypt']);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  return { iv: b64(iv), ciphertext: b64(await subtle.encrypt({ name: 'AES-GCM', iv }, key, Buffer.from(text))) };
}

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

// A channel made on the server side: its raw key, an entry per holder (wrapped
// by ALPHA), and the given messages sealed under it.
async function addChannel(sec, { id, name, level = 'ORG INTERNAL', high = false, cleared, holders = cleared, messages = [] }) {
  const rawKey = webcrypto.getRandomValues(new Uint8Array(32));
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

// Signed in as `who`, optionally unlocked, on the secure-text tab.
async function openSecure(who, { unlock = true, view = true, init, prefs } = {}) {
  const opts = { token: who === 'ALPHA' ? 'tok-a' : 'tok-b', init: init || [], prefs };
  const i = taken++;
  if (!tabs[i]) tabs[i] = await openNets(h, server, opts);
  else await reopenNets(tabs[i], opts);
  const page = tabs[i];
  if (unlock) {
    await page.evaluate(async (bundle, pass) => {
      await unlockIdentity(pass, bundle);
      resetSecureTextCaches();
      await refetchThreads();
    }, ids[who].bundle, ids[who].passphrase);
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
  warnings: Array.from(document.querySelectorAll('#messages .secure-warn'), (w) => w.firstChild.textContent),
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
  const b = await openSecure('BRAVO');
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
  await b.evaluate(() => { selectThread('s2'); });
  await b.waitForFunction(() => document.getElementById('threadHeaderName').textContent === 'TWO');
  await b.evaluate(() => selectThread('s1'));
  // The held answer reaches the page before the margin for taking it in starts.
  const landed = b.waitForResponse((r) => new URL(r.url()).pathname === '/api/secure-channels/s2/messages');
  release();
  await (await landed).text().catch(() => {});
  await b.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const end = await pane(b);
  assert.deepEqual([end.header, end.rows, end.band], ['ONE', [['ALPHA', 'one-secret', false]],
    ['VARNHOLT RESTRICTED // QUORIX SECURE CHANNEL', 'classify-bar restricted']]);
  // Same message count both ways, no delay: A's own rows come back.
  await b.evaluate(async () => { await selectThread('s2'); await selectThread('s1'); });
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
  const b = await openSecure('BRAVO', { view: false, init: manualTimers });
  const gets = () => server.requests('GET', '/api/secure-channels/s1/messages').length;
  const tick = async (ms) => {
    await b.evaluate((step) => __timers.advance(step), ms);
    await new Promise((r) => setTimeout(r, 300));
  };
  await tick(3500);
  assert.equal(gets(), 0, 'not while the voice view is shown');
  await b.evaluate(() => switchView('text'));
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const release = sec.hold('s1');
  const started = gets() + 1;
  const until = async (n, ms) => {
    const deadline = Date.now() + ms;
    while (gets() < n && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return gets();
  };
  await tick(3000);
  assert.equal(await until(started, 5000), started, 'the next tick asks, and its answer is held');
  await tick(7000);
  assert.equal(gets(), started, 'two more ticks passed, no second request');
  release();
  await b.waitForFunction(() => !session.flights.has('secure messages'));
  await tick(3000);
  assert.equal(await until(started + 1, 5000), started + 1, 'the poll goes on once the answer landed');
});

test('a message list that never answers ends at its 15 s limit and the 3 s poll goes on', async () => {
  const { sec } = await secureWorld();
  await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'hi']] });
  const b = await openSecure('BRAVO', { init: holdRequestTimers });
  await b.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  const gets = () => server.requests('GET', '/api/secure-channels/s1/messages').length;
  const release = sec.hold('s1');
  const asked = gets() + 1;
  while (gets() < asked) await new Promise((r) => setTimeout(r, 50));
  await b.waitForFunction(() => session.flights.has('secure messages'));
  assert.ok((await b.evaluate(() => __requestTimers.pending())).includes(15000), 'the held list request has a 15 s limit');
  await b.evaluate(() => __requestTimers.expire(15000));
  await b.waitForFunction(() => !session.flights.has('secure messages'));
  while (gets() < asked + 1) await new Promise((r) => setTimeout(r, 50));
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
  await b.evaluate(() => signOut());
  const after = await b.evaluate(() => ({
    keys: session.channelKeys.size, threads: threadsMeta.length, unlocked: identityUnlocked(), text: document.getElementById('textView').textContent.includes('eyes only'),
    list: document.getElementById('threadList').children.length, header: document.getElementById('threadHeaderName').textContent,
    band: document.getElementById('classifyBar').textContent, voice: voiceViewShown(),
  }));
  assert.deepEqual(after, { keys: 0, threads: 0, unlocked: false, text: false, list: 0, header: 'SECURE TEXT LOCKED',
    band: 'VARNHOLT INTERNAL // QUORIX SECURE CHANNEL', voice: true });
});

// The server turning hostile after BRAVO has read a channel: a key of its own
// (EVE) handed out as ALPHA's, a channel key wrapped with it, and a message
// forged as ALPHA under that channel key.
async function turnHostile(world, channel) {
  const eve = await makeIdentity('server made this');
  const forgedKey = webcrypto.getRandomValues(new Uint8Array(32));
  world.accounts[0].keyBundle = { ...ids.ALPHA.bundle, publicKey: JSON.stringify(eve.publicJwk) };
  channel.keys.BRAVO = await wrapFor(forgedKey, eve, ids.BRAVO);
  channel.messages = [{ id: 'f1', who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(forgedKey, 'forged order')) }];
  return eve;
}

test('a key the server makes is refused once the member\'s key is kept, even after a restart, until the operator accepts it', async () => {
  const { world, sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'real order']] });
  const first = await openSecure('BRAVO', { prefs: {} });
  assert.deepEqual((await pane(first)).rows, [['ALPHA', 'real order', false]]);
  const store = await first.evaluate(() => Object.assign({}, window.__shellRecorder.store));
  assert.deepEqual(JSON.parse(store.quorix_kept_keys), { [server.origin]: { ALPHA: fingerprint(ids.ALPHA.publicJwk).hex } },
    'ALPHA\'s key, kept in the program\'s own store for this server');
  assert.match(await first.evaluate(() => document.querySelector('.clearance-note').textContent),
    /cannot read messages.*cannot swap in a key of its own later.*can still withhold or reorder messages/);
  await first.park();

  const eve = await turnHostile(world, channel);
  const page = await openSecure('BRAVO', { prefs: store });
  const refused = await pane(page);
  assert.deepEqual([refused.rows, refused.warnings, refused.roster[0]], [[],
    ['ALPHA\'s secure key changed — messages from them are not shown until you accept the new key'], 'ALPHAKEY CHANGED✓ CLEARED']);
  assert.equal(await page.evaluate(() => session.channelKeys.has('s1')), false, 'the forged channel key was never taken');
  await page.evaluate(() => { document.getElementById('msgInput').value = 'reply'; document.getElementById('sendBtn').click(); });
  assert.deepEqual(await nextModal(page).then((m) => m.body), 'no channel key available — cannot encrypt');
  await answerModal(page, true);
  assert.equal(server.requests('POST', /messages$/).length, 0, 'nothing sealed under the server\'s key');

  // On purpose, after comparing fingerprints: the new key is taken and kept.
  await page.evaluate(() => document.querySelector('#messages .secure-warn button').click());
  const ask = await nextModal(page);
  assert.equal(ask.title, 'ACCEPT NEW KEY');
  assert.ok(ask.body.includes(fingerprint(eve.publicJwk).text), ask.body);
  await answerModal(page, true);
  await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length === 1);
  assert.deepEqual((await pane(page)).rows, [['ALPHA', 'forged order', false]]);
  assert.equal(JSON.parse(await page.evaluate(() => window.__shellRecorder.store.quorix_kept_keys))[server.origin].ALPHA,
    fingerprint(eve.publicJwk).hex);
});

test('a key entry counts only when a cleared member\'s kept key made it', async () => {
  const { sec } = await secureWorld();
  const eve = await makeIdentity('server made this');
  const rawKey = webcrypto.getRandomValues(new Uint8Array(32));
  const cases = [
    // label, cleared, who wrapped BRAVO's entry, read
    ['made by a cleared member', ['ALPHA', 'BRAVO'], 'ALPHA', true],
    ['made by a key nobody kept', ['ALPHA', 'BRAVO'], 'EVE', false],
    ['made by a kept key of someone not cleared here', ['BRAVO'], 'ALPHA', false],
    ['made by BRAVO itself', ['BRAVO'], 'BRAVO', true],
  ];
  for (const [i, [label, cleared, wrapper]] of cases.entries()) {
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
      : ['[locked — no key for this channel]', ['the key the server gave for this channel was not wrapped by anyone cleared on it — refused, so its messages stay locked']], label);
  }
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

test('a stored message served again under another id or author is not shown as new', async () => {
  const { sec } = await secureWorld();
  const { channel } = await addChannel(sec, { id: 's1', name: 'ONE', cleared: ['ALPHA', 'BRAVO'], messages: [['ALPHA', 'move to grid 7']] });
  const original = channel.messages[0];
  const copy = (id, who) => ({ ...original, id, who, created_at: '2030-05-04T12:00:00Z' });
  channel.messages.push(copy('s1-m0', 'ALPHA'), copy('x1', 'BRAVO'), copy('x2', 'ALPHA'));
  const page = await openSecure('BRAVO');
  assert.deepEqual((await pane(page)).rows, [
    ['ALPHA', 'move to grid 7', false],
    ['ALPHA', 'move to grid 7', false],   // the same message listed twice is no replay
    ['BRAVO', 'replayed — not shown', true],
    ['ALPHA', 'replayed — not shown', false],
  ]);
  // The original gone, its copy alone is still the replay it was.
  channel.messages = [copy('x3', 'BRAVO')];
  await page.evaluate(() => forceThreadRedraw('s1'));
  await settledPane(page);
  assert.deepEqual((await pane(page)).rows, [['BRAVO', 'replayed — not shown', true]]);
});
