// The operator's identity key pair for secure text. The server keeps the public
// key and the private key wrapped under a key derived from a passphrase that
// never leaves this page; the unwrapped key lives in memory only, and only as a
// key object that cannot be exported again.
//
// The stored bundle's form (PBKDF2-SHA-256 at WRAP_ITERATIONS, AES-GCM-256, a
// 16-byte salt and a 12-byte vector, all Base64) is what every account on file
// was made with: changing any of it locks those accounts out of their history.

const WRAP_ITERATIONS = 250000;
const WRAP_SALT_BYTES = 16;
const WRAP_IV_BYTES = 12;
const PASSPHRASE_MIN = 8;
const ECDH_PARAMS = { name: 'ECDH', namedCurve: 'P-256' };
// Hex digits of a key thumbprint, as kept keys store and check them.
const KEPT_THUMB_HEX = 32;

// The keys and the bundle belong to the session they were unlocked or seen in
// (session.privateKey, .publicJwk, .keyBundle): a sign-out takes them with the
// session object, and a job of an ended session installs into that object only,
// where nobody reads it.
// Secure text reads this when it lands.
/* exported identityUnlocked, promptUnlockIdentity */

function identityUnlocked(s = session) {
  return !!s.privateKey;
}

// Only a session still on the page takes keys.
function installIdentity(s, privateKey, publicJwk) {
  if (s.ended) return;
  s.privateKey = privateKey;
  s.publicJwk = publicJwk;
}

function bufToB64(buf) {
  const bytes = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function b64ToBuf(b64) {
  const text = atob(String(b64));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function subtleCrypto() {
  const c = typeof window !== 'undefined' ? window.crypto : undefined;
  if (!c || !c.subtle || typeof c.getRandomValues !== 'function') {
    throw new Error('this browser cannot do the encryption secure text needs');
  }
  return c;
}

// How a public key is read and named: the own key here, the members' keys and
// the kept keys in secure text (84-trust.js, 85-securetext.js).
async function sha256Hex(data) {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
  const digest = await subtleCrypto().subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

function publicJwkOf(value) {
  const jwk = typeof value === 'string' ? JSON.parse(value) : value;
  const coord = (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{43}$/.test(v);
  if (!jwk || typeof jwk !== 'object' || jwk.kty !== 'EC' || jwk.crv !== 'P-256' || !coord(jwk.x) || !coord(jwk.y)) {
    throw new Error('that public key is unreadable');
  }
  // Only the public point: whatever else a stored key carries has no say here.
  return { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y, ext: true };
}

// The standard JWK thumbprint (SHA-256 over the required members in their fixed
// order), so every client names the same key the same way.
async function keyThumbprint(value) {
  const jwk = publicJwkOf(value);
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return (await sha256Hex(canonical)).slice(0, KEPT_THUMB_HEX);
}

async function deriveWrapKey(passphrase, salt) {
  const c = subtleCrypto();
  const material = await c.subtle.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false, ['deriveKey']);
  return c.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: WRAP_ITERATIONS },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

// PKCS#8 bytes into the only form this page ever holds: non-extractable,
// good for deriving shared keys and nothing else.
function importPrivateKey(pkcs8) {
  return subtleCrypto().subtle.importKey('pkcs8', pkcs8, ECDH_PARAMS, false, ['deriveKey', 'deriveBits']);
}

async function buildKeyBundle(passphrase) {
  const c = subtleCrypto();
  // Extractable only long enough to be wrapped.
  const pair = await c.subtle.generateKey(ECDH_PARAMS, true, ['deriveKey', 'deriveBits']);
  const publicJwk = await c.subtle.exportKey('jwk', pair.publicKey);
  const pkcs8 = new Uint8Array(await c.subtle.exportKey('pkcs8', pair.privateKey));
  try {
    const salt = c.getRandomValues(new Uint8Array(WRAP_SALT_BYTES));
    const iv = c.getRandomValues(new Uint8Array(WRAP_IV_BYTES));
    const wrapKey = await deriveWrapKey(passphrase, salt);
    const wrapped = await c.subtle.encrypt({ name: 'AES-GCM', iv }, wrapKey, pkcs8);
    const privateKey = await importPrivateKey(pkcs8);
    return {
      bundle: {
        publicKey: JSON.stringify(publicJwk),
        wrappedPrivateKey: bufToB64(wrapped),
        wrapIv: bufToB64(iv),
        wrapSalt: bufToB64(salt),
      },
      privateKey,
      publicJwk,
    };
  } finally {
    pkcs8.fill(0);
  }
}

const OWN_KEY_MISMATCH_TEXT = 'the public key the server keeps for this account is not the one your passphrase unlocked — '
  + 'refused, so nobody can pass their key off as yours. Tell COMMAND; secure text stays locked.';

// The public half the private key itself makes (P-256: its x and y).
async function publicPointOf(pkcs8) {
  const c = subtleCrypto();
  const key = await c.subtle.importKey('pkcs8', pkcs8, ECDH_PARAMS, true, ['deriveKey', 'deriveBits']);
  const jwk = await c.subtle.exportKey('jwk', key);
  return { x: jwk.x, y: jwk.y };
}

// The server keeps the public key beside the wrapped private key, and could put
// a key of its own there: whoever wraps a channel key "for" this operator would
// wrap it for the server, and the operator would read out the server's
// fingerprint as theirs. So the key the passphrase unwraps must make the public
// key on file, or nothing is installed.
async function checkOwnPublicKey(pkcs8, bundle) {
  let offered;
  try {
    offered = publicJwkOf(bundle.publicKey);
  } catch (e) {
    throw new Error(OWN_KEY_MISMATCH_TEXT);
  }
  const made = await publicPointOf(pkcs8);
  if (made.x !== offered.x || made.y !== offered.y) throw new Error(OWN_KEY_MISMATCH_TEXT);
}

// Installs the unlocked keys into the session it was called for, once the
// public key on file is the one they make.
async function unlockIdentity(passphrase, bundle, s = session) {
  if (!bundle || !bundle.wrappedPrivateKey) throw new Error('this account has no encryption key on file');
  const wrapKey = await deriveWrapKey(passphrase, b64ToBuf(bundle.wrapSalt));
  let pkcs8;
  try {
    pkcs8 = new Uint8Array(await subtleCrypto().subtle.decrypt(
      { name: 'AES-GCM', iv: b64ToBuf(bundle.wrapIv) }, wrapKey, b64ToBuf(bundle.wrappedPrivateKey)));
  } catch (e) {
    throw new Error('could not unlock encryption key — wrong passphrase?');
  }
  try {
    await checkOwnPublicKey(pkcs8, bundle);
    const privateKey = await importPrivateKey(pkcs8);
    const publicJwk = JSON.parse(bundle.publicKey);
    installIdentity(s, privateKey, publicJwk);
  } finally {
    pkcs8.fill(0);
  }
}

function askPassphrase(title, body, okLabel, s) {
  return showModal({ title, body, withInput: true, password: true, okLabel, session: s });
}

// Every question belongs to the session that asked: a sign-out closes it as
// cancelled, and the key made from an answer is stored with that session's
// token only.
async function createCommsPassphrase(s = session) {
  const first = await askPassphrase('SET YOUR COMMS PASSPHRASE',
    'Secure text is end-to-end encrypted. This passphrase protects your encryption key and is never sent to the server — '
    + 'not even hashed. It is separate from your Discord login, and you will enter it once on each device.'
    + '\n\nIf you forget it there is no recovery: your secure text history becomes permanently unreadable. Voice is unaffected.',
    'CONTINUE', s);
  if (!first) return false;
  if (first.length < PASSPHRASE_MIN) {
    await customAlert('TOO SHORT', 'Use at least 8 characters. This is the only thing protecting your encryption key.', s);
    return false;
  }
  const second = await askPassphrase('CONFIRM PASSPHRASE',
    'Enter it once more. There is no recovery if this is not what you think it is.', 'CREATE KEYS', s);
  if (second === null || second === undefined) return false;
  if (second !== first) {
    await customAlert('DOES NOT MATCH', 'The two passphrases were different. Nothing was saved — try again.', s);
    return false;
  }
  try {
    const made = await buildKeyBundle(first);
    await apiFetch('/api/auth/keys', { method: 'POST', body: JSON.stringify(made.bundle) }, { session: s });
    // A key made here is this operator's own from now on: kept before it is
    // installed, so no check in between takes it for a changed one. The
    // members' and channels' kept keys stay: they are still what was seen.
    const store = await trustReady(s);
    if (store) store.keepOwn(await keyThumbprint(made.publicJwk));
    // Only a key the server has stored becomes this session's identity.
    installIdentity(s, made.privateKey, made.publicJwk);
    s.keyBundle = Object.assign({}, made.bundle);
    return true;
  } catch (err) {
    await customAlert('COULD NOT CREATE KEYS', errorText(err), s);
    return false;
  }
}

function bundleHeld(s = session) {
  const bundle = s.keyBundle;
  return !!bundle && typeof bundle.publicKey === 'string' && bundle.publicKey !== '';
}

async function promptUnlockIdentity(s = session) {
  let reached = true;
  try {
    const me = await apiFetch('/api/auth/me', undefined, { session: s });
    notePendingKeyBundle(me, s);
  } catch (e) {
    reached = false;
  }
  if (!reached && !bundleHeld(s)) {
    await customAlert('COULD NOT REACH QUORIX',
      'Secure text could not check this account\'s encryption key. Nothing was changed — try again in a moment.', s);
    return false;
  }
  if (!bundleHeld(s)) return createCommsPassphrase(s);
  const passphrase = await askPassphrase('UNLOCK SECURE TEXT',
    'Your session is authenticated, but your encryption key is wrapped with your passphrase and must be unlocked before messages can be decrypted.',
    'UNLOCK', s);
  if (!passphrase) return false;
  try {
    await unlockIdentity(passphrase, s.keyBundle, s);
  } catch (err) {
    const text = errorText(err);
    // A key on file that is not the operator's is an attack, not a typo: in red.
    await showModal({ title: 'UNLOCK FAILED', body: text, cancelLabel: '', warn: text === OWN_KEY_MISMATCH_TEXT, session: s });
    return false;
  }
  // The derivation takes a while; a sign-out meanwhile leaves the keys with the
  // ended session, and its secure text with it.
  if (s.ended) return false;
  try {
    resetSecureTextCaches();
    await refetchThreads();
    renderThreadList();
    await loadAndRenderMessages();
  } catch (e) {
    console.warn('[quorix] secure text reload after unlock failed');
  }
  return true;
}
