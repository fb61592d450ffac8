// Rooms: one media room per net. LISTEN is a connection to the net's room, TX a
// microphone publication in it that stays silent until the transmit gate opens it.

// The connected rooms are the page's; the joins and settles that lead to them
// are the session's (session.joins, session.settles), so a join still
// connecting at sign-out is never shared with the next operator's LISTEN.
const rooms = new Map();             // net id -> connected room
const localPubs = new Map();         // net id -> microphone publication
const localTracks = new Map();       // net id -> the local track published there
const publishInFlight = new Map();   // net id -> promise of the publish
const remoteAudioEls = new Map();    // net id -> Map identity -> media element
const remoteAudioTracks = new Map(); // net id -> Map identity -> remote audio track
const knownPeers = new Map();        // net id -> Map identity -> { callsign, connected }
const activeSpeakers = new Map();    // net id -> Set of identities

// The grants (session.mayShare, session.maySoundboard) and the expected-kick
// time (session.expectKickUntil) are the session's.
const serverDroppedNets = new Map(); // net id -> { tx, at }
const roomMayShare = new Map();      // net id -> the last token's mayShare

function speakersOn(netId) {
  return activeSpeakers.get(netId) || new Set();
}

function netTitle(netId) {
  const net = findNet(netId);
  return net && net.name ? net.name : String(netId);
}

function peersOf(netId) {
  if (!knownPeers.has(netId)) knownPeers.set(netId, new Map());
  return knownPeers.get(netId);
}

function notePeer(netId, identity) {
  if (identity === undefined || identity === null || identity === '') return;
  peersOf(netId).set(identity, { callsign: identity, connected: true });
}

// Room events arrive several times a second per net: each names what it changed
// and the page paints that at the next frame.
function repaintRosterQuiet(netId) {
  if (netId === activeChannel) paintRosterSoon(false);
}

function joinRoom(netId, s = session) {
  if (rooms.has(netId)) return Promise.resolve(rooms.get(netId));
  const running = s.joins.get(netId);
  if (running) return running;
  const job = connectNetRoom(netId, s).finally(() => {
    if (s.joins.get(netId) === job) s.joins.delete(netId);
  });
  s.joins.set(netId, job);
  return job;
}

async function connectNetRoom(netId, s) {
  // The token request is the session's: once it has ended, it never answers.
  const grant = await fetchMediaToken(netId, s);
  s.mayShare = grant.mayShare === true;
  updateShareButton();
  if (typeof grant.maySoundboard === 'boolean') {
    s.maySoundboard = grant.maySoundboard;
    updateBoardButton();
  }
  const room = new (livekit().Room)();
  peersOf(netId);
  remoteAudioEls.set(netId, new Map());
  bindRoomEvents(netId, room);
  try {
    await room.connect(grant.url, grant.token);
  } catch (err) {
    // Nothing of this attempt stays registered, so the next LISTEN starts clean.
    if (typeof room.removeAllListeners === 'function') room.removeAllListeners();
    throw err;
  }
  if (s.ended) {
    // Connected for a session that has ended: never registered, and nothing of
    // the page (whose nets may be the next operator's by now) is touched.
    if (typeof room.removeAllListeners === 'function') room.removeAllListeners();
    try { await room.disconnect(); } catch (e) { /* it is being dropped either way */ }
    throw new Error('signed out while joining');
  }
  rooms.set(netId, room);
  roomMayShare.set(netId, grant.mayShare === true);
  if (room.remoteParticipants && typeof room.remoteParticipants.values === 'function') {
    for (const p of room.remoteParticipants.values()) notePeer(netId, p.identity);
  }
  paintNetsSoon([netId]);
  paintRosterSoon(false);
  paintSoon(updatePeerLinkedCount);
  loadNetChatHistory(netId);
  return room;
}

function isRemote(room, participant) {
  return !!participant && participant !== room.localParticipant;
}

function isAudioPublication(pub) {
  return !pub || pub.kind === undefined || pub.kind === null || pub.kind === 'audio';
}

function bindRoomEvents(netId, room) {
  const E = livekit().RoomEvent;
  room.on(E.ParticipantConnected, (p) => {
    notePeer(netId, p && p.identity);
    paintRosterSoon(false);
    paintNetsSoon([netId]);
  });
  room.on(E.ParticipantDisconnected, (p) => {
    const identity = p && p.identity;
    peersOf(netId).delete(identity);
    speakersOn(netId).delete(identity);
    forgetCamWatcher(netId, identity);
    forgetBoardRx(identity);
    paintRosterSoon(false);
    paintSoon(updatePeerLinkedCount);
    paintNetsSoon([netId]);
  });
  room.on(E.TrackSubscribed, (track, pub, p) => {
    if (!track) return;
    if (track.kind === 'video') {
      if ((pub && pub.source) === trackSource('ScreenShare')) addRemoteShare(netId, p && p.identity, track, pub);
      return;
    }
    if (track.kind === 'audio') attachRemoteAudio(netId, track, p && p.identity);
  });
  room.on(E.TrackUnsubscribed, (track, pub, p) => {
    const identity = p && p.identity;
    if (track && track.kind === 'video') {
      removeRemoteShare(netId, identity);
      return;
    }
    detachRemoteAudio(netId, identity, track);
  });
  room.on(E.TrackStreamStateChanged, (pub, state, p) => {
    if (pub && pub.source === trackSource('ScreenShare')) {
      noteShareStreamState(netId, p && p.identity, state);
    }
  });
  room.on(E.TrackUnmuted, (pub, p) => {
    if (isRemote(room, p) && isAudioPublication(pub)) noteRemoteUnmute(netId, p.identity);
  });
  room.on(E.TrackMuted, (pub, p) => {
    if (isRemote(room, p) && isAudioPublication(pub)) noteRemoteMute(netId, p.identity);
  });
  room.on(E.DataReceived, (payload, p, kind, topic) => {
    if (topic === DATA_TOPIC_CAMVIEW) handleCamviewData(netId, payload, p);
    else if (topic === DATA_TOPIC_BOARD) handleBoardMarkerData(netId, payload, p);
    else if (topic === DATA_TOPIC_NETCHAT || topic === undefined || topic === null || topic === '') {
      handleNetChatData(netId, payload, p);
    }
  });
  room.on(E.ActiveSpeakersChanged, (speakers) => {
    const list = Array.isArray(speakers) ? speakers : [];
    const map = room.remoteParticipants;
    const kept = new Set();
    for (const s of list) {
      if (!s) continue;
      // The library can still list a speaker who has left; only the participant
      // the room now holds under that identity counts.
      if (!map || typeof map.get !== 'function' || s === room.localParticipant || map.get(s.identity) === s) {
        kept.add(s.identity);
      }
    }
    // The media server repeats the list while the same people talk: an event
    // that changes nobody asks for no frame.
    const was = activeSpeakers.get(netId);
    if (was && was.size === kept.size && [...kept].every((id) => was.has(id))) return;
    activeSpeakers.set(netId, kept);
    repaintRosterQuiet(netId);
  });
  room.on(E.LocalTrackPublished, (pub) => {
    if (!pub || pub.source !== trackSource('Microphone')) return;
    const cached = localPubs.get(netId);
    // A full reconnect republishes our same track under a new publication.
    if (cached && cached !== pub && !publishInFlight.has(netId) && pub.track && pub.track === localTracks.get(netId)) {
      localPubs.set(netId, pub);
      applyTrackStates();
    }
  });
  room.on(E.Reconnected, () => {
    shellDiag(`net reconnected: ${netTitle(netId)} — transmit gate re-applied`);
    applyTrackStates();
  });
  room.on(E.ParticipantPermissionsChanged, (before, p) => {
    if (!p || p !== room.localParticipant || rooms.get(netId) !== room) return;
    const allowed = permitsScreenShare(p.permissions);
    const was = roomMayShare.get(netId);
    roomMayShare.set(netId, allowed);
    session.mayShare = allowed;
    if (!allowed && ownShareIsOn(netId) === true) {
      addLog('SYSTEM', 'SHARE', `COMMAND withdrew your Zarezero Dod grant — your share on ${netTitle(netId)} was stopped`, true);
      stopOwnShare();
    }
    if (was !== allowed) shellDiag(`Zarezero Dod ${allowed ? 'granted' : 'withdrawn'} live on ${netId}`);
    updateShareButton();
  });
  room.on(E.Disconnected, (reason) => onRoomDropped(netId, room, reason));
}

function noteRemoteUnmute(netId, identity) {
  armSquelch(netId, identity);
  noteTransmitStart(netId, identity);
}

function noteRemoteMute(netId, identity) {
  const armed = disarmSquelch(netId, identity) === true;
  const playOn = noteTransmitStop(netId, identity);
  if (armed && playOn) playSquelch(playOn, identity);
}

function attachRemoteAudio(netId, track, identity) {
  const els = remoteAudioEls.get(netId) || new Map();
  remoteAudioEls.set(netId, els);
  const old = els.get(identity);
  if (old) old.remove();
  const el = track.attach();
  el.autoplay = true;
  document.body.appendChild(el);
  const speaker = outSinkId();
  if (speaker && typeof el.setSinkId === 'function') {
    try { el.setSinkId(speaker).catch(() => {}); } catch (e) { /* default speaker */ }
  }
  els.set(identity, el);
  if (!remoteAudioTracks.has(netId)) remoteAudioTracks.set(netId, new Map());
  remoteAudioTracks.get(netId).set(identity, track);
  buildRadioGraph(netId, identity, track, el);
  const net = findNet(netId);
  if (net) {
    applyNetVolume(net);
    applyNetPan(net);
  }
  notePeer(netId, identity);
  repaintRosterQuiet(netId);
  paintSoon(updatePeerLinkedCount);
}

function detachRemoteAudio(netId, identity, track) {
  teardownRadioGraph(netId, identity);
  const els = remoteAudioEls.get(netId);
  const el = els && els.get(identity);
  if (track && typeof track.detach === 'function') {
    try {
      const detached = track.detach();
      for (const d of Array.isArray(detached) ? detached : [detached]) if (d && d.remove) d.remove();
    } catch (e) { /* the element is removed below */ }
  }
  if (el) el.remove();
  if (els) els.delete(identity);
  const tracks = remoteAudioTracks.get(netId);
  if (tracks) tracks.delete(identity);
}

// Everything received on a net: elements, graphs, tracks, peers, speakers. Runs
// on every leave and every drop, whatever the net's flags or whether it still
// exists, so no element or graph outlives its room.
function releaseNetReception(netId) {
  const els = remoteAudioEls.get(netId) || new Map();
  const tracks = remoteAudioTracks.get(netId) || new Map();
  for (const identity of new Set([...els.keys(), ...tracks.keys()])) {
    teardownRadioGraph(netId, identity);
  }
  for (const track of tracks.values()) {
    try { if (track && typeof track.detach === 'function') track.detach(); } catch (e) { /* removed below */ }
  }
  for (const el of els.values()) el.remove();
  remoteAudioEls.delete(netId);
  remoteAudioTracks.delete(netId);
  knownPeers.delete(netId);
  activeSpeakers.delete(netId);
  clearNetBoardRx(netId);
  markNetChatUnloaded(netId);
}

function dropNetShares(netId) {
  releaseNetShares(netId);
}

function dropOwnShareOn(netId) {
  stopOwnShareOn(netId);
  clearShareStarting(netId);
}

function forgetLocalMic(netId) {
  const track = localTracks.get(netId);
  localPubs.delete(netId);
  localTracks.delete(netId);
  if (track && typeof track.stop === 'function') {
    try { track.stop(); } catch (e) { /* the clone dies with the room */ }
  }
  settleAudioCtx();
}

const DROP_KINDS = {
  duplicate: {
    line: (name) => `signed in somewhere else — QUORIX allows one session per callsign, so this window was disconnected from ${name}`,
    prefix: 'DUPLICATE SESSION evicted us from ',
  },
  deleted: { line: () => 'net was decommissioned by COMMAND', prefix: 'net decommissioned by COMMAND (room deleted): ' },
  removed: {
    line: () => 'removed from this net by the server — your clearance or callsign changed; press LISTEN to rejoin',
    prefix: 'removed from net by the server: ',
  },
  lost: { line: () => 'connection to this net was lost — press LISTEN to rejoin', prefix: 'net connection lost: ' },
};

function classifyDrop(reason, now) {
  const r = disconnectReasons();
  if (reason === r.duplicate || String(reason === undefined || reason === null ? '' : reason).toUpperCase().includes('DUPLICATE')) {
    return 'duplicate';
  }
  if (reason === r.deleted) return 'deleted';
  if (reason === r.removed || now < session.expectKickUntil) return 'removed';
  return 'lost';
}

function onRoomDropped(netId, room, reason) {
  // A room that a newer one has replaced takes nothing of the newer one with it.
  const registered = rooms.get(netId);
  if (registered && registered !== room) return;
  rooms.delete(netId);
  const hadTrack = localTracks.get(netId);
  localPubs.delete(netId);
  localTracks.delete(netId);
  if (hadTrack && typeof hadTrack.stop === 'function') {
    try { hadTrack.stop(); } catch (e) { /* gone with the room */ }
  }
  settleAudioCtx();
  dropNetShares(netId);
  dropOwnShareOn(netId);
  releaseNetReception(netId);

  const net = findNet(netId);
  if (!net || !(net.listening || net.tx)) return;
  const hadTx = net.tx;
  net.listening = false;
  net.tx = false;
  const kind = classifyDrop(reason, Date.now());
  if (kind === 'removed') {
    serverDroppedNets.set(netId, { tx: hadTx, at: Date.now() });
    if (overrideActive || overrideArming) disengageOverride('removed from your nets by the server');
  }
  addLog('SYSTEM', net.name, DROP_KINDS[kind].line(net.name), true);
  if (kind === 'duplicate') {
    showToast('SIGNED IN ELSEWHERE', `Another window or device is signed in as ${getCallsign()}. Close it, then press LISTEN to rejoin.`);
  }
  const known = reason !== undefined && reason !== null;
  shellDiag(`${DROP_KINDS[kind].prefix}${net.name} — LISTEN and TX were cleared${known ? ` [reason=${reason}]` : ''}`);
  paintNetsSoon([netId]);
  paintRosterSoon();
  paintSoon(updateTxLabel);
  paintSoon(updatePeerLinkedCount);
  // The publication is gone with the room; the pass settles the rest of the gates.
  applyTrackStates();
}

async function leaveRoom(netId) {
  const room = rooms.get(netId);
  if (!room) return;
  // Everything the net holds is let go before the first await, and the room says
  // nothing more: a join that races this leave starts a fresh connection whose
  // state the old room can no longer touch, and a planned leave is never a drop.
  rooms.delete(netId);
  if (typeof room.removeAllListeners === 'function') room.removeAllListeners();
  forgetLocalMic(netId);
  dropNetShares(netId);
  dropOwnShareOn(netId);
  releaseNetReception(netId);
  forgetNetCamWatchers(netId);
  dropShareRetryStamps(netId);
  paintSoon(updatePeerLinkedCount);
  try { await room.disconnect(); } catch (e) { /* left either way */ }
}

function ensurePublished(netId) {
  if (!rooms.has(netId) || !micStream || localPubs.has(netId)) return Promise.resolve();
  const running = publishInFlight.get(netId);
  if (running) return running;
  const job = publishMicOn(netId).finally(() => {
    if (publishInFlight.get(netId) === job) publishInFlight.delete(netId);
  });
  publishInFlight.set(netId, job);
  return job;
}

async function publishMicOn(netId) {
  const room = rooms.get(netId);
  const source = micStream.getAudioTracks()[0];
  if (!source) throw new Error('the microphone has no audio track');
  const clone = source.clone();
  clone.enabled = false;
  const lib = livekit();
  // Supplied by us and muted before it is published: the library keeps the media
  // track disabled and tells the server the track starts muted.
  const track = new lib.LocalAudioTrack(clone, undefined, true);
  await track.mute();
  let pub;
  try {
    pub = await room.localParticipant.publishTrack(track, { name: 'mic', source: lib.Track.Source.Microphone });
  } catch (err) {
    try { clone.stop(); } catch (e) { /* never published */ }
    throw err;
  }
  const published = (pub && pub.track) || track;
  if (published.mediaStreamTrack) published.mediaStreamTrack.enabled = false;
  try { await pub.mute(); } catch (e) { /* already disabled */ }
  if (rooms.get(netId) !== room) {
    // The room went while we published; a publication cached now would be stale.
    try { published.stop(); } catch (e) { /* gone with the room */ }
    return;
  }
  localPubs.set(netId, pub);
  localTracks.set(netId, published);
  // Published by a press: its open gate needs the microphone chain running.
  settleAudioCtx();
}

const SETTLE_ROUNDS_MAX = 16;

// The one way a net's connection follows its flags: LISTEN means joined, TX means
// the microphone published there. Every caller (the LISTEN and TX buttons, the
// overlay, selecting a net, sign-in, a granted microphone, removing a net) sets
// the flags and settles. The flags are read again after every await, since a
// click, a hotkey or a sign-out may change them meanwhile, and the settle ends
// only when the connection matches them: a LISTEN turned off during a join never
// leaves the room connected, one turned back on during a leave never ends with
// the room gone. Concurrent callers for one net share one run.
// A settle asked for while one runs makes that one go round again once it is done:
// its last look at the flags may already be behind it, and a leave asked for in
// that gap would otherwise be answered "settled" with the room still up.
// Settles are the session's (session.settles, session.settleAgain): one that
// belongs to an ended session stops touching the page after its next await.
function settleNet(id) {
  // The flags may have just shut this net's gate (LISTEN or TX off, a net removed,
  // a role lost): off the air now, not after a settle or pass already under way.
  silenceClosedGates();
  const s = session;
  const running = s.settles.get(id);
  if (running) {
    s.settleAgain.add(id);
    return running;
  }
  const job = (async () => {
    const outcome = { joinFailed: false, publishFailed: false };
    try {
      do {
        s.settleAgain.delete(id);
        const round = await settleNetNow(id, s);
        outcome.joinFailed = outcome.joinFailed || round.joinFailed;
        outcome.publishFailed = outcome.publishFailed || round.publishFailed;
      } while (s.settleAgain.has(id) && !s.ended);
      return outcome;
    } finally {
      // In the same step as the last look at settleAgain: no call can slip between.
      s.settleAgain.delete(id);
      if (s.settles.get(id) === job) s.settles.delete(id);
    }
  })();
  s.settles.set(id, job);
  return job;
}

function wantsPublish(net) {
  return net.tx && rooms.has(net.id) && !localPubs.has(net.id) && !!micStream;
}

// A settle of an ended session stops at its next look: it joins, publishes and
// writes nothing more (the net list may be the next operator's by then), and the
// sign-out's own settles leave every room it had.
async function settleNetNow(id, s) {
  const outcome = { joinFailed: false, publishFailed: false };
  for (let round = 0; round < SETTLE_ROUNDS_MAX; round += 1) {
    if (s.ended) return outcome;
    const net = findNet(id);
    if (!net || !net.listening) {
      if (!rooms.has(id)) return outcome;
      // The gate closes before the room goes.
      await applyTrackStates();
      const again = findNet(id);
      if (!again || !again.listening) await leaveRoom(id);
      continue;
    }
    if (!rooms.has(id)) {
      try {
        await joinRoom(id, s);
      } catch (err) {
        if (s.ended) return outcome;
        outcome.joinFailed = true;
        const now = findNet(id);
        addLog('SYSTEM', now ? now.name : netTitle(id), `failed to join: ${errorText(err)}`, true);
        if (now) {
          now.listening = false;
          now.tx = false;
          // Shown on the net's row until the next try, not only behind LOG.
          now.joinFault = errorText(err);
          paintNetsSoon([id]);
        }
        return outcome;
      }
      const joined = findNet(id);
      if (joined && joined.joinFault) {
        joined.joinFault = null;
        paintNetsSoon([id]);
      }
      continue;
    }
    if (wantsPublish(net)) {
      try {
        await ensurePublished(id);
      } catch (err) {
        if (s.ended) return outcome;
        outcome.publishFailed = true;
        const now = findNet(id);
        addLog('SYSTEM', now ? now.name : netTitle(id), `could not publish microphone: ${errorText(err)}`, true);
        if (now) now.tx = false;
      }
      continue;
    }
    await applyTrackStates();
    const after = findNet(id);
    if (after && after.listening && rooms.has(id) && !wantsPublish(after)) return outcome;
  }
  // Only a flag flipped on every round gets here; the next click settles again.
  shellDiag(`net ${netTitle(id)} did not settle after ${SETTLE_ROUNDS_MAX} rounds`);
  return outcome;
}

// `live` says whether the sign-in that asked is still on: a signed-out page never
// captures the microphone.
async function maybeAutoEnableMic(live) {
  if (!window.__QUORIX_SHELL__ || micGranted || micStream) return;
  if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function') return;
  if (typeof window.__QUORIX_INVOKE__ !== 'function') return;
  let config;
  try {
    config = await window.__QUORIX_INVOKE__('get_config', {});
  } catch (e) {
    return;
  }
  if (!live()) return;
  if (!config || typeof config !== 'object' || config.auto_enable_mic === false) {
    shellDiag('mic: auto-enable is off in settings');
    return;
  }
  await requestMic();
  if (!live()) return;
  shellDiag(micGranted
    ? 'mic: enabled automatically at sign-in'
    : 'mic: automatic enable was refused (permission denied or no device) — the ENABLE MICROPHONE button still works');
}

// LISTEN and TX off everywhere, before any leave: the disconnect handler then
// counts each leave as asked for and reports no lost connection.
function clearNetFlags() {
  for (const net of channels) {
    net.listening = false;
    net.tx = false;
    net.joinFault = null;
  }
}

// A refused microphone never keeps the operator from their nets.
onSignIn('automatic mic', (live) => quietly('[quorix] automatic mic enable failed', () => maybeAutoEnableMic(live)));

onSignIn('joins', async (live) => {
  for (const net of channels.slice()) {
    if (!live()) return;
    if (!net.listening) continue;
    const outcome = await settleNet(net.id);
    if (!live()) return;
    if (outcome.joinFailed) shellDiag(`join failed at sign-in, LISTEN and TX cleared for ${net.name || net.id}`);
  }
});

// Sign-out: every room left in the background. The gate pass the transmit step
// queued runs before any leave's own, so no room drops with its microphone open.
onSignOut('rooms', () => {
  clearNetFlags();
  for (const id of Array.from(rooms.keys())) settleNet(id);
  serverDroppedNets.clear();
});
