// Zarezero Dod watchers. The media server does not tell a publisher who receives
// their track, so every client with a stream on screen says so on that net's room
// and repeats it as a beacon; the watcher's identity is the sender the media
// server names, never anything in the payload. Two viewers count: the viewer
// dialog here and the desktop CAM panel, whose watching is announced from here
// too (it has no media connection of its own).

const CAMVIEW_BEACON_MS = 15000;
const CAMVIEW_STALE_MS = 40000;

const camViewers = new Map();     // net id -> Map watcher identity -> time last heard
let camViewBeacon = null;
let announcedCamNets = new Set();
let overlayCamNets = new Set();

// The nets whose streams are on screen now, in either window. In multiview every
// tile's net is watched; multiview engages only above one stream.
function desiredCamNets() {
  const want = new Set(overlayCamNets);
  if (shareViewerShown()) {
    const list = anyShares();
    if (multiviewOn(list)) {
      for (const s of list) want.add(s.channelId);
    } else {
      const shown = stagedShare(list);
      if (shown) want.add(shown.channelId);
    }
  }
  return want;
}

function sameNetSet(a, b) {
  if (a.size !== b.size) return false;
  for (const x of a) if (!b.has(x)) return false;
  return true;
}

function announceCamView(netId, payload) {
  const room = rooms.get(netId);
  if (!room || !room.localParticipant) return;
  const warn = () => console.warn('[quorix] could not announce cam viewing');
  try {
    const data = new TextEncoder().encode(JSON.stringify(payload));
    const p = room.localParticipant.publishData(data, { reliable: true, topic: DATA_TOPIC_CAMVIEW });
    if (p && typeof p.catch === 'function') p.catch(warn);
  } catch (e) {
    warn();
  }
}

// Every call re-announces every watched net: that is what makes it the beacon.
function syncCamAnnounce() {
  const want = desiredCamNets();
  for (const netId of announcedCamNets) if (!want.has(netId)) announceCamView(netId, { stopped: netId });
  for (const netId of want) announceCamView(netId, { watching: netId });
  announcedCamNets = want;
}

// After a stream arrives or goes: a packet only when what is watched changed, not
// one per repaint.
function followCamStage() {
  if (!sameNetSet(desiredCamNets(), announcedCamNets)) syncCamAnnounce();
  ensureCamBeacon();
  renderCamWatchers();
}

// One timer serves both viewers; a stage emptied by any path stops it at the next
// tick. The CAM panel alone keeps it going, or its watching would go stale.
function ensureCamBeacon() {
  // Signed out there is no room to announce on; the first stream after sign-in re-arms it.
  const watched = !!session.user && desiredCamNets().size > 0;
  if (watched && camViewBeacon === null) {
    camViewBeacon = setInterval(() => {
      syncCamAnnounce();
      renderCamWatchers();
      ensureCamBeacon();
    }, CAMVIEW_BEACON_MS);
  } else if (!watched && camViewBeacon !== null) {
    clearInterval(camViewBeacon);
    camViewBeacon = null;
  }
}

// The desktop CAM panel's nets, as the bridge reports them whenever they change.
function setOverlayCamWatch(netIds) {
  const next = new Set(Array.isArray(netIds) ? netIds.filter((id) => typeof id === 'string' && id !== '') : []);
  if (sameNetSet(next, overlayCamNets)) return;
  overlayCamNets = next;
  syncCamAnnounce();
  ensureCamBeacon();
  renderCamWatchers();
}

// A room's data on topic "camview". The net is the room it came on.
function handleCamviewData(channelId, payload, participant) {
  let msg;
  try {
    const text = typeof payload === 'string' ? payload : new TextDecoder().decode(payload);
    msg = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const sender = participant && participant.identity;
  if (typeof sender !== 'string' || sender === '' || sender === getCallsign()) return;
  if (typeof msg.watching === 'string') {
    if (!camViewers.has(channelId)) camViewers.set(channelId, new Map());
    camViewers.get(channelId).set(sender, Date.now());
  } else if (typeof msg.stopped === 'string') {
    const net = camViewers.get(channelId);
    if (net) net.delete(sender);
  } else {
    return;
  }
  // Only the line: the rail does not show watchers, and rebuilding it per beacon
  // would replace its buttons under the pointer.
  renderCamWatchers();
}

// A participant left this net's room: they watch nothing there any more. Their
// announcements on other nets came on other rooms and stand.
function forgetCamWatcher(channelId, identity) {
  const net = camViewers.get(channelId);
  if (net && net.delete(identity)) renderCamWatchers();
}

function forgetNetCamWatchers(channelId) {
  camViewers.delete(channelId);
}

function camWatchers(channelId) {
  const net = camViewers.get(channelId);
  if (!net) return [];
  const now = Date.now();
  for (const [who, at] of Array.from(net)) if (now - at > CAMVIEW_STALE_MS) net.delete(who);
  return Array.from(net.keys()).sort();
}

function camWatcherLine() {
  const nets = desiredCamNets();
  if (!nets.size) return '';
  const me = getCallsign();
  const others = new Set();
  for (const netId of nets) for (const who of camWatchers(netId)) if (who !== me) others.add(who);
  const names = [me, ...Array.from(others).sort()];
  return names.length > 1 ? `WATCHING (${names.length}): ${names.join('  ·  ')}` : 'Nobody else is watching this yet.';
}

function renderCamWatchers() {
  const line = document.getElementById('shareWatchers');
  if (line) setText(line, camWatcherLine());
}

function clearWatcherResidue() {
  if (camViewBeacon !== null) clearInterval(camViewBeacon);
  camViewBeacon = null;
  camViewers.clear();
  announcedCamNets = new Set();
}
