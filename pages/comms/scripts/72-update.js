// The update notice, RESTART & UPDATE, and putting the station back afterwards.
// The notice never interrupts: a toast once per version, a header button and a
// bar that stay until the update happens. Nothing that opens the microphone is
// ever put back by itself: open mic and override are recorded only so the
// operator can be told they are off.

const UPDATE_SEEN_KEY = 'quorix_update_seen';
const UPDATE_LATER_KEY = 'quorix_update_later';
const SESSION_SNAPSHOT_KEY = 'quorix_session_snapshot';
const DROPPED_RECENT_MS = 60000;

let shellAppVersion = null;
let advertisedVersion = null;
let updateInFlight = false;
let updateBarWatched = false;

function storageRemove(key) {
  try { window.localStorage.removeItem(key); } catch (e) { /* blocked storage costs only memory */ }
}

// The version worth offering: published, readable and newer than this build.
function offeredVersion() {
  if (!shellAppVersion || !advertisedVersion) return null;
  return compareAppVersions(advertisedVersion, shellAppVersion) === 1 ? advertisedVersion : null;
}

function noteAdvertisedVersion(version) {
  // A version the compare cannot read ("latest", "1.2") is no offer, and kept it
  // would hide every later readable one.
  if (typeof version !== 'string' || readAppVersion(version) === null) return;
  if (advertisedVersion === null || compareAppVersions(version, advertisedVersion) === 1) advertisedVersion = version;
  renderUpdateNotice();
}

// The shell's hourly check, through the bridge.
function noteUpdateAvailable(version) {
  noteAdvertisedVersion(version);
}

// Called on every presence poll: writes only what differs.
function renderUpdateNotice() {
  const version = offeredVersion();
  const btn = document.getElementById('updateBtn');
  if (!version) {
    if (btn && !btn.hidden) btn.hidden = true;
    setUpdateBarUp(false);
    return;
  }
  const running = shellAppVersion;
  if (btn) {
    if (btn.hidden) btn.hidden = false;
    setText(btn, `UPDATE ${version}`);
    const title = `QUORIX ${version} is published — you are running ${running}`;
    if (btn.title !== title) btn.title = title;
  }
  const body = document.getElementById('updateBarBody');
  if (body) {
    setText(body, `QUORIX ${version} is published. You are running ${running}. `
      + 'Updating restarts the app and puts your nets, TX arming and active net back afterwards.');
  }
  setUpdateBarUp(storageGet('localStorage', UPDATE_LATER_KEY) !== version);
  if (storageGet('localStorage', UPDATE_SEEN_KEY) !== version) {
    storageSet('localStorage', UPDATE_SEEN_KEY, version);
    showToast('UPDATE AVAILABLE', `QUORIX ${version} is published. Update when you are clear — your nets come back afterwards.`);
  }
}

function setUpdateBarUp(up) {
  const bar = document.getElementById('updateBar');
  if (bar && bar.hidden === up) bar.hidden = !up;
  liftToastsOverBar();
}

// Toasts sit above the bar while it is up (the style sheet adds the gap to the
// bar's height), so neither hides the other.
function liftToastsOverBar() {
  const bar = document.getElementById('updateBar');
  const stack = document.getElementById('toasts');
  if (!bar || !stack) return;
  const height = bar.hidden ? 0 : bar.offsetHeight;
  const lifted = height > 0;
  if (stack.classList.contains('lifted') !== lifted) stack.classList.toggle('lifted', lifted);
  const value = lifted ? `${height}px` : '';
  if (stack.style.getPropertyValue('--update-bar-h') !== value) {
    if (lifted) stack.style.setProperty('--update-bar-h', value);
    else stack.style.removeProperty('--update-bar-h');
  }
  if (!updateBarWatched && typeof ResizeObserver === 'function') {
    updateBarWatched = true;
    new ResizeObserver(() => liftToastsOverBar()).observe(bar);
  }
}

function paintUpdateGo() {
  const go = document.getElementById('updateGoBtn');
  if (!go) return;
  if (go.disabled !== updateInFlight) go.disabled = updateInFlight;
  setText(go, updateInFlight ? 'UPDATING…' : 'RESTART & UPDATE');
}

function rejectionText(err) {
  if (err && typeof err === 'object' && err.message) return String(err.message);
  return String(err);
}

async function restartAndUpdate() {
  const version = offeredVersion();
  if (updateInFlight || !version || typeof window.__QUORIX_INVOKE__ !== 'function') return;
  updateInFlight = true;
  paintUpdateGo();
  // Stored before the shell is asked anything: once an install starts, this page ends.
  await saveSessionSnapshot();
  try {
    // The shell installs what its own signed manifest names; the version only
    // says which offer the operator accepted.
    await window.__QUORIX_INVOKE__('update_install_now', { version });
  } catch (err) {
    updateInFlight = false;
    paintUpdateGo();
    addLog('SYSTEM', getCallsign(), `could not start the update: ${rejectionText(err)}`, true);
  }
}

function noteUpdateFailed(version, reason) {
  updateInFlight = false;
  paintUpdateGo();
  const to = typeof version === 'string' && version !== '' ? ` to ${version}` : '';
  const why = typeof reason === 'string' && reason !== '' ? ` (${reason})` : '';
  addLog('SYSTEM', getCallsign(), `the update${to} did not install${why} — nothing has changed, you are still on this build. `
    + 'Try RESTART & UPDATE again, or install it by hand.', true);
  renderUpdateNotice();
}

// The shell's "failed" notice, through the bridge; `reason` when the shell
// knows why (its installer said so).
function updateFailed(version, reason) {
  noteUpdateFailed(version, reason);
}

// First at sign-in: the update notice and the session restore compare against it.
onSignIn('shell version', () => quietly('[quorix] shell version unavailable', () => loadShellVersion()));
onSignIn('session restore', (live, s) => quietly('[quorix] session restore failed', () => maybeRestoreSession(live, s)));

async function loadShellVersion() {
  if (typeof window.__QUORIX_INVOKE__ !== 'function') return null;
  let answer = null;
  try {
    answer = await window.__QUORIX_INVOKE__('app_version', {});
  } catch (e) {
    answer = null; // an older shell without the command: no notice at all
  }
  shellAppVersion = answer ? String(answer) : null;
  renderUpdateNotice();
  return shellAppVersion;
}

// ---- The session snapshot ------------------------------------------------------

// The operator now signed in, as a snapshot names them.
function snapshotOperator(s = session) {
  return { server: serverOrigin(), callsign: s.user && s.user.callsign ? s.user.callsign : null };
}

function captureSessionSnapshot() {
  return {
    at: Date.now(),
    fromVersion: shellAppVersion,
    ...snapshotOperator(),
    monitored: channels.filter((n) => n.listening).map((n) => n.id),
    tx: channels.filter((n) => n.tx).map((n) => n.id),
    active: activeChannel === undefined ? null : activeChannel,
    view: currentView === 'text' ? 'text' : 'voice',
    openMic: openMicActive === true,
    override: overrideActive === true || overrideArming === true,
  };
}

// Under the desktop program local storage is committed in batches, and the
// installer's hand-off ends the process at once: a snapshot written a moment
// before would be lost. So there it also goes to the program's own store, which
// has saved it by the time the command answers.
function shellSnapshotStore(text) {
  if (typeof window.__QUORIX_INVOKE__ !== 'function') return Promise.resolve();
  return Promise.resolve()
    .then(() => window.__QUORIX_INVOKE__('pref_set', { key: SESSION_SNAPSHOT_KEY, value: text }))
    // Local storage still has it, for a reload.
    .catch((err) => shellDiag(`session snapshot not kept by the program: ${errorText(err)}`));
}

// Answers once the snapshot is stored wherever it can be. The program's store
// has a size limit: it gets what the restore needs most within it.
function saveSessionSnapshot(snapshot) {
  const value = snapshot && typeof snapshot === 'object' ? snapshot : captureSessionSnapshot();
  const text = JSON.stringify(value);
  storageSet('localStorage', SESSION_SNAPSHOT_KEY, text); // blocked storage: the update still goes ahead
  const fitted = fitSessionSnapshot(value, SNAPSHOT_STORE_MAX_BYTES);
  if (fitted.leftNets || fitted.leftTx) {
    shellDiag(`session snapshot over ${SNAPSHOT_STORE_MAX_BYTES} bytes: the program keeps it without `
      + `${fitted.leftNets} net(s) and ${fitted.leftTx} TX arming(s); local storage keeps it whole`);
  }
  return shellSnapshotStore(fitted.text);
}

async function shellSnapshotText() {
  if (typeof window.__QUORIX_INVOKE__ !== 'function') return null;
  try {
    const prefs = await window.__QUORIX_INVOKE__('prefs_get', {});
    const text = prefs && typeof prefs === 'object' ? prefs[SESSION_SNAPSHOT_KEY] : null;
    return typeof text === 'string' && text !== '' ? text : null;
  } catch (e) {
    return null; // a shell without the store
  }
}

function parsedSnapshot(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

function snapshotTime(value) {
  const at = value && typeof value === 'object' ? Number(value.at) : NaN;
  return Number.isFinite(at) ? at : -Infinity;
}

// Read once and gone from both stores, whatever comes of it, so it is never
// replayed at a later start. Where both hold one, the later one is the snapshot.
async function consumeSessionSnapshot() {
  const local = storageGet('localStorage', SESSION_SNAPSHOT_KEY);
  storageRemove(SESSION_SNAPSHOT_KEY);
  const shell = await shellSnapshotText();
  if (shell !== null) await shellSnapshotStore('');
  const found = [local, shell].filter((t) => t !== null).map(parsedSnapshot);
  if (!found.length) return { found: false, value: null };
  found.sort((a, b) => snapshotTime(b) - snapshotTime(a));
  return { found: true, value: found[0] };
}

// One flag set and the net settled, as the LISTEN and TX buttons do, but never a
// toggle: a net that changed meanwhile is not switched back off.
async function restoreNetFlag(net, flag, s) {
  if (flag === 'tx') {
    net.tx = true;
    net.listening = true;
  } else {
    net.listening = true;
  }
  net.pending = true;
  paintNetsSoon([net.id]);
  paintSoon(updateTxLabel);
  try {
    await settleNet(net.id);
  } finally {
    paintAfterToggle(net.id, s);
  }
}

async function applySessionRestore(plan, why, s = session) {
  const after = why === 'rename' ? 'the callsign change' : 'the update';
  const missed = [];
  for (const id of plan.monitored) {
    if (s.ended) return;
    const net = findNet(id);
    if (!net) {
      missed.push(id);
    } else if (netRestricted(net)) {
      missed.push(net.name);
    } else if (!net.listening) {
      try { await restoreNetFlag(net, 'listening', s); } catch (e) { /* named below */ }
      const now = findNet(id);
      if (!now || !now.listening) missed.push(net.name);
    }
  }
  for (const id of plan.tx) {
    if (s.ended) return;
    const net = findNet(id);
    if (!net || net.tx || netRestricted(net)) continue;
    try { await restoreNetFlag(net, 'tx', s); } catch (e) { /* named below */ }
    const now = findNet(id);
    if (!now || !now.tx) missed.push(`${net.name} (TX)`);
  }
  if (s.ended) return;
  if (plan.active && !s.orderMovedActive && findNet(plan.active)) await selectChannel(plan.active);
  if (s.ended) return;
  if (plan.view === 'text') switchView('text');
  const me = getCallsign();
  const back = Math.max(0, plan.monitored.length - missed.length);
  addLog('SYSTEM', me, `session restored after ${after} — ${back} net(s) rejoined`, true);
  if (missed.length) {
    const list = missed.join(', ');
    addLog('SYSTEM', me, `could not restore: ${list}`, true);
    showToast('PARTIALLY RESTORED', `These did not come back: ${list}.`);
  }
  if (plan.openMic) {
    showToast('OPEN MIC IS OFF', `OPEN MIC was on before ${after} — re-enable it when you are ready. QUORIX never reopens your microphone by itself.`);
    addLog('SYSTEM', me, 'OPEN MIC was NOT restored — re-enable it', true);
  }
  if (plan.override) {
    showToast('OVERRIDE IS OFF', `COMMAND OVERRIDE was on before ${after} — re-engage it if you still need it.`);
    addLog('SYSTEM', me, 'COMMAND OVERRIDE was NOT restored — re-engage it', true);
  }
  paintNetsSoon();
  paintRosterSoon();
  paintSoon(updateTxLabel);
}

// `live` says whether the sign-in that asked is still on. The snapshot comes
// back only for the operator and server it names (one written before
// snapshots named them: for the stored session resumed at start-up).
async function maybeRestoreSession(live, s = session) {
  const taken = await consumeSessionSnapshot();
  if (!live()) return;
  if (!taken.found) return;
  const plan = planSessionRestore(taken.value, Date.now(), shellAppVersion, { ...snapshotOperator(s), resumed: s.resumed });
  if (!plan.restore) {
    shellDiag(`session snapshot not restored: ${plan.reason}`);
    return;
  }
  try {
    await applySessionRestore(plan, taken.value.reason, s);
  } catch (e) {
    addLog('SYSTEM', getCallsign(), `session restore failed: ${errorText(e)}`, true);
  }
}

// ---- Reloading under a new callsign ----------------------------------------------

function withRecentlyDropped(snapshot) {
  const now = Date.now();
  for (const [id, drop] of serverDroppedNets) {
    if (!drop || now - drop.at > DROPPED_RECENT_MS) continue;
    if (!snapshot.monitored.includes(id)) snapshot.monitored.push(id);
    if (drop.tx && !snapshot.tx.includes(id)) snapshot.tx.push(id);
  }
  return snapshot;
}

function reloadPage() {
  window.location.reload();
}

// The server dropped the old identity from every room: the page starts again under
// the new one and the snapshot brings the nets back, for that callsign only.
// Answers true: the page is being replaced. A session that ends while the alert
// is up (it closes as cancelled) writes no snapshot and reloads nothing:
// whoever signs in next is not the renamed operator.
async function reloadUnderNewCallsign(callsign, snapshot, byCommand, s = session) {
  if (s.ended) return false;
  s.identityChange = true;
  const snap = snapshot && typeof snapshot === 'object' ? snapshot : withRecentlyDropped(captureSessionSnapshot());
  const n = Array.isArray(snap.monitored) ? snap.monitored.length : 0;
  const body = (byCommand ? 'COMMAND has changed your callsign. ' : '')
    + `You are now ${callsign}. `
    + (n > 0 ? `Reloading to rejoin your ${n} net(s) under the new callsign.`
      : 'Reloading under the new callsign — press LISTEN on the nets you need.');
  await customAlert('CALLSIGN CHANGED', body, s);
  if (s.ended) return false;
  // Stamped after the answer, so the 60 s are not spent on the dialog.
  await saveSessionSnapshot(Object.assign({}, snap, { reason: 'rename', at: Date.now(), server: serverOrigin(), callsign }));
  if (s.ended) return false;
  reloadPage();
  return true;
}

(function wireUpdateNotice() {
  wire('updateBtn', 'click', () => {
    if (!offeredVersion()) return;
    storageRemove(UPDATE_LATER_KEY);
    setUpdateBarUp(true);
  });
  wire('updateLaterBtn', 'click', () => {
    const version = offeredVersion();
    if (version) storageSet('localStorage', UPDATE_LATER_KEY, version);
    setUpdateBarUp(false);
  });
  wire('updateGoBtn', 'click', () => { restartAndUpdate(); });
})();
