// Zarezero Dod, the publisher's side: the quality presets, the SHARE button, the
// pre-flight dialog, starting a capture and stopping it. The media token decides
// what may be published; the flags here only decide what is offered, and keep
// the page from claiming or keeping a share the token or the server withdrew.
//
// The media server forwards and never transcodes, so what the publisher picks is
// what every viewer receives: 30 frames at most, one layer, never any sound.

const CAM_QUALITY_KEY = 'quorix_cam_quality';
const CAM_PRESETS = {
  high: { label: 'HIGH', width: 1920, height: 1080, fps: 30, bitrate: 3000000, subs: 13 },
  standard: { label: 'STANDARD', width: 1920, height: 1080, fps: 24, bitrate: 1500000, subs: 26 },
  low: { label: 'LOW', width: 1280, height: 720, fps: 15, bitrate: 800000, subs: 49 },
};
const CAM_PRESET_DEFAULT = 'high';
// How long the pre-flight's backdrop outlives its box: the second click of a
// double-clicked GO LIVE lands here instead of on a LISTEN toggle behind it.
const CAM_PREFLIGHT_SHIELD_MS = 300;

function isCamPreset(key) {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(CAM_PRESETS, key);
}

let camQuality = (() => {
  let stored = null;
  try { stored = prefRead(CAM_QUALITY_KEY); } catch (e) { /* unreadable storage: the default */ }
  return isCamPreset(stored) ? stored : CAM_PRESET_DEFAULT;
})();

let sharingNet = null;       // the net this operator publishes to, once the publish landed
let shareStarting = null;    // the net a capture is being started for (the picker may be open)
let shareStartSeq = 0;       // start claims, so a late capture never clears a newer one's guard
let shareTrack = null;       // the local screen track of the running share
let camPreflightClosing = null;
let camPreflightNet = null;  // the net the open (or closing) dialog named

function camPreset() {
  return CAM_PRESETS[isCamPreset(camQuality) ? camQuality : CAM_PRESET_DEFAULT];
}

function camPresetSummary(preset) {
  const mbps = (preset.bitrate / 1e6).toFixed(1).replace(/\.0$/, '');
  return `${preset.height}p${preset.fps} @ ${mbps} Mbps`;
}

function camPresetHint(key, sharing) {
  const p = CAM_PRESETS[key];
  const tail = key === 'low' ? ' (covers the whole org).' : '.';
  const live = sharing ? ' Changing now applies bitrate live; resolution on the next share.' : '';
  return `${camPresetSummary(p)} — about ${p.subs} watchers per stream with six streams live${tail}${live}`;
}

// The one answer to where a share would go: the selected net, when joined.
function shareTargetNet() {
  const net = findNet(activeChannel);
  return net && rooms.has(net.id) ? net : null;
}

function canCapture() {
  try {
    return !!navigator.mediaDevices && typeof navigator.mediaDevices.getDisplayMedia === 'function';
  } catch (e) {
    return false;
  }
}

// The media server's permission message: publishing at all, and either every
// source (an empty list) or the screen share among them. The list carries the
// protocol's numbers; the library maps them when it can, so a renumbering on its
// side never reads as a withdrawal.
function permitsScreenShare(perm) {
  if (!perm || perm.canPublish !== true) return false;
  const sources = perm.canPublishSources;
  if (!Array.isArray(sources) || sources.length === 0) return true;
  const T = window.LivekitClient && window.LivekitClient.Track;
  const screen = trackSource('ScreenShare');
  return sources.some((s) => {
    if (s === screen) return true;
    if (T && typeof T.sourceFromProto === 'function') {
      try { return T.sourceFromProto(s) === screen; } catch (e) { /* fall back to the number */ }
    }
    return s === 3;
  });
}

// Preset rows and hints: the push-to-talk panel's and the pre-flight's. Looked up
// once; an empty lookup is repeated next time.
let camQualityButtons = null;
let camQualityHints = null;

function renderCamQuality() {
  if (!camQualityButtons || !camQualityButtons.length) {
    camQualityButtons = Array.from(document.querySelectorAll('#camQuality [data-q], #preflightQuality [data-q]'));
  }
  if (!camQualityHints || !camQualityHints.length) {
    camQualityHints = ['camQualityHint', 'preflightQualityHint'].map((id) => document.getElementById(id)).filter(Boolean);
  }
  for (const b of camQualityButtons) {
    const key = b.dataset.q;
    b.classList.toggle('on', key === camQuality);
    if (isCamPreset(key)) {
      const p = CAM_PRESETS[key];
      const title = `${p.label} — ${camPresetSummary(p)}, about ${p.subs} watchers per stream with six streams live`;
      if (b.title !== title) b.title = title;
    }
  }
  const text = camPresetHint(isCamPreset(camQuality) ? camQuality : CAM_PRESET_DEFAULT, sharingNet !== null);
  for (const h of camQualityHints) setText(h, text);
}

async function setCamQuality(quality) {
  if (!isCamPreset(quality)) return;
  camQuality = quality;
  prefWrite(CAM_QUALITY_KEY, quality);
  renderCamQuality();
  if (sharingNet === null) return;
  const p = camPreset();
  const applied = await applyCamQualityLive();
  addLog(getCallsign(), 'SHARE', applied
    ? `Zarezero Dod now ${p.label} — bitrate and framerate applied live; ${p.width}x${p.height} takes effect next share`
    : `Zarezero Dod set to ${p.label} — takes effect on the next share`, true);
  renderCamQuality();
}

function localCamPublication() {
  const room = sharingNet === null ? null : rooms.get(sharingNet);
  const lp = room && room.localParticipant;
  if (!lp || typeof lp.getTrackPublication !== 'function') return null;
  return lp.getTrackPublication(trackSource('ScreenShare')) || null;
}

// The encoder half of a preset, on the running sender. A new resolution needs a
// new capture and with it the picker again, which is never done behind the
// operator's back.
async function applyCamQualityLive() {
  const pub = localCamPublication();
  const sender = pub && pub.track && pub.track.sender;
  if (!sender || typeof sender.getParameters !== 'function') return false;
  const p = camPreset();
  try {
    const params = sender.getParameters();
    if (!params || !Array.isArray(params.encodings) || !params.encodings.length) return false;
    for (const enc of params.encodings) {
      enc.maxBitrate = p.bitrate;
      enc.maxFramerate = p.fps;
    }
    await sender.setParameters(params);
    return true;
  } catch (err) {
    addLog('SYSTEM', 'SHARE', `could not change cam quality on the running stream: ${errorText(err)}`, true);
    return false;
  }
}

// Writes a boolean property only when it differs: these run on every presence poll
// and roster repaint, and a same-value write still touches the attribute.
function setFlag(node, prop, value) {
  if (node && node[prop] !== value) node[prop] = value;
}

function shareLine(text) {
  addLog('SYSTEM', 'SHARE', text, true);
}

function updateShareButton() {
  const net = findNet(activeChannel);
  const joined = !!net && !!net.listening && rooms.has(net.id);
  renderCamQuality();
  if (camPreflightShown() && !(session.mayShare && joined && sharingNet === null)) closeCamPreflight();
  followCamPreflightTarget();
  const btn = document.getElementById('shareBtn');
  const hint = document.getElementById('shareHint');
  if (!btn || !hint) return;
  if (sharingNet !== null) {
    setFlag(btn, 'disabled', false);
    btn.classList.add('live');
    setText(btn, `■ STOP ZAREZERO DOD — ${netTitle(sharingNet)}`);
    setText(hint, `Live at ${camPreset().label}, capped so voice keeps priority.`);
    return;
  }
  btn.classList.remove('live');
  setText(btn, 'ZAREZERO DOD — SHARE TO THIS NET');
  if (shareStarting !== null) {
    setFlag(btn, 'disabled', true);
    setText(hint, 'waiting for your screen picker…');
    return;
  }
  const capture = canCapture();
  setFlag(btn, 'disabled', !(session.mayShare && joined && capture));
  let text;
  if (!capture) text = 'screen sharing is not available on this device.';
  else if (!session.mayShare) text = 'Zarezero Dod is granted by COMMAND.';
  else if (joined) text = `Broadcasts to ${net.name}. Everyone monitoring that net can watch.`;
  else text = 'Enable LISTEN on a net to broadcast to it.';
  setText(hint, text);
}

function toggleScreenShare() {
  if (sharingNet !== null) stopScreenShare();
  else openCamPreflight();
}

// Two stops arriving together (STOP and the browser's own stop bar) do the work
// once: the net is taken before anything waits.
async function stopScreenShare() {
  const netId = sharingNet;
  sharingNet = null;
  const track = shareTrack;
  shareTrack = null;
  if (netId !== null) {
    const room = rooms.get(netId);
    const name = netTitle(netId);
    if (room) {
      try {
        await room.localParticipant.setScreenShareEnabled(false);
        addLog(getCallsign(), name, 'ended Zarezero Dod', true);
      } catch (err) {
        shareLine(`could not stop Zarezero Dod on ${name}: ${errorText(err)} — leaving the net will end it`);
      }
    } else {
      // The room took the publication with it; the capture ends here too.
      stopLocalCapture(track);
      shareLine(`Zarezero Dod on ${name} ended with the net`);
    }
  }
  updateShareButton();
}

function stopLocalCapture(track) {
  if (track && typeof track.stop === 'function') {
    try { track.stop(); } catch (e) { /* already ended */ }
  }
}

// The room's calls: a leave or a drop ends a share on that net, and a capture
// still in the picker for it unpublishes instead of going live.
function ownShareIsOn(netId) {
  return sharingNet !== null && sharingNet === netId;
}

function stopOwnShare() {
  return stopScreenShare();
}

function stopOwnShareOn(netId) {
  if (ownShareIsOn(netId)) stopScreenShare();
}

function clearShareStarting(netId) {
  if (shareStarting !== null && shareStarting === netId) {
    shareStarting = null;
    updateShareButton();
  }
}

// ---- the pre-flight dialog ----

function camPreflightShown() {
  const overlay = document.getElementById('camPreflightOverlay');
  return !!overlay && !overlay.hidden;
}

function openCamPreflight() {
  const target = shareTargetNet();
  if (!target) {
    shareLine('join a net before sharing to it');
    return;
  }
  if (camPreflightClosing) {
    clearTimeout(camPreflightClosing);
    camPreflightClosing = null;
  }
  const overlay = document.getElementById('camPreflightOverlay');
  const box = document.getElementById('camPreflightBox');
  if (!overlay || !box) return;
  box.hidden = false;
  overlay.classList.remove('closing');
  setText(document.getElementById('preflightNet'), target.name);
  camPreflightNet = target.id;
  overlay.hidden = false;
  renderCamQuality();
}

function closeCamPreflight() {
  const overlay = document.getElementById('camPreflightOverlay');
  const box = document.getElementById('camPreflightBox');
  if (camPreflightClosing || !overlay || overlay.hidden) return;
  if (box) box.hidden = true;
  overlay.classList.add('closing');
  camPreflightClosing = setTimeout(() => {
    camPreflightClosing = null;
    camPreflightNet = null;
    overlay.hidden = true;
    overlay.classList.remove('closing');
    if (box) box.hidden = false;
  }, CAM_PREFLIGHT_SHIELD_MS);
}

// The active net can move under the dialog (an order, a deleted net): a dialog
// that names one net never sends the picture to another.
function followCamPreflightTarget() {
  if (!camPreflightShown() || camPreflightClosing) return;
  const target = shareTargetNet();
  if (!target || target.id !== camPreflightNet) {
    closeCamPreflight();
    return;
  }
  setText(document.getElementById('preflightNet'), target.name);
}

function goLive() {
  closeCamPreflight();
  beginScreenShare();
}

function camShareCancelled(e) {
  const name = e && e.name;
  return name === 'NotAllowedError' || name === 'AbortError';
}

// The text for a capture that did not start, or null for a cancel. The name is
// always read before the message.
function camShareFailureMessage(e, ctx) {
  if (camShareCancelled(e)) return null;
  const name = e && e.name;
  if (name === 'NotSupportedError') return 'this build cannot capture a screen — Zarezero Dod needs a newer QUORIX on this machine';
  if (name === 'NotFoundError') return 'no screen or window was available to capture';
  const message = e && e.message !== undefined && e.message !== null ? String(e.message) : '';
  if (/permission|unauthorized|insufficient/i.test(message)) {
    if (ctx && ctx.lateGrant === true && ctx.net) {
      return `the server refused Zarezero Dod on ${ctx.net} — you joined it before your Zarezero Dod grant, and a net keeps the permission it was joined with. Turn LISTEN off and on for ${ctx.net} to pick the grant up, then share again`;
    }
    return 'the server did not grant Zarezero Dod — ask COMMAND';
  }
  return `Zarezero Dod could not start: ${message || 'unknown error'}`;
}

function hookShareEnd(netId, track) {
  const onEnd = () => {
    if (sharingNet === netId && shareTrack === track) stopScreenShare();
  };
  const E = window.LivekitClient && window.LivekitClient.TrackEvent;
  if (E && typeof track.on === 'function') track.on(E.Ended, onEnd);
  const mst = track.mediaStreamTrack;
  if (mst && typeof mst.addEventListener === 'function') mst.addEventListener('ended', onEnd);
}

function screenShareOff(room) {
  try {
    const p = room.localParticipant.setScreenShareEnabled(false);
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch (e) { /* the room is going anyway */ }
}

// The capture. The picker can stay open for minutes, during which the net can be
// left, rejoined or changed and the grant withdrawn, so everything is read again
// after it: the room by identity, the claim by number, the grant from the room.
async function beginScreenShare() {
  if (sharingNet !== null || shareStarting !== null) return;
  const target = shareTargetNet();
  const room = target ? rooms.get(target.id) : null;
  if (!target || !room) {
    shareLine('join a net before sharing to it');
    return;
  }
  if (camPreflightNet !== null && camPreflightNet !== target.id) {
    const named = findNet(camPreflightNet);
    shareLine(`Zarezero Dod not started — the dialog named ${named ? named.name : 'another net'}, but the active net is now ${target.name}. Nothing was broadcast; press SHARE again to go live on ${target.name}.`);
    return;
  }
  const netId = target.id;
  const name = target.name;
  const preset = camPreset();
  const key = camQuality;
  shareStarting = netId;
  shareStartSeq += 1;
  const claim = shareStartSeq;
  updateShareButton();
  const ours = () => rooms.get(netId) === room && shareStarting === netId && shareStartSeq === claim;
  try {
    let published = false;
    try {
      await room.localParticipant.setScreenShareEnabled(
        true,
        { audio: false, resolution: { width: preset.width, height: preset.height, frameRate: preset.fps } },
        { videoEncoding: { maxBitrate: preset.bitrate, maxFramerate: preset.fps }, simulcast: false },
      );
      published = true;
    } catch (err) {
      if (!ours()) {
        shareLine(`you left ${name} while the picker was open — nothing was broadcast`);
      } else {
        const text = camShareFailureMessage(err, { net: name, lateGrant: session.mayShare && roomMayShare.get(netId) === false });
        shareLine(text === null ? 'Zarezero Dod not started — no source picked' : text);
      }
    }
    if (!published) return;
    if (!ours()) {
      screenShareOff(room);
      shareLine(`you left ${name} while the picker was open — nothing was broadcast`);
      return;
    }
    if (roomMayShare.get(netId) === false) {
      screenShareOff(room);
      shareLine(`COMMAND withdrew your Zarezero Dod grant while the picker was open — nothing was broadcast on ${name}`);
      return;
    }
    sharingNet = netId;
    const pub = room.localParticipant.getTrackPublication(trackSource('ScreenShare'));
    shareTrack = (pub && pub.track) || null;
    addLog(getCallsign(), name, `went live on Zarezero Dod at ${preset.label} (${camPresetSummary(preset)})`, true);
    if (shareTrack) hookShareEnd(netId, shareTrack);
    if (camQuality !== key) {
      try { await setCamQuality(camQuality); } catch (e) { /* the share is live either way */ }
    }
  } finally {
    // A guard left set would leave SHARE dead for good; a newer claim's is not ours.
    if (shareStartSeq === claim) shareStarting = null;
    updateShareButton();
  }
}

// Sign-out: nothing of this operator's share outlives the session.
function clearShareResidue() {
  stopLocalCapture(shareTrack);
  shareTrack = null;
  sharingNet = null;
  shareStarting = null;
  shareStartSeq += 1;
  if (camPreflightClosing) clearTimeout(camPreflightClosing);
  camPreflightClosing = null;
  camPreflightNet = null;
  showEl('camPreflightOverlay', false);
  const overlay = document.getElementById('camPreflightOverlay');
  if (overlay) overlay.classList.remove('closing');
  showEl('camPreflightBox', true);
  clearViewerResidue();
  updateShareButton();
}

onSignOut('share', clearShareResidue);
// The grant (session.mayShare) decides what the button offers.
onAccountChange('share', () => { updateShareButton(); });

(function wireSharePublish() {
  wire('shareBtn', 'click', toggleScreenShare);
  for (const id of ['camQuality', 'preflightQuality']) {
    wire(id, 'click', (ev) => {
      const b = ev.target && ev.target.closest ? ev.target.closest('[data-q]') : null;
      if (b) setCamQuality(b.dataset.q);
    });
  }
  wire('preflightCancelBtn', 'click', closeCamPreflight);
  wire('preflightGoBtn', 'click', goLive);
  wire('camPreflightOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeCamPreflight(); });
  // Escape only ever backs out: a key that cancels a broadcast never starts one.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && camPreflightShown()) closeCamPreflight();
  });
  renderCamQuality();
})();
