// window.QUORIX_APP: the one object through which the desktop program keys and
// releases nets, cycles the active net, and reads the state its side windows
// draw. Every member goes through the page's own functions: transmission through
// the gate, overlay clicks through the net list's own toggles.

function grantKey(ids) {
  return JSON.stringify(ids);
}

function idList(ids) {
  return Array.isArray(ids) ? ids : [];
}

// Asked for as soon as the hold or release has changed the gate, not after the
// pass (which may wait on a publish): the dial and the rows of the nets that
// changed paint at the next frame. The rail's repaint keeps a rename or a volume
// drag intact, so a hotkey (which works while the operator types) can always
// repaint.
function repaintAfterHotkey(ids) {
  paintSoon(updatePttVisual);
  paintNetsSoon(ids);
}

async function holdNets(ids) {
  const list = idList(ids);
  const key = grantKey(ids);
  // Recorded before anything can refuse, so the matching release always finds one.
  const took = [];
  if (!heldGrants.has(key)) heldGrants.set(key, []);
  heldGrants.get(key).push(took);
  if (refusedSignedOut()) return { ok: false, reason: 'signed-out' };
  if (!micGranted) {
    explainTxBlocked(NO_MIC_REASON);
    return { ok: false, reason: 'no-mic' };
  }
  const missing = [];
  const connecting = [];
  const gone = [];
  for (const id of list) {
    const net = findNet(id);
    if (!net) gone.push(id);
    else if (!net.listening) missing.push(net.name);
    else if (!rooms.has(id)) connecting.push(net.name);
    else {
      heldNets.set(id, (heldNets.get(id) || 0) + 1);
      took.push(id);
    }
  }
  const s = session;
  const pass = took.length ? applyTrackStates() : null;
  repaintAfterHotkey(took);
  if (pass) await pass;
  // Signed out meanwhile: nothing of this press is written into the next session.
  if (s.ended) return { ok: true, missing, connecting, gone };
  const me = getCallsign();
  for (const id of took) addLog(me, netTitle(id), 'transmission started (hotkey)', false);
  if (missing.length) {
    addLog('SYSTEM', me, `not monitoring: ${missing.join(', ')} — enable LISTEN first`, true);
    shellDiag(`PTT partly blocked: not monitoring ${missing.join(', ')}`);
  }
  if (connecting.length) {
    addLog('SYSTEM', me, `still connecting: ${connecting.join(', ')} — not on air there; key again once it has joined`, true);
    shellDiag(`PTT partly blocked: still connecting ${connecting.join(', ')}`);
  }
  if (gone.length) {
    addLog('SYSTEM', me, `net no longer exists: ${gone.join(', ')} — this key is bound to a deleted net; rebind it in HOTKEYS`, true);
    shellDiag(`PTT bound to a net that no longer exists: ${gone.join(', ')} — rebind it in HOTKEYS`);
  }
  shellDiag(`PTT hold: ${heldNets.size} net(s) held`);
  return { ok: true, missing, connecting, gone };
}

async function releaseNets(ids) {
  const key = grantKey(ids);
  const stack = heldGrants.get(key);
  const took = stack && stack.length ? stack.pop() : null;
  if (stack && !stack.length) heldGrants.delete(key);
  const released = [];
  if (took) {
    for (const id of took) {
      const count = heldNets.get(id) || 0;
      if (count > 1) heldNets.set(id, count - 1);
      else if (count === 1) {
        heldNets.delete(id);
        released.push(id);
      }
    }
  } else {
    // No record: no correct caller gets here, so err toward silence.
    for (const id of idList(ids)) {
      if (heldNets.has(id)) {
        heldNets.delete(id);
        released.push(id);
      }
    }
  }
  const s = session;
  const pass = released.length ? applyTrackStates() : null;
  repaintAfterHotkey(released);
  if (pass) await pass;
  if (s.ended) return { ok: true, released };
  for (const id of released) addLog(getCallsign(), netTitle(id), 'transmission ended', true);
  return { ok: true, released };
}

// Every press of an active-net key pushes what it keyed (nothing, when it was
// refused), and every release pops one entry: with two active-net keys down on
// different nets, each release gives back a press's own net, so the last release
// always leaves nothing keyed.
function holdActive() {
  const took = [];
  activeHeldIds.push(took);
  if (refusedSignedOut()) return Promise.resolve({ ok: false, reason: 'signed-out' });
  if (!txArmedNets().length) {
    explainTxBlocked('No net is armed to transmit on — turn TX on for the nets you want to talk on, then use your next/previous net keys.');
    return Promise.resolve({ ok: false, reason: 'none-armed' });
  }
  const net = activeTxNet();
  if (!net) return Promise.resolve({ ok: false, reason: 'none-armed' });
  took.push(net.id);
  return holdNets([net.id]);
}

function releaseActive() {
  let ids = [];
  if (activeHeldIds.length) ids = activeHeldIds.pop();
  else {
    // No press on record (a release after releaseAll): the selected net, erring
    // toward silence.
    const net = activeTxNet();
    if (net) ids = [net.id];
  }
  return releaseNets(ids);
}

function cycleNet(step) {
  const armed = txArmedNets();
  if (!armed.length) {
    addLog('SYSTEM', getCallsign(), 'no net is armed for TX — turn TX on for the nets you want to cycle between', true);
    shellDiag('cycleNet: nothing armed');
    return null;
  }
  if (armed.length === 1) explainCycleBlocked('only one net armed — arm TX on another net to cycle');
  const current = activeTxNet();
  let index = armed.findIndex((n) => current && n.id === current.id);
  if (index < 0) index = 0;
  const next = armed[(index + (step > 0 ? 1 : -1) + armed.length) % armed.length];
  setActiveTxNet(next.id);
  return next.id;
}

async function releaseAll() {
  const held = Array.from(heldNets.keys());
  heldNets.clear();
  heldGrants.clear();
  activeHeldIds.length = 0;
  // Both silence before their first await; neither waits for the other's pass.
  const pass = applyTrackStates();
  const stopped = stopTx();
  repaintAfterHotkey(held);
  await Promise.all([pass, stopped]);
}

// The roster dropdown of a net on the overlay: presence order, plus anyone
// speaking who is missing from it (then sorted).
function opsOf(net) {
  const live = speakersOn(net.id);
  let names = netPresence(net.id).slice();
  const extra = Array.from(live).filter((c) => !names.includes(c));
  if (extra.length) names = names.concat(extra).sort();
  return names.map((callsign) => ({ callsign, speaking: live.has(callsign) }));
}

function overlayNetEntry(net) {
  const me = getCallsign();
  return {
    id: net.id,
    name: net.name,
    designator: net.designator || '',
    type: net.type,
    parentId: net.parentId === undefined ? null : net.parentId,
    collapsed: !!net.collapsed,
    listening: !!net.listening,
    tx: !!net.tx,
    volume: net.volume,
    muted: net.volume === 0,
    pan: net.pan === -1 || net.pan === 1 ? net.pan : 0,
    pending: !!net.pending,
    locked: netRestricted(net),
    live: shouldChannelBeLive(net),
    held: heldNets.has(net.id),
    cam: idList(camIdentitiesOn(net.id)),
    speakers: Array.from(speakersOn(net.id)).filter((id) => id !== me),
    peers: Array.from((knownPeers.get(net.id) || new Map()).keys()),
    ops: opsOf(net),
  };
}

// ---- the side windows' state, kept per net ----
// The bridge reads the state every 200 ms. Each net's entry is kept with what it
// was made from and made again only when one of those changed: the flags of the
// net, the gate's answer, the presence list and the speaker set (both replaced,
// never changed in place, by the poll and the room that own them), and the
// room's peers and cams (changed in place, so compared by their names). An
// entry is never changed after it is made, so an entry the bridge has already
// sent is the same object until the net changes, and within it the bridge
// sends only the operators that changed.
const feedNets = new Map();   // net id -> { entry, made: the inputs it was made from }

// Every field of the net's record (NET_FIELDS), so a field the entry gains is
// never left out, and what else the entry is derived from.
function feedInputs(net) {
  return [...netFieldValues(net), netRestricted(net), shouldChannelBeLive(net), heldNets.has(net.id), getCallsign(),
    presenceFor(net.id), activeSpeakers.get(net.id), rooms.has(net.id)];
}

// The keys of a map in place, in order, against a list, without copying them.
function sameKeys(list, map) {
  if (!map) return list.length === 0;
  if (map.size !== list.length) return false;
  let i = 0;
  for (const key of map.keys()) if (key !== list[i++]) return false;
  return true;
}

function sameOps(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i].callsign !== b[i].callsign || a[i].speaking !== b[i].speaking) return false;
  return true;
}

function sameEntry(a, b) {
  for (const key of Object.keys(b)) {
    const x = a[key];
    const y = b[key];
    if (key === 'ops') {
      if (!sameOps(x, y)) return false;
    } else if (Array.isArray(y)) {
      if (!Array.isArray(x) || !sameItems(x, y)) return false;
    } else if (x !== y) return false;
  }
  return true;
}

function feedEntry(net) {
  const kept = feedNets.get(net.id);
  const made = feedInputs(net);
  if (kept && sameItems(kept.made, made) && sameKeys(kept.entry.peers, knownPeers.get(net.id))
    && sameItems(kept.entry.cam, idList(camIdentitiesOn(net.id)))) {
    return kept.entry;
  }
  const entry = overlayNetEntry(net);
  if (kept && sameEntry(kept.entry, entry)) {
    kept.made = made;
    return kept.entry;
  }
  feedNets.set(net.id, { entry, made });
  return entry;
}

function feedEntries() {
  const out = channels.map(feedEntry);
  if (feedNets.size > out.length) {
    const ids = new Set(channels.map((n) => n.id));
    for (const id of feedNets.keys()) if (!ids.has(id)) feedNets.delete(id);
  }
  return out;
}

function overlayTop() {
  const pending = isCommand() ? pendingAccessCount() : 0;
  return {
    callsign: getCallsign(),
    mic: !!micGranted,
    pendingAccess: typeof pending === 'number' ? pending : 0,
    transmitting: isTransmitting,
    openMic: openMicActive,
    override: overrideActive || overrideArming,
    netControls: true,
    overlayScale,
  };
}

function overlayState() {
  return {
    ...overlayTop(),
    nets: feedEntries(),
    // The side windows show a signed-out state rather than "UNKNOWN" on the net.
    signedIn: relaysOpen(),
  };
}

// What the bridge sends from: the same state, with the top-level fields apart
// from the nets.
function overlayFeed() {
  return { top: { ...overlayTop(), signedIn: relaysOpen() }, nets: feedEntries() };
}

function camSourceList() {
  const list = idList(liveRemoteShares());
  const out = [];
  for (const s of list) {
    if (!s || !s.el) continue;
    const net = findNet(s.netId);
    const track = s.el.srcObject && typeof s.el.srcObject.getVideoTracks === 'function' ? s.el.srcObject.getVideoTracks()[0] : null;
    // An element the in-app viewer took out of the page is paused; the compositor
    // would otherwise paint its last frame for ever.
    if (s.el.paused && !(track && track.readyState === 'ended')) {
      try {
        const p = s.el.play();
        if (p && p.catch) p.catch(() => {});
      } catch (e) { /* next frame tries again */ }
    }
    out.push({ netId: s.netId, netName: net ? net.name : s.netId, identity: s.identity, el: s.el });
  }
  return out;
}

// The overlay's clicks reach a net only while an operator is in: a page that is
// signed out, or signing out, relays nothing to the nets it is leaving.
function relaysOpen() {
  return session.live && !!session.user;
}

window.QUORIX_APP = {
  version: 1,
  netList() {
    return channels.map((n) => ({
      id: n.id, name: n.name, designator: n.designator || '', type: n.type, listening: !!n.listening, tx: !!n.tx,
    }));
  },
  overlayState,
  overlayFeed,
  setCollapsed(id, collapsed) {
    const net = relaysOpen() ? findNet(id) : null;
    if (!net) return false;
    net.collapsed = !!collapsed;
    paintNetsSoon();
    return true;
  },
  toggleListen(id) { return relaysOpen() ? toggleListen(id) : Promise.resolve(false); },
  toggleTx(id) { return relaysOpen() ? toggleTx(id) : Promise.resolve(false); },
  cycleNetPan(id) { return relaysOpen() ? cycleNetPan(id) : null; },
  noteUpdateAvailable(version) {
    noteUpdateAvailable(version);
    return true;
  },
  updateFailed(version, reason) {
    updateFailed(version, reason);
    return true;
  },
  camSources() { return camSourceList(); },
  setOverlayCamWatch(ids) {
    setOverlayCamWatch(idList(ids));
    return true;
  },
  holdNets(ids) { return holdNets(ids); },
  releaseNets(ids) { return releaseNets(ids); },
  startCommon() { return startTx(); },
  stopCommon() { return stopTx(); },
  holdActive() { return holdActive(); },
  releaseActive() { return releaseActive(); },
  cycleNet(step) { return cycleNet(step); },
  releaseAll() { return releaseAll(); },
};
