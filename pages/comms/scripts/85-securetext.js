// Secure text: short channels whose messages are encrypted end to end in this
// page. Each channel has one random AES-256 key; the server holds it only wrapped
// for each cleared member under a key agreed between the granting member's and
// the member's identity keys. COMMAND administers channels and reads nothing.
//
// The server hands out the members' public keys, so each one is kept the first
// time this client sees it (per server origin and member) and every later key
// is checked against it: a wrapped channel key must come from a cleared member's
// kept key, and a member whose key changed stays unread until the operator
// accepts the new one. Only the first sight is taken on trust, which is what the
// fingerprints in the clearance roster are for. A nonce served again under
// another id or author is a replay and is not shown. The server can still
// withhold, delay or reorder messages. The ECDH output is the pairwise AES key
// as it stands (no key-derivation step): every wrapped key on file was made
// that way, and the wire form stays what other clients read.

const SECURE_MSG_POLL_MS = 3000;
const SECURE_LIST_POLL_MS = 10000;
const SECURE_IV_BYTES = 12;
const THREAD_NAME_MAX = 48;
const THREAD_RENAME_MAX = 40;
const GRANT_CALLSIGN_MAX = 16;
const SECURE_NO_KEY_TEXT = '[locked — no key for this channel]';
const SECURE_DECRYPT_FAILED_TEXT = '[decryption failed]';
const SECURE_REPLAYED_TEXT = 'replayed — not shown';
const SECURE_ENTRY_REFUSED_TEXT = 'the key the server gave for this channel was not wrapped by anyone cleared on it — refused, so its messages stay locked';
// Durable (the program's preference store): origin -> callsign -> key thumbprint.
const KEPT_KEYS_PREF = 'quorix_kept_keys';
const KEPT_THUMB_HEX = 32;
const FINGERPRINT_HEX = 20;
const MARK_TONES = ['routine', 'restricted', 'high', 'critical'];
// What every page knows before the server's ladder arrives, and falls back to.
const OFFLINE_LADDER = [{
  id: 'ORG INTERNAL', label: 'VARNHOLT INTERNAL', high: false, tone: 'routine',
  description: 'The organisation\'s routine internal traffic.',
}];

// The unwrapped channel keys are the session's (session.channelKeys), as are
// the identity keys they are unwrapped with, a send in flight and the message
// poll's flight: none of them outlives a sign-out.
let threadsMeta = [];
let activeThread = null;
let channelKeyEpoch = 0;              // raised whenever the keys are forgotten
let renderedThread = null;            // the channel whose rows the pane shows
const lastRenderedCount = new Map();  // channel id -> message ids drawn, or -1 to redraw
let msgRenderGen = 0;
let securePaneState = null;           // what the pane shows instead of rows
let classificationLevels = null;
let classificationDefault = OFFLINE_LADDER[0].id;
let threadRenaming = null;            // { id, draft } while a row is renamed
let secureMsgTimer = null;
let secureListTimer = null;
const SECURE_MSG_TICK = 'secure messages';
// Member keys, per unlock: those the server's answer matched (or first showed),
// and those refused because they differ from the kept one.
const memberKeysChecked = new Set();
const changedKeys = new Map();        // callsign -> { thumb, jwk } the server now claims
const refusedEntries = new Set();     // channel ids whose key entry no cleared member made
const seenNonces = new Map();         // channel id -> Map(iv -> the first id and author)
let ownThumb = null;                  // { jwk, thumb } of this operator's own public key

function secureEl(id) {
  return document.getElementById(id);
}

function setTextOf(id, text) {
  const node = secureEl(id);
  if (node) setText(node, text);
}

function setMark(node, text, tone) {
  if (!node) return;
  const cls = `classify-bar ${tone}`;
  if (node.className !== cls) node.className = cls;
  setText(node, text);
}

function normalizeThread(row) {
  return {
    id: row.id,
    name: row.name === null || row.name === undefined ? '' : String(row.name),
    level: row.level === null || row.level === undefined ? '' : String(row.level),
    high: row.high === true,
    cleared: Array.isArray(row.cleared) ? row.cleared.filter((c) => typeof c === 'string') : [],
  };
}

function findThread(id) {
  return threadsMeta.find((t) => t.id === id) || null;
}

// ---- keys and messages ----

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
  const digest = new Uint8Array(await subtleCrypto().subtle.digest('SHA-256', new TextEncoder().encode(canonical)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, KEPT_THUMB_HEX);
}

// Short enough to read out on a net: five groups of four.
function fingerprintText(thumb) {
  return String(thumb).slice(0, FINGERPRINT_HEX).toUpperCase().match(/.{1,4}/g).join(' ');
}

async function ownThumbprint() {
  const jwk = session.publicJwk;
  if (!jwk) return null;
  if (ownThumb && ownThumb.jwk === jwk) return ownThumb.thumb;
  const thumb = await keyThumbprint(jwk);
  ownThumb = { jwk, thumb };
  return thumb;
}

// ---- kept member keys ----

function keptKeysOrigin() {
  const o = typeof window.__QUORIX_ORIGIN__ === 'string' && window.__QUORIX_ORIGIN__ !== ''
    ? window.__QUORIX_ORIGIN__ : window.location.origin;
  return String(o).replace(/\/+$/, '').toLowerCase();
}

// Maps, never plain objects: a callsign such as "__proto__" is just a name.
function readKeptKeys() {
  const all = new Map();
  let stored;
  try { stored = JSON.parse(prefRead(KEPT_KEYS_PREF) || '{}'); } catch (e) { stored = null; }
  if (!isPlainObject(stored)) return all;
  for (const [origin, members] of Object.entries(stored)) {
    if (!isPlainObject(members)) continue;
    const kept = new Map();
    for (const [callsign, thumb] of Object.entries(members)) {
      if (typeof thumb === 'string' && /^[0-9a-f]+$/.test(thumb) && thumb.length === KEPT_THUMB_HEX) kept.set(callsign, thumb);
    }
    all.set(origin, kept);
  }
  return all;
}

function keptKeyOf(callsign) {
  const kept = readKeptKeys().get(keptKeysOrigin());
  return kept && kept.has(callsign) ? kept.get(callsign) : null;
}

function keepKey(callsign, thumb) {
  const all = readKeptKeys();
  const origin = keptKeysOrigin();
  const kept = all.get(origin) || new Map();
  kept.set(callsign, thumb);
  all.set(origin, kept);
  const out = Array.from(all, ([o, members]) => [o, Object.fromEntries(members)]);
  prefWrite(KEPT_KEYS_PREF, JSON.stringify(Object.fromEntries(out)));
}

// A new identity starts over: the keys kept for this server were checked by
// the one it replaces.
/* exported forgetKeptKeys */
function forgetKeptKeys() {
  const all = readKeptKeys();
  all.delete(keptKeysOrigin());
  const out = Array.from(all, ([o, members]) => [o, Object.fromEntries(members)]);
  prefWrite(KEPT_KEYS_PREF, JSON.stringify(Object.fromEntries(out)));
  memberKeysChecked.clear();
  changedKeys.clear();
}

function keyChangedText(callsign) {
  return `${callsign}'s secure key changed — messages from them are not shown until you accept the new key`;
}

// First sight keeps the key; a later key that differs is refused until accepted.
function judgeMemberKey(callsign, jwk, thumb) {
  const kept = keptKeyOf(callsign);
  if (kept === null) keepKey(callsign, thumb);
  if (kept === null || kept === thumb) {
    changedKeys.delete(callsign);
    memberKeysChecked.add(callsign);
    return true;
  }
  changedKeys.set(callsign, { thumb, jwk });
  return false;
}

async function fetchMemberKey(callsign) {
  const answer = await apiFetch(apiPath('/api/auth/public-key/{}', callsign));
  const jwk = publicJwkOf(answer.publicKey);
  return { jwk, thumb: await keyThumbprint(jwk) };
}

// Once per unlock for each cleared member; one that cannot be fetched now is
// asked again on the next load.
async function checkClearedKeys(thread) {
  const epoch = channelKeyEpoch;
  const own = getCallsign();
  const due = thread.cleared.filter((c) => c !== own && !memberKeysChecked.has(c) && !changedKeys.has(c));
  const answers = await Promise.all(due.map((c) => fetchMemberKey(c).catch(() => null)));
  if (epoch !== channelKeyEpoch) return;
  due.forEach((callsign, i) => {
    if (answers[i]) judgeMemberKey(callsign, answers[i].jwk, answers[i].thumb);
  });
}

// A key entry names no sender: it counts only when its key is the kept key of
// someone cleared on the channel (this operator's own key included). One made
// with a changed member's new key is already named in red as theirs.
async function entrySender(entry, thread) {
  let thumb;
  try {
    thumb = await keyThumbprint(entry.senderPublicKey);
  } catch (e) {
    return { sender: null, changed: false };
  }
  const own = getCallsign();
  if (thread.cleared.includes(own) && thumb === (await ownThumbprint())) return { sender: own, changed: false };
  const sender = thread.cleared.find((c) => c !== own && keptKeyOf(c) === thumb) || null;
  return { sender, changed: Array.from(changedKeys.values()).some((v) => v.thumb === thumb) };
}

// The key both ends of a pair derive: ECDH between our private key and theirs.
async function deriveSharedKey(publicJwk) {
  const mine = session.privateKey;
  if (!mine) throw new Error('your encryption key is locked');
  const c = subtleCrypto();
  const theirs = await c.subtle.importKey('jwk', publicJwkOf(publicJwk), ECDH_PARAMS, false, []);
  return c.subtle.deriveKey({ name: 'ECDH', public: theirs }, mine, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

async function wrapChannelKeyFor(channelKey, recipientJwk) {
  const c = subtleCrypto();
  const pairKey = await deriveSharedKey(recipientJwk);
  const raw = new Uint8Array(await c.subtle.exportKey('raw', channelKey));
  try {
    const iv = c.getRandomValues(new Uint8Array(SECURE_IV_BYTES));
    const wrapped = await c.subtle.encrypt({ name: 'AES-GCM', iv }, pairKey, raw);
    return { wrappedKey: bufToB64(wrapped), iv: bufToB64(iv), senderPublicKey: JSON.stringify(session.publicJwk) };
  } finally {
    raw.fill(0);
  }
}

// Extractable, so that a member can wrap it again for someone they grant.
async function unwrapChannelKey(entry) {
  if (!entry || typeof entry.wrappedKey !== 'string' || typeof entry.iv !== 'string') throw new Error('no key entry');
  const c = subtleCrypto();
  const pairKey = await deriveSharedKey(entry.senderPublicKey);
  const raw = new Uint8Array(await c.subtle.decrypt({ name: 'AES-GCM', iv: b64ToBuf(entry.iv) }, pairKey, b64ToBuf(entry.wrappedKey)));
  try {
    return await c.subtle.importKey('raw', raw, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
  } finally {
    raw.fill(0);
  }
}

async function getChannelKey(id, s = session) {
  if (s.channelKeys.has(id)) return s.channelKeys.get(id);
  if (!identityUnlocked(s)) return null;
  const epoch = channelKeyEpoch;
  try {
    const entry = await apiFetch(apiPath('/api/secure-channels/{}/key', id), undefined, { session: s });
    const thread = findThread(id);
    if (epoch !== channelKeyEpoch || !thread) return null;
    await checkClearedKeys(thread);
    const made = await entrySender(entry, thread);
    if (epoch !== channelKeyEpoch) return null;
    if (made.sender === null) {
      if (!made.changed) refusedEntries.add(id);
      return null;
    }
    refusedEntries.delete(id);
    const key = await unwrapChannelKey(entry);
    // Keys forgotten meanwhile (sign-out, a new unlock) stay forgotten.
    if (epoch !== channelKeyEpoch || s.ended) return null;
    s.channelKeys.set(id, key);
    return key;
  } catch (e) {
    return null;
  }
}

async function encryptMsg(id, text, s = session) {
  const key = await getChannelKey(id, s);
  if (!key) throw new Error('no channel key available — cannot encrypt');
  const c = subtleCrypto();
  const iv = c.getRandomValues(new Uint8Array(SECURE_IV_BYTES));
  const sealed = await c.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(text));
  return { iv: bufToB64(iv), ciphertext: bufToB64(sealed) };
}

async function decryptMsg(key, msg) {
  if (!key) return SECURE_NO_KEY_TEXT;
  try {
    const plain = await subtleCrypto().subtle.decrypt({ name: 'AES-GCM', iv: b64ToBuf(msg.iv) }, key, b64ToBuf(msg.ciphertext));
    return new TextDecoder().decode(plain);
  } catch (e) {
    return SECURE_DECRYPT_FAILED_TEXT;
  }
}

// ---- classification ladder ----

function ladderNow() {
  return classificationLevels || OFFLINE_LADDER;
}

function ladderEntry(level) {
  return ladderNow().find((l) => l.id === level) || null;
}

function levelLabel(level) {
  const entry = ladderEntry(level);
  return entry && entry.label ? entry.label : String(level === null || level === undefined ? '' : level);
}

// A stored high flag does not say which high rung it was, so it is drawn as the
// highest: a marking may over-mark, never under-mark.
function toneForLevel(level, high) {
  const entry = ladderEntry(level);
  if (entry && MARK_TONES.includes(entry.tone)) return entry.tone;
  const isHigh = entry ? entry.high === true || high === true : high === true;
  return isHigh ? 'critical' : 'restricted';
}

function normalizeLevel(row) {
  return {
    id: String(row.id),
    label: typeof row.label === 'string' ? row.label : '',
    high: row.high === true,
    tone: typeof row.tone === 'string' ? row.tone : '',
    description: typeof row.description === 'string' ? row.description : '',
  };
}

// A failed or empty answer is not kept, so the next need asks again.
async function loadClassificationLevels() {
  if (classificationLevels) return classificationLevels;
  try {
    const answer = await apiFetch('/api/secure-channels/levels');
    const rows = Array.isArray(answer.levels)
      ? answer.levels.filter((l) => l && typeof l === 'object' && l.id !== undefined && l.id !== null) : [];
    if (!rows.length) throw new Error('the server sent no classification ladder');
    classificationLevels = rows.map(normalizeLevel);
    if (typeof answer.default === 'string' && answer.default !== '') classificationDefault = answer.default;
    return classificationLevels;
  } catch (e) {
    return OFFLINE_LADDER;
  }
}

function setDefaultClassifyBar() {
  setMark(secureEl('classifyBar'), `${levelLabel(classificationDefault)} // QUORIX SECURE CHANNEL`,
    toneForLevel(classificationDefault, false));
}

// The band follows the shown channel only while the secure-text view is up.
function setChannelClassifyBar(thread) {
  if (voiceViewShown() || !thread) {
    setDefaultClassifyBar();
    return;
  }
  setMark(secureEl('classifyBar'), `${levelLabel(thread.level)} // QUORIX SECURE CHANNEL`, toneForLevel(thread.level, thread.high));
}

async function primeClassificationLevels() {
  const had = !!classificationLevels;
  await loadClassificationLevels();
  if (had || !classificationLevels) return;
  renderThreadList();
  const shown = !voiceViewShown() ? findThread(activeThread) : null;
  if (shown) {
    setChannelClassifyBar(shown);
    // A locked box keeps reading LOCKED.
    if (identityUnlocked()) setMark(secureEl('clearanceLevel'), levelLabel(shown.level), toneForLevel(shown.level, shown.high));
  } else {
    setDefaultClassifyBar();
  }
}

// ---- the channel list and rail ----

// `s`: the session the list is fetched for; its request never answers once that
// session has ended.
async function refetchThreads(s = session) {
  let list;
  try {
    list = await apiFetch('/api/secure-channels', undefined, { session: s });
  } catch (err) {
    // A transient error never shows "not cleared" nor loses the selection.
    console.warn('[quorix] secure channel list fetch failed', errorText(err));
    return;
  }
  if (!Array.isArray(list)) {
    console.warn('[quorix] secure channel list answer was not a list');
    return;
  }
  threadsMeta = list.filter((r) => r && typeof r === 'object').map(normalizeThread);
  if (!findThread(activeThread)) activeThread = threadsMeta.length ? threadsMeta[0].id : null;
  if (threadRenaming && !findThread(threadRenaming.id)) threadRenaming = null;
}

function threadsSignature() {
  return threadsMeta.map((t) => [t.id, t.name, t.cleared.join(',')].join(':')).join('|');
}

function forceThreadRedraw(id) {
  if (id !== null && id !== undefined) lastRenderedCount.set(id, -1);
}

function threadRow(t, command) {
  const renaming = !!threadRenaming && threadRenaming.id === t.id;
  const row = el('div', `thread-row${t.id === activeThread ? ' on' : ''}${t.high ? ' high' : ''}`);
  row.addEventListener('click', () => {
    if (threadRenaming && threadRenaming.id === t.id) return;
    selectThread(t.id);
  });
  const head = el('div', 'thread-line');
  let field = null;
  if (renaming) {
    field = el('input', 'thread-rename');
    field.type = 'text';
    field.maxLength = THREAD_RENAME_MAX;
    field.autocomplete = 'off';
    field.spellcheck = false;
    field.value = threadRenaming.draft;
    field.addEventListener('click', (ev) => ev.stopPropagation());
    field.addEventListener('input', () => { if (threadRenaming) threadRenaming.draft = field.value; });
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        confirmThreadRename(t.id, field.value);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        threadRenaming = null;
        renderThreadList();
      }
    });
    head.append(field);
  } else {
    head.append(el('span', 'thread-name', t.name));
  }
  if (command) {
    head.append(
      railButton('mini-btn thread-act', renaming ? '✓' : '✎', 'rename', () => {
        if (renaming) confirmThreadRename(t.id, field.value);
        else startThreadRename(t.id);
      }),
      railButton('mini-btn thread-act', '✕', 'remove channel', () => { removeThread(t.id); }),
    );
  }
  const meta = el('div', 'thread-meta');
  meta.append(el('span', `mark-chip ${toneForLevel(t.level, t.high)}`, levelLabel(t.level)),
    document.createTextNode(` · ${t.cleared.length} cleared`));
  row.append(head, meta);
  return { row, field };
}

function renderThreadList() {
  setTextOf('threadCount', `${threadsMeta.length} NETS`);
  const box = secureEl('threadList');
  if (!box) return;
  const command = isCommand();
  const nodes = [];
  let field = null;
  if (!threadsMeta.length) {
    nodes.push(el('div', 'thread-empty', 'you are not cleared for any secure channel yet — ask COMMAND to add your callsign to a channel\'s clearance roster.'));
  }
  for (const t of threadsMeta) {
    const drawn = threadRow(t, command);
    if (drawn.field) field = drawn.field;
    nodes.push(drawn.row);
  }
  if (command) nodes.push(railButton('add-net thread-add', '+ ADD CHANNEL', undefined, () => { addThread(); }));
  box.replaceChildren(...nodes);
  if (field) {
    field.focus();
    if (threadRenaming && threadRenaming.selectAll) {
      field.select();
      threadRenaming.selectAll = false;
    }
  }
}

function startThreadRename(id) {
  const t = findThread(id);
  if (!t) return;
  threadRenaming = { id, draft: t.name, selectAll: true };
  renderThreadList();
}

async function confirmThreadRename(id, value) {
  const s = session;
  const t = findThread(id);
  const name = String(value === undefined || value === null ? '' : value).trim();
  threadRenaming = null;
  if (t && name && name.toUpperCase() !== t.name) {
    try {
      await apiFetch(apiPath('/api/secure-channels/{}', id), { method: 'PATCH', body: JSON.stringify({ name }) }, { session: s });
      await refetchThreads(s);
    } catch (err) {
      await customAlert('ERROR', errorText(err), s);
    }
  }
  if (!s.ended) renderThreadList();
}

// COMMAND's channel decisions belong to the session that asked: a sign-out
// closes their questions as cancelled and ends their requests unanswered.
async function removeThread(id) {
  const s = session;
  const t = findThread(id);
  if (!t) return;
  const sure = await customConfirm('REMOVE CHANNEL', `Remove secure channel "${t.name}"? Its message history will be deleted too.`, s);
  if (!sure) return;
  try {
    await apiFetch(apiPath('/api/secure-channels/{}', id), { method: 'DELETE' }, { session: s });
    await refetchThreads(s);
    renderThreadList();
    forceThreadRedraw(activeThread);
    await loadAndRenderMessages();
  } catch (err) {
    await customAlert('ERROR', errorText(err), s);
  }
}

async function addThread() {
  if (!isCommand()) return;
  const s = session;
  if (!identityUnlocked(s) && !(await promptUnlockIdentity(s))) return;
  const typed = await customPrompt('NEW SECURE CHANNEL', 'NEW CHANNEL', THREAD_NAME_MAX, s);
  const name = typed === null || typed === undefined ? '' : String(typed).trim();
  if (!name) return;
  const levels = await loadClassificationLevels();
  if (s.ended) return;
  const level = await showModal({
    title: 'CLASSIFICATION',
    body: 'This marks the channel for everyone who can see it. It does not change who can read the messages — that is decided by who holds the key.',
    choices: levels.map((l) => ({ value: l.id, label: l.label || l.id, help: l.description })),
    choiceValue: classificationDefault,
    okLabel: 'CREATE CHANNEL',
    session: s,
  });
  if (level === null || level === undefined) return;
  try {
    const key = await subtleCrypto().subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const wrapped = await wrapChannelKeyFor(key, s.publicJwk);
    const answer = await apiFetch('/api/secure-channels', {
      method: 'POST', body: JSON.stringify(Object.assign({ name, level }, wrapped)),
    }, { session: s });
    if (answer.id === undefined || answer.id === null) throw new Error('the server did not name the new channel');
    s.channelKeys.set(answer.id, key);
    await refetchThreads(s);
    activeThread = answer.id;
    renderThreadList();
    forceThreadRedraw(answer.id);
    await loadAndRenderMessages();
  } catch (err) {
    await customAlert('ERROR', errorText(err), s);
  }
}

function selectThread(id) {
  activeThread = id;
  renderThreadList();
  return loadAndRenderMessages();
}

// ---- the message pane and clearance panel ----

function emptyNode(node) {
  if (node && node.firstChild) node.replaceChildren();
}

// The pane's non-message states; each is built once and left alone after.
function showPaneState(state, build) {
  const pane = secureEl('messages');
  if (!pane || securePaneState === state) return;
  securePaneState = state;
  pane.replaceChildren(...(build ? build() : []));
}

function clearSecurePane() {
  renderedThread = null;
  showPaneState('empty');
  emptyNode(secureEl('clearedRoster'));
}

function lockedPane() {
  const unlock = el('button', 'primary', 'UNLOCK SECURE TEXT');
  unlock.type = 'button';
  unlock.addEventListener('click', () => { promptUnlockIdentity(); });
  const box = el('div', 'secure-note');
  box.append(el('div', 'secure-note-head', 'your encryption key is locked.'),
    el('div', '', 'messages cannot be decrypted until you unlock it.'), unlock);
  return [box];
}

function messageRowEl(m, text, mark) {
  const who = typeof m.who === 'string' ? m.who : '';
  const row = el('div', `msg${who !== '' && who === getCallsign() ? ' self' : ''}${mark ? ` ${mark}` : ''}`);
  row.append(el('div', 'msg-meta', `${who} · ${chatClock(m.created_at)}`), el('div', 'msg-bubble', text));
  return row;
}

// The red notes that head the pane: every member whose key changed (with the
// way to accept it), and a key entry nobody cleared made.
function keyWarningNodes(id) {
  const nodes = [];
  for (const callsign of changedKeys.keys()) {
    const box = el('div', 'secure-warn');
    const accept = el('button', 'mini-btn', 'ACCEPT NEW KEY', `accept ${callsign}'s new key after comparing fingerprints`);
    accept.type = 'button';
    accept.addEventListener('click', () => { acceptNewKey(callsign); });
    box.append(el('span', '', keyChangedText(callsign)), accept);
    nodes.push(box);
  }
  if (refusedEntries.has(id)) nodes.push(el('div', 'secure-warn', SECURE_ENTRY_REFUSED_TEXT));
  return nodes;
}

function keyWarningSignature() {
  return Array.from(changedKeys, ([c, v]) => `${c}=${v.thumb}`).join(',');
}

async function acceptNewKey(callsign) {
  const change = changedKeys.get(callsign);
  if (!change) return;
  const sure = await customConfirm('ACCEPT NEW KEY', `${callsign}'s new secure key has the fingerprint ${fingerprintText(change.thumb)}. `
    + `Accept it only after ${callsign} has read you the same fingerprint by voice: the server could have made this key.`);
  if (!sure || changedKeys.get(callsign) !== change) return;
  keepKey(callsign, change.thumb);
  changedKeys.delete(callsign);
  memberKeysChecked.add(callsign);
  refusedEntries.clear();
  forceThreadRedraw(activeThread);
  await loadAndRenderMessages();
}

// Each member's kept key as a fingerprint, for comparing by voice.
function rosterFingerprint(callsign, mine) {
  if (changedKeys.has(callsign)) return el('span', 'cleared-fp changed', 'KEY CHANGED', `kept ${fingerprintText(keptKeyOf(callsign))}, now offered ${fingerprintText(changedKeys.get(callsign).thumb)}`);
  const thumb = callsign === getCallsign() ? mine : keptKeyOf(callsign);
  return thumb ? el('span', 'cleared-fp', fingerprintText(thumb), 'key fingerprint') : el('span', 'cleared-fp', '—', 'no key seen yet');
}

function renderClearedRoster(thread, mine) {
  const box = secureEl('clearedRoster');
  if (!box) return;
  const command = isCommand();
  const nodes = thread.cleared.map((callsign) => {
    const row = el('div', 'cleared-row');
    row.append(el('span', 'cleared-name', callsign), rosterFingerprint(callsign, mine));
    if (command) row.append(railButton('mini-btn', '✕', 'revoke clearance', () => { revokeClearance(thread.id, callsign); }));
    else row.append(el('span', 'cleared-ok', '✓ CLEARED'));
    return row;
  });
  if (command) {
    const grant = el('div', 'grant-row');
    const field = el('input', 'grant-input');
    field.type = 'text';
    field.placeholder = 'ADD CALLSIGN';
    field.maxLength = GRANT_CALLSIGN_MAX;
    field.autocomplete = 'off';
    field.spellcheck = false;
    const go = () => {
      const value = field.value;
      field.value = '';
      grantClearance(thread.id, value);
    };
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        go();
      }
    });
    const add = el('button', 'grant-btn', '+', 'grant clearance');
    add.type = 'button';
    add.addEventListener('click', go);
    grant.append(field, add);
    nodes.push(grant);
  }
  box.replaceChildren(...nodes);
}

// Loads and draws the shown channel. Every call takes a new generation and stops
// without touching the pane once a newer one has started; the header, the rows,
// the roster and the band move together, so one channel's plaintext never sits
// under another's header or marking.
async function loadAndRenderMessages() {
  msgRenderGen += 1;
  const gen = msgRenderGen;
  if (!identityUnlocked()) {
    renderedThread = null;
    setTextOf('threadHeaderName', 'SECURE TEXT LOCKED');
    setMark(secureEl('clearanceLevel'), 'LOCKED', 'none');
    emptyNode(secureEl('clearedRoster'));
    showPaneState('locked', lockedPane);
    return;
  }
  const id = activeThread;
  const thread = findThread(id);
  if (id === null || !thread) {
    renderedThread = null;
    setTextOf('threadHeaderName', 'NO CHANNEL AVAILABLE');
    setMark(secureEl('clearanceLevel'), '—', 'none');
    showPaneState('none');
    emptyNode(secureEl('clearedRoster'));
    return;
  }
  setTextOf('threadHeaderName', thread.name);
  setMark(secureEl('clearanceLevel'), levelLabel(thread.level), toneForLevel(thread.level, thread.high));
  setChannelClassifyBar(thread);
  if (renderedThread !== id) clearSecurePane();

  let list;
  try {
    list = await apiFetch(apiPath('/api/secure-channels/{}/messages', id));
    if (!Array.isArray(list)) throw new Error('the server\'s answer was not a message list');
  } catch (err) {
    if (gen !== msgRenderGen) return;
    // A dropped request never looks like an empty channel: what is shown stays,
    // unless it belongs to another channel.
    if (renderedThread !== id) {
      renderedThread = null;
      forceThreadRedraw(id);
      emptyNode(secureEl('clearedRoster'));
      showPaneState('error', () => [el('div', 'secure-note', 'could not load this channel — retrying')]);
      setChannelClassifyBar(findThread(id) || thread);
    }
    return;
  }
  if (gen !== msgRenderGen) return;
  const signatureNow = () => `${list.map((m) => String(m && m.id)).join(',')}|${keyWarningSignature()}|${refusedEntries.has(id)}`;
  if (renderedThread === id && lastRenderedCount.get(id) === signatureNow()) return;
  await checkClearedKeys(thread);
  if (gen !== msgRenderGen) return;
  const key = await getChannelKey(id);
  if (gen !== msgRenderGen) return;
  const mine = await ownThumbprint();
  if (gen !== msgRenderGen) return;
  const rows = [];
  for (const m of list) {
    if (!m || typeof m !== 'object') {
      rows.push(messageRowEl({}, SECURE_DECRYPT_FAILED_TEXT));
      continue;
    }
    if (typeof m.who === 'string' && changedKeys.has(m.who)) continue;
    if (nonceReplayed(id, m)) {
      rows.push(messageRowEl(m, SECURE_REPLAYED_TEXT, 'replayed'));
      continue;
    }
    const text = await decryptMsg(key, m);
    if (gen !== msgRenderGen) return;
    if (text === SECURE_NO_KEY_TEXT || text === SECURE_DECRYPT_FAILED_TEXT) forgetNonce(id, m);
    rows.push(messageRowEl(m, text));
  }
  const now = findThread(id) || thread;
  const pane = secureEl('messages');
  renderedThread = id;
  lastRenderedCount.set(id, signatureNow());
  securePaneState = null;
  if (pane) {
    pane.replaceChildren(...keyWarningNodes(id), ...rows);
    pane.scrollTop = pane.scrollHeight;
  }
  renderClearedRoster(now, mine);
  setChannelClassifyBar(now);
}

// The first id and author a nonce came with own it; the same nonce under any
// other id or author is a stored message served again.
function nonceReplayed(id, m) {
  if (typeof m.iv !== 'string') return false;
  let seen = seenNonces.get(id);
  if (!seen) {
    seen = new Map();
    seenNonces.set(id, seen);
  }
  const mark = JSON.stringify([String(m.id), String(m.who)]);
  if (!seen.has(m.iv)) {
    seen.set(m.iv, mark);
    return false;
  }
  return seen.get(m.iv) !== mark;
}

// Only a message that opened may claim its nonce: junk sent first must not
// turn the real one into a "replay".
function forgetNonce(id, m) {
  const seen = seenNonces.get(id);
  if (seen && seen.get(m.iv) === JSON.stringify([String(m.id), String(m.who)])) seen.delete(m.iv);
}

async function afterClearanceChange(id) {
  await refetchThreads();
  forceThreadRedraw(id);
  renderThreadList();
  await loadAndRenderMessages();
}

async function revokeClearance(id, callsign) {
  const thread = findThread(id);
  if (!thread) return;
  if (thread.cleared.length <= 1) {
    await customAlert('CANNOT REMOVE', 'A channel needs at least one cleared operator.');
    return;
  }
  try {
    await apiFetch(apiPath('/api/secure-channels/{}/clearance/{}', id, callsign), { method: 'DELETE' });
    await afterClearanceChange(id);
  } catch (err) {
    await customAlert('ERROR', errorText(err));
  }
}

// Granting needs the key itself: there is no administrative way round it.
async function grantClearance(id, raw) {
  const s = session;
  const callsign = String(raw === undefined || raw === null ? '' : raw).trim().toUpperCase();
  if (!callsign) return;
  try {
    const key = await getChannelKey(id, s);
    if (!key) throw new Error('you do not hold this channel key, so you cannot grant it');
    const epoch = channelKeyEpoch;
    const offered = await fetchMemberKey(callsign);
    if (epoch !== channelKeyEpoch) return;
    if (!judgeMemberKey(callsign, offered.jwk, offered.thumb)) {
      forceThreadRedraw(id);
      loadAndRenderMessages().catch(() => {});
      throw new Error(`${callsign}'s secure key changed — not granted until you accept the new key`);
    }
    const wrapped = await wrapChannelKeyFor(key, offered.jwk);
    await apiFetch(apiPath('/api/secure-channels/{}/clearance', id), {
      method: 'POST', body: JSON.stringify(Object.assign({ callsign }, wrapped)),
    }, { session: s });
    await afterClearanceChange(id);
  } catch (err) {
    await customAlert('ERROR', errorText(err), s);
  }
}

// One send at a time per session, sealed with that session's key and sent with
// its token: a send still out at sign-out never answers and never holds the next
// operator's SEND.
async function sendMessage() {
  const input = secureEl('msgInput');
  if (!input) return;
  const s = session;
  const text = input.value.trim();
  const id = activeThread;
  if (!text || id === null || s.secureSending) return;
  s.secureSending = true;
  let failure = null;
  try {
    const sealed = await encryptMsg(id, text, s);
    await apiFetch(apiPath('/api/secure-channels/{}/messages', id), { method: 'POST', body: JSON.stringify(sealed) }, { session: s });
    // Cleared only once stored; anything typed meanwhile stays.
    if (input.value.trim() === text) input.value = '';
    forceThreadRedraw(id);
  } catch (err) {
    failure = err;
  } finally {
    s.secureSending = false;
  }
  if (failure) {
    await customAlert('ERROR', errorText(failure), s);
    return;
  }
  await loadAndRenderMessages();
}

// ---- polls ----

// Never stacks: on a slow link overlapping loads would supersede each other and
// the pane would never paint. The flight is the session's, so a load still out
// at sign-out never holds the next operator's poll.
function secureMessagesTick() {
  const s = session;
  if (s.flights.has(SECURE_MSG_TICK) || !s.live || !s.user || voiceViewShown()) return;
  s.flight(SECURE_MSG_TICK, () => loadAndRenderMessages())
    .catch((e) => console.warn('[quorix] secure message poll failed', errorText(e)));
}

async function secureListTick() {
  if (!session.live || !session.user || !identityUnlocked() || voiceViewShown() || threadRenaming) return;
  const before = threadsSignature();
  await refetchThreads();
  if (threadsSignature() === before) return;
  renderThreadList();
  forceThreadRedraw(activeThread);
  await loadAndRenderMessages();
}

// Armed once at load; each tick skips while nobody may see its work. The page's
// polling section may start them too (a second start does nothing).
/* exported stopSecurePolls */
function startSecurePolls() {
  if (!secureMsgTimer) secureMsgTimer = setInterval(secureMessagesTick, SECURE_MSG_POLL_MS);
  if (!secureListTimer) {
    secureListTimer = setInterval(() => {
      secureListTick().catch((e) => console.warn('[quorix] secure channel list sync failed', errorText(e)));
    }, SECURE_LIST_POLL_MS);
  }
}

function stopSecurePolls() {
  clearInterval(secureMsgTimer);
  clearInterval(secureListTimer);
  secureMsgTimer = null;
  secureListTimer = null;
}

// ---- unlock and sign-out ----

function resetSecureTextCaches() {
  channelKeyEpoch += 1;
  session.channelKeys.clear();
  renderedThread = null;
  lastRenderedCount.clear();
  memberKeysChecked.clear();
  changedKeys.clear();
  refusedEntries.clear();
  ownThumb = null;
}

function clearSecureTextResidue() {
  resetSecureTextCaches();
  seenNonces.clear();
  msgRenderGen += 1;
  threadsMeta = [];
  activeThread = null;
  threadRenaming = null;
  securePaneState = null;
  for (const id of ['messages', 'clearedRoster', 'threadList']) emptyNode(secureEl(id));
  setTextOf('threadCount', '');
  setTextOf('threadHeaderName', 'SECURE TEXT LOCKED');
  setMark(secureEl('clearanceLevel'), 'LOCKED', 'none');
  const input = secureEl('msgInput');
  if (input) input.value = '';
  setDefaultClassifyBar();
}

// Not waited for: nothing before the join loop reads the secure text state.
onSignIn('secure text', (live, s) => {
  quietly('[quorix] secure channel list failed to load', async () => {
    await refetchThreads(s);
    if (!live()) return;
    renderThreadList();
  });
  quietly('[quorix] classification levels failed to load', () => primeClassificationLevels());
});

onSignOut('secure text', clearSecureTextResidue);

(function wireSecureText() {
  wire('sendBtn', 'click', () => { sendMessage(); });
  wire('msgInput', 'keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      sendMessage();
    }
  });
  startSecurePolls();
})();
