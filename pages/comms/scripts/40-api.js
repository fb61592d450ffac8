// The QUORIX server client (requests, and the helpers every poll runs through),
// the API chip and the signed-in operator.
//
// The session token lives only in this page's local storage and in the session
// object (`session.token`, 15-session-scope.js).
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

// The token read when the page starts belongs to the first session; the
// start-up sign-in checks it (41-session.js).
session.token = readStoredToken();
// The presence poll reads the chip's last state when it lands.
/* exported apiOk */
let apiOk = null;

// The bearer header of a session (the current one unless a job names its own).
function authHeaders(s = session) {
  return s.token ? { Authorization: 'Bearer ' + s.token } : {};
}

// The server's address as configured (what the operator typed), or this page's
// own origin in a plain browser.
function serverAddress() {
  const o = typeof window.__QUORIX_ORIGIN__ === 'string' && window.__QUORIX_ORIGIN__ !== ''
    ? window.__QUORIX_ORIGIN__ : window.location.origin;
  return String(o);
}

// An address's origin as the URL Standard writes it, so every spelling of one
// server is one key: default port dropped, 0443 read as 443, 127.1 and
// 0x7f.0.0.1 as 127.0.0.1, the host in lower case. An address that has no such
// origin is keyed by its text.
function originOfServer(address) {
  const text = String(address).trim().replace(/\/+$/, '');
  try {
    const origin = new URL(text).origin;
    if (origin && origin !== 'null') return origin;
  } catch (e) { /* not an address: its text is all there is */ }
  return text.toLowerCase();
}

// The server this page talks to, as everything kept for it is keyed.
function serverOrigin() {
  return originOfServer(serverAddress());
}

// How kept records of earlier versions named the server: the address as typed,
// without trailing slashes, in lower case. Read only to carry those records over.
function typedServerKey() {
  return serverAddress().replace(/\/+$/, '').toLowerCase();
}

// Path segments built from ids and callsigns always pass through here.
function apiPath(template, ...parts) {
  let i = 0;
  return template.replace(/\{\}/g, () => encodeURIComponent(String(parts[i++])));
}

// Every request the page makes has a time limit, so no feature waits for ever on
// a server or proxy that took the request and never answered. Limits by route:
// a join waits on its media token, an upload carries up to 10 MB.
const REQUEST_LIMIT_DEFAULT_MS = 15000;
const REQUEST_LIMITS_MS = [
  [/^\/api\/livekit\/token$/, 10000],
  [/^\/api\/health$/, 10000],
  [/^\/api\/channels\/[^/]+\/attachments$/, 120000],
  [/^\/api\/channels\/[^/]+\/attachments\/[^/]+$/, 60000],
];

// The route a failure names: the path without the query.
function requestRoute(path) {
  return String(path).split(/[?#]/)[0];
}

function requestLimitMs(path) {
  const route = requestRoute(path);
  for (const [pattern, ms] of REQUEST_LIMITS_MS) if (pattern.test(route)) return ms;
  return REQUEST_LIMIT_DEFAULT_MS;
}

// The failure of a request out of time: it names the route and carries
// `timedOut`; it has no status, since the server never gave one.
function requestTimedOut(path, ms) {
  const err = new Error(`${requestRoute(path)} did not answer within ${Math.round(ms / 1000)} s`
    + ' — check the connection, then try again');
  err.timedOut = true;
  return err;
}

// One fetch under a time limit. `read(res)` takes the body within the same limit
// (a server that sends the head and stalls the body is caught too); the answer is
// { res, body }. A request out of time rejects with an error that names the route
// and carries `timedOut`; it has no status, since the server never gave one.
//
// The request belongs to a session (`scope.session`, else the current one) and
// carries its abort signal: once that session has ended the request is aborted,
// or never sent, and the promise neither answers nor fails (see Session). Only a
// request that must outlive a sign-out says `scope.outlivesSession`.
// `scope.limitMs` overrides the route's time limit.
async function timedFetch(path, options, read, scope = {}) {
  const owner = scope.outlivesSession ? null : (scope.session || session);
  if (owner && owner.ended) return Session.never();
  const ms = scope.limitMs || requestLimitMs(path);
  const abort = new AbortController();
  const stop = () => abort.abort();
  if (owner) owner.signal.addEventListener('abort', stop);
  let timer = null;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      reject(requestTimedOut(path, ms));
      abort.abort();
    }, ms);
  });
  deadline.catch(() => { /* answered through the race */ });
  let answer;
  try {
    const res = await Promise.race([fetch(path, Object.assign({}, options || {}, { signal: abort.signal })), deadline]);
    const body = read ? await Promise.race([read(res), deadline]) : undefined;
    answer = { res, body };
  } catch (err) {
    if (owner && owner.ended) return Session.never();
    throw err;
  } finally {
    clearTimeout(timer);
    if (owner) owner.signal.removeEventListener('abort', stop);
  }
  if (owner && owner.ended) return Session.never();
  return answer;
}

// An answer's text read as JSON; undefined when it is empty or not JSON.
function parsedAnswer(text) {
  try {
    return text ? JSON.parse(text) : undefined;
  } catch (e) {
    return undefined;
  }
}

// The failure an answer that is not a success makes: the server's own `error`
// when its body (read with parsedAnswer) has one, else the status.
function failedAnswer(status, body) {
  const said = body !== null && typeof body === 'object' ? body.error : undefined;
  const err = new Error(typeof said === 'string' && said !== '' ? said : `request failed (${status})`);
  err.status = status;
  return err;
}

// An answer that is not JSON reads as an empty object, so list and action routes
// shrug off an odd body. Routes whose answer is an account must not: a captive
// portal or a proxy answering 200 with its own page would otherwise read as an
// account with no callsign. With `object` set, a success whose body is not a
// JSON object fails like an unreachable server (never like a dead session).
// `limitMs` overrides the route's time limit. `session` names the session the
// request is made for (the current one by default): its token and its abort
// signal go with the request.
// `memo`: an object a poll keeps between its calls. An answer whose text is the
// one before gives back the same body, not read again, so the poll can tell
// "nothing new" from the body alone, however long the answer.
async function apiFetch(path, opts, { object = false, limitMs = 0, session: owner = session, memo = null } = {}) {
  const options = Object.assign({}, opts || {});
  options.headers = Object.assign({ 'Content-Type': 'application/json' }, authHeaders(owner), (opts && opts.headers) || {});
  const { res, body: text } = await timedFetch(path, options, (r) => r.text().catch(() => ''), { limitMs, session: owner });
  if (memo && res.ok && text !== '' && memo.text === text) return memo.body;
  const parsed = parsedAnswer(text);
  const isObject = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
  const body = parsed !== null && typeof parsed === 'object' ? parsed : {};
  if (!res.ok) throw failedAnswer(res.status, body);
  if (object && !isObject) {
    const err = new Error(`the server's answer was not QUORIX data (${res.status}) — check the server address, `
      + 'or sign in to the network you are on first');
    err.status = res.status;
    err.unreadable = true;
    throw err;
  }
  if (memo) {
    memo.text = text;
    memo.body = body;
  }
  return body;
}

// The polls' helpers. A poll is a repeating request of a signed-in session
// (presence, orders, access requests, the net structure): each runs one flight at
// a time per session, under its own time limit, and lands only while the session
// that asked is still in.

// A poll that never answers would hold its single flight for ever.
const POLL_TIMEOUT_MS = 15000;

// One flight per poll and session; `run` gets the session it runs for.
function singleFlight(name, run) {
  const s = session;
  return s.flight(name, () => run(s)).catch((e) => console.warn(`[quorix] ${name} poll`, errorText(e)));
}

// The session that asked is let in and not logging out. A poll's request never
// answers once its session has ended; LOG OUT ends the polls a little earlier.
function sameSession(s) {
  return s.live && !!s.user;
}

// `object`: the answer must be a JSON object (see apiFetch); `s`: the session polling.
function pollFetch(path, object = false, s = session) {
  return apiFetch(path, undefined, { object, limitMs: POLL_TIMEOUT_MS, session: s });
}

// The signed-in account, always an object or a failure.
function fetchAccount(opts, owner = session) {
  return apiFetch('/api/auth/me', opts, { object: true, session: owner });
}

// 401 and 403 are a dead session or a refused account, never an unreachable server.
// Any other status (a proxy's 502 that happens to say "session", say) is not
// one either: the message is read only when the server gave no status at all.
function isAuthFailure(err) {
  if (!err) return false;
  if (err.unreadable || err.timedOut) return false;
  if (typeof err.status === 'number') return err.status === 401 || err.status === 403;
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

// Live only on the server's own answer: a captive portal or a proxy page that
// answers 200 is no QUORIX server.
async function checkApiHealth() {
  try {
    // The server's health is the page's, not a session's.
    const { res, body } = await timedFetch('/api/health', { cache: 'no-store' }, (r) => r.json().catch(() => null),
      { outlivesSession: true });
    setApiChip(res.ok && !!body && body.ok === true);
  } catch (e) {
    setApiChip(false);
  }
}

function getCallsign() {
  const user = session.user;
  return user && user.callsign ? user.callsign : 'UNKNOWN';
}

function isCommand() {
  return !!session.user && session.user.role === 'command';
}

function showEl(id, shown) {
  const el = document.getElementById(id);
  if (el) el.hidden = !shown;
}

// The header's own part of the account: the identity chip, the PTT readout and
// the signed-in buttons. The sections' own looks of the account follow it in the
// account list (41-session.js).
function renderIdentity() {
  const chip = document.getElementById('identityChip');
  if (!session.user) {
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
  showEl('atcBtn', command);
  showEl('profileBtn', true);
  showEl('audioBtn', true);
  showEl('bugBtn', true);
  const readout = document.getElementById('pttIdentityReadout');
  if (readout) {
    readout.innerHTML = `${esc(callsign)} <span class="role-tag ${command ? 'command' : 'member'}">${role}</span>`;
  }
}
