// Presence, access requests and move orders: the three polls that tell this page
// what only the server knows. Who is on every net (a room only reports the rooms
// it has joined), who is waiting for COMMAND's approval, and the orders through
// which a controller sends this operator to a net and the server says who this
// session now is.
//
// Every poll runs through the poll helpers of 40-api.js: single-flight per session
// (session.flights), and its request is the session's, so a poll still out at
// sign-out never answers and a late answer for one operator never seeds or paints
// the next operator's session.

const PRESENCE_POLL_MS = 4000;
const ORDERS_POLL_MS = 4000;
const ACCESS_POLL_MS = 10000;

let presenceNets = null;         // net id -> callsigns (the server's snapshot), or null before one arrives
let presenceCams = {};           // net id -> identities live on Zarezero Dod there
let presenceLive = false;        // the server's own feed is fresh
const outstandingOrders = new Map(); // callsign -> { netId, netName, from } (COMMAND's view)
let presenceFailStreak = 0;

let pendingRequests = [];
const notifiedRequestIds = new Set();
let pendingSeeded = false;

function textList(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
}

// net id -> list of texts, from whatever the server sent; anything else is left out.
function listMap(value) {
  const out = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [id, list] of Object.entries(value)) out[id] = textList(list);
  return out;
}

// The server's list for a net, even an empty one; undefined while there is no
// snapshot for it (callers then fall back to what the room shows, netPresence).
function presenceFor(netId) {
  if (!presenceNets || !Object.prototype.hasOwnProperty.call(presenceNets, netId)) return undefined;
  return presenceNets[netId];
}

function presenceCamsOn(netId) {
  return Object.prototype.hasOwnProperty.call(presenceCams, netId) ? presenceCams[netId] : [];
}

// Ids whose list differs between two snapshots, compared name by name: an
// answer is mostly the same as the last, and nothing is serialised to see so.
function changedIds(before, after) {
  const ids = [];
  const a = before || {};
  for (const id of Object.keys(after)) if (!sameItems(a[id], after[id])) ids.push(id);
  for (const id of Object.keys(a)) if (!Object.prototype.hasOwnProperty.call(after, id)) ids.push(id);
  return ids;
}

function readOrders(value) {
  const out = new Map();
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [callsign, order] of Object.entries(value)) {
    if (!order || typeof order !== 'object') continue;
    out.set(callsign, {
      netId: order.netId,
      netName: typeof order.netName === 'string' ? order.netName : '',
      from: typeof order.from === 'string' ? order.from : '',
    });
  }
  return out;
}

function refreshPresence() {
  if (!session.user || !session.live) return Promise.resolve();
  return singleFlight('presence', async (s) => {
    let answer;
    try {
      // A portal page answering 200 is no presence: it counts against the chip.
      answer = await pollFetch('/api/channels/presence', true, s);
    } catch (err) {
      if (sameSession(s)) presenceFailed(err);
      return;
    }
    if (!sameSession(s)) return;
    try {
      takePresence(answer);
    } catch (e) {
      console.warn('[quorix] presence repaint', errorText(e));
    }
    presenceFailStreak = 0;
    setApiChip(true);
  });
}

function takePresence(answer) {
  const nets = listMap(answer.nets);
  const cams = listMap(answer.cams);
  presenceLive = answer.live === true;
  if (typeof answer.clientVersion === 'string' && answer.clientVersion !== '') noteAdvertisedVersion(answer.clientVersion);
  outstandingOrders.clear();
  if (isCommand()) for (const [callsign, order] of readOrders(answer.orders)) outstandingOrders.set(callsign, order);

  // The rail is redrawn only where a roster or a cam list changed: an idle
  // organisation answers the same every 4 s.
  const first = presenceNets === null;
  const netIds = first ? [] : changedIds(presenceNets, nets);
  const camIds = changedIds(presenceCams, cams);
  if (first || netIds.length > 0 || camIds.length > 0) {
    presenceNets = nets;
    presenceCams = cams;
    paintNetsSoon(first ? undefined : netIds.concat(camIds));
    if (camIds.length > 0) paintRosterSoon(false);
  }
  // Cheap, and each writes only what differs.
  if (peerLinkedCountStale()) paintSoon(updatePeerLinkedCount);
  updateCamDirectoryButton();
  if (camDirectoryOpen()) renderCamDirectory();
  if (atcOpen()) paintSoon(renderAtc);
}

function presenceFailed(err) {
  presenceLive = false;
  presenceFailStreak += 1;
  const status = err && typeof err.status === 'number' ? err.status : 0;
  // A dead session (401, 403) is no outage, and one dropped answer is not either.
  // An answer that is not the server's own data (a portal page) is one.
  const unreachable = !status || status >= 500 || !!(err && err.unreadable);
  if (unreachable && presenceFailStreak >= 2) setApiChip(false);
  if (presenceFailStreak === 2) {
    // Once, so the stale lines show; later failures leave them alone.
    if (camDirectoryOpen()) renderCamDirectory();
    if (atcOpen()) paintSoon(renderAtc);
  }
}

function clearPresenceResidue() {
  presenceNets = null;
  presenceCams = {};
  presenceLive = false;
  outstandingOrders.clear();
  presenceFailStreak = 0;
  // The rail's counts fall back to what this page sees (nothing, once the rooms are left).
  paintNetsSoon();
}

onSignIn('presence', () => {
  quietly('[quorix] refreshPresence failed', () => refreshPresence());
});

// Sign-out: the next session's first presence always paints.
onSignOut('presence', clearPresenceResidue);


// ---- Access requests (COMMAND) ----------------------------------------------------

function pendingAccessCount() {
  return pendingRequests.length;
}

function requestName(req) {
  const callsign = typeof req.callsign === 'string' && req.callsign !== '' ? req.callsign : null;
  const discord = typeof req.discord_username === 'string' && req.discord_username !== '' ? req.discord_username : null;
  if (callsign && discord) return `${callsign} (discord: ${discord})`;
  return callsign || discord || 'an operator';
}

function refreshPendingRequests() {
  if (!session.user || !session.live || !isCommand()) return Promise.resolve();
  return singleFlight('access', async (s) => {
    let answer;
    try {
      answer = await pollFetch('/api/auth/pending', false, s);
    } catch (err) {
      return;
    }
    // LOG OUT or a lost COMMAND meanwhile: the answer seeds nothing.
    if (!sameSession(s) || !isCommand()) return;
    const list = (Array.isArray(answer.pending) ? answer.pending : [])
      .filter((r) => r && typeof r === 'object' && r.id !== undefined && r.id !== null);
    const first = !pendingSeeded;
    pendingSeeded = true;
    const fresh = list.filter((r) => !notifiedRequestIds.has(String(r.id)));
    for (const r of list) notifiedRequestIds.add(String(r.id));
    pendingRequests = list;
    renderPendingBadge();
    if (!fresh.length) return;
    if (first) {
      // A backlog is shown once, not announced as new.
      accessToasts.push(showToast('ACCESS REQUESTS WAITING', `${list.length} operator(s) awaiting approval.`, () => { openAccountsManager(); }));
      return;
    }
    const names = fresh.map(requestName);
    for (const name of names) {
      addLog('SYSTEM', 'COMMAND', `${name} is requesting access`, true);
      desktopNotify('QUORIX — access request', `${name} is requesting access`);
    }
    toastAccessRequests(names);
  });
}

// At most ACCESS_TOASTS_MAX access toasts stand at once: the newest requests
// each have one, and one "+N more" counts the rest while it stands (each is
// named in the log and in the accounts manager). A flood would otherwise bury
// the window.
const ACCESS_TOASTS_MAX = 5;
let accessToasts = [];       // standing toasts of single requests (and the backlog's)
let accessMore = null;       // { node, count } the standing "+N more"

function toastAccessRequests(names) {
  accessToasts = accessToasts.filter((t) => t && t.isConnected);
  if (accessMore && !accessMore.node.isConnected) accessMore = null;
  const free = ACCESS_TOASTS_MAX - accessToasts.length - (accessMore ? 1 : 0);
  let shown = names;
  let more = 0;
  if (names.length > free) {
    // The "+N more" takes a place of its own; the oldest single toast gives
    // way when none is left.
    let room = accessMore ? free : free - 1;
    while (room < 0 && accessToasts.length) {
      accessToasts.shift().remove();
      room += 1;
    }
    room = Math.max(0, room);
    shown = room ? names.slice(-room) : [];
    more = names.length - shown.length;
  }
  if (more) {
    const count = (accessMore ? accessMore.count : 0) + more;
    if (accessMore) accessMore.node.remove();
    accessMore = {
      count,
      node: showToast('ACCESS REQUESTS', `+${count} more access requests — see ACCOUNTS`, () => { openAccountsManager(); }),
    };
  }
  for (const name of shown) {
    accessToasts.push(showToast('ACCESS REQUEST', `${name} is requesting access. Click to review.`, () => { openAccountsManager(); }));
  }
}

// ACCOUNTS, with a badge while requests wait. Written only when it changes.
function renderPendingBadge() {
  const button = document.getElementById('manageAccountsBtn');
  if (!button) return;
  const count = pendingRequests.length;
  let badge = button.querySelector('.count-badge');
  if (!count) {
    if (badge) badge.remove();
    if (button.classList.contains('alert')) button.classList.remove('alert');
    return;
  }
  if (!badge) {
    badge = el('span', 'count-badge');
    button.appendChild(badge);
  }
  if (badge.textContent !== String(count)) badge.textContent = String(count);
  if (!button.classList.contains('alert')) button.classList.add('alert');
}

function clearAccessRequestResidue() {
  notifiedRequestIds.clear();
  pendingRequests = [];
  pendingSeeded = false;
  accessToasts = [];
  accessMore = null;
  renderPendingBadge();
}

onSignIn('access requests', () => {
  quietly('[quorix] refreshPendingRequests failed', () => refreshPendingRequests());
});

onSignOut('access requests', clearAccessRequestResidue);

// Shown only where the platform has notifications and they are already allowed:
// nothing here ever asks. One tag, so a newer one replaces the older.
function desktopNotify(title, body) {
  try {
    if (typeof Notification !== 'function' || Notification.permission !== 'granted') return;
    new Notification(title, { body, icon: 'crest-256.png', tag: 'quorix-access' });
  } catch (e) { /* a notification is a courtesy */ }
}

// DESKTOP ALERTS in the accounts dialog; a browser feature (the desktop program's
// window never grants it, so the button is hidden there).
async function enableDesktopAlerts() {
  if (window.__QUORIX_SHELL__) return;
  if (typeof Notification !== 'function') {
    await customAlert('NOT SUPPORTED', 'This browser cannot show desktop notifications.');
    return;
  }
  if (Notification.permission === 'granted') {
    await customAlert('ALREADY ON', 'Desktop alerts are already enabled for QUORIX.');
    return;
  }
  if (Notification.permission === 'denied') {
    await customAlert('BLOCKED', 'Notifications are blocked for this site. Re-enable them in your browser settings, then try again.');
    return;
  }
  let answer = 'default';
  try {
    answer = await Notification.requestPermission();
  } catch (e) {
    answer = 'default';
  }
  if (answer === 'granted') desktopNotify('QUORIX', 'Desktop alerts are on. You will be told when someone requests access.');
}

// ---- Orders and who this session is ----------------------------------------------

function pollOrders() {
  if (!session.user || !session.live || !session.channelsLoaded) return Promise.resolve();
  return singleFlight('orders', async (s) => {
    let answer;
    try {
      answer = await pollFetch('/api/channels/orders', false, s);
    } catch (err) {
      if (sameSession(s) && err && (err.status === 401 || err.status === 403)) confirmSession(s);
      return;
    }
    if (!sameSession(s)) return;
    if (answer.notifications && typeof answer.notifications === 'object') applyNotificationSummary(answer.notifications);
    // A promotion can be what makes the ordered net reachable; a rename reloads anyway.
    if (answer.you && await applyServerIdentity(answer.you, s)) return;
    if (!sameSession(s)) return;
    const order = answer.order;
    if (!order || typeof order !== 'object' || order.netId === undefined || order.netId === null) return;
    await obeyOrder(order, s);
  });
}

// Whether the net list is being renamed right now (the row holds typed text).
function renameInProgress() {
  return channels.some((n) => n.editing);
}

// A fetch of the net list that keeps a rename in progress in rename mode; `s`
// is the session it is fetched for.
async function refetchKeepingRename(s = session) {
  const editing = channels.filter((n) => n.editing).map((n) => n.id);
  await refetchChannels(undefined, s);
  for (const id of editing) {
    const net = findNet(id);
    if (net) net.editing = true;
  }
}

async function obeyOrder(order, s) {
  const from = order.from ? String(order.from) : 'COMMAND';
  const netId = order.netId;
  let net = findNet(netId);
  if (!net) {
    // The net may be seconds old.
    await refetchKeepingRename(s);
    if (!sameSession(s)) return;
    paintNetsSoon();
    net = findNet(netId);
  }
  if (!net) {
    const what = order.netName ? String(order.netName) : String(netId);
    addLog('SYSTEM', getCallsign(), `${from} moved you to ${what}, which this client cannot see — the net may have been deleted`, true);
    return;
  }
  addLog('SYSTEM', net.name, `${from} moved you to this net`, true);
  activeChannel = net.id;
  releaseCamPreviewsExcept(net.id);
  s.orderMovedActive = true;
  // Additive by rule: an order joins and never takes the operator off a net.
  if (!net.listening) {
    net.listening = true;
    net.pending = true;
    paintNetsSoon([net.id]);
    await settleNet(net.id);
    // Signed out meanwhile: the net list may be the next operator's.
    if (s.ended) return;
    const now = findNet(netId);
    if (now) now.pending = false;
  }
  paintNetsSoon();
  paintRosterSoon();
  paintSoon(updateTxLabel);
}

// What the server says this session is: a rename made elsewhere reloads the page
// under the new callsign; a role change is applied here. Answers true when it
// started a reload. `s`: the session the answer came for; only it is changed.
async function applyServerIdentity(you, s = session) {
  if (!you || typeof you !== 'object' || typeof you.callsign !== 'string' || typeof you.role !== 'string') return false;
  if (s.ended || !s.user || s.identityChange) return false;
  if (you.callsign !== '' && you.callsign !== s.user.callsign) {
    // The mark stays: the page is about to be replaced, and no later poll may
    // apply the same rename again.
    s.identityChange = true;
    if (await reloadUnderNewCallsign(you.callsign, null, true, s)) return true;
    if (s.ended) return false;
    // Nothing could reload the page: carry on under the new callsign.
    s.user.callsign = you.callsign;
    s.identityChange = false;
    accountChanged(s);
  }
  if ((you.role === 'command') !== (s.user.role === 'command')) {
    s.identityChange = true;
    try {
      await applyOwnRoleChange(you.role, 'clearance withdrawn', s);
    } finally {
      s.identityChange = false;
    }
  }
  return false;
}

// One path for this operator's own role change: the DEMOTE of oneself and a change
// the orders poll sees. It changes the session it was found for, and stops as
// soon as that session has ended (the page may show the next operator by then).
async function applyOwnRoleChange(newRole, reason, s = session) {
  if (s.ended || !s.user) return;
  const wasCommand = s.user.role === 'command';
  const willCommand = newRole === 'command';
  if (wasCommand && !willCommand) {
    // While the COMMAND nets are still in the list.
    disengageOverride(reason);
    const gone = channels.filter((n) => n.type === 'command' && (n.listening || n.tx));
    for (const net of gone) {
      net.listening = false;
      net.tx = false;
      heldNets.delete(net.id);
    }
    // Each settles silent before its room goes.
    await Promise.all(gone.map((n) => settleNet(n.id)));
    if (s.ended) return;
    paintSoon(updatePttVisual);
  }
  s.user.role = newRole;
  if (wasCommand !== willCommand) {
    addLog('SYSTEM', getCallsign(), willCommand ? 'COMMAND clearance granted'
      : 'COMMAND clearance withdrawn — command-only nets and controls are gone; rejoin standard nets with LISTEN', true);
    shellDiag(`own role changed to ${newRole}`);
  }
  if (willCommand) {
    s.mayShare = true;
    s.maySoundboard = true;
  } else {
    // The grants come back with the next media token.
    pendingRequests = [];
    renderPendingBadge();
    outstandingOrders.clear();
    if (atcOpen()) closeAtc();
  }
  accountChanged(s);
  await refetchKeepingRename(s);
  renderChannels();
  paintRosterSoon();
  updateTxLabel();
  await quietly('[quorix] secure channel list after a role change', async () => {
    await refetchThreads(s);
    renderThreadList();
    await loadAndRenderMessages();
  });
}

// A poll refused as a dead session: the account is asked once per session; only
// a dead or withdrawn account ends the sign-in.
function confirmSession(s) {
  return s.flight('session check', async () => {
    let dead = false;
    try {
      const me = await fetchAccount(undefined, s);
      dead = me.status !== 'approved';
    } catch (err) {
      dead = isAuthFailure(err);
    }
    if (dead && s.user) {
      signOut();
      setAuthError('Your QUORIX session has ended. Sign in again.');
    }
  });
}
