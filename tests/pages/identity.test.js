// Identity keys for secure text, in Chromium's WebCrypto. key-bundle.json was made
// once by buildKeyBundle with the passphrase below; accounts hold bundles in that
// form, so it must keep unlocking.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { webcrypto } = require('node:crypto');
const { FakeQuorixServer, installAccountRoutes } = require('./support/fake_server');
const { openComms, reopenComms, nextModal, answerModal } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');

const FIXTURE = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'key-bundle.json'), 'utf8'));
const PASSPHRASE = 'correct horse battery staple';

let h;
let server;
let world;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One page for the file, loaded again as BRAVO for each test and row; leave()
// ends it before the server is reset.
let shared = null;
async function signedIn(keyBundle) {
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  world = installAccountRoutes(server, {
    accounts: [{ id: 'b2', callsign: 'BRAVO', discord_username: 'bravo', status: 'approved', role: 'member', is_admin: false, keyBundle }],
    tokens: { 'tok-b': 'b2' },
  });
  if (shared) return reopenComms(shared, { token: 'tok-b' });
  shared = await openComms(h, server, { token: 'tok-b' });
  return shared;
}

// Starts `call` in the page, answers its dialogs in order, and gives back the
// dialog titles seen and the call's answer.
async function drive(page, call, answers) {
  await page.evaluate((c) => { window.__result = eval(c); }, call);
  const titles = [];
  for (const a of answers) {
    titles.push((await nextModal(page)).title);
    await answerModal(page, a);
  }
  const result = await page.evaluate(() => window.__result);
  const open = await page.evaluate(() => !document.getElementById('modalOverlay').hidden);
  return { titles, result, open };
}

test('the stored bundle unlocks with its passphrase into a key that cannot be exported', async () => {
  const page = await signedIn(null);
  const got = await page.evaluate(async (bundle, pass) => {
    const out = {};
    try { await unlockIdentity('wrong passphrase', bundle); } catch (e) { out.wrong = e.message; }
    out.afterWrong = identityUnlocked();
    try { await unlockIdentity(pass, { publicKey: bundle.publicKey }); } catch (e) { out.none = e.message; }
    await unlockIdentity(pass, bundle);
    out.unlocked = identityUnlocked();
    out.key = { extractable: session.privateKey.extractable, alg: session.privateKey.algorithm, usages: session.privateKey.usages.slice().sort() };
    out.pub = session.publicJwk;
    // The unlocked private key pairs with the bundle's public key.
    const peer = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    const mine = await crypto.subtle.importKey('jwk', session.publicJwk, { name: 'ECDH', namedCurve: 'P-256' }, true, []);
    const a = new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: peer.publicKey }, session.privateKey, 256));
    const b = new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: mine }, peer.privateKey, 256));
    out.agree = a.join() === b.join();
    return out;
  }, FIXTURE, PASSPHRASE);
  assert.equal(got.wrong, 'could not unlock encryption key — wrong passphrase?');
  assert.equal(got.afterWrong, false, 'a wrong passphrase installs nothing');
  assert.equal(got.none, 'this account has no encryption key on file');
  assert.equal(got.unlocked, true);
  assert.deepEqual(got.key, { extractable: false, alg: { name: 'ECDH', namedCurve: 'P-256' }, usages: ['deriveBits', 'deriveKey'] });
  assert.deepEqual(got.pub, JSON.parse(FIXTURE.publicKey));
  assert.equal(got.agree, true);
  await page.leave();
});

test('the bundle format, read by an independent implementation', async () => {
  const subtle = webcrypto.subtle;
  const b64 = (s) => Buffer.from(s, 'base64');
  assert.equal(b64(FIXTURE.wrapSalt).length, 16);
  assert.equal(b64(FIXTURE.wrapIv).length, 12);
  const material = await subtle.importKey('raw', Buffer.from(PASSPHRASE, 'utf8'), 'PBKDF2', false, ['deriveKey']);
  const wrapKey = await subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt: b64(FIXTURE.wrapSalt), iterations: 250000 },
    material, { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
  const pkcs8 = await subtle.decrypt({ name: 'AES-GCM', iv: b64(FIXTURE.wrapIv) }, wrapKey, b64(FIXTURE.wrappedPrivateKey));
  const priv = await subtle.importKey('pkcs8', pkcs8, { name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const jwk = await subtle.exportKey('jwk', priv);
  const pub = JSON.parse(FIXTURE.publicKey);
  assert.deepEqual([jwk.crv, jwk.x, jwk.y], [pub.crv, pub.x, pub.y]);
});

test('a freshly made bundle round-trips, and its key is installed only as a non-exportable key', async () => {
  const page = await signedIn(null);
  const got = await page.evaluate(async () => {
    const made = await buildKeyBundle('round trip passphrase');
    const installedBefore = identityUnlocked();
    await unlockIdentity('round trip passphrase', made.bundle);
    const peer = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    const bits = async (k) => new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: peer.publicKey }, k, 256)).join();
    return {
      installedBefore,
      builtExtractable: made.privateKey.extractable,
      same: (await bits(made.privateKey)) === (await bits(session.privateKey)),
      fields: Object.keys(made.bundle).sort(),
      salt: b64ToBuf(made.bundle.wrapSalt).length,
      iv: b64ToBuf(made.bundle.wrapIv).length,
      pubMatches: JSON.stringify(JSON.parse(made.bundle.publicKey)) === JSON.stringify(made.publicJwk),
    };
  });
  assert.deepEqual(got, {
    installedBefore: false, builtExtractable: false, same: true,
    fields: ['publicKey', 'wrapIv', 'wrapSalt', 'wrappedPrivateKey'], salt: 16, iv: 12, pubMatches: true,
  });
  await page.leave();
});

test('creating a passphrase: the checks, the refusal, and keys installed only once stored', async () => {
  const rows = [
    ['cancelled', [false], ['SET YOUR COMMS PASSPHRASE'], false, false],
    ['too short, refused before the confirmation', ['seven77', true], ['SET YOUR COMMS PASSPHRASE', 'TOO SHORT'], false, false],
    ['the two differ', ['long enough 1', 'long enough 2', true], ['SET YOUR COMMS PASSPHRASE', 'CONFIRM PASSPHRASE', 'DOES NOT MATCH'], false, false],
    ['refused by the server', ['long enough 1', 'long enough 1', true], ['SET YOUR COMMS PASSPHRASE', 'CONFIRM PASSPHRASE', 'COULD NOT CREATE KEYS'], false, '409'],
    ['stored', ['long enough 1', 'long enough 1'], ['SET YOUR COMMS PASSPHRASE', 'CONFIRM PASSPHRASE'], true, false],
  ];
  for (const [label, answers, titles, ok, refuse] of rows) {
    const page = await signedIn(null);
    if (refuse) server.fail('POST', '/api/auth/keys', { status: 409, json: { error: 'a key bundle is already on file' } });
    const run = await drive(page, 'promptUnlockIdentity()', answers);
    assert.deepEqual(run.titles, titles, label);
    assert.equal(run.result, ok, label);
    assert.equal(run.open, false, `${label}: no dialog left open`);
    assert.equal(await page.evaluate(() => identityUnlocked()), ok, label);
    const posted = server.requests('POST', '/api/auth/keys');
    assert.equal(posted.length > 0, label.startsWith('refused') || ok, `${label}: sent to the server`);
    if (ok) {
      assert.deepEqual(Object.keys(world.accounts[0].keyBundle).sort(), ['publicKey', 'wrapIv', 'wrapSalt', 'wrappedPrivateKey']);
      assert.deepEqual(await page.evaluate(() => session.keyBundle), world.accounts[0].keyBundle);
      assert.equal(JSON.stringify(posted[0].body).includes('long enough'), false, 'the passphrase never leaves the page');
    }
    await page.leave();
  }
});

test('unlocking the stored bundle, and not guessing when the server cannot be asked', async () => {
  let page = await signedIn(FIXTURE);
  await page.evaluate(() => { session.keyBundle = null; });
  let run = await drive(page, 'promptUnlockIdentity()', ['not it', true]);
  assert.deepEqual(run.titles, ['UNLOCK SECURE TEXT', 'UNLOCK FAILED']);
  assert.equal(run.result, false);
  run = await drive(page, 'promptUnlockIdentity()', [PASSPHRASE]);
  assert.deepEqual([run.titles, run.result, await page.evaluate(() => identityUnlocked())], [['UNLOCK SECURE TEXT'], true, true]);
  await page.leave();

  page = await signedIn(null);
  server.fail('GET', '/api/auth/me', { status: 502 });
  run = await drive(page, 'promptUnlockIdentity()', [true]);
  assert.deepEqual(run.titles, ['COULD NOT REACH QUORIX']);
  assert.equal(run.result, false);
  assert.equal(server.requests('POST', '/api/auth/keys').length, 0);
  await page.leave();
});

test('a public key on file that the passphrase\'s private key does not make is refused at unlock, in red', async () => {
  const pair = await webcrypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const stranger = await webcrypto.subtle.exportKey('jwk', pair.publicKey);
  const own = JSON.parse(FIXTURE.publicKey);
  const MISMATCH = 'the public key the server keeps for this account is not the one your passphrase unlocked — '
    + 'refused, so nobody can pass their key off as yours. Tell COMMAND; secure text stays locked.';
  const rows = [
    // label, publicKey on file, refusal (null: unlocks)
    ['another key on file', JSON.stringify(stranger), MISMATCH],
    ['an unreadable key on file', '{"kty":"EC","crv":"P-256"}', MISMATCH],
    ['the own key with its members in another order', JSON.stringify({ y: own.y, x: own.x, kty: 'EC', crv: 'P-256' }), null],
  ];
  const page = await signedIn(null);
  for (const [label, publicKey, refusal] of rows) {
    const got = await page.evaluate(async (bundle) => {
      session.privateKey = null;
      try {
        await unlockIdentity('correct horse battery staple', bundle);
        return { error: null, unlocked: identityUnlocked() };
      } catch (e) {
        return { error: e.message, unlocked: identityUnlocked() };
      }
    }, { ...FIXTURE, publicKey });
    assert.deepEqual(got, { error: refusal, unlocked: refusal === null }, label);
  }
  await page.leave();

  // Through the pane's unlock: the refusal is an alarm, a wrong passphrase a typo.
  const swapped = await signedIn({ ...FIXTURE, publicKey: JSON.stringify(stranger) });
  const alertFor = async (passphrase) => {
    await swapped.evaluate(() => { window.__result = promptUnlockIdentity(); });
    assert.equal((await nextModal(swapped)).title, 'UNLOCK SECURE TEXT');
    await answerModal(swapped, passphrase);
    const alert = await nextModal(swapped);
    const red = await swapped.evaluate(() => document.getElementById('modalBody').classList.contains('warn'));
    await answerModal(swapped, true);
    const result = await swapped.evaluate(() => window.__result);
    return [alert.title, alert.body, red, result, await swapped.evaluate(() => identityUnlocked())];
  };
  assert.deepEqual(await alertFor(PASSPHRASE), ['UNLOCK FAILED', MISMATCH, true, false, false]);
  assert.deepEqual(await alertFor('not it'), ['UNLOCK FAILED', 'could not unlock encryption key — wrong passphrase?', false, false, false]);
  await swapped.leave();
});
