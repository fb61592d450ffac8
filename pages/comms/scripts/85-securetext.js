// Secure text: short channels whose messages are encrypted end to end in this
// page. Each channel has one random AES-256 key; the server holds it only wrapped
// for each cleared member under a key agreed between the granting member's and
// the member's identity keys. COMMAND administers channels and reads nothing.
//
// The server hands out every public key and every wrapped channel key, so this
// operator's store (84-trust.js) keeps each member's key and each channel's key
// the first time it is seen and checks every later one against it: a wrapped
// channel key must come from a cleared member's kept key, a member whose key
// changed stays unread until the operator accepts the new one, and a channel
// whose key differs from the one pinned for it, or whose key is another
// channel's, stays locked until accepted. Only a first sight is taken on trust,
// which is what the fingerprints are for. A nonce served again under another id
// or author is a replay and is not shown; the nonces are kept across restarts.
// What holds beyond that: the server can still withhold, reorder and replay
// messages and relabel their author and time (none of them is signed), and a
// revoked member keeps the channel key, which never changes. The ECDH output is
// the pairwise AES key as it stands (no key-derivation step): every wrapped key
// on file was made that way, and the wire form stays what other clients read.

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
// Member keys asked for at once: a channel that gains hundreds of members must
// not take every connection the page has.
const KEY_FETCHES_AT_ONCE = 4;
// Names listed in one "was added" note before the rest are counted.
const ADDED_NAMES_SHOWN = 5;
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
// The pane draws a window of the history, never all of it: the newest rows, and
// older ones a step at a time as the operator scrolls up to them.
const SECURE_ROWS_DRAWN = 200;
const SECURE_ROWS_STEP = 100;
const SECURE_SCROLL_EDGE_PX = 40;
const secureListMemos = new Map();    // channel id -> its message list as last taken in ({ ver, list }, or apiFetch's memo)
// The lists are fetched and read by a worker (pages/secure-list-worker.js), so a
// poll of a long history costs this thread only what changed; null until first
// needed, false where no worker can run (the lists are then read here).
const SECURE_LIST_WORKER = 'secure-list-worker.js';
let secureLists = null;               // { worker, pending: seq -> job, seq }
const secureListSteps = new WeakMap();  // message list -> { prev, ops }: the list it was made from, and how
const secureListIds = new WeakMap();  // message list -> its number, for the drawn signature
let secureListNext = 0;
// What the pane draws from: { id, items, start (null: the newest), notes }, and
// what they were made of: the message list, an item (or null: not shown) per
// message of it, the channel key and whose messages were hidden.
let secureView = null;
// Member keys, per unlock: those the server's answer matched (or first showed),
// and those refused because they differ from the kept one or cannot be told
// from a lost one.
const memberKeysChecked = new Set();
const changedKeys = new Map();        // callsign -> { thumb, jwk, unknown } the server now claims
const memberKeyFetches = new Map();   // callsign -> the request for its key in flight
const keyFetchWaiting = [];           // starts of member key requests waiting for a slot
let keyFetchesRunning = 0;
let keyFetchGen = 0;                  // raised at sign-out, when the slots start over
const refusedEntries = new Set();     // channel ids whose key entry no cleared member made
const channelKeyRefusals = new Map(); // channel id -> { kind, hash, other } of a channel key refused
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

function keptKeyOf(callsign) {
  const store = trustNow();
  return store ? store.member(callsign) : null;
}

function keyChangedText(callsign) {
  return `${callsign}'s secure key changed — messages from them are not shown until you accept the new key`;
}

function keyUnknownText(callsign) {
  return `${callsign}'s secure key is unknown: your kept keys may have lost it, so it is not taken as a first sight — `
    + 'messages from them are not shown until you compare fingerprints by voice and accept it';
}

// First sight keeps the key, while the store can tell a first sight; a later
// key that differs, or one that may have been lost, is refused until accepted.
function judgeMemberKey(store, callsign, jwk, thumb) {
  const kept = store.member(callsign);
  if (kept === thumb || (kept === null && !store.memberUnknown(callsign))) {
    if (kept === null) store.keepMember(callsign, thumb);
    changedKeys.delete(callsign);
    memberKeysChecked.add(callsign);
    return true;
  }
  changedKeys.set(callsign, { thumb, jwk, unknown: kept === null });
  return false;
}

async function fetchMemberKey(callsign, s = session) {
  const answer = await apiFetch(apiPath('/api/auth/public-key/{}', callsign), undefined, { session: s });
  const jwk = publicJwkOf(answer.publicKey);
  return { jwk, thumb: await keyThumbprint(jwk) };
}

// A few member key requests at a time for the whole page, one per member.
function memberKeyOnce(callsign, s) {
  const running = memberKeyFetches.get(callsign);
  if (running) return running;
  const gen = keyFetchGen;
  const job = new Promise((resolve) => {
    keyFetchWaiting.push(resolve);
    nextKeyFetch();
  }).then(() => fetchMemberKey(callsign, s)).catch(() => null).finally(() => {
    if (gen !== keyFetchGen) return;
    keyFetchesRunning -= 1;
    if (memberKeyFetches.get(callsign) === job) memberKeyFetches.delete(callsign);
    nextKeyFetch();
  });
  memberKeyFetches.set(callsign, job);
  return job;
}

function nextKeyFetch() {
  while (keyFetchesRunning < KEY_FETCHES_AT_ONCE && keyFetchWaiting.length) {
    keyFetchesRunning += 1;
    keyFetchWaiting.shift()();
  }
}

// Once per unlock for each cleared member; one that cannot be fetched now is
// asked again on the next load.
async function checkClearedKeys(thread, s = session) {
  const store = await trustReady(s);
  const epoch = channelKeyEpoch;
  if (!store || s.ended) return;
  const own = getCallsign();
  const due = thread.cleared.filter((c) => c !== own && !memberKeysChecked.has(c) && !changedKeys.has(c));
  await Promise.all(due.map(async (callsign) => {
    const answer = await memberKeyOnce(callsign, s);
    if (answer && epoch === channelKeyEpoch && !s.ended) judgeMemberKey(store, callsign, answer.jwk, answer.thumb);
  }));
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

// A channel key is pinned by a hash of its raw bytes, shown as its fingerprint.
async function channelKeyHash(raw) {
  return (await sha256Hex(raw)).slice(0, KEPT_THUMB_HEX);
}

// Extractable, so that a member can wrap it again for someone they grant.
async function unwrapChannelKey(entry) {
  if (!entry || typeof entry.wrappedKey !== 'string' || typeof entry.iv !== 'string') throw new Error('no key entry');
  const c = subtleCrypto();
  const pairKey = await deriveSharedKey(entry.senderPublicKey);
  const raw = new Uint8Array(await c.subtle.decrypt({ name: 'AES-GCM', iv: b64ToBuf(entry.iv) }, pairKey, b64ToBuf(entry.wrappedKey)));
  try {
    const key = await c.subtle.importKey('raw', raw, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
    return { key, hash: await channelKeyHash(raw) };
  } finally {
    raw.fill(0);
  }
}

// The wire binds no key to its channel, so the pin does: a key that differs
// from the one pinned for this channel, or that is pinned for another one (a
// channel's key and messages served as another's), or that may have been lost
// from the store, is refused until the operator accepts it.
function judgeChannelKey(store, id, hash) {
  const pinned = store.channel(id);
  if (pinned && pinned.key === hash) {
    channelKeyRefusals.delete(id);
    return true;
  }
  const other = store.channelHolding(hash, id);
  let refusal = null;
  if (other !== null) refusal = { kind: 'shared', hash, other };
  else if (pinned && pinned.key) refusal = { kind: 'changed', hash };
  else if (store.channelUnknown(id)) refusal = { kind: 'unknown', hash };
  if (refusal) {
    channelKeyRefusals.set(id, refusal);
    return false;
  }
  store.pinChannel(id, hash);
  channelKeyRefusals.delete(id);
  return true;
}

async function getChannelKey(id, s = session) {
  if (s.channelKeys.has(id)) return s.channelKeys.get(id);
  if (!identityUnlocked(s)) return null;
  const epoch = channelKeyEpoch;
  try {
    const store = await trustReady(s);
    const entry = await apiFetch(apiPath('/api/secure-channels/{}/key', id), undefined, { session: s });
    const thread = findThread(id);
    if (epoch !== channelKeyEpoch || !thread || !store) return null;
    await checkClearedKeys(thread, s);
    const made = await entrySender(entry, thread);
    if (epoch !== channelKeyEpoch) return null;
    if (made.sender === null) {
      if (!made.changed) refusedEntries.add(id);
      return null;
    }
    refusedEntries.delete(id);
    const opened = await unwrapChannelKey(entry);
    // Keys forgotten meanwhile (sign-out, a new unlock) stay forgotten.
    if (epoch !== channelKeyEpoch || s.ended) return null;
    if (!judgeChannelKey(store, id, opened.hash)) return null;
    s.channelKeys.set(id, opened.key);
    return opened.key;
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
    const store = await trustReady(s);
    const key = await subtleCrypto().subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const raw = new Uint8Array(await subtleCrypto().subtle.exportKey('raw', key));
    const hash = await channelKeyHash(raw);
    raw.fill(0);
    const wrapped = await wrapChannelKeyFor(key, s.publicJwk);
    const answer = await apiFetch('/api/secure-channels', {
      method: 'POST', body: JSON.stringify(Object.assign({ name, level }, wrapped)),
    }, { session: s });
    if (answer.id === undefined || answer.id === null) throw new Error('the server did not name the new channel');
    // Made here: pinned, and its first roster is this operator alone.
    if (store) {
      store.pinChannel(answer.id, hash);
      store.setCleared(answer.id, [s.user.callsign]);
    }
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

// ---- the notes that head the pane ----
// Each is { tone: 'warn' (red) or 'notice', text, action: [label, title, run] },
// worked out from the state alone, so that what they say is also what decides
// whether the pane must be drawn again.

function joinNames(names) {
  const shown = names.slice(0, ADDED_NAMES_SHOWN);
  const rest = names.length - shown.length;
  if (rest > 0) return `${shown.join(', ')} and ${rest} more`;
  if (shown.length === 1) return shown[0];
  return `${shown.slice(0, -1).join(', ')} and ${shown[shown.length - 1]}`;
}

// Callsigns (among `callsigns`) whose key is also another callsign's: the own
// key included, since the server may pass this operator's key off as someone's.
function sameKeyGroups(store, callsigns, mine) {
  const own = getCallsign();
  const byThumb = new Map();
  const add = (callsign, thumb) => {
    if (!thumb) return;
    if (!byThumb.has(thumb)) byThumb.set(thumb, new Set());
    byThumb.get(thumb).add(callsign);
  };
  add(own, mine);
  for (const [callsign, thumb] of store.members) if (callsign !== own) add(callsign, thumb);
  for (const [callsign, change] of changedKeys) add(callsign, change.thumb);
  const wanted = new Set(callsigns);
  const groups = [];
  for (const names of byThumb.values()) {
    if (names.size > 1 && Array.from(names).some((c) => wanted.has(c))) groups.push(Array.from(names).sort());
  }
  return groups;
}

function channelKeyRefusalText(refusal) {
  if (refusal.kind === 'shared') {
    const other = threadsMeta.find((t) => String(t.id) === refusal.other);
    const name = other ? `channel ${other.name}` : 'another channel';
    return `the key the server gave for this channel is the key of ${name} — refused, so its messages stay locked until you accept it`;
  }
  if (refusal.kind === 'unknown') {
    return 'this channel\'s key is unknown: your kept keys may have lost it, so it is not taken as a first sight — '
      + 'its messages stay locked until you compare its fingerprint by voice and accept it';
  }
  return 'the key the server gave for this channel is not the one you held for it before — refused, so its messages stay locked until you accept it';
}

function paneNotes(id, thread, store, mine, added) {
  const notes = [];
  const warn = (text, action) => notes.push({ tone: 'warn', text, action });
  if (store && store.problem) {
    warn(store.readable()
      ? `${store.problem} — a key not kept since is unknown until you compare it by voice`
      : `${store.problem} — no key is taken on first sight this run and nothing is saved over them; restart QUORIX to read them again`);
  }
  if (store && store.saveError !== null) {
    warn(`your kept secure keys were not saved (${store.saveError}) — after a restart the keys kept since show as unknown `
      + 'until you compare them by voice; saving is tried again');
  }
  if (store && store.ownOffered) {
    warn(`your own secure key changed since this machine kept it (kept ${fingerprintText(store.own)}, now ${fingerprintText(store.ownOffered)}) — `
      + 'if you did not make new keys, tell COMMAND: whoever did knows your passphrase',
    ['ACCEPT NEW KEY', 'keep your new key', () => acceptOwnKey(store)]);
  }
  for (const [callsign, change] of changedKeys) {
    warn(change.unknown ? keyUnknownText(callsign) : keyChangedText(callsign),
      [change.unknown ? 'ACCEPT KEY' : 'ACCEPT NEW KEY', `accept ${callsign}'s key after comparing fingerprints`, () => acceptNewKey(callsign)]);
  }
  const refusal = channelKeyRefusals.get(id);
  if (refusal) warn(channelKeyRefusalText(refusal), ['ACCEPT CHANNEL KEY', 'accept this channel\'s key after comparing fingerprints', () => acceptChannelKey(id)]);
  if (refusedEntries.has(id)) warn(SECURE_ENTRY_REFUSED_TEXT);
  if (store) {
    for (const names of sameKeyGroups(store, thread.cleared, mine)) {
      warn(`${joinNames(names)} present the same secure key — the server may be passing one off as another`);
    }
  }
  if (added.length) {
    notes.push({
      tone: 'notice',
      text: `${joinNames(added)} ${added.length === 1 ? 'was' : 'were'} added to this channel`,
      action: ['SEEN', 'you know why they were added', () => acknowledgeAdded(thread.id, added)],
    });
  }
  return notes;
}

function paneNoteNodes(notes) {
  return notes.map((note) => {
    const box = el('div', note.tone === 'warn' ? 'secure-warn' : 'secure-warn notice');
    box.append(el('span', '', note.text));
    if (note.action) {
      const [label, title, run] = note.action;
      const button = el('button', 'mini-btn', label, title);
      button.type = 'button';
      button.addEventListener('click', () => { run(); });
      box.append(button);
    }
    return box;
  });
}

function notesSignature(notes) {
  return notes.map((n) => `${n.tone}:${n.text}`).join('\n');
}

// The store's state changed where nobody drew it: draw the shown channel again.
function securePaneWarningsChanged() {
  if (voiceViewShown() || !identityUnlocked()) return;
  forceThreadRedraw(activeThread);
  loadAndRenderMessages().catch(() => {});
}

async function redrawAfterAccept(id) {
  forceThreadRedraw(id);
  await loadAndRenderMessages();
}

async function acceptNewKey(callsign) {
  const s = session;
  const change = changedKeys.get(callsign);
  const store = trustNow(s);
  if (!change || !store) return;
  const sure = await customConfirm('ACCEPT NEW KEY', `${callsign}'s secure key is now the one with the fingerprint ${fingerprintText(change.thumb)}. `
    + `Accept it only after ${callsign} has read you the same fingerprint by voice: the server could have made this key.`, s);
  if (!sure || changedKeys.get(callsign) !== change) return;
  store.keepMember(callsign, change.thumb);
  changedKeys.delete(callsign);
  memberKeysChecked.add(callsign);
  refusedEntries.clear();
  await redrawAfterAccept(activeThread);
}

async function acceptChannelKey(id) {
  const s = session;
  const refusal = channelKeyRefusals.get(id);
  const store = trustNow(s);
  if (!refusal || !store) return;
  const sure = await customConfirm('ACCEPT CHANNEL KEY', `This channel's key has the fingerprint ${fingerprintText(refusal.hash)}. `
    + 'Accept it only after a member cleared on this channel has read you the same fingerprint by voice: the server could have made this key.', s);
  if (!sure || channelKeyRefusals.get(id) !== refusal) return;
  store.pinChannel(id, refusal.hash);
  channelKeyRefusals.delete(id);
  await redrawAfterAccept(id);
}

async function acceptOwnKey(store) {
  const offered = store.ownOffered;
  if (!offered) return;
  const sure = await customConfirm('ACCEPT NEW KEY', `Keep ${fingerprintText(offered)} as your own secure key on this machine? `
    + 'Do so only if you made new keys yourself.', store.session);
  if (!sure || store.ownOffered !== offered) return;
  store.keepOwn(offered);
  await redrawAfterAccept(activeThread);
}

async function acknowledgeAdded(id, added) {
  const store = trustNow();
  const known = store && store.channel(id);
  if (!known || !known.cleared) return;
  store.setCleared(id, Array.from(known.cleared).concat(added));
  await redrawAfterAccept(id);
}

// The own key as unlocked (checked against the passphrase) against the one kept.
function judgeOwnKey(store, mine) {
  if (!store || !store.readable() || !mine) return;
  if (store.own === null) store.keepOwn(mine);
  else if (store.own !== mine) store.ownOffered = mine;
  else store.ownOffered = null;
}

// Callsigns cleared now that the store did not know on this channel; the
// first list seen is only kept, and a removal is taken silently, so that the
// same callsign added again is noticed again.
function clearedAdditions(store, thread) {
  if (!store) return [];
  const known = store.channel(thread.id);
  if (!known || !known.cleared) {
    store.setCleared(thread.id, thread.cleared);
    return [];
  }
  const still = Array.from(known.cleared).filter((c) => thread.cleared.includes(c));
  if (still.length !== known.cleared.size) store.setCleared(thread.id, still);
  const own = getCallsign();
  return thread.cleared.filter((c) => c !== own && !known.cleared.has(c));
}

// ---- the clearance panel ----

// Each member's kept key as a fingerprint, for comparing by voice.
function rosterFingerprint(callsign, mine, shared) {
  const change = changedKeys.get(callsign);
  if (change) {
    const kept = keptKeyOf(callsign);
    return el('span', 'cleared-fp changed', change.unknown ? 'KEY UNKNOWN' : 'KEY CHANGED',
      `${kept ? `kept ${fingerprintText(kept)}, ` : ''}now offered ${fingerprintText(change.thumb)}`);
  }
  const thumb = callsign === getCallsign() ? mine : keptKeyOf(callsign);
  if (!thumb) return el('span', 'cleared-fp', '—', 'no key seen yet');
  const others = shared.get(callsign);
  if (others) return el('span', 'cleared-fp changed', `${fingerprintText(thumb)} · SAME KEY AS ${others.join(', ')}`, 'two callsigns present this key');
  return el('span', 'cleared-fp', fingerprintText(thumb), 'key fingerprint');
}

function setPrint(id, label, thumb) {
  const node = secureEl(id);
  if (!node) return;
  node.hidden = !thumb;
  setText(node, thumb ? `${label} ${fingerprintText(thumb)}` : '');
}

function renderClearedRoster(thread, mine, store) {
  const box = secureEl('clearedRoster');
  if (!box) return;
  const shared = new Map();
  for (const names of store ? sameKeyGroups(store, thread.cleared, mine) : []) {
    for (const c of names) shared.set(c, names.filter((x) => x !== c));
  }
  const command = isCommand();
  const nodes = thread.cleared.map((callsign) => {
    const row = el('div', 'cleared-row');
    row.append(el('span', 'cleared-name', callsign), rosterFingerprint(callsign, mine, shared));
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
  const pin = store && store.channel(thread.id);
  setPrint('channelKeyPrint', 'CHANNEL KEY', pin && session.channelKeys.has(thread.id) ? pin.key : null);
}

// ---- the messages ----

// Each message is opened once per channel key and kept by its id, with the row
// drawn for it and what its nonce was judged: a redraw opens only what is new
// or what the server changed under an old id. Answers, per message, its text
// and its kept entry (null for one not shown). `kept`: the map the entries go
// in (a new one by default; the channel's own when only added messages are opened).
async function openMessages(s, id, key, list, kept = new Map()) {
  const before = s.openedMessages.get(id) || new Map();
  const opened = new Array(list.length).fill(null);
  const work = [];
  list.forEach((m, i) => {
    if (!m || typeof m !== 'object' || (typeof m.who === 'string' && changedKeys.has(m.who))) return;
    const mid = String(m.id);
    const hit = kept.get(mid) || before.get(mid);
    if (hit && hit.key === key && hit.iv === m.iv && hit.ciphertext === m.ciphertext) {
      kept.set(mid, hit);
      opened[i] = { text: hit.text, entry: hit };
      return;
    }
    work.push(decryptMsg(key, m).then((text) => {
      const entry = key ? { key, iv: m.iv, ciphertext: m.ciphertext, text, row: null, rowSig: '', verdict: null } : null;
      if (entry) kept.set(mid, entry);
      opened[i] = { text, entry };
    }));
  });
  await Promise.all(work);
  return { opened, kept };
}

// Every message of the list it was made from is still in it (none removed or changed).
function keepsEveryMessage(step) {
  let runs = 0;
  for (const op of step.ops) if (Array.isArray(op)) runs += op[1];
  return runs === step.prev.length;
}

// What the pane shows for a message: null for one that is not shown.
function messageSlot(store, id, m, one) {
  if (!m || typeof m !== 'object') return { bad: true };
  if (one === null) return null;
  return { m, text: one.text, entry: one.entry, replayed: replayedNow(store, id, m, one) };
}

// The row kept for a message while what it shows is unchanged; a message listed
// twice gets a row of its own each time.
function keptRow(m, text, entry, used) {
  const sig = `${m.who}\n${m.created_at}\n${text}`;
  let row = entry && entry.rowSig === sig ? entry.row : null;
  if (!row || used.has(row)) row = messageRowEl(m, text);
  if (entry) {
    entry.row = row;
    entry.rowSig = sig;
  }
  used.add(row);
  return row;
}

// The notes in their own box, redrawn only when they change; the rows after
// them, where only what differs from the rows shown is taken out or put in (a
// new message adds one row and lets the oldest drawn one go).
function drawPane(pane, notes, rows) {
  let box = pane.firstElementChild;
  if (!box || !box.classList.contains('secure-notes')) {
    box = el('div', 'secure-notes');
    pane.replaceChildren(box);
  }
  const sig = notesSignature(notes);
  if (box.dataset.notes !== sig || box.childElementCount !== notes.length) {
    box.replaceChildren(...paneNoteNodes(notes));
    box.dataset.notes = sig;
  }
  const wanted = new Set(rows);
  for (const node of Array.from(pane.children).slice(1)) if (!wanted.has(node)) node.remove();
  let at = box.nextElementSibling;
  for (const row of rows) {
    if (row === at) at = at.nextElementSibling;
    else pane.insertBefore(row, at);
  }
}

// Whether a message's nonce is a replay, judged once per message and author.
function replayedNow(store, id, m, one) {
  if (one.text === SECURE_NO_KEY_TEXT || one.text === SECURE_DECRYPT_FAILED_TEXT) return false;
  const entry = one.entry;
  if (entry && entry.verdict && entry.verdict.who === m.who) return entry.verdict.replayed;
  const replayed = nonceReplayed(store, id, m);
  if (entry) entry.verdict = { who: m.who, replayed };
  return replayed;
}

function secureRow(item, used) {
  if (item.bad) return messageRowEl({}, SECURE_DECRYPT_FAILED_TEXT);
  if (item.replayed) return messageRowEl(item.m, SECURE_REPLAYED_TEXT, 'replayed');
  return keptRow(item.m, item.text, item.entry, used);
}

// The first row of the window the pane shows.
function secureWindowStart(view) {
  const last = Math.max(0, view.items.length - SECURE_ROWS_DRAWN);
  return view.start === null ? last : Math.min(view.start, last);
}

function drawSecureWindow(pane, view) {
  const start = secureWindowStart(view);
  const used = new Set();
  drawPane(pane, view.notes, view.items.slice(start, start + SECURE_ROWS_DRAWN).map((item) => secureRow(item, used)));
}

// Scrolled to the top of the rows drawn, older ones come in above; scrolled to
// the bottom of an older window, newer ones below; the rows in view stay put.
function moveSecureWindow() {
  const pane = secureEl('messages');
  const view = secureView;
  if (!pane || !view || renderedThread !== view.id || securePaneState !== null) return;
  const start = secureWindowStart(view);
  const rows = pane.children;
  let next = start;
  let anchor = null;
  if (pane.scrollTop < SECURE_SCROLL_EDGE_PX && start > 0) {
    next = Math.max(0, start - SECURE_ROWS_STEP);
    anchor = rows[1];
  } else if (pane.scrollTop + pane.clientHeight > pane.scrollHeight - SECURE_SCROLL_EDGE_PX
    && start + SECURE_ROWS_DRAWN < view.items.length) {
    next = start + SECURE_ROWS_STEP;
    anchor = rows[rows.length - 1];
  }
  if (next === start || !anchor) return;
  // Where the anchor sits in view, set again afterwards (whether or not the
  // engine's own scroll anchoring has moved it meanwhile).
  const inView = anchor.offsetTop - pane.scrollTop;
  view.start = next + SECURE_ROWS_DRAWN >= view.items.length ? null : next;
  drawSecureWindow(pane, view);
  if (anchor.isConnected) pane.scrollTop = anchor.offsetTop - inView;
}

function secureListId(list) {
  if (!secureListIds.has(list)) secureListIds.set(list, (secureListNext += 1));
  return secureListIds.get(list);
}

// The first id and author a nonce opened with own it; the same nonce under any
// other id or author is a stored message served again. Only a message that
// opened claims its nonce, so junk sent first cannot make the real one a replay.
function nonceReplayed(store, id, m) {
  if (!store || typeof m.iv !== 'string') return false;
  const mark = nonceMark(m.id, m.who);
  const owner = store.nonce(id, m.iv);
  if (owner === null) {
    store.claimNonce(id, m.iv, mark);
    return false;
  }
  return owner !== mark;
}

function messageRowEl(m, text, mark) {
  const who = typeof m.who === 'string' ? m.who : '';
  const row = el('div', `msg${who !== '' && who === getCallsign() ? ' self' : ''}${mark ? ` ${mark}` : ''}`);
  row.append(el('div', 'msg-meta', `${who} · ${chatClock(m.created_at)}`), el('div', 'msg-bubble', text));
  return row;
}

// ---- the message lists ----

function secureListWorker() {
  if (secureLists !== null) return secureLists;
  secureLists = false;
  if (typeof Worker !== 'function') return false;
  try {
    const lists = { worker: new Worker(SECURE_LIST_WORKER), pending: new Map(), seq: 0 };
    lists.worker.onmessage = (ev) => secureListAnswered(lists, ev.data);
    lists.worker.onerror = (ev) => {
      if (ev && ev.preventDefault) ev.preventDefault();
      secureListWorkerFailed(lists);
    };
    secureLists = lists;
  } catch (e) {
    console.warn('[quorix] secure text reads its lists on the page: no worker', errorText(e));
  }
  return secureLists;
}

// A worker that cannot load or broke: the lists are read here from now on, the
// requests it still held included.
function secureListWorkerFailed(lists) {
  if (secureLists !== lists) return;
  console.warn('[quorix] the secure list worker failed; the page reads the lists itself');
  secureLists = false;
  lists.worker.terminate();
  for (const job of Array.from(lists.pending.values())) job.instead();
}

// A channel's message list, as apiFetch with a memo gives it: the same list
// object while the answer is unchanged, so the caller can tell "nothing new"
// from the object alone.
function fetchSecureList(id, s) {
  const path = apiPath('/api/secure-channels/{}/messages', id);
  if (!secureListMemos.has(id)) secureListMemos.set(id, {});
  const memo = secureListMemos.get(id);
  const lists = secureListWorker();
  if (!lists) return apiFetch(path, undefined, { memo, session: s });
  return askSecureList(lists, path, memo, s);
}

// One request through the worker, under the route's time limit and tied to its
// session as timedFetch ties one: once that session has ended it neither
// answers nor fails.
function askSecureList(lists, path, memo, s) {
  if (s.ended) return Session.never();
  return new Promise((resolve, reject) => {
    lists.seq += 1;
    const seq = lists.seq;
    const ms = requestLimitMs(path);
    let timer = null;
    const done = () => {
      clearTimeout(timer);
      s.signal.removeEventListener('abort', drop);
      lists.pending.delete(seq);
    };
    function drop() {
      done();
      lists.worker.postMessage({ op: 'abort', seq });
    }
    timer = setTimeout(() => {
      drop();
      reject(requestTimedOut(path, ms));
    }, ms);
    s.signal.addEventListener('abort', drop);
    lists.pending.set(seq, {
      memo,
      s,
      settle: (answer) => {
        done();
        resolve(answer);
      },
      fail: (err) => {
        done();
        reject(err);
      },
      // Asked again: the answer could not be taken in (the lists were let go meanwhile).
      again: () => {
        done();
        resolve(secureLists === lists ? askSecureList(lists, path, memo, s) : apiFetch(path, undefined, { memo, session: s }));
      },
      instead: () => {
        done();
        resolve(apiFetch(path, undefined, { memo, session: s }));
      },
    });
    lists.worker.postMessage({
      op: 'list',
      seq,
      url: serverAddress().replace(/\/+$/, '') + path,
      headers: Object.assign({ 'Content-Type': 'application/json' }, authHeaders(s)),
      channel: path,
      base: memo.ver || 0,
    });
  });
}

// The list rebuilt from the one held: runs of it kept, new messages put in.
function listFromOps(held, ops) {
  const parts = ops.map((op) => (Array.isArray(op) ? held.slice(op[0], op[0] + op[1]) : op.add));
  if (parts.length === 1) return parts[0];
  // A few parts (the usual case) join at once; a list cut into many is not spread into one call.
  if (parts.length <= 64) return [].concat(...parts);
  const list = [];
  for (const part of parts) for (let i = 0; i < part.length; i += 1) list.push(part[i]);
  return list;
}

function secureListAnswered(lists, a) {
  const job = a && lists.pending.get(a.seq);
  if (!job || job.s.ended) return;
  const memo = job.memo;
  if (a.kind === 'same' || a.kind === 'delta') {
    const held = a.kind === 'same' ? a.ver : a.base;
    if (memo.ver !== held || !Array.isArray(memo.list)) {
      job.again();
      return;
    }
    if (a.kind === 'delta') {
      const prev = memo.list;
      memo.list = listFromOps(prev, a.ops);
      memo.ver = a.ver;
      secureListSteps.set(memo.list, { prev, ops: a.ops });
    }
    job.settle(memo.list);
  } else if (a.kind === 'full') {
    memo.list = JSON.parse(a.text);
    memo.ver = a.ver;
    job.settle(memo.list);
  } else if (a.kind === 'unlisted') {
    // A success that is no list reads as apiFetch reads it: an empty object.
    job.settle({});
  } else if (a.kind === 'status') {
    job.fail(failedAnswer(a.status, parsedAnswer(a.text)));
  } else {
    job.fail(new Error(a.message || 'the message list could not be fetched'));
  }
}

// Loads and draws the shown channel. Every call takes a new generation and stops
// without touching the pane once a newer one has started; the header, the rows,
// the roster and the band move together, so one channel's plaintext never sits
// under another's header or marking.
async function loadAndRenderMessages() {
  msgRenderGen += 1;
  const gen = msgRenderGen;
  const s = session;
  if (!identityUnlocked(s)) {
    renderedThread = null;
    setTextOf('threadHeaderName', 'SECURE TEXT LOCKED');
    setMark(secureEl('clearanceLevel'), 'LOCKED', 'none');
    emptyNode(secureEl('clearedRoster'));
    setPrint('ownKeyPrint', 'YOUR KEY', null);
    setPrint('channelKeyPrint', 'CHANNEL KEY', null);
    showPaneState('locked', lockedPane);
    return;
  }
  const store = await trustReady(s);
  const mine = await ownThumbprint();
  if (gen !== msgRenderGen) return;
  judgeOwnKey(store, mine);
  setPrint('ownKeyPrint', 'YOUR KEY', mine);
  const id = activeThread;
  const thread = findThread(id);
  if (id === null || !thread) {
    renderedThread = null;
    setTextOf('threadHeaderName', 'NO CHANNEL AVAILABLE');
    setMark(secureEl('clearanceLevel'), '—', 'none');
    showPaneState('none');
    emptyNode(secureEl('clearedRoster'));
    setPrint('channelKeyPrint', 'CHANNEL KEY', null);
    return;
  }
  setTextOf('threadHeaderName', thread.name);
  setMark(secureEl('clearanceLevel'), levelLabel(thread.level), toneForLevel(thread.level, thread.high));
  setChannelClassifyBar(thread);
  if (renderedThread !== id) clearSecurePane();

  let list;
  try {
    list = await fetchSecureList(id, s);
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
  const added = clearedAdditions(store, thread);
  const notesNow = () => paneNotes(id, thread, store, mine, added);
  // The same answer as before is the same list: nothing in it needs looking at.
  const signatureNow = () => `${secureListId(list)}|${notesSignature(notesNow())}`;
  if (renderedThread === id && lastRenderedCount.get(id) === signatureNow()) return;
  await checkClearedKeys(thread, s);
  if (gen !== msgRenderGen) return;
  const key = await getChannelKey(id, s);
  if (gen !== msgRenderGen) return;
  // Whose messages are hidden (their key changed) decides which are shown.
  const hidden = Array.from(changedKeys.keys()).join('\n');
  const view = secureView;
  const step = secureListSteps.get(list);
  const kept = s.openedMessages.get(id);
  let slots;
  if (renderedThread === id && view && view.id === id && step && view.list === step.prev && view.key === key
    && view.hidden === hidden && kept && keepsEveryMessage(step)) {
    // The list drawn with messages added: only those are opened and judged.
    const fresh = [];
    for (const op of step.ops) if (!Array.isArray(op)) for (const m of op.add) fresh.push(m);
    const opened = await openMessages(s, id, key, fresh, kept);
    if (gen !== msgRenderGen || s.ended) return;
    const freshSlots = fresh.map((m, i) => messageSlot(store, id, m, opened.opened[i]));
    let next = 0;
    slots = listFromOps(view.slots, step.ops.map((op) => {
      if (Array.isArray(op)) return op;
      next += op.add.length;
      return { add: freshSlots.slice(next - op.add.length, next) };
    }));
  } else {
    const opened = await openMessages(s, id, key, list);
    if (gen !== msgRenderGen || s.ended) return;
    s.openedMessages.set(id, opened.kept);
    slots = list.map((m, i) => messageSlot(store, id, m, opened.opened[i]));
  }
  const items = slots.filter((item) => item !== null);
  const now = findThread(id) || thread;
  const notes = notesNow();
  const pane = secureEl('messages');
  renderedThread = id;
  lastRenderedCount.set(id, signatureNow());
  securePaneState = null;
  // Each paint shows the newest rows.
  secureView = { id, items, start: null, notes, list, slots, key, hidden };
  if (pane) {
    drawSecureWindow(pane, secureView);
    pane.scrollTop = pane.scrollHeight;
  }
  renderClearedRoster(now, mine, store);
  setChannelClassifyBar(now);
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
    const store = await trustReady(s);
    const offered = await fetchMemberKey(callsign, s);
    if (epoch !== channelKeyEpoch || !store) return;
    if (!judgeMemberKey(store, callsign, offered.jwk, offered.thumb)) {
      forceThreadRedraw(id);
      loadAndRenderMessages().catch(() => {});
      throw new Error(changedKeys.get(callsign).unknown
        ? `${callsign}'s secure key is unknown — not granted until you compare it by voice and accept it`
        : `${callsign}'s secure key changed — not granted until you accept the new key`);
    }
    const wrapped = await wrapChannelKeyFor(key, offered.jwk);
    await apiFetch(apiPath('/api/secure-channels/{}/clearance', id), {
      method: 'POST', body: JSON.stringify(Object.assign({ callsign }, wrapped)),
    }, { session: s });
    // Granted here: no news to this operator.
    const known = store.channel(id);
    if (known && known.cleared) store.setCleared(id, Array.from(known.cleared).concat([callsign]));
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
function startSecurePolls() {
  if (!secureMsgTimer) secureMsgTimer = setInterval(secureMessagesTick, SECURE_MSG_POLL_MS);
  if (!secureListTimer) {
    secureListTimer = setInterval(() => {
      secureListTick().catch((e) => console.warn('[quorix] secure channel list sync failed', errorText(e)));
    }, SECURE_LIST_POLL_MS);
  }
}

// ---- unlock and sign-out ----

function resetSecureTextCaches() {
  channelKeyEpoch += 1;
  session.channelKeys.clear();
  session.openedMessages.clear();
  renderedThread = null;
  lastRenderedCount.clear();
  secureListMemos.clear();
  if (secureLists) secureLists.worker.postMessage({ op: 'forget' });
  secureView = null;
  memberKeysChecked.clear();
  changedKeys.clear();
  refusedEntries.clear();
  channelKeyRefusals.clear();
  ownThumb = null;
}

function clearSecureTextResidue() {
  flushEndedTrust();
  resetSecureTextCaches();
  // The ended session's key requests never answer: their slots go with them.
  keyFetchGen += 1;
  keyFetchesRunning = 0;
  keyFetchWaiting.length = 0;
  memberKeyFetches.clear();
  msgRenderGen += 1;
  threadsMeta = [];
  activeThread = null;
  threadRenaming = null;
  securePaneState = null;
  for (const id of ['messages', 'clearedRoster', 'threadList']) emptyNode(secureEl(id));
  setTextOf('threadCount', '');
  setTextOf('threadHeaderName', 'SECURE TEXT LOCKED');
  setMark(secureEl('clearanceLevel'), 'LOCKED', 'none');
  setPrint('ownKeyPrint', 'YOUR KEY', null);
  setPrint('channelKeyPrint', 'CHANNEL KEY', null);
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
  wire('messages', 'scroll', moveSecureWindow);
  wire('msgInput', 'keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      sendMessage();
    }
  });
  startSecurePolls();
})();
