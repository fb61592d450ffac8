// The QUORIX server client, the API chip and the signed-in operator.
//
// The session token lives only in this page's local storage and in `authToken`.
// It is never handed to the shell (its preference store refuses it anyway), never
// written to a log line or a diagnostic, and never put on screen.

const TOKEN_KEY = 'quorix_token';

// Every storage touch is guarded: a browser that blocks site data costs the
// stored session, never the page (everything after this, QUORIX_APP included,
// has to come into existence).
function readStoredToken() {
  try {
    const value = window.localStorage.getItem(TOKEN_KEY);
    return typeof value === 'string' && value !== '' ? value : null;
  } catch (e) {
    return null;
  }
}

function storeToken(token) {
  try { window.localStorage.setItem(TOKEN_KEY, token); } catch (e) { /* the session lives in memory */ }
}

function forgetStoredToken() {
  try { window.localStorage.removeItem(TOKEN_KEY); } catch (e) { /* nothing stored to forget */ }
}

let authToken = readStoredToken();
// The presence poll reads the chip's last state when it lands.
/* exported apiOk */
let apiOk = null;
let currentUser = null;
let sessionLive = false;

function authHeaders() {
  return authToken ? { Authorization: 'Bearer ' + authToken } : {};
}

// Path segments built from ids and callsigns always pass through here.
function apiPath(template, ...parts) {
  let i = 0;
  return template.replace(/\{\}/g, () => encodeURIComponent(String(parts[i++])));
}

// An answer that is not JSON reads as an empty object, so list and action routes
// shrug off an odd body. Routes whose answer is an account must not: a captive
// portal or a proxy answering 200 with its own page would otherwise read as an
// account with no callsign. With `object` set, a success whose body is not a
// JSON object fails like an unreachable server (never like a dead session).
async function apiFetch(path, opts, { object = false } = {}) {
  const options = Object.assign({}, opts || {});
  options.headers = Object.assign({ 'Content-Type': 'application/json' }, authHeaders(), (opts && opts.headers) || {});
  const res = await fetch(path, options);
  let parsed;
  try {
    const text = await res.text();
    parsed = text ? JSON.parse(text) : undefined;
  } catch (e) {
    parsed = undefined;
  }
  const isObject = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
  const body = parsed !== null && typeof parsed === 'object' ? parsed : {};
  if (!res.ok) {
    const message = typeof body.error === 'string' && body.error !== '' ? body.error : `request failed (${res.status})`;
    const err = new Error(message);
    err.status = res.status;
    throw err;
  }
  if (object && !isObject) {
    const err = new Error(`the server's answer was not QUORIX data (${res.status}) — check the server address, `
      + 'or sign in to the network you are on first');
    err.status = res.status;
    err.unreadable = true;
    throw err;
  }
  return body;
}

// The signed-in account, always an object or a failure.
function fetchAccount(opts) {
  return apiFetch('/api/auth/me', opts, { object: true });
}

// 401 and 403 are a dead session or a refused account, never an unreachable server.
function isAuthFailure(err) {
  if (!err) return false;
  if (err.unreadable) return false;
  if (err.status === 401 || err.status === 403) return true;
  const message = String(err.message || '').toLowerCase();
  return message.includes('session') || message.includes('authenticated');
}

function setApiChip(ok) {
  apiOk = !!ok;
  const dot = document.getElementById('apiDot');
  const text = document.getElementById('apiText');
  const cls = ok ? 'dot' : 'dot bad';
  const label = ok ? 'API LIVE' : 'API UNREACHABLE';
  if (dot && dot.className !== cls) dot.className = cls;
  if (text && text.textContent !== label) text.textContent = label;
}

async function checkApiHealth() {
  try {
    const res = await fetch('/api/health', { cache: 'no-store' });
    setApiChip(res.ok);
  } catch (e) {
    setApiChip(false);
  }
}

function getCallsign() {
  return currentUser && currentUser.callsign ? currentUser.callsign : 'UNKNOWN';
}

function isCommand() {
  return !!currentUser && currentUser.role === 'command';
}

function showEl(id, shown) {
  const el = document.getElementById(id);
  if (el) el.hidden = !shown;
}

function renderIdentity() {
  const chip = document.getElementById('identityChip');
  if (!currentUser) {
    if (chip) chip.textContent = '';
    return;
  }
  const command = isCommand();
  const role = command ? 'COMMAND' : 'MEMBER';
  const callsign = getCallsign();
  if (chip) {
    chip.innerHTML = `<span class="id-dot${command ? ' command' : ''}"></span>${esc(callsign)}`
      + `<span class="id-role"> · ${role}</span>`;
  }
  showEl('logoutBtn', true);
  showEl('manageAccountsBtn', command);
  showEl('overrideBtn', command);
  updatePttVisual();
  showEl('atcBtn', command);
  showEl('profileBtn', true);
  showEl('audioBtn', true);
  showEl('bugBtn', true);
  showEl('bugAdminBtn', bugIsAdmin);
  updateCamLiveButton();
  updateCamDirectoryButton();
  const readout = document.getElementById('pttIdentityReadout');
  if (readout) {
    readout.innerHTML = `${esc(callsign)} <span class="role-tag ${command ? 'command' : 'member'}">${role}</span>`;
  }
}
