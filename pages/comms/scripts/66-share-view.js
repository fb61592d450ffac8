// Zarezero Dod, the viewer's side: the streams arriving here, the viewer dialog
// (one stage or a multiview grid), the one route every surface uses to open a
// stream, the CAM tags and roster thumbnails.
//
// A stream arrives only on a net this operator monitors: the library subscribes
// to every track of a joined room, so showing it anywhere costs the server
// nothing more. Watching a net that is not monitored means joining it, which is
// asked and never done behind the operator's back.
//
// For the desktop cam compositor (the shell's camSources()):
//   liveRemoteShares() -> [{ netId, identity, el }] for every share arriving here,
//     grouped by net in arrival order. `el` is the share's own video element, kept
//     for the stream's whole life and moved between the stage, the tiles and the
//     compositor; hand it over, never copy or destroy it. It may be out of the page
//     (and then paused): start it again before drawing.
//   camIdentitiesOn(netId) -> the identities whose share arrives on that net.
//   camTagWho(netId) -> everyone live on that net by the directory's union
//     (arriving here or in the server's snapshot), without this operator.

const SHARE_MODE_KEY = 'quorix_share_mode';

const screenShares = new Map();   // net id -> Map identity -> entry
let shareViewing = null;          // the key of the stream on the stage (or pinned for it)
// A stream asked for by watchCam that has not arrived yet (a join is a handshake
// and the track follows it): it takes the stage when it comes, whatever the
// viewer showed meanwhile.
let shareAwaited = null;
let shareMode = (() => {
  let stored = null;
  try { stored = prefRead(SHARE_MODE_KEY); } catch (e) { /* unreadable storage: single */ }
  return stored === 'multi' ? 'multi' : 'single';
})();
const camPreviewEls = new Map();  // key -> the roster thumbnail of that stream

function shareKey(channelId, identity) {
  return `${channelId}/${identity}`;
}

// The net id is the part before the first "/", so net "1" never matches "12/X".
function netOfShareKey(key) {
  const at = key.indexOf('/');
  return at < 0 ? key : key.slice(0, at);
}

function shareEntry(channelId, identity) {
  const net = screenShares.get(channelId);
  return (net && net.get(identity)) || null;
}

function anyShares() {
  const out = [];
  for (const [channelId, byId] of screenShares) {
    for (const [identity, entry] of byId) out.push({ channelId, identity, entry, key: shareKey(channelId, identity) });
  }
  return out;
}

function sharesOnNet(channelId) {
  return Array.from((screenShares.get(channelId) || new Map()).keys());
}

function camIdentitiesOn(netId) {
  return sharesOnNet(netId);
}

function liveRemoteShares() {
  return anyShares().filter((s) => s.entry.el).map((s) => ({ netId: s.channelId, identity: s.identity, el: s.entry.el }));
}

function camTagWho(channelId) {
  const me = getCallsign();
  return camsOnNetAnywhere(channelId).filter((id) => id !== me);
}

// Taking a media element out of the page pauses it and putting it back does not
// restart it; without this a frozen frame would be labelled healthy.
function kickShareVideo(el) {
  if (!el || typeof el.play !== 'function') return;
  try {
    const p = el.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch (e) { /* a repaint already moved on */ }
}

function shareVideoFor(track) {
  const el = track.attach();
  el.autoplay = true;
  el.playsInline = true;
  el.muted = true;
  el.classList.add('share-video');
  return el;
}

function paintAfterShareChange(channelId) {
  updateCamLiveButton();
  updateCamDirectoryButton();
  if (camDirectoryOpen()) renderCamDirectory();
  paintNetsSoon([channelId]);
  paintRosterSoon(false);
}

function addRemoteShare(channelId, identity, track, publication) {
  if (!track || !publication || publication.source !== trackSource('ScreenShare')) return;
  if (identity === undefined || identity === null || identity === '') return;
  const key = shareKey(channelId, identity);
  const wasRefresh = camRefreshing.get(key) === true;
  // The old entry's health listeners must not write onto the new stream.
  removeRemoteShare(channelId, identity);
  let el;
  try {
    el = shareVideoFor(track);
  } catch (e) {
    console.warn('[quorix] a Zarezero Dod could not be attached', errorText(e));
    return;
  }
  const entry = { track, el, pub: publication || null, sfuPaused: false, flowing: true, offHealth: null };
  if (!screenShares.has(channelId)) screenShares.set(channelId, new Map());
  screenShares.get(channelId).set(identity, entry);
  kickShareVideo(el);
  watchShareHealth(channelId, identity, entry);
  const netName = netTitle(channelId);
  if (wasRefresh) {
    clearShareRefreshWatchdog(key);
    camRefreshing.delete(key);
    shareViewing = key;
    addLog('SYSTEM', netName, `${identity}'s Zarezero Dod is back — subscription re-established`, true);
  } else {
    addLog('SYSTEM', netName, `${identity} is live on Zarezero Dod — open ZAREZERO DOD to watch`, true);
    showToast('ZAREZERO DOD', `${identity} is live on ${netName}`, () => openShareViewer());
  }
  if (shareAwaited === key) {
    shareAwaited = null;
    shareViewing = key;
  }
  if (shareViewing === null) shareViewing = key;
  renderShareViewer();
  followCamStage();
  paintAfterShareChange(channelId);
}

function removeRemoteShare(channelId, identity) {
  const entry = shareEntry(channelId, identity);
  if (!entry) return;
  const key = shareKey(channelId, identity);
  releaseCamPreview(channelId, identity);
  if (typeof entry.offHealth === 'function') {
    try { entry.offHealth(); } catch (e) { /* the track is going */ }
  }
  clearShareRecovery(channelId, identity);
  try {
    const detached = entry.track.detach();
    for (const d of Array.isArray(detached) ? detached : [detached]) if (d && d.remove) d.remove();
  } catch (e) { /* removed below */ }
  if (entry.el) entry.el.remove();
  const byId = screenShares.get(channelId);
  byId.delete(identity);
  if (!byId.size) screenShares.delete(channelId);
  paintAfterShareChange(channelId);
  // Our own refresh of it brings it straight back; the pin waits for it.
  if (shareViewing === key && camRefreshing.get(key) !== true) {
    const first = anyShares()[0];
    shareViewing = first ? first.key : null;
  }
  renderShareViewer();
  followCamStage();
}

// Every share of one net, when its room is left or lost.
function releaseNetShares(channelId) {
  let moved = false;
  if (shareAwaited !== null && netOfShareKey(shareAwaited) === channelId) shareAwaited = null;
  for (const key of Array.from(camRefreshing.keys())) {
    if (netOfShareKey(key) !== channelId) continue;
    clearShareRefreshWatchdog(key);
    camRefreshing.delete(key);
    if (shareViewing === key) {
      const other = anyShares().find((s) => s.channelId !== channelId);
      shareViewing = other ? other.key : null;
      moved = true;
    }
  }
  if (moved) {
    renderShareViewer();
    followCamStage();
  }
  for (const identity of sharesOnNet(channelId)) removeRemoteShare(channelId, identity);
  screenShares.delete(channelId);
}

// ---- the viewer dialog ----

function shareViewerShown() {
  const overlay = document.getElementById('shareOverlay');
  return !!overlay && !overlay.hidden;
}

// The stream single view shows: the pin when it is live, else the first.
function stagedShare(list) {
  const all = list || anyShares();
  return all.find((s) => s.key === shareViewing) || all[0] || null;
}

function multiviewOn(list) {
  return shareMode === 'multi' && list.length > 1;
}

function gridColumnsFor(n) {
  if (n <= 1) return 1;
  if (n <= 4) return 2;
  if (n <= 9) return 3;
  return 4;
}

function announceWatching() {
  syncCamAnnounce();
  ensureCamBeacon();
  renderCamWatchers();
}

function openShareViewer() {
  showEl('shareOverlay', true);
  renderShareViewer();
  announceWatching();
}

function closeShareViewer() {
  showEl('shareOverlay', false);
  shareAwaited = null;
  announceWatching();
}

function shareLabel(s) {
  return el('div', 'share-label', `${s.identity}  ·  ${netTitle(s.channelId)}`);
}

function renderShareViewer() {
  const tabs = document.getElementById('shareTabs');
  const grid = document.getElementById('shareGrid');
  const stage = document.getElementById('shareStage');
  const none = document.getElementById('shareNone');
  const modeBtn = document.getElementById('shareModeBtn');
  if (!tabs || !grid || !stage || !none || !modeBtn) return;
  const list = anyShares();
  tabs.replaceChildren();
  // Taken out, never destroyed: each element lives as long as its stream.
  for (const child of Array.from(stage.children)) if (child !== none) child.remove();
  grid.replaceChildren();
  modeBtn.hidden = list.length <= 1;
  setText(modeBtn, shareMode === 'multi' ? '▣ SINGLE VIEW' : `▦ MULTIVIEW (${list.length})`);
  if (!list.length) {
    const refreshing = Array.from(camRefreshing.values()).some((v) => v === true);
    setText(none, refreshing
      ? 'Re-subscribing — asking the server for the stream again. Your client only.'
      : 'No Zarezero Dod is live on the nets you are monitoring.');
    none.hidden = false;
    stage.hidden = false;
    grid.hidden = true;
    return;
  }
  none.hidden = true;
  if (multiviewOn(list)) {
    stage.hidden = true;
    grid.hidden = false;
    grid.style.gridTemplateColumns = `repeat(${gridColumnsFor(list.length)}, minmax(0, 1fr))`;
    for (const s of list) {
      const tile = el('div', `share-tile${s.key === shareViewing ? ' on' : ''}`, undefined, `Click to watch ${s.identity} full size`);
      tile.append(s.entry.el);
      kickShareVideo(s.entry.el);
      tile.append(shareLabel(s));
      appendShareControls(tile, s.channelId, s.identity);
      tile.addEventListener('click', () => {
        shareViewing = s.key;
        shareAwaited = null;
        setShareMode('single');
      });
      grid.append(tile);
    }
    return;
  }
  stage.hidden = false;
  grid.hidden = true;
  const shown = stagedShare(list);
  shareViewing = shown.key;
  for (const s of list) {
    const tab = el('button', `share-tab${s.key === shown.key ? ' on' : ''}`, `${s.identity} · ${netTitle(s.channelId)}`);
    tab.type = 'button';
    tab.addEventListener('click', () => selectShare(s.channelId, s.identity));
    tabs.append(tab);
  }
  stage.append(shown.entry.el);
  kickShareVideo(shown.entry.el);
  stage.append(shareLabel(shown));
  appendShareControls(stage, shown.channelId, shown.identity);
}

function setShareMode(mode) {
  shareMode = mode === 'multi' ? 'multi' : 'single';
  prefWrite(SHARE_MODE_KEY, shareMode);
  renderShareViewer();
  announceWatching();
}

function selectShare(channelId, identity) {
  shareViewing = shareKey(channelId, identity);
  shareAwaited = null;
  renderShareViewer();
  announceWatching();
}

// The one route in: the net row's CAM tag (identity null), a roster tag or
// thumbnail, the directory.
async function watchCam(channelId, identity) {
  const net = findNet(channelId);
  if (!net) return false;
  if (netRestricted(net)) {
    customAlert('ACCESS DENIED', 'COMMAND clearance is required for that net.');
    return false;
  }
  if (!net.listening) {
    const who = identity || camTagWho(channelId)[0] || 'Someone';
    const ok = await customConfirm(`NOT MONITORING ${net.name}`,
      `${who} is live on ${net.name}, but you are not monitoring that net, so the stream is not reaching this machine at all. `
      + `Turn LISTEN on for ${net.name} and open the viewer? You will hear the net too, and it stays joined until you turn LISTEN off again.`);
    if (!ok) return false;
    const still = findNet(channelId);
    if (!still) return false;
    // Something else may have joined it while the question was up.
    if (!still.listening) await toggleListen(channelId);
    const after = findNet(channelId);
    if (!after || !after.listening) return false;
  }
  const me = getCallsign();
  const pick = identity ? (identity !== me ? identity : null) : (camTagWho(channelId)[0] || null);
  if (pick) {
    shareViewing = shareKey(channelId, pick);
    shareAwaited = shareEntry(channelId, pick) ? null : shareViewing;
  }
  if (identity && shareMode === 'multi') {
    shareMode = 'single';
    prefWrite(SHARE_MODE_KEY, shareMode);
  }
  openShareViewer();
  return true;
}

// ---- CAM tags and roster thumbnails ----

function camTagEl(channelId, identity) {
  const net = findNet(channelId);
  const monitored = !!net && !!net.listening;
  const title = monitored
    ? `${identity} is live on Zarezero Dod — click to watch`
    : `${identity} is live on ${net ? net.name : channelId}, which you are not monitoring. Click to LISTEN on that net and watch.`;
  const tag = el('button', `tag cam${monitored ? '' : ' remote'}`, 'CAM', title);
  tag.type = 'button';
  beatWatch(tag);
  tag.addEventListener('click', (ev) => {
    ev.stopPropagation();
    watchCam(channelId, identity);
  });
  return tag;
}

function camPreviewReady(channelId, identity) {
  const entry = shareEntry(channelId, identity);
  return !!entry && !!entry.track;
}

function camPreviewFor(channelId, identity) {
  if (!camPreviewReady(channelId, identity)) return null;
  const key = shareKey(channelId, identity);
  let v = camPreviewEls.get(key);
  if (!v) {
    try {
      v = document.createElement('video');
      v.autoplay = true;
      v.playsInline = true;
      v.muted = true;
      shareEntry(channelId, identity).track.attach(v);
    } catch (e) {
      return null;
    }
    v.className = 'op-cam-prev';
    v.title = `${identity}'s Zarezero Dod — click to watch it full size`;
    v.addEventListener('click', (ev) => {
      ev.stopPropagation();
      watchCam(channelId, identity);
    });
    camPreviewEls.set(key, v);
  }
  kickShareVideo(v);
  return v;
}

// The roster's call: the thumbnail onto an operator's card.
function attachCamPreview(card, channelId, identity) {
  const v = camPreviewFor(channelId, identity);
  if (!v) return;
  card.append(v);
  kickShareVideo(v);
}

function releaseCamPreview(channelId, identity) {
  const key = shareKey(channelId, identity);
  const v = camPreviewEls.get(key);
  if (!v) return;
  const entry = shareEntry(channelId, identity);
  // Only this element: the subscription is not ours to touch.
  try { if (entry) entry.track.detach(v); } catch (e) { /* removed below */ }
  v.remove();
  camPreviewEls.delete(key);
  invalidateRosterDrawing();
}

function releaseCamPreviews() {
  for (const key of Array.from(camPreviewEls.keys())) {
    const at = key.indexOf('/');
    releaseCamPreview(key.slice(0, at), key.slice(at + 1));
  }
}

function releaseRosterCamPreviews() {
  releaseCamPreviews();
}

function releaseCamPreviewsExcept(channelId) {
  for (const key of Array.from(camPreviewEls.keys())) {
    if (netOfShareKey(key) === channelId) continue;
    const at = key.indexOf('/');
    releaseCamPreview(key.slice(0, at), key.slice(at + 1));
  }
}

// The viewer's part of sign-out; the rooms have taken their shares with them.
function clearViewerResidue() {
  for (const channelId of Array.from(screenShares.keys())) releaseNetShares(channelId);
  releaseCamPreviews();
  shareViewing = null;
  shareAwaited = null;
  showEl('shareOverlay', false);
  clearWatcherResidue();
  clearRecoveryResidue();
  closeCamDirectory();
  renderShareViewer();
}

(function wireShareViewer() {
  wire('shareCloseBtn', 'click', closeShareViewer);
  wire('shareModeBtn', 'click', () => setShareMode(shareMode === 'multi' ? 'single' : 'multi'));
})();
