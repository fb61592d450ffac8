// Secure text's keys and sealed messages made in node's own WebCrypto, as
// another client (or a lying server) would make them, so the page is checked
// against an independent implementation of the wire form.
//
//   const alpha = await makeIdentity('alpha passphrase');   // { publicJwk, bundle, ... }
//   const entry = await wrapFor(rawKey, alpha, bravo);       // a channel key entry for bravo
//   const msg = await seal(rawKey, 'text');                  // { iv, ciphertext }
//   fingerprint(alpha.publicJwk).text                        // as the page shows it
'use strict';

const { webcrypto, createHash } = require('node:crypto');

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

// A key pair without a wrapped bundle: a member whose page is never opened.
async function makeMember() {
  const pair = await subtle.generateKey(EC, true, ['deriveKey', 'deriveBits']);
  return { privateKey: pair.privateKey, publicJwk: await subtle.exportKey('jwk', pair.publicKey) };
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
// thumbprint, its first 20 hex digits in groups of four (`hex`: the 32 kept).
function fingerprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  const hex = createHash('sha256').update(canonical).digest('hex');
  return { hex: hex.slice(0, 32), text: hex.slice(0, 20).toUpperCase().match(/.{4}/g).join(' ') };
}

// A channel key's fingerprint: SHA-256 of its raw bytes, shown the same way.
function channelFingerprint(rawKey) {
  const hex = createHash('sha256').update(rawKey).digest('hex');
  return { hex: hex.slice(0, 32), text: hex.slice(0, 20).toUpperCase().match(/.{4}/g).join(' ') };
}

async function seal(rawKey, text) {
  const key = await subtle.importKey('raw', rawKey, 'AES-GCM', false, ['encrypt']);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  return { iv: b64(iv), ciphertext: b64(await subtle.encrypt({ name: 'AES-GCM', iv }, key, Buffer.from(text))) };
}

const newChannelKey = () => webcrypto.getRandomValues(new Uint8Array(32));

module.exports = {
  makeIdentity, makeMember, wrapFor, unwrapAs, fingerprint, channelFingerprint, seal, newChannelKey, b64, unb64,
};
