// NOTICES: pings and @mentions. They reach an operator on any net, or none, so
// they travel through the server: a summary rides the orders poll, each new one is
// announced once, the header keeps an unread badge, and showing a row in the panel
// is reading it.
//
// Notification ids are 64-bit serials. They stay text from the answer to the read
// call and are sent back exactly as received; a number would lose their last digits.

const NOTIF_LIST_LIMIT = 50;
const NOTIF_RETENTION_DAYS_DEFAULT = 7;
const PING_NOTE_MAX = 140;
// New notices announced one by one in a single poll; the rest are counted.
const NOTIF_ANNOUNCE_MAX = 5;

// Same pattern as the server's: "@" at the start or after anything but an ASCII
// letter or digit, then the callsign (2 to 16 of letters, digits, "_" and "-").
// Net chat marks mentions with it.
const MENTION_RE_CLIENT = /(^|[^A-Za-z0-9])@([A-Za-z0-9_-]{2,16})/g;

let notifUnread = 0;
const notifAnnounced = new Set();
let notifSeeded = false;
let lastNotifSig = null;
let notifRenderGen = 0;

// An id as the server sent it; anything that is not text cannot be sent back
// unchanged, so it counts as no id.
function notifId(n) {
  return n && typeof n.id === 'string' && n.id !== '' ? n.id : null;
}

function notifBadgeText(count) {
  return count > 99 ? '99+' : String(count);
}

function paintNotifBadge() {
  const badge = document.getElementById('notifBadge');
  if (!badge) return;
  const text = notifBadgeText(notifUnread);
  if (badge.textContent !== text) badge.textContent = text;
  const hide = notifUnread <= 0;
  if (badge.hidden !== hide) badge.hidden = hide;
}

function netNameOf(id) {
  const net = id === undefined || id === null ? null : findNet(id);
  return net ? net.name : null;
}

function notifLine(n) {
  const from = typeof n.from_callsign === 'string' && n.from_callsign !== '' ? n.from_callsign : 'someone';
  const head = n.kind === 'ping' ? `${from} pinged you` : `${from} mentioned you in ${netNameOf(n.channel_id) || 'a net'}`;
  const body = typeof n.body === 'string' ? n.body : '';
  return body ? `${head} — ${body}` : head;
}

function notificationsOpen() {
  const overlay = document.getElementById('notifOverlay');
  return !!overlay && !overlay.hidden;
}

function applyNotificationSummary(summary) {
  if (!session.user || !summary || typeof summary !== 'object') return;
  const unread = typeof summary.unread === 'number' && Number.isFinite(summary.unread) ? Math.max(0, Math.floor(summary.unread)) : 0;
  notifUnread = unread;
  paintNotifBadge();
  const latest = (Array.isArray(summary.latest) ? summary.latest : []).filter((n) => n && typeof n === 'object' && notifId(n));
  if (!notifSeeded) {
    // The backlog a session starts with is waiting, not new.
    notifSeeded = true;
    for (const n of latest) notifAnnounced.add(notifId(n));
    if (unread > 0) addLog('SYSTEM', getCallsign(), `${unread} unread notification(s) waiting — open NOTICES`, true);
    return;
  }
  const fresh = [];
  for (const n of latest.slice().reverse()) {
    const id = notifId(n);
    if (notifAnnounced.has(id)) continue;
    notifAnnounced.add(id);
    fresh.push(n);
  }
  // A flood is the newest few and one notice for the rest: a toast each would
  // bury the window, a line each would push everything else out of the log.
  const shown = fresh.slice(-NOTIF_ANNOUNCE_MAX);
  const more = fresh.length - shown.length;
  if (more > 0) {
    showToast('NOTICES', `+${more} more notices`, () => { openNotifications(); });
    addLog('SYSTEM', getCallsign(), `+${more} more notices — open NOTICES`, true);
  }
  for (const n of shown) announceNotification(n);
  // One tone however many arrived: tones started together add up in loudness.
  if (fresh.length) playPingTone();
  const sig = `${unread}:${latest.map(notifId).join(',')}`;
  if (sig !== lastNotifSig) {
    lastNotifSig = sig;
    if (notificationsOpen()) renderNotifications();
  }
}

function announceNotification(n) {
  const ping = n.kind === 'ping';
  const line = notifLine(n);
  showToast(ping ? 'PING' : 'MENTION', line, () => { openNotifications(); });
  addLog('SYSTEM', getCallsign(), line, true);
  desktopNotify(ping ? 'QUORIX — ping' : 'QUORIX — mention', line);
}

// Two short sine tones through the master volume, only on a running context (a
// context the platform keeps suspended stays silent).
function playPingTone() {
  try {
    const ctx = ensureAudioCtx();
    if (!ctx || ctx.state !== 'running') return;
    const out = ensureMasterGain();
    if (!out) return;
    for (const [freq, delay] of [[880, 0], [1320, 0.13]]) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      const t = ctx.currentTime + delay;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.16, t + 0.015);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.11);
      osc.connect(gain);
      gain.connect(out);
      osc.onended = () => {
        try {
          osc.disconnect();
          gain.disconnect();
        } catch (e) { /* already gone */ }
      };
      osc.start(t);
      osc.stop(t + 0.13);
    }
  } catch (e) {
    console.warn('[quorix] ping tone', errorText(e));
  }
}

function notifTime(iso) {
  const at = new Date(iso);
  if (!Number.isFinite(at.getTime())) return '';
  return `${at.toLocaleDateString()} ${at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })}`;
}

function notifRow(n, onGo) {
  const id = notifId(n);
  const unread = n.read_at === undefined || n.read_at === null;
  const row = el('div', `notif-row${unread ? ' unread' : ''}`);
  row.dataset.id = id;
  row.append(
    el('span', 'notif-kind', n.kind === 'ping' ? 'PING' : '@'),
    el('span', 'notif-line', notifLine(n)),
    el('span', 'notif-time', notifTime(n.created_at)),
  );
  const net = n.kind !== 'ping' && n.channel_id !== undefined && n.channel_id !== null ? findNet(n.channel_id) : null;
  if (net) {
    row.classList.add('go');
    row.title = 'Go to that net';
    row.addEventListener('click', () => onGo(net.id));
  }
  return row;
}

// Paints the panel; answers the ids of the unread rows it put on screen, or null
// when it painted nothing it can vouch for.
async function renderNotifications() {
  notifRenderGen += 1;
  const gen = notifRenderGen;
  const list = document.getElementById('notifList');
  if (!list) return null;
  if (!list.querySelector('.notif-row')) list.replaceChildren(el('div', 'list-note dim', 'loading…'));
  let answer;
  try {
    answer = await apiFetch(`/api/notifications?limit=${NOTIF_LIST_LIMIT}`);
  } catch (err) {
    // What is on screen stays; only an empty panel says why it is empty.
    if (gen === notifRenderGen && !list.querySelector('.notif-row')) {
      list.replaceChildren(el('div', 'list-note bad', `could not load notifications: ${errorText(err)}`));
    }
    return null;
  }
  if (gen !== notifRenderGen || !session.user) return null;
  const items = (Array.isArray(answer.notifications) ? answer.notifications : []).filter((n) => n && typeof n === 'object' && notifId(n));
  const scroll = list.scrollTop;
  if (!items.length) {
    const days = typeof answer.retentionDays === 'number' && answer.retentionDays > 0 ? answer.retentionDays : NOTIF_RETENTION_DAYS_DEFAULT;
    list.replaceChildren(el('div', 'list-note', `Nothing yet. Pings and @mentions land here, kept for ${days} days.`));
    return [];
  }
  const unreadIds = [];
  const rows = items.map((n) => {
    if (n.read_at === undefined || n.read_at === null) unreadIds.push(notifId(n));
    return notifRow(n, (netId) => {
      closeNotifications();
      selectChannel(netId);
      updateTxLabel();
    });
  });
  list.replaceChildren(...rows);
  list.scrollTop = scroll;
  return unreadIds;
}

// Opening the panel reads exactly the unread rows it showed, never all: a ping
// that lands between the list and the read call stays unread.
async function openNotifications() {
  if (!session.user) return;
  const s = session;
  showEl('notifOverlay', true);
  const ids = await renderNotifications();
  if (!ids || !ids.length) return;
  let answer;
  try {
    answer = await apiFetch('/api/notifications/read', { method: 'POST', body: JSON.stringify({ ids }) }, { session: s });
  } catch (err) {
    return;
  }
  const sent = new Set(ids);
  const list = document.getElementById('notifList');
  for (const row of list ? list.querySelectorAll('.notif-row.unread') : []) {
    if (sent.has(row.dataset.id)) row.classList.remove('unread');
  }
  const marked = typeof answer.marked === 'number' && Number.isFinite(answer.marked) ? Math.max(0, answer.marked) : 0;
  notifUnread = Math.max(0, notifUnread - marked);
  paintNotifBadge();
  if (notifUnread === 0) lastNotifSig = '0:';
}

function closeNotifications() {
  showEl('notifOverlay', false);
}

// Cut to the server's cap without splitting a character made of two code units.
function clipPingNote(text) {
  const s = String(text === null || text === undefined ? '' : text);
  if (s.length <= PING_NOTE_MAX) return s;
  const cut = s.slice(0, PING_NOTE_MAX);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

async function pingOperator(callsign) {
  if (!session.user) return;
  const s = session;
  const typed = await showModal({
    title: `PING ${callsign}`,
    body: 'Optional note, up to 140 characters. Anything longer belongs in net chat.',
    withInput: true,
    maxLength: PING_NOTE_MAX,
    okLabel: 'PING',
    session: s,
  });
  if (typed === null || typed === undefined) return;
  const note = clipPingNote(typed);
  try {
    await apiFetch('/api/notifications/ping', { method: 'POST', body: JSON.stringify({ callsign, note }) }, { session: s });
    addLog('SYSTEM', getCallsign(), `pinged ${callsign}`, true);
  } catch (err) {
    addLog('SYSTEM', getCallsign(), `could not ping ${callsign}: ${errorText(err)}`, true);
  }
}

function clearNoticesResidue() {
  // A render of the old session still in flight must not paint into the emptied list.
  notifRenderGen += 1;
  notifSeeded = false;
  notifAnnounced.clear();
  notifUnread = 0;
  lastNotifSig = null;
  const list = document.getElementById('notifList');
  if (list) list.replaceChildren();
  const badge = document.getElementById('notifBadge');
  if (badge) {
    badge.textContent = '0';
    badge.hidden = true;
  }
  closeNotifications();
}

onSignOut('notices', clearNoticesResidue);

(function wireNotices() {
  wire('notifBtn', 'click', () => { openNotifications(); });
  wire('notifClose', 'click', () => closeNotifications());
  wire('notifOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeNotifications(); });
})();
