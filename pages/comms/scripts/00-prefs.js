// Durable settings. Every station setting is written to local storage at once;
// under the desktop shell it is also written through to the shell's preference
// store (local storage there is committed in batches that a hard exit can lose),
// seeded from the snapshot the shell injects, and mirrored into session storage
// so a reload within the same run keeps this run's choices.

const AUDIO_TAB_PREFS = [
  'quorix_mic_device', 'quorix_mic_device_label', 'quorix_mic_gain', 'quorix_mic_ns', 'quorix_out_device',
  'quorix_out_device_label', 'quorix_out_vol', 'quorix_board_rx_vol', 'quorix_radio_fx', 'quorix_squelch_style',
  'quorix_ui_scale', 'quorix_overlay_scale', 'quorix_theme',
];
const DURABLE_PREFS = AUDIO_TAB_PREFS.concat([
  'quorix_board_vol', 'quorix_board_nets', 'quorix_net_pan', 'quorix_cam_quality',
  'quorix_share_mode', 'quorix_notes_seen', 'quorix_ptt_key', 'quorix_nets_w', 'quorix_chat_h',
  // Earlier versions' kept keys, read once to move them into an operator's own store (84-trust.js).
  'quorix_kept_keys',
]);

const PREF_PUSH_MS = 250;
const PREF_TAG_MS = 1600;
const PREF_FAIL_QUIET_MS = 60000;

let prefShell = false;
let prefCache = null;
const prefWrittenHere = new Set();
const prefWaiting = new Map();   // key -> value not yet sent to the shell
const prefLastSend = new Map();  // key -> time of the last send
const prefTimers = new Map();    // key -> armed trailing-send timer
const prefLastFail = new Map();  // key -> time of the last reported failure
let prefTagTimer = null;
// Where a failed save is told to the operator: the transmission log, further down
// the page (57-roster-log.js), hands its writer in. Until it has, only the shell hears.
let prefFailureLine = null;

function onPrefNotSaved(write) {
  prefFailureLine = write;
}

function storageGet(store, key) {
  try {
    const value = window[store].getItem(key);
    return typeof value === 'string' ? value : null;
  } catch (e) {
    return null;
  }
}

function storageSet(store, key, value) {
  try { window[store].setItem(key, value); } catch (e) { /* blocked storage costs only memory */ }
}

function isPlainObject(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

// Seeding: the snapshot wins over local storage (whose lost batch is the fault this
// guards against); this run's own session-storage writes win over the snapshot.
(function seedPrefs() {
  let snapshot;
  try { snapshot = window.__QUORIX_PREFS__; } catch (e) { return; }
  if (!isPlainObject(snapshot)) return;
  prefShell = true;
  prefCache = new Map();
  for (const key of DURABLE_PREFS) {
    try {
      if (typeof snapshot[key] === 'string') prefCache.set(key, snapshot[key]);
    } catch (e) { /* a value that cannot be read is no value */ }
    const own = storageGet('sessionStorage', key);
    if (own !== null) prefCache.set(key, own);
  }
})();

function shellDiag(msg) {
  try {
    if (typeof window.__QUORIX_INVOKE__ !== 'function') return;
    const pending = window.__QUORIX_INVOKE__('diag', { msg: String(msg) });
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  } catch (e) { /* diagnostics never disturb the page */ }
}

function prefRead(key) {
  if (prefCache && prefCache.has(key)) return prefCache.get(key);
  return storageGet('localStorage', key);
}

function prefWrite(key, value) {
  const text = value === null || value === undefined ? '' : String(value);
  storageSet('localStorage', key, text);
  if (prefShell) storageSet('sessionStorage', key, text);
  if (prefCache) prefCache.set(key, text);
  prefWrittenHere.add(key);
  prefPush(key, text);
  return text;
}

// Leading edge plus one trailing write per key: a dragged slider sends at once, at
// most once per PREF_PUSH_MS after that, and always the value it was let go on.
function prefPush(key, text) {
  if (!prefShell || typeof window.__QUORIX_INVOKE__ !== 'function') return;
  prefWaiting.set(key, text);
  const last = prefLastSend.get(key);
  const now = Date.now();
  if (last === undefined || now - last >= PREF_PUSH_MS) {
    prefSend(key);
    return;
  }
  if (prefTimers.has(key)) return;
  prefTimers.set(key, setTimeout(() => {
    prefTimers.delete(key);
    prefSend(key);
  }, PREF_PUSH_MS - (now - last)));
}

function prefSend(key) {
  if (!prefWaiting.has(key)) return;
  const value = prefWaiting.get(key);
  prefWaiting.delete(key);
  prefLastSend.set(key, Date.now());
  let pending;
  try {
    pending = window.__QUORIX_INVOKE__('pref_set', { key, value });
  } catch (e) {
    prefFailed(key, e);
    return;
  }
  Promise.resolve(pending).then(() => prefTag('SAVED', true), (e) => prefFailed(key, e));
}

function prefTag(text, good) {
  let tag = null;
  try { tag = document.getElementById('audioSavedTag'); } catch (e) { /* no document */ }
  if (!tag) return;
  tag.textContent = text;
  tag.classList.toggle('good', good);
  tag.classList.toggle('bad', !good);
  tag.classList.add('show');
  if (prefTagTimer) clearTimeout(prefTagTimer);
  prefTagTimer = setTimeout(() => {
    prefTagTimer = null;
    tag.classList.remove('show', 'good', 'bad');
    tag.textContent = '';
  }, good ? PREF_TAG_MS : PREF_TAG_MS * 3);
}

function prefSettingsOpen() {
  try {
    const overlay = document.getElementById('audioOverlay');
    return !!overlay && !overlay.hidden;
  } catch (e) {
    return false;
  }
}

function prefFailed(key, err) {
  prefTag('NOT SAVED — will retry on next change', false);
  const now = Date.now();
  const last = prefLastFail.get(key);
  if (last !== undefined && now - last < PREF_FAIL_QUIET_MS) return;
  prefLastFail.set(key, now);
  if (!prefSettingsOpen() && prefFailureLine) {
    try {
      prefFailureLine(`setting not saved to disk (${key}) — will retry on next change`);
    } catch (e) { /* the log must not turn a failed save into a failed page */ }
  }
  let reason = 'unknown';
  if (err && typeof err === 'object' && err.message) reason = err.message;
  else if (err !== undefined && err !== null && err !== '') reason = String(err);
  shellDiag(`pref_set REJECTED for ${key}: ${reason}`);
}

// A run that started from an old snapshot takes newer stored values once, unless
// this page load already wrote the key (the answer may predate that write).
function reconcilePrefs() {
  if (!prefShell || typeof window.__QUORIX_INVOKE__ !== 'function') return;
  let pending;
  try {
    pending = window.__QUORIX_INVOKE__('prefs_get', {});
  } catch (e) {
    return;
  }
  if (!pending || typeof pending.then !== 'function') return;
  pending.then((stored) => {
    if (!isPlainObject(stored)) return;
    let taken = 0;
    for (const key of DURABLE_PREFS) {
      const value = stored[key];
      if (typeof value !== 'string' || prefWrittenHere.has(key)) continue;
      if (prefCache.get(key) === value) continue;
      prefCache.set(key, value);
      storageSet('localStorage', key, value);
      taken += 1;
    }
    if (taken) shellDiag(`durable prefs: ${taken} setting(s) in quorix.json were newer than the boot snapshot`);
  }, () => { /* an older shell without prefs_get: the snapshot stands */ });
}

reconcilePrefs();
