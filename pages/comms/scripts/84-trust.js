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
const TRUST_THUMB = new RegExp(`^[0-9a-f]{${KEPT_THUMB_HEX}}$`);

function nonceMark(id, who) {
  return JSON.stringify([String(id), String(who)]);
}

function thumbOrNull(value) {
  return typeof value === 'string' && TRUST_THUMB.test(value) ? value : null;
}

class TrustStore {
  constructor(s, origin, callsign) {
    this.session = s;
    this.origin = origin;
    this.callsign = callsign;
    this.scope = null;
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
      this.scope = await sha256Hex(`${this.origin}\n${this.callsign}`);
    } catch (e) {
      this.unreadable(errorText(e));
      return;
    }
    let text = null;
    const invoke = window.__QUORIX_INVOKE__;
    if (typeof invoke === 'function') {
      try {
        text = await invoke('trust_get', { scope: this.scope });
        this.medium = 'shell';
      } catch (e) {
        // A program without the command keeps them in local storage.
        if (!/not found/i.test(errorText(e))) {
          this.unreadable(errorText(e));
          return;
        }
      }
    }
    if (this.medium === 'local') text = storageGet('localStorage', TRUST_LOCAL_PREFIX + this.scope);
    if (text === null || text === undefined || text === '') this.takeLegacy();
    else this.read(text);
    if (this.state === 'unreadable') return;
    this.takeLostRecord();
    this.state = 'ready';
    if (this.gap || this.legacy || this.lost.size || this.lostChannels.size) this.changed();
  }

  unreadable(reason) {
    this.state = 'unreadable';
    this.problem = `your kept secure keys could not be read (${reason})`;
  }

  read(text) {
    let stored;
    try { stored = JSON.parse(text); } catch (e) { stored = null; }
    // A newer version's store is left as it is, not started again over it.
    if (isPlainObject(stored) && typeof stored.v === 'number' && stored.v > TRUST_FORMAT) {
      this.unreadable(`they were saved by a newer version of QUORIX (format ${stored.v})`);
      return;
    }
    const fits = isPlainObject(stored) && stored.v === TRUST_FORMAT && stored.origin === this.origin
      && stored.callsign === this.callsign;
    if (!fits) {
      this.gap = true;
      this.problem = 'your kept secure keys were damaged and have been started again';
      return;
    }
    this.gap = stored.gap === true;
    this.own = thumbOrNull(stored.own);
    if (isPlainObject(stored.members)) {
      for (const [callsign, thumb] of Object.entries(stored.members)) {
        if (thumbOrNull(thumb)) this.members.set(callsign, thumb);
      }
    }
    if (isPlainObject(stored.channels)) {
      for (const [id, rec] of Object.entries(stored.channels)) {
        if (!isPlainObject(rec)) continue;
        const cleared = Array.isArray(rec.cleared) ? new Set(rec.cleared.filter((c) => typeof c === 'string')) : null;
        this.channels.set(id, { key: thumbOrNull(rec.key), cleared });
      }
    }
    if (isPlainObject(stored.nonces)) {
      for (const [id, list] of Object.entries(stored.nonces)) {
        if (!Array.isArray(list)) continue;
        const seen = new Map();
        for (const n of list) {
          if (Array.isArray(n) && n.length === 3 && n.every((v) => typeof v === 'string')) seen.set(n[0], nonceMark(n[1], n[2]));
        }
        this.nonces.set(id, seen);
      }
    }
    for (const c of Array.isArray(stored.lost) ? stored.lost : []) if (typeof c === 'string') this.lost.add(c);
    for (const c of Array.isArray(stored.lostChannels) ? stored.lostChannels : []) if (typeof c === 'string') this.lostChannels.add(c);
  }

  takeLegacy() {
    let all;
    try { all = JSON.parse(prefRead(LEGACY_KEPT_KEYS_PREF) || '{}'); } catch (e) { return; }
    if (!isPlainObject(all) || !isPlainObject(all[this.origin])) return;
    for (const [callsign, thumb] of Object.entries(all[this.origin])) {
      if (callsign !== this.callsign && thumbOrNull(thumb)) this.members.set(callsign, thumb);
    }
    this.legacy = true;
  }

  // Only once they are in this store's file are they gone from the shared one.
  dropLegacy() {
    this.legacy = false;
    let all;
    try { all = JSON.parse(prefRead(LEGACY_KEPT_KEYS_PREF) || '{}'); } catch (e) { return; }
    if (!isPlainObject(all) || !Object.prototype.hasOwnProperty.call(all, this.origin)) return;
    delete all[this.origin];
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

  toText() {
    const channels = {};
    for (const [id, rec] of this.channels) channels[id] = { key: rec.key, cleared: rec.cleared ? Array.from(rec.cleared) : null };
    // The newest of each channel, fewer each when many channels hold some.
    const holding = Array.from(this.nonces.values()).filter((m) => m.size).length;
    const each = Math.min(TRUST_NONCES_PER_CHANNEL, Math.floor(TRUST_NONCES_TOTAL / Math.max(1, holding)));
    const nonces = {};
    for (const [id, seen] of this.nonces) {
      const newest = Array.from(seen).slice(-each);
      nonces[id] = newest.map(([iv, mark]) => [iv].concat(JSON.parse(mark)));
    }
    return JSON.stringify({
      v: TRUST_FORMAT, origin: this.origin, callsign: this.callsign, own: this.own, gap: this.gap,
      members: Object.fromEntries(this.members), channels, nonces,
      lost: Array.from(this.lost), lostChannels: Array.from(this.lostChannels),
    });
  }

  async write(text) {
    if (this.medium === 'shell') {
      await window.__QUORIX_INVOKE__('trust_set', { scope: this.scope, value: text });
      return;
    }
    window.localStorage.setItem(TRUST_LOCAL_PREFIX + this.scope, text);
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
      await this.write(this.toText());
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
    s.trust = new TrustStore(s, serverOrigin(), s.user.callsign);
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
