// Kept keys for secure text: what this operator has seen of the group's keys on
// this server, kept across restarts, so that a key the server swaps in between
// two runs shows as a change and is never taken as a first sight.
//
// One store per server and operator (the own callsign): a second operator on
// this machine neither inherits nor wipes the first's. It lives in a file of the
// program's own (trust_get / trust_set; a group of hundreds does not fit a
// preference), or in local storage in a plain browser or a program without
// those commands. It belongs to the session that asked for it (session.trust)
// and ends with it.
//
// What it keeps:
//   own       the thumbprint of the operator's own key, checked at unlock
//   members   callsign -> key thumbprint, kept the first time it is seen
//   channels  channel id -> hash of its raw key (pinned the first time it is
//             seen) and the callsigns known to be cleared on it
//   nonces    channel id -> vector -> [message id, author] of the messages that
//             opened, the newest TRUST_NONCES_PER_CHANNEL of each channel
//   lost      callsigns and channel ids whose keys a failed save may have lost
//   gap       the stored keys were damaged and started again
// A key with nothing kept is a first sight only while the store can tell: after
// a failed save (lost), over a damaged store (gap) or when the store could not
// be read at all, it is unknown, to be compared by voice before it is accepted.
//
// Another window or copy may save the same store meanwhile: a save names the
// revision it was read from and is refused when the stored keys changed since,
// with what they are now; the page takes those in (mergeTrustRecords) and
// saves again, so no save drops a key its writer never saw. Where the two kept
// different keys for one member or channel, it is marked lost: unknown, to be
// compared by voice.
//
// The scope is a hash of the server's origin and the callsign. Stores of
// earlier versions were named by the address as typed; the first read of a
// scope that has none carries such a store over once (trust_move).

const TRUST_FORMAT = 1;
const TRUST_LOCAL_PREFIX = 'quorix_trust_';
// What a failed save may have lost, for the next run: local storage beside the
// store's own medium, so one failing does not take the other's record with it.
const TRUST_LOST_PREFIX = 'quorix_trust_lost_';
// The machine-wide kept keys of earlier versions: the first operator to unlock
// here takes this server's entries into their own store.
const LEGACY_KEPT_KEYS_PREF = 'quorix_kept_keys';
const TRUST_NONCES_PER_CHANNEL = 2000;
const TRUST_NONCES_TOTAL = 20000;
const TRUST_RETRY_MS = 30000;
// Saves refused in a row because another writer saved first, before this one
// gives up until its retry.
const TRUST_SAVE_ROUNDS = 5;
const TRUST_THUMB = new RegExp(`^[0-9a-f]{${KEPT_THUMB_HEX}}$`);
// A member's or channel's state while stores are merged: kept (its thumbprint),
// lost, or nothing at all (undefined).
const TRUST_LOST = 'lost';

function nonceMark(id, who) {
  return JSON.stringify([String(id), String(who)]);
}

function thumbOrNull(value) {
  return typeof value === 'string' && TRUST_THUMB.test(value) ? value : null;
}

// Stored keys as the program answers them: { text, rev }.
function storedAnswer(value) {
  return isPlainObject(value) && typeof value.text === 'string' && typeof value.rev === 'string';
}

function trustScope(origin, callsign) {
  return sha256Hex(`${origin}\n${callsign}`);
}

// The stored form's contents, checked: what fill() takes and toRecord() gives.
// Its tables have no prototype: a callsign or channel id is any text the
// server sends, "__proto__" included.
function emptyTrustRecord() {
  return { own: null, gap: false, members: Object.create(null), channels: Object.create(null), nonces: Object.create(null), lost: [], lostChannels: [] };
}

function checkedTrustRecord(stored) {
  const record = emptyTrustRecord();
  record.gap = stored.gap === true;
  record.own = thumbOrNull(stored.own);
  if (isPlainObject(stored.members)) {
    for (const [callsign, thumb] of Object.entries(stored.members)) {
      if (thumbOrNull(thumb)) record.members[callsign] = thumb;
    }
  }
  if (isPlainObject(stored.channels)) {
    for (const [id, rec] of Object.entries(stored.channels)) {
      if (!isPlainObject(rec)) continue;
      const cleared = Array.isArray(rec.cleared) ? rec.cleared.filter((c) => typeof c === 'string') : null;
      record.channels[id] = { key: thumbOrNull(rec.key), cleared };
    }
  }
  if (isPlainObject(stored.nonces)) {
    for (const [id, list] of Object.entries(stored.nonces)) {
      if (!Array.isArray(list)) continue;
      record.nonces[id] = list.filter((n) => Array.isArray(n) && n.length === 3 && n.every((v) => typeof v === 'string'));
    }
  }
  record.lost = (Array.isArray(stored.lost) ? stored.lost : []).filter((c) => typeof c === 'string');
  record.lostChannels = (Array.isArray(stored.lostChannels) ? stored.lostChannels : []).filter((c) => typeof c === 'string');
  return record;
}

// One entry of a three-way merge: `base` as both last agreed, `mine` and
// `theirs` as each holds it now. Nothing on one side takes the other's;
// one side unchanged since the base takes the other's change; two changes
// that differ are a conflict (undefined).
function mergedEntry(base, mine, theirs) {
  if (mine === undefined || mine === theirs) return theirs;
  if (theirs === undefined || theirs === base) return mine;
  if (mine === base) return theirs;
  return undefined;
}

function memberState(record, lost, callsign) {
  if (Object.prototype.hasOwnProperty.call(record.members, callsign)) return record.members[callsign];
  return lost.has(callsign) ? TRUST_LOST : undefined;
}

function channelKeyState(record, lost, id) {
  const rec = record.channels[id];
  if (rec && rec.key) return rec.key;
  return lost.has(id) ? TRUST_LOST : undefined;
}

// A channel's cleared list as one side holds it; where both changed it
// differently, only the callsigns both knew, so the others are said again.
function mergedCleared(base, mine, theirs, id) {
  const [b, m, t] = [base, mine, theirs].map((r) => (r.channels[id] && r.channels[id].cleared) || null);
  const key = (list) => (list ? JSON.stringify(list.slice().sort()) : undefined);
  const pick = mergedEntry(key(b), key(m), key(t));
  if (pick !== undefined) return (pick === key(m) ? m : t).slice();
  if (!m || !t) return null;
  const known = new Set(t);
  return m.filter((c) => known.has(c));
}

// My keys and theirs (another writer's, saved since `base` was read) as one
// record: every kept entry of either side; where both changed one entry
// differently, a member or channel key is marked lost and a cleared list
// keeps what both knew, and of two own keys theirs is kept, with mine answered
// as `ownOffered`, to be accepted again.
function mergeTrustRecords(base, mine, theirs) {
  const out = emptyTrustRecord();
  out.gap = mine.gap || theirs.gap;
  const ownBase = base.own || undefined;
  const ownMine = mine.own || undefined;
  const ownTheirs = theirs.own || undefined;
  const own = mergedEntry(ownBase, ownMine, ownTheirs);
  out.own = own === undefined ? ownTheirs || null : own;
  const ownOffered = own === undefined ? ownMine : null;

  const lost = [base, mine, theirs].map((r) => new Set(r.lost));
  const callsigns = new Set([...Object.keys(mine.members), ...mine.lost, ...Object.keys(theirs.members), ...theirs.lost]);
  for (const callsign of callsigns) {
    const [b, m, t] = [base, mine, theirs].map((r, i) => memberState(r, lost[i], callsign));
    const state = mergedEntry(b, m, t);
    if (state === undefined || state === TRUST_LOST) out.lost.push(callsign);
    else out.members[callsign] = state;
  }

  const lostChannels = [base, mine, theirs].map((r) => new Set(r.lostChannels));
  const ids = new Set([...Object.keys(mine.channels), ...mine.lostChannels, ...Object.keys(theirs.channels), ...theirs.lostChannels]);
  for (const id of ids) {
    const [b, m, t] = [base, mine, theirs].map((r, i) => channelKeyState(r, lostChannels[i], id));
    const state = mergedEntry(b, m, t);
    // Undefined with something on either side is a conflict.
    const lostKey = state === TRUST_LOST || (state === undefined && (m !== undefined || t !== undefined));
    if (lostKey) out.lostChannels.push(id);
    const key = state !== undefined && state !== TRUST_LOST ? state : null;
    const cleared = mergedCleared(base, mine, theirs, id);
    if (key !== null || cleared !== null) out.channels[id] = { key, cleared };
  }

  // Nonces only ever add up: theirs, then mine that they lack.
  for (const id of new Set([...Object.keys(theirs.nonces), ...Object.keys(mine.nonces)])) {
    const list = (theirs.nonces[id] || []).slice();
    const seen = new Set(list.map((n) => n[0]));
    for (const n of mine.nonces[id] || []) if (!seen.has(n[0])) list.push(n);
    out.nonces[id] = list;
  }
  return { record: out, ownOffered };
}

class TrustStore {
  constructor(s, origin, callsign, typedOrigin = origin) {
    this.session = s;
    this.origin = origin;
    this.typedOrigin = typedOrigin;  // how an earlier version named the server
    this.callsign = callsign;
    this.scope = null;
    this.typedScope = null;          // the earlier version's scope, where it differs
    this.base = null;                // { rev, record }: the stored keys as last read or written
    this.medium = 'local';           // 'shell' (the program's file) or 'local'
    this.state = 'loading';          // then 'ready', or 'unreadable' (never saved over)
    this.problem = null;             // why the stored keys could not be read, or were damaged
    this.own = null;
    this.ownOffered = null;          // a different own key seen at unlock, until accepted
    this.members = new Map();
    this.channels = new Map();       // String(channel id) -> { key, cleared: Set | null }
    this.nonces = new Map();         // String(channel id) -> Map(iv -> mark)
    this.lost = new Set();
    this.lostChannels = new Set();
    this.gap = false;
    this.legacy = false;             // took the machine-wide keys of an earlier version
    this.unsaved = { members: new Set(), channels: new Set() };
    this.saveError = null;
    this.saving = false;
    this.saveAgain = false;
    this.saveTimer = null;
    this.retryTimer = null;
    this.ready = this.load().catch((e) => this.unreadable(errorText(e))).then(() => this);
  }

  // ---- reading ----

  async load() {
    try {
      this.scope = await trustScope(this.origin, this.callsign);
      // The scope an earlier version gave this store, where it differs.
      if (this.typedOrigin !== this.origin) this.typedScope = await trustScope(this.typedOrigin, this.callsign);
    } catch (e) {
      this.unreadable(errorText(e));
      return;
    }
    let found = null;
    const invoke = window.__QUORIX_INVOKE__;
    if (typeof invoke === 'function') {
      try {
        found = await invoke('trust_get', { scope: this.scope });
        this.medium = 'shell';
        if (found === null && this.typedScope) found = await invoke('trust_move', { from: this.typedScope, scope: this.scope });
      } catch (e) {
        // A program without the commands keeps them in local storage.
        if (this.medium === 'shell' || !/not found/i.test(errorText(e))) {
          this.unreadable(errorText(e));
          return;
        }
      }
    }
    if (this.medium === 'local') found = this.localFound();
    if (found !== null && !storedAnswer(found)) {
      this.unreadable('QUORIX answered in a form this page cannot read');
      return;
    }
    this.carryLostRecord();
    if (found === null || found.text === '') {
      this.base = { rev: found ? found.rev : null, record: emptyTrustRecord() };
      this.takeLegacy();
    } else {
      this.read(found.text);
      if (this.state === 'unreadable') return;
      this.base = { rev: found.rev, record: this.toRecord() };
    }
    this.takeLostRecord();
    this.state = 'ready';
    if (this.gap || this.legacy || this.lost.size || this.lostChannels.size) this.changed();
  }

  // What local storage holds for this scope as the program would answer it;
  // a store under the earlier scope is carried over once.
  localFound() {
    const key = TRUST_LOCAL_PREFIX + this.scope;
    let text = storageGet('localStorage', key);
    if ((text === null || text === '') && this.typedScope) {
      const old = TRUST_LOCAL_PREFIX + this.typedScope;
      text = storageGet('localStorage', old);
      if (text !== null && text !== '') {
        storageSet('localStorage', key, text);
        if (storageGet('localStorage', key) === text) storageRemove(old);
      }
    }
    return text === null || text === '' ? null : { text, rev: text };
  }

  // What a failed save recorded under the earlier scope belongs to this one.
  carryLostRecord() {
    if (!this.typedScope) return;
    const old = TRUST_LOST_PREFIX + this.typedScope;
    const text = storageGet('localStorage', old);
    if (text === null) return;
    if (storageGet('localStorage', TRUST_LOST_PREFIX + this.scope) === null) storageSet('localStorage', TRUST_LOST_PREFIX + this.scope, text);
    storageRemove(old);
  }

  unreadable(reason) {
    this.state = 'unreadable';
    this.problem = `your kept secure keys could not be read (${reason})`;
  }

  // The stored text as this store's record: { record }, { newer: format } for
  // a newer version's, or {} when it is damaged or another store's. A store
  // carried over still names the server as it was typed.
  parse(text) {
    let stored;
    try { stored = JSON.parse(text); } catch (e) { stored = null; }
    if (isPlainObject(stored) && typeof stored.v === 'number' && stored.v > TRUST_FORMAT) return { newer: stored.v };
    const fits = isPlainObject(stored) && stored.v === TRUST_FORMAT
      && (stored.origin === this.origin || stored.origin === this.typedOrigin) && stored.callsign === this.callsign;
    return fits ? { record: checkedTrustRecord(stored) } : {};
  }

  read(text) {
    const parsed = this.parse(text);
    // A newer version's store is left as it is, not started again over it.
    if (parsed.newer) {
      this.unreadable(`they were saved by a newer version of QUORIX (format ${parsed.newer})`);
      return;
    }
    if (!parsed.record) {
      this.gap = true;
      this.problem = 'your kept secure keys were damaged and have been started again';
      return;
    }
    this.fill(parsed.record);
  }

  fill(record) {
    this.gap = record.gap;
    this.own = record.own;
    this.members = new Map(Object.entries(record.members));
    this.channels = new Map(Object.entries(record.channels).map(([id, rec]) => [id, { key: rec.key, cleared: rec.cleared ? new Set(rec.cleared) : null }]));
    this.nonces = new Map(Object.entries(record.nonces).map(([id, list]) => [id, new Map(list.map((n) => [n[0], nonceMark(n[1], n[2])]))]));
    this.lost = new Set(record.lost);
    this.lostChannels = new Set(record.lostChannels);
  }

  // Another writer saved `current` ({text, rev}, or null: the file is gone)
  // since this store last read or wrote: its keys are taken in with this
  // store's own, and it is the base of the next save.
  takeIn(current) {
    let theirs = emptyTrustRecord();
    if (current !== null && !storedAnswer(current)) {
      throw new Error('QUORIX answered in a form this page cannot read');
    }
    if (current !== null && current.text !== '') {
      const parsed = this.parse(current.text);
      if (parsed.newer) {
        this.unreadable(`they were saved by a newer version of QUORIX (format ${parsed.newer})`);
        throw new Error(this.problem);
      }
      if (parsed.record) theirs = parsed.record;
      else theirs.gap = true;
    }
    const merged = mergeTrustRecords(this.base.record, this.toRecord(), theirs);
    this.fill(merged.record);
    if (merged.ownOffered) this.ownOffered = merged.ownOffered;
    if (this.ownOffered === this.own) this.ownOffered = null;
    this.base = { rev: current === null ? null : current.rev, record: theirs };
  }

  takeLegacy() {
    let all;
    try { all = JSON.parse(prefRead(LEGACY_KEPT_KEYS_PREF) || '{}'); } catch (e) { return; }
    if (!isPlainObject(all)) return;
    // Kept under the address as typed then: every spelling of this server.
    for (const [server, kept] of Object.entries(all)) {
      if (originOfServer(server) !== this.origin || !isPlainObject(kept)) continue;
      for (const [callsign, thumb] of Object.entries(kept)) {
        if (callsign !== this.callsign && thumbOrNull(thumb) && !this.members.has(callsign)) this.members.set(callsign, thumb);
      }
      this.legacy = true;
    }
  }

  // Only once they are in this store's file are they gone from the shared one.
  dropLegacy() {
    this.legacy = false;
    let all;
    try { all = JSON.parse(prefRead(LEGACY_KEPT_KEYS_PREF) || '{}'); } catch (e) { return; }
    if (!isPlainObject(all)) return;
    const ours = Object.keys(all).filter((server) => originOfServer(server) === this.origin);
    if (!ours.length) return;
    for (const server of ours) delete all[server];
    prefWrite(LEGACY_KEPT_KEYS_PREF, JSON.stringify(all));
  }

  takeLostRecord() {
    let record;
    try { record = JSON.parse(storageGet('localStorage', TRUST_LOST_PREFIX + this.scope) || 'null'); } catch (e) { record = null; }
    if (!isPlainObject(record)) return;
    for (const c of Array.isArray(record.members) ? record.members : []) {
      if (typeof c === 'string' && !this.members.has(c)) this.lost.add(c);
    }
    for (const id of Array.isArray(record.channels) ? record.channels : []) {
      const rec = this.channels.get(id);
      if (typeof id === 'string' && !(rec && rec.key)) this.lostChannels.add(id);
    }
  }

  // ---- what it says ----

  readable() {
    return this.state === 'ready';
  }

  member(callsign) {
    return this.members.has(callsign) ? this.members.get(callsign) : null;
  }

  // Nothing kept for it, and no way to tell a first sight from a lost key.
  memberUnknown(callsign) {
    return !this.readable() || this.gap || this.lost.has(callsign);
  }

  channel(id) {
    return this.channels.get(String(id)) || null;
  }

  channelUnknown(id) {
    return !this.readable() || this.gap || this.lostChannels.has(String(id));
  }

  // Another channel whose pinned key is `hash`, or null.
  channelHolding(hash, id) {
    for (const [other, rec] of this.channels) if (other !== String(id) && rec.key === hash) return other;
    return null;
  }

  nonce(id, iv) {
    const seen = this.nonces.get(String(id));
    return seen && seen.has(iv) ? seen.get(iv) : null;
  }

  // ---- changes ----

  keepOwn(thumb) {
    this.own = thumb;
    this.ownOffered = null;
    this.changed();
  }

  keepMember(callsign, thumb) {
    this.members.set(callsign, thumb);
    this.lost.delete(callsign);
    this.unsaved.members.add(callsign);
    this.changed();
  }

  channelRecord(id) {
    const key = String(id);
    if (!this.channels.has(key)) this.channels.set(key, { key: null, cleared: null });
    return this.channels.get(key);
  }

  pinChannel(id, hash) {
    this.channelRecord(id).key = hash;
    this.lostChannels.delete(String(id));
    this.unsaved.channels.add(String(id));
    this.changed();
  }

  setCleared(id, callsigns) {
    this.channelRecord(id).cleared = new Set(callsigns);
    this.changed();
  }

  claimNonce(id, iv, mark) {
    const key = String(id);
    let seen = this.nonces.get(key);
    if (!seen) {
      seen = new Map();
      this.nonces.set(key, seen);
    }
    seen.set(iv, mark);
    this.changed();
  }

  // ---- writing ----

  // The stored form's contents, with the newest nonces of each channel (fewer
  // each when many channels hold some).
  toRecord() {
    const record = emptyTrustRecord();
    record.own = this.own;
    record.gap = this.gap;
    for (const [callsign, thumb] of this.members) record.members[callsign] = thumb;
    for (const [id, rec] of this.channels) record.channels[id] = { key: rec.key, cleared: rec.cleared ? Array.from(rec.cleared) : null };
    const holding = Array.from(this.nonces.values()).filter((m) => m.size).length;
    const each = Math.min(TRUST_NONCES_PER_CHANNEL, Math.floor(TRUST_NONCES_TOTAL / Math.max(1, holding)));
    for (const [id, seen] of this.nonces) {
      // Walked, not copied: a long channel holds many more than are written.
      const newest = [];
      let skip = seen.size - each;
      seen.forEach((mark, iv) => {
        if (skip > 0) skip -= 1;
        else newest.push([iv].concat(JSON.parse(mark)));
      });
      record.nonces[id] = newest;
    }
    record.lost = Array.from(this.lost);
    record.lostChannels = Array.from(this.lostChannels);
    return record;
  }

  toText(record) {
    return JSON.stringify({
      v: TRUST_FORMAT, origin: this.origin, callsign: this.callsign, own: record.own, gap: record.gap,
      members: record.members, channels: record.channels, nonces: record.nonces,
      lost: record.lost, lostChannels: record.lostChannels,
    });
  }

  // Saves `text` over the stored keys this store last read or wrote: answers
  // { saved: true, rev }, or { saved: false, current } when another writer
  // saved since, with what is stored now ({text, rev}, or null).
  async write(text) {
    if (this.medium === 'shell') {
      const answer = await window.__QUORIX_INVOKE__('trust_set', { scope: this.scope, value: text, base: this.base.rev });
      const confirmed = isPlainObject(answer) && (answer.saved === true ? typeof answer.rev === 'string' : answer.saved === false);
      if (!confirmed) throw new Error('QUORIX did not confirm the save');
      return answer;
    }
    const key = TRUST_LOCAL_PREFIX + this.scope;
    const now = window.localStorage.getItem(key);
    const stored = now === null || now === '' ? null : now;
    if (stored !== this.base.rev) return { saved: false, current: stored === null ? null : { text: stored, rev: stored } };
    window.localStorage.setItem(key, text);
    return { saved: true, rev: text };
  }

  // One save: when another writer saved first, their keys are taken in and
  // the whole is saved again over theirs.
  async writeMerged() {
    for (let round = 1; ; round += 1) {
      const record = this.toRecord();
      const answer = await this.write(this.toText(record));
      if (answer.saved) {
        this.base = { rev: answer.rev, record };
        return;
      }
      this.takeIn(answer.current === undefined ? null : answer.current);
      if (round >= TRUST_SAVE_ROUNDS) throw new Error('another QUORIX window kept saving them at the same moment');
    }
  }

  // Everything changed in one turn goes in one save; one save at a time, and a
  // change during a save saves again after it.
  changed() {
    if (this.state !== 'ready' || this.session.ended) return;
    if (this.saving) {
      this.saveAgain = true;
      return;
    }
    if (this.saveTimer !== null) return;
    this.saveTimer = this.session.setTimeout(() => {
      this.saveTimer = null;
      this.save();
    }, 0);
  }

  // At sign-out: what was waiting for its save is saved now, once. The store is
  // still its operator's own, so nothing of it reaches the next operator.
  flush() {
    if (this.state !== 'ready' || this.saving || this.saveTimer === null) return;
    this.saveTimer = null;
    this.save();
  }

  async save() {
    this.saving = true;
    const taken = this.unsaved;
    this.unsaved = { members: new Set(), channels: new Set() };
    const hadLegacy = this.legacy;
    let failure = null;
    try {
      await this.writeMerged();
    } catch (e) {
      failure = errorText(e);
    }
    this.saving = false;
    const ended = this.session.ended;
    const before = this.saveError;
    if (failure !== null) {
      for (const c of taken.members) this.unsaved.members.add(c);
      for (const id of taken.channels) this.unsaved.channels.add(id);
      this.saveError = failure;
      this.noteLost();
      if (this.retryTimer === null && !ended) {
        this.retryTimer = this.session.setTimeout(() => {
          this.retryTimer = null;
          this.changed();
        }, TRUST_RETRY_MS);
      }
    } else {
      this.saveError = null;
      if (hadLegacy) this.dropLegacy();
      if (!this.unsaved.members.size && !this.unsaved.channels.size) {
        try { window.localStorage.removeItem(TRUST_LOST_PREFIX + this.scope); } catch (e) { /* nothing was recorded */ }
      }
    }
    if (this.saveAgain) {
      this.saveAgain = false;
      if (ended) this.save();
      else this.changed();
    }
    if (!ended && before !== this.saveError) trustSaveStateChanged(this, before);
  }

  // The next run treats these as unknown unless a later save holds them.
  noteLost() {
    const key = TRUST_LOST_PREFIX + this.scope;
    let record;
    try { record = JSON.parse(storageGet('localStorage', key) || 'null'); } catch (e) { record = null; }
    const members = new Set(isPlainObject(record) && Array.isArray(record.members) ? record.members : []);
    const channels = new Set(isPlainObject(record) && Array.isArray(record.channels) ? record.channels : []);
    for (const c of this.unsaved.members) members.add(c);
    for (const id of this.unsaved.channels) channels.add(id);
    storageSet('localStorage', key, JSON.stringify({ members: Array.from(members), channels: Array.from(channels) }));
  }
}

// Stores whose session may still have a save waiting.
const trustStores = new Set();

// The session's store, asked for once it is needed; null while nobody is
// signed in. Its `ready` answers once it has been read.
function trustOf(s = session) {
  if (!s.trust && s.user && s.user.callsign && !s.ended) {
    s.trust = new TrustStore(s, serverOrigin(), s.user.callsign, typedServerKey());
    trustStores.add(s.trust);
  }
  return s.trust;
}

// Sign-out: the ended sessions' stores save what was waiting, and are let go.
function flushEndedTrust() {
  for (const store of trustStores) {
    if (!store.session.ended) continue;
    trustStores.delete(store);
    store.flush();
  }
}

async function trustReady(s = session) {
  const store = trustOf(s);
  return store ? store.ready : null;
}

// The store as it stands, for drawing: null until it has been read.
function trustNow(s = session) {
  const store = s.trust;
  return store && store.state !== 'loading' ? store : null;
}

// A save failed or held again: said at once where the operator looks.
function trustSaveStateChanged(store, before) {
  if (store.session !== session) return;
  if (store.saveError !== null && before === null) {
    try {
      addLog('SYSTEM', getCallsign(), `secure keys not saved to disk (${store.saveError}) — compare new keys by voice after a restart`, true);
    } catch (e) { /* the log never turns a failed save into a failed page */ }
  }
  securePaneWarningsChanged();
}
