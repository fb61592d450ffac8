// Release versions and the plans made from them: which build is newer, whether a
// session snapshot may be put back, and which release notes are worth showing.
// Pure functions of their arguments, so they can be checked without a page.

const SNAPSHOT_LIFE_MS = 900000;
const RENAME_SNAPSHOT_LIFE_MS = 60000;
const NOTES_SHOWN_MAX = 5;

// Three runs of digits; whatever follows "-" or "+" does not take part.
const APP_VERSION_RE = /^(\d+)\.(\d+)\.(\d+)(?:[-+][\s\S]*)?$/;

function readAppVersion(value) {
  if (typeof value !== 'string') return null;
  const m = APP_VERSION_RE.exec(value.trim());
  // BigInt, so a run longer than a double can hold still compares exactly.
  return m ? [BigInt(m[1]), BigInt(m[2]), BigInt(m[3])] : null;
}

// -1, 0 or 1; null when either side cannot be read, which is never "equal".
function compareAppVersions(a, b) {
  const x = readAppVersion(a);
  const y = readAppVersion(b);
  if (!x || !y) return null;
  for (let i = 0; i < 3; i += 1) {
    if (x[i] !== y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

function nonEmptyTexts(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === 'string' && v !== '') : [];
}

// Whether a snapshot read at `now` by build `running` for `operator` (the
// server and callsign now signed in, and `resumed`: whether this is the stored
// session taken up again at start-up) is put back, and what of it. A snapshot
// is one operator's station on one server: anyone else signing in first on
// this page gets nothing of it, and one that names nobody is nobody's, except
// one written before snapshots named anyone: that comes back to the session
// that was signed in when it was written, resumed at start-up on a new build.
function planSessionRestore(snapshot, now, running, operator) {
  if (!snapshot || typeof snapshot !== 'object' || Array.isArray(snapshot)) return { restore: false, reason: 'none' };
  const rawAt = snapshot.at;
  const at = typeof rawAt === 'number' ? rawAt
    : typeof rawAt === 'string' && rawAt.trim() !== '' ? Number(rawAt) : NaN;
  if (!Number.isFinite(at)) return { restore: false, reason: 'malformed' };
  const who = operator && typeof operator === 'object' ? operator : {};
  const named = (v) => typeof v === 'string' && v !== '';
  const unstamped = snapshot.server === undefined && snapshot.callsign === undefined;
  if (unstamped ? who.resumed !== true
    : !named(snapshot.server) || !named(snapshot.callsign) || snapshot.server !== who.server || snapshot.callsign !== who.callsign) {
    return { restore: false, reason: 'other-operator' };
  }
  const age = now - at;
  if (age < 0 || age > SNAPSHOT_LIFE_MS) return { restore: false, reason: 'stale' };
  if (snapshot.reason === 'rename' && age > RENAME_SNAPSHOT_LIFE_MS) return { restore: false, reason: 'stale' };
  // An update snapshot describes an update only when the build changed; an
  // unstamped one only ever comes back across an update.
  if (snapshot.reason !== 'rename' || unstamped) {
    if (typeof running !== 'string' || typeof snapshot.fromVersion !== 'string') return { restore: false, reason: 'no-version' };
    if (running === snapshot.fromVersion) return { restore: false, reason: 'same-version' };
  }
  return {
    restore: true,
    monitored: nonEmptyTexts(snapshot.monitored),
    tx: nonEmptyTexts(snapshot.tx),
    active: typeof snapshot.active === 'string' && snapshot.active !== '' ? snapshot.active : null,
    view: snapshot.view === 'text' ? 'text' : 'voice',
    openMic: snapshot.openMic === true,
    override: snapshot.override === true,
  };
}

// The program's store keeps no preference longer than this many bytes of UTF-8.
const SNAPSHOT_STORE_MAX_BYTES = 4096;

function utf8Length(text) {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// The snapshot as text of at most maxBytes. Whole when it fits; else its nets go
// in by what the restore needs most (each TX net with its listening entry, the
// active net, then the other nets) while they fit, in their own order, and the
// answer counts what was left out: nets not kept at all, and TX armings.
function fitSessionSnapshot(snapshot, maxBytes) {
  const whole = JSON.stringify(snapshot);
  if (utf8Length(whole) <= maxBytes) return { text: whole, leftNets: 0, leftTx: 0 };
  const monitored = nonEmptyTexts(snapshot.monitored);
  const tx = nonEmptyTexts(snapshot.tx);
  const kept = { ...snapshot, monitored: [], tx: [] };
  const fits = () => utf8Length(JSON.stringify(kept)) <= maxBytes;
  if (!fits()) kept.active = null;
  const add = (id, asTx) => {
    const listen = monitored.includes(id) && !kept.monitored.includes(id);
    if (asTx) kept.tx.push(id);
    if (listen) kept.monitored.push(id);
    if (fits()) return;
    if (asTx) kept.tx.pop();
    if (listen) kept.monitored.pop();
  };
  for (const id of tx) add(id, true);
  if (typeof kept.active === 'string') add(kept.active, false);
  for (const id of monitored) add(id, false);
  const inOrder = (list, ids) => ids.filter((id) => list.includes(id));
  kept.monitored = inOrder(kept.monitored, monitored);
  kept.tx = inOrder(kept.tx, tx);
  const nets = new Set(monitored.concat(tx));
  const leftNets = [...nets].filter((id) => !kept.monitored.includes(id) && !kept.tx.includes(id)).length;
  return { text: JSON.stringify(kept), leftNets, leftTx: tx.length - kept.tx.length };
}

// The releases of a notes file worth drawing, newest first, or null.
function releasesToDisplay(data) {
  if (!data || typeof data !== 'object' || !Array.isArray(data.releases)) return null;
  const kept = data.releases.filter((r) => r && typeof r === 'object' && !Array.isArray(r)
    && typeof r.version === 'string' && r.version.trim() !== '');
  if (!kept.length) return null;
  return { newest: kept[0].version, releases: kept.slice(0, NOTES_SHOWN_MAX) };
}

// A version newer than the running build counts as the running build: notes of a
// release not installed yet are not "seen". Without a running build, unchanged.
function capVersionTo(version, running) {
  return running && compareAppVersions(version, running) === 1 ? running : version;
}

// The version a reading of these notes marks as seen: the newest release that can
// be read as a version, capped to the running build. One the compare cannot read
// would, as the marker, suppress every later dialog.
function notesSeenMark(shown, running) {
  const readable = shown ? shown.releases.find((r) => readAppVersion(r.version) !== null) : null;
  return readable ? capVersionTo(readable.version, running) : null;
}

// The automatic WHAT'S NEW: the shown releases this build has, when they are newer
// than the seen marker. A marker that cannot be read suppresses it, so a damaged
// marker never replays the dialog at every start.
function planWhatsNew(data, marker, running) {
  const shown = releasesToDisplay(data);
  if (!shown) return null;
  let releases = shown.releases;
  if (running) {
    releases = releases.filter((r) => {
      const c = compareAppVersions(r.version, running);
      return c === -1 || c === 0;
    });
    if (!releases.length) return null;
  }
  const plan = { newest: notesSeenMark(shown, running), releases };
  if (typeof marker !== 'string' || marker.trim() === '') return plan;
  return compareAppVersions(plan.newest, marker) === 1 ? plan : null;
}
