// Sign-in and session: the sign-in card and its three steps, restoring a stored
// session at page start, the Discord sign-in, the callsign step, the pending
// screen, letting an approved operator in, and signing out.
//
// Everything a session holds lives in its Session object (15-session-scope.js):
// a sign-in fills the current one, signOut ends it and puts a fresh one in place.

const BOOT_RETRY_MAX = 6;
const BOOT_RETRY_MS = 5000;
const PENDING_POLL_MS = 8000;
const STATUS_CHECK = 'status check';

// Page-lifetime: the retries of this page's start-up, never reset.
let bootRetries = 0;

// The session lifecycle. Every section that holds something of a signed-in
// operator registers, beside its own state, what it sets up when an operator is
// let in (onSignIn) and what it clears at sign-out (onSignOut); these two lists
// are the order the session runs them in, and all it knows of them.
//
// A sign-in step gets `live()`, true while its session is still the one on the
// page, and the session itself; a step that awaits anything but a request of its
// session asks live() first thing after that await. A step that returns a
// promise is waited for before the next one starts; one that should not hold the
// sign-in up starts its work and returns nothing.
const SIGN_IN_STEPS = [
  'shell version',     // the update notice and the session restore compare against it
  'presence',          // polls, not waited for
  'access requests',
  'header',            // the operator's identity and signed-in buttons
  'nets',              // the net list; from here on the orders poll may claim orders
  'secure text',       // the channel list and classification levels, not waited for
  'authenticated',     // the transmission log's sign-in line
  'automatic mic',
  'joins',             // every net left on LISTEN, in list order
  'transmit gate',     // then the net list is repainted
  'session restore',
  'what\'s new',
];

// Sign-out is synchronous, and off the air comes first: LOG OUT runs these
// steps alone before it leaves the rooms, and waits for the gate pass they start.
// What the session object holds (token, account, flags, identity and channel
// keys, jobs, timers, dialogs) is not in this list: it goes with the object,
// which signOut replaces before the first step runs.
const OFF_AIR_STEPS = [
  'transmit gate',     // every source the gate reads is off, and the gate applied
  'override',
  'soundboard',
  'received clips',
];
const SIGN_OUT_STEPS = [
  ...OFF_AIR_STEPS,
  'rooms',             // LISTEN and TX off, every room left in the background
  'microphone',        // the device let go
  'sign-in',           // token, operator, polls of the card; the desktop told
  'structure poll',
  'net chat',
  'reports',
  'notices',
  'presence',
  'access requests',
  'secure text',
  'accounts',
  'profile',
  'ATC board',
  'roster and log',
  'toasts',
  'share',
  'nets',              // the net list emptied, so no window draws the last operator's nets
  'net list',          // the rail repainted empty
  'header',
  'view',              // last of the residue: the voice view
  'sign-in card',
];

// What shows the account: who is signed in, what the role opens, what the grants
// allow. Each section that shows something of it registers, beside its own state,
// how it repaints that (onAccountChange). accountChanged runs the list in order and
// paints only while the operator is in: at the sign-in step 'header', and for what
// changes the account after it (a reader flag asked for late, a rename, a role
// change). Before that the sign-in card covers the page; at sign-out each
// section's own step clears its part. A grant a media token carries repaints only
// its own button (52-rooms.js).
const ACCOUNT_STEPS = [
  'header',            // the identity chip, the PTT readout and the signed-in buttons
  'push-to-talk',      // the PTT button
  'reports',           // REPORTS, for the reports reader
  'cams',              // the cam buttons
  'share',             // Zarezero Dod, by its grant
  'soundboard',        // SOUNDBOARD, by its grant
];

const signInSteps = new Map();
const signOutSteps = new Map();
const accountSteps = new Map();

function addSessionStep(order, steps, name, run) {
  // A name the list does not hold would never run: fail where it is registered.
  if (!order.includes(name)) throw new Error(`no session step is called "${name}"`);
  if (steps.has(name)) throw new Error(`session step "${name}" is registered twice`);
  steps.set(name, run);
}

function onSignIn(name, run) {
  addSessionStep(SIGN_IN_STEPS, signInSteps, name, run);
}

function onSignOut(name, run) {
  addSessionStep(SIGN_OUT_STEPS, signOutSteps, name, run);
}

function onAccountChange(name, run) {
  addSessionStep(ACCOUNT_STEPS, accountSteps, name, run);
}

// Checked once the whole page script has run (boot): a listed step that no
// section registered is a page that signs out without it.
function missingSessionSteps() {
  return SIGN_IN_STEPS.filter((n) => !signInSteps.has(n)).map((n) => `sign-in "${n}"`)
    .concat(SIGN_OUT_STEPS.filter((n) => !signOutSteps.has(n)).map((n) => `sign-out "${n}"`))
    .concat(ACCOUNT_STEPS.filter((n) => !accountSteps.has(n)).map((n) => `account "${n}"`));
}

// Runs sign-out steps in order; one that fails never stops the rest. Answers a
// promise of whatever they started (the gate pass, for LOG OUT to wait on).
function runSignOutSteps(names) {
  const started = [];
  for (const name of names) {
    const step = signOutSteps.get(name);
    if (!step) continue;
    try {
      started.push(Promise.resolve(step()).catch((e) => console.warn(`[quorix] sign-out step ${name}`, errorText(e))));
    } catch (e) {
      console.warn(`[quorix] sign-out step ${name} failed`, errorText(e));
    }
  }
  return Promise.all(started);
}

// Repaints what shows the account, in list order, for a session that is in; one
// step that fails never stops the rest. `s`: the session whose account changed.
function accountChanged(s = session) {
  if (!s.live) return;
  for (const name of ACCOUNT_STEPS) {
    const step = accountSteps.get(name);
    if (!step) continue;
    try {
      step(s);
    } catch (e) {
      console.warn(`[quorix] account step ${name} failed`, errorText(e));
    }
  }
}

// LOG OUT's first move, and every sign-out's: nothing transmits any more.
function goOffAir() {
  return runSignOutSteps(OFF_AIR_STEPS);
}

const AUTH_STEPS = {
  login: { id: 'authStepLogin', label: 'OPERATOR SIGN-IN' },
  callsign: { id: 'authStepCallsign', label: 'CHOOSE YOUR CALLSIGN' },
  pending: { id: 'authStepPending', label: 'AWAITING CLEARANCE' },
};

function setAuthError(text) {
  const line = document.getElementById('authError');
  if (line) line.textContent = text || '';
}

function stopPendingPoll(s = session) {
  if (s.pendingPoll) s.clearInterval(s.pendingPoll);
  s.pendingPoll = null;
}

function authStep(step) {
  const wanted = AUTH_STEPS[step] ? step : 'login';
  for (const [name, info] of Object.entries(AUTH_STEPS)) showEl(info.id, name === wanted);
  const label = document.getElementById('authModeLabel');
  if (label) label.textContent = AUTH_STEPS[wanted].label;
  if (wanted !== 'pending') stopPendingPoll();
}

function showAuthScreen(step) {
  showEl('authScreen', true);
  authStep(step || 'login');
}

function hideAuthScreen() {
  showEl('authScreen', false);
}

function notePendingKeyBundle(account, s = session) {
  if (account && account.keyBundle && typeof account.keyBundle === 'object') {
    s.keyBundle = account.keyBundle;
  }
}

// The grants decide only what is offered; the server re-checks every use.
function applyAccountGrants(account, s = session) {
  const command = account.role === 'command';
  s.mayShare = account.canScreenshare === true || command;
  s.maySoundboard = account.canSoundboard === true || command;
  accountChanged(s);
}

// Asked when the sign-in answer did not say (the Discord exchange's does not);
// any failure reads as "not the reader". The server checks the flag every time.
async function askReportsReader(s) {
  let reader = false;
  try {
    reader = (await fetchAccount(undefined, s)).is_admin === true;
  } catch (e) {
    reader = false;
  }
  if (s.ended) return;
  s.reportsReader = reader;
  accountChanged(s);
}

function userFromAccount(account) {
  const callsign = typeof account.callsign === 'string' && account.callsign !== '' ? account.callsign : null;
  return { callsign, role: account.role };
}

function renderPending(account) {
  const box = document.getElementById('authPendingMsg');
  if (!box) return;
  if (account && account.status === 'revoked') {
    box.innerHTML = '<b>ACCESS WITHDRAWN</b><br>Your QUORIX access has been revoked by COMMAND. '
      + 'Speak to your chain of command if you think this is a mistake.';
    return;
  }
  const who = account && account.discordUsername ? account.discordUsername : 'your Discord account';
  const callsign = account && account.callsign ? account.callsign : '';
  box.innerHTML = '<b>AWAITING COMMAND APPROVAL</b><br>'
    + `You are signed in as <b>${esc(who)}</b> and requested the callsign <b>${esc(callsign)}</b>. `
    + 'A COMMAND operator has to approve you before you can join a net. '
    + 'This screen checks every few seconds — leave it open, or come back later.';
}

function cancelBootRetry(s = session) {
  if (s.bootRetry) s.clearTimeout(s.bootRetry);
  s.bootRetry = null;
}

// A sign-in that finished: the first for its session adopts it (token and
// all), any other is dropped and logged, so two sign-ins never both win.
// `how` names the sign-in for the log: "the stored session", "the sign-in link",
// "the Discord sign-in".
function adoptSignIn(s, how, token) {
  if (!s.adopt(how)) {
    const first = s.ended ? 'a sign-out' : `${s.signedInBy} had let an operator in`;
    const msg = `sign-in: ${how} finished after ${first} — dropped`;
    console.warn(`[quorix] ${msg}`);
    shellDiag(msg);
    return false;
  }
  if (token) {
    s.token = token;
    storeToken(token);
  }
  return true;
}

// Where a known account belongs, for the session it was answered in.
async function routeByStatus(account, s = session) {
  if (s.ended) return;
  // Whichever way the account arrived, a start-up retry still waiting is moot.
  cancelBootRetry(s);
  const acct = account && typeof account === 'object' ? account : {};
  s.user = userFromAccount(acct);
  s.reportsReader = acct.is_admin === true;
  if (acct.is_admin === undefined) askReportsReader(s);
  applyAccountGrants(acct, s);
  if (!s.user.callsign) {
    showAuthScreen('callsign');
    return;
  }
  if (acct.status !== 'approved') {
    showAuthScreen('pending');
    renderPending(acct);
    if (!s.pendingPoll) s.pendingPoll = s.setInterval(() => { recheckStatus(s); }, PENDING_POLL_MS);
    return;
  }
  authStep('login');
  hideAuthScreen();
  await finishInit(s);
}

// One status check at a time: a second caller shares the running one, so the
// poll and CHECK AGAIN never let the operator in twice. A check still out when
// the operator signs out belongs to the session that ended: its request never
// answers.
function recheckStatus(s = session) {
  return s.flight(STATUS_CHECK, async () => {
    try {
      const me = await fetchAccount(undefined, s);
      notePendingKeyBundle(me, s);
      if (me.status === 'approved' && typeof me.callsign === 'string' && me.callsign !== '') {
        await routeByStatus(me, s);
        return;
      }
      s.user = userFromAccount(me);
      applyAccountGrants(me, s);
      renderPending(me);
    } catch (err) {
      if (isAuthFailure(err)) signOut();
    }
  });
}

// The state that ties the browser's answer to this sign-in. Only the platform's
// cryptographic source will do: a guessable state would let another page finish
// a sign-in it started.
function freshSignInState() {
  const c = typeof window !== 'undefined' ? window.crypto : undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  if (c && typeof c.getRandomValues === 'function') {
    const bytes = c.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  throw new Error('This browser has no secure random source, so the Discord sign-in cannot start.');
}

function inDesktopShell() {
  return !!window.__QUORIX_SHELL__ && typeof window.__QUORIX_INVOKE__ === 'function';
}

const DISCORD_BUTTON_LABEL = 'SIGN IN WITH DISCORD';

function restDiscordButton() {
  const button = document.getElementById('discordLoginBtn');
  if (!button) return;
  button.disabled = false;
  button.textContent = DISCORD_BUTTON_LABEL;
}

// The browser sign-in races the start-up retry of a stored session: whichever
// finishes first adopts the session (adoptSignIn), the other is dropped.
async function startDiscordLogin() {
  const s = session;
  const button = document.getElementById('discordLoginBtn');
  setAuthError('');
  if (button) button.disabled = true;
  try {
    const status = await apiFetch('/api/auth/discord/status', undefined, { session: s });
    if (!status || status.configured !== true) {
      throw new Error('Discord sign-in is not set up on this server yet. Ask COMMAND.');
    }
    let answer;
    if (inDesktopShell()) {
      if (button) button.textContent = 'WAITING FOR DISCORD…';
      const redirectUri = String(await window.__QUORIX_INVOKE__('discord_redirect_uri', {}));
      const state = freshSignInState();
      const query = `redirectUri=${encodeURIComponent(redirectUri)}&state=${encodeURIComponent(state)}`;
      const auth = await apiFetch(`/api/auth/discord/authorize-url?${query}`, undefined, { session: s });
      const code = await window.__QUORIX_INVOKE__('discord_login', { url: auth.url, state });
      // The browser may answer long after the card it was started from is gone.
      if (s.ended) return;
      if (button) button.textContent = 'SIGNING IN…';
      answer = await apiFetch('/api/auth/discord/exchange', {
        method: 'POST',
        body: JSON.stringify({ code: String(code), redirectUri }),
      }, { object: true, session: s });
    } else {
      window.location.href = (window.__QUORIX_ORIGIN__ || '') + '/api/auth/discord/start';
      return;
    }
    if (!answer || typeof answer.token !== 'string' || answer.token === '') {
      throw new Error('The server did not start a session. Try again.');
    }
    if (!adoptSignIn(s, 'the Discord sign-in', answer.token)) return;
    await routeByStatus(answer.account, s);
  } catch (err) {
    if (!s.ended) setAuthError(errorText(err));
  } finally {
    if (!s.ended) restDiscordButton();
  }
}

async function submitCallsign() {
  const s = session;
  const field = document.getElementById('authCallsign');
  const button = document.getElementById('callsignSubmit');
  const callsign = field ? field.value.trim() : '';
  setAuthError('');
  if (!callsign) {
    setAuthError('enter a callsign');
    if (field) field.focus();
    return;
  }
  if (button) button.disabled = true;
  try {
    const answer = await apiFetch('/api/auth/callsign', { method: 'POST', body: JSON.stringify({ callsign }) },
      { object: true, session: s });
    if (typeof answer.token === 'string' && answer.token !== '') {
      s.token = answer.token;
      storeToken(answer.token);
    }
    await routeByStatus(answer.account, s);
  } catch (err) {
    let routed = false;
    if (err && err.status === 409) {
      // COMMAND may have approved the account under a callsign while this step showed.
      let me = null;
      try { me = await fetchAccount(undefined, s); } catch (e) { me = null; }
      if (me && typeof me.callsign === 'string' && me.callsign !== '') {
        notePendingKeyBundle(me, s);
        routed = true;
        await routeByStatus(me, s);
      }
    }
    if (!routed) setAuthError(errorText(err));
  } finally {
    if (button) button.disabled = false;
  }
}

// Reads the sign-in result the server put in the page address and takes it out
// of the address bar at once.
function consumeAuthFragment() {
  let hash = '';
  try { hash = window.location.hash || ''; } catch (e) { hash = ''; }
  if (hash.length <= 1) return null;
  const params = new URLSearchParams(hash.slice(1));
  const token = params.get('quorix_token');
  const error = params.get('quorix_error');
  if (token === null && error === null) return null;
  try {
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
  } catch (e) { /* the address keeps its fragment; the token is used either way */ }
  if (error) setAuthError(error);
  return token || null;
}

async function chooseSessionToken(stored, fragment, s = session) {
  if (!fragment) return stored;
  if (!stored || stored === fragment) return fragment;
  let name = null;
  try {
    const me = await fetchAccount({ headers: { Authorization: 'Bearer ' + fragment } }, s);
    if (me.callsign) name = me.callsign;
    else if (me.discordUsername) name = 'the Discord account ' + me.discordUsername;
  } catch (err) {
    if (err && (err.status === 401 || err.status === 403)) {
      console.warn('[quorix] the sign-in link carried no live session; keeping this browser\'s session');
      return stored;
    }
  }
  const take = await customConfirm('SWITCH SESSION?',
    `This page was opened with a sign-in link for ${name || 'a different account'}, but this browser is already signed in.`
    + '\n\nContinue only if you just signed in with Discord yourself. A link someone else sent you signs you in as THEM — '
    + 'everything you say, report or send would be theirs.'
    + '\n\nCANCEL keeps the session you already had.');
  return take ? fragment : stored;
}

// The start-up sign-in, in the session the page starts with (and, for a retry,
// the one it was scheduled in).
async function boot(s = session) {
  const missing = missingSessionSteps();
  if (missing.length) throw new Error(`no section registered the session steps ${missing.join(', ')}`);
  checkApiHealth();
  // With storage blocked a kept session exists only in memory; a retry uses it.
  const stored = readStoredToken() || s.token;
  const fragment = consumeAuthFragment();
  const chosen = await chooseSessionToken(stored, fragment, s);
  // A sign-in that finished meanwhile (the Discord button, say) owns the session:
  // this start-up, and any retry it would schedule, is stale.
  if (s.signedInBy !== null) return;
  if (chosen) {
    const how = chosen === fragment ? 'the sign-in link' : 'the stored session';
    s.token = chosen;
    storeToken(chosen);
    let me = null;
    try {
      me = await fetchAccount(undefined, s);
    } catch (err) {
      if (s.signedInBy !== null) return;
      if (isAuthFailure(err)) {
        forgetStoredToken();
        s.token = null;
      } else if (bootRetries < BOOT_RETRY_MAX) {
        bootRetries += 1;
        setAuthError(`QUORIX is not reachable — your session was kept. Retrying… (${bootRetries}/${BOOT_RETRY_MAX})`);
        s.bootRetry = s.setTimeout(() => {
          s.bootRetry = null;
          if (!s.token || s.signedInBy !== null) return;
          boot(s).catch((e) => console.warn('[quorix] boot retry failed', errorText(e)));
        }, BOOT_RETRY_MS);
      } else {
        setAuthError('QUORIX is not reachable. Your session was kept — reload once the server is back.');
      }
    }
    if (me) {
      if (!adoptSignIn(s, how, null)) return;
      // The token this page found stored: the session that was on when it last closed.
      s.resumed = chosen === stored;
      notePendingKeyBundle(me, s);
      await routeByStatus(me, s);
      return;
    }
  }
  showAuthScreen('login');
}

async function quietly(label, fn) {
  try {
    await fn();
  } catch (e) {
    console.warn(label);
  }
}

// The desktop bridge checks in with the hotkey dispatcher on this, at once, so a
// key pressed in the first second of a session is not taken for nobody signed in.
function announceSessionChange() {
  try { window.dispatchEvent(new Event('quorix:session-changed')); } catch (e) { /* no bridge to tell */ }
}

// Lets an approved operator in: the sign-in steps, in list order. A sign-out (or
// LOG OUT) while this runs ends it: nothing of this session is painted, logged or
// joined after it, and the next operator starts clean.
async function finishInit(s = session) {
  // One way in per session: a second route to an approved account (a CHECK AGAIN
  // racing the pending poll, say) must not start a second set of joins.
  if (s.live || s.ended) return;
  s.live = true;
  const live = () => s.live;
  announceSessionChange();
  for (const name of SIGN_IN_STEPS) {
    const step = signInSteps.get(name);
    if (!step) continue;
    let started;
    try {
      started = step(live, s);
    } catch (e) {
      console.warn(`[quorix] sign-in step ${name} failed`, errorText(e));
      continue;
    }
    if (!started || typeof started.then !== 'function') continue;
    const failure = await started.then(() => null, (e) => e || new Error('failed'));
    if (!live()) return;
    if (failure) console.warn(`[quorix] sign-in step ${name} failed`, errorText(failure));
  }
}

// Every way out of a session ends here. Nothing of the previous operator stays
// readable: the session object goes with its token, identity, keys, flags, jobs,
// requests, timers and dialogs; what the sections hold on the page is dropped by
// each (SIGN_OUT_STEPS), the transmit gate first.
function signOut() {
  // From here every job of the session that ended stands down, a join still
  // connecting included, and the next sign-in gets a fresh object.
  replaceSession();
  runSignOutSteps(SIGN_OUT_STEPS);
}

// The session's own steps, and those of the sections before it.
onSignIn('header', (live, s) => { accountChanged(s); });

onAccountChange('header', () => { renderIdentity(); });

// The token, the account, the retries and checks went with the session object.
onSignOut('sign-in', () => {
  forgetStoredToken();
  // The desktop checks in with its hotkeys at once: nobody is signed in.
  announceSessionChange();
});

onSignOut('toasts', () => { clearToasts(); });

// The header shows nobody; the signed-in buttons go with the identity.
onSignOut('header', () => {
  renderIdentity();
  for (const id of ['logoutBtn', 'manageAccountsBtn', 'overrideBtn', 'atcBtn', 'profileBtn', 'audioBtn', 'bugBtn', 'bugAdminBtn']) {
    showEl(id, false);
  }
  const readout = document.getElementById('pttIdentityReadout');
  if (readout) readout.textContent = '—';
});

onSignOut('sign-in card', () => {
  setAuthError('');
  restDiscordButton();
  showAuthScreen('login');
});

(function wireSignIn() {
  if (window.__QUORIX_ORIGIN__) showEl('authDownloads', false);
  wire('discordLoginBtn', 'click', () => { startDiscordLogin(); });
  wire('callsignSubmit', 'click', () => { submitCallsign(); });
  wire('authCallsign', 'keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      submitCallsign();
    }
  });
  wire('pendingRecheck', 'click', () => { recheckStatus(); });
  wire('authSignOut', 'click', (ev) => {
    ev.preventDefault();
    signOut();
  });
})();
