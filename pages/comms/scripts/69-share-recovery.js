// Zarezero Dod freeze detection and recovery, on the viewer's side only. The media
// server may pause one subscriber's copy when that downlink cannot carry it (a
// share has no lower layer to fall back to), and a track can also wedge without
// the server saying so. This says which of the two happened and to whom, retries
// once by itself for this viewer, and always offers REFRESH. Nothing here reaches
// the publisher or another viewer. Every timer is one-shot, armed by an event.

// The server resumes by itself when it can; retrying at once would fight that.
const SHARE_PAUSE_GRACE_MS = 10000;
// One automatic retry per stream in this window, or a downlink that cannot carry
// the stream gets a re-subscribe storm that worsens the congestion.
const SHARE_RETRY_THROTTLE_MS = 180000;
const SHARE_REFRESH_WATCHDOG_MS = 12000;
// Between the drop and the new request: in the same turn the server could
// collapse the two into nothing.
const SHARE_RESUBSCRIBE_GAP_MS = 250;

const shareRetryTimers = new Map();      // key -> pending grace timer
const shareRetriedAt = new Map();        // key -> when the last automatic retry went out
const camRefreshing = new Map();         // key -> true while our own re-subscribe is in flight
const shareRefreshWatchdogs = new Map(); // key -> pending watchdog

// Two flags, kept apart: a pause stops the media and so fires "mute" a few
// seconds later too, and merging them would call a bandwidth pause signal loss.
function shareHealth(entry) {
  if (!entry) return 'active';
  if (entry.sfuPaused) return 'paused';
  if (entry.flowing === false) return 'lost';
  return 'active';
}

function watchShareHealth(channelId, identity, entry) {
  const mst = entry.track && entry.track.mediaStreamTrack;
  if (!mst || typeof mst.addEventListener !== 'function') return;
  const onMute = () => noteShareHealth(channelId, identity, { flowing: false });
  const onUnmute = () => noteShareHealth(channelId, identity, { flowing: true });
  mst.addEventListener('mute', onMute);
  mst.addEventListener('unmute', onUnmute);
  entry.offHealth = () => {
    mst.removeEventListener('mute', onMute);
    mst.removeEventListener('unmute', onUnmute);
  };
  // Subscribed with nothing flowing yet: what a refresh into a downlink that
  // still cannot carry the stream produces.
  if (mst.muted === true) noteShareHealth(channelId, identity, { flowing: false });
}

// The room's stream-state event, for screen-share publications only.
function noteShareStreamState(channelId, identity, state) {
  const S = window.LivekitClient && window.LivekitClient.Track && window.LivekitClient.Track.StreamState;
  const paused = (S && S.Paused) || 'paused';
  noteShareHealth(channelId, identity, { sfuPaused: state === paused });
}

function noteShareHealth(channelId, identity, patch) {
  const entry = shareEntry(channelId, identity);
  if (!entry) return;
  const before = shareHealth(entry);
  if (patch && typeof patch.sfuPaused === 'boolean') entry.sfuPaused = patch.sfuPaused;
  if (patch && typeof patch.flowing === 'boolean') entry.flowing = patch.flowing;
  const after = shareHealth(entry);
  if (before === after) return;
  const lines = {
    paused: `${identity}'s Zarezero Dod was paused for YOU by the server — your connection could not carry it. Others may still be watching normally.`,
    lost: `${identity}'s Zarezero Dod stopped arriving — no video is reaching this machine.`,
    active: `${identity}'s Zarezero Dod is flowing again`,
  };
  addLog('SYSTEM', netTitle(channelId), lines[after], true);
  if (after === 'active') clearShareRecovery(channelId, identity);
  else armShareRecovery(channelId, identity);
  renderShareViewer();
}

function armShareRecovery(channelId, identity) {
  const key = shareKey(channelId, identity);
  if (shareRetryTimers.has(key)) return;
  shareRetryTimers.set(key, setTimeout(() => {
    shareRetryTimers.delete(key);
    const entry = shareEntry(channelId, identity);
    if (!entry || shareHealth(entry) === 'active') return;
    const last = shareRetriedAt.get(key);
    if (last !== undefined && Date.now() - last < SHARE_RETRY_THROTTLE_MS) {
      addLog('SYSTEM', netTitle(channelId), `${identity}'s Zarezero Dod is still stalled — the automatic retry has already been used, press REFRESH on the tile to try again`, true);
      return;
    }
    // A refresh refused (in flight, no handle) spends nothing.
    if (refreshShareSubscription(channelId, identity, true)) shareRetriedAt.set(key, Date.now());
  }, SHARE_PAUSE_GRACE_MS));
}

function clearShareRecovery(channelId, identity) {
  const key = shareKey(channelId, identity);
  const timer = shareRetryTimers.get(key);
  if (timer !== undefined) clearTimeout(timer);
  shareRetryTimers.delete(key);
}

function clearShareRefreshWatchdog(key) {
  const timer = shareRefreshWatchdogs.get(key);
  if (timer !== undefined) clearTimeout(timer);
  shareRefreshWatchdogs.delete(key);
}

// For this viewer only: the subscription message carries only our own
// subscriptions. The flag, read at every step, is the one authority on whether
// the refresh is still ours to finish.
function refreshShareSubscription(channelId, identity, automatic) {
  const key = shareKey(channelId, identity);
  if (camRefreshing.get(key) === true) return false;
  const entry = shareEntry(channelId, identity);
  const pub = entry && entry.pub;
  const net = netTitle(channelId);
  if (!pub || typeof pub.setSubscribed !== 'function') {
    addLog('SYSTEM', net, `cannot refresh ${identity}'s Zarezero Dod — no subscription handle for it. Turn LISTEN off and on for this net instead.`, true);
    return false;
  }
  camRefreshing.set(key, true);
  addLog('SYSTEM', net, automatic
    ? `automatically re-requesting ${identity}'s Zarezero Dod — this affects your client only`
    : `re-requesting ${identity}'s Zarezero Dod — this affects your client only`, true);
  renderShareViewer();
  try {
    pub.setSubscribed(false);
  } catch (err) {
    camRefreshing.delete(key);
    addLog('SYSTEM', net, `could not drop the subscription to ${identity}: ${errorText(err)}`, true);
    renderShareViewer();
    return false;
  }
  setTimeout(() => {
    if (camRefreshing.get(key) !== true) return;
    try {
      pub.setSubscribed(true);
    } catch (err) {
      camRefreshing.delete(key);
      clearShareRefreshWatchdog(key);
      addLog('SYSTEM', net, `could not re-subscribe to ${identity}: ${errorText(err)}`, true);
      renderShareViewer();
    }
  }, SHARE_RESUBSCRIBE_GAP_MS);
  clearShareRefreshWatchdog(key);
  shareRefreshWatchdogs.set(key, setTimeout(() => {
    shareRefreshWatchdogs.delete(key);
    if (camRefreshing.get(key) !== true) return;
    camRefreshing.delete(key);
    addLog('SYSTEM', netTitle(channelId), `${identity}'s Zarezero Dod did not come back after a refresh — they may have stopped sharing.`, true);
    renderShareViewer();
  }, SHARE_REFRESH_WATCHDOG_MS));
  return true;
}

const SHARE_STATE_PANELS = {
  working: ['RE-SUBSCRIBING…', 'Asking the server for this stream again. Only your client is affected.'],
  paused: ['PAUSED — BANDWIDTH', 'The server stopped sending this stream to YOU because your connection could not carry it. Other viewers are not necessarily affected, and the operator streaming has done nothing wrong.'],
  lost: ['SIGNAL LOST', 'No video is arriving for this stream. The connection may have wedged, or they may have stopped sharing.'],
};

// A frozen frame with nothing on it reads as the streamer's fault: the panel says
// which of the two things happened and to whom. REFRESH is always there, since a
// wedge nobody reported looks exactly like a still picture.
function appendShareControls(host, channelId, identity) {
  const key = shareKey(channelId, identity);
  const working = camRefreshing.get(key) === true;
  const btn = el('button', 'mini-btn share-refresh', working ? 'WORKING…' : 'REFRESH',
    'Re-request this stream for YOUR client only. It does not touch the person streaming, and it does not touch anyone else watching.');
  btn.type = 'button';
  btn.disabled = working;
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    refreshShareSubscription(channelId, identity, false);
  });
  const health = shareHealth(shareEntry(channelId, identity));
  const state = working ? 'working' : health === 'active' ? null : health;
  if (!state) {
    host.append(btn);
    return;
  }
  const [head, text] = SHARE_STATE_PANELS[state];
  const panel = el('div', `share-state ${state}`);
  panel.append(el('div', 'share-state-head', head), el('div', 'share-state-text', text), btn);
  host.append(panel);
}

// A left net's expired stamps: an expired stamp answers like none, so this only
// keeps the table from growing.
function dropShareRetryStamps(channelId) {
  const now = Date.now();
  for (const [key, at] of Array.from(shareRetriedAt)) {
    if (netOfShareKey(key) === channelId && now - at >= SHARE_RETRY_THROTTLE_MS) shareRetriedAt.delete(key);
  }
}

function clearRecoveryResidue() {
  for (const t of shareRetryTimers.values()) clearTimeout(t);
  shareRetryTimers.clear();
  for (const t of shareRefreshWatchdogs.values()) clearTimeout(t);
  shareRefreshWatchdogs.clear();
  camRefreshing.clear();
  shareRetriedAt.clear();
}
