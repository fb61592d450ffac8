// Soundboard markers: a clip rides the sender's ordinary microphone track, so the
// sender says when one runs (start, with its length, and stop) and a receiver
// scales that sender on that net by OTHERS' SOUNDBOARD while the window is open.
// Everything fails toward normal volume: a window is bounded by the clip's own
// stated length plus a grace, and every doubt closes it.

const BOARD_MARKER_GRACE_MS = 2000;
const BOARD_MARKER_MAX_MS = 5 * 60 * 1000;

const boardRxActive = new Map(); // net id -> Map sender identity -> expiry timer

function announceBoardMarker(netIds, state, durationMs) {
  const body = state === 'start'
    ? { type: 'board', state: 'start', durationMs: Number.isFinite(Number(durationMs)) ? Math.round(Number(durationMs)) : 0 }
    : { type: 'board', state: 'stop' };
  const data = new TextEncoder().encode(JSON.stringify(body));
  for (const id of netIds) {
    const room = rooms.get(id);
    const local = room && room.localParticipant;
    if (!local) continue;
    // Nothing waits on a marker; one that is lost runs out at the receiver.
    Promise.resolve()
      .then(() => local.publishData(data, { reliable: true, topic: DATA_TOPIC_BOARD }))
      .catch(() => console.warn(`[quorix] soundboard marker not sent on ${id}`));
  }
}

function boardRxScale(channelId, identity) {
  const byNet = boardRxActive.get(channelId);
  return byNet && byNet.has(identity) ? boardReceiveVolume : 1;
}

function reapplyNetVolume(channelId) {
  const net = findNet(channelId);
  if (net) applyNetVolume(net);
}

function clearBoardRx(channelId, identity) {
  const byNet = boardRxActive.get(channelId);
  if (!byNet || !byNet.has(identity)) return false;
  clearTimeout(byNet.get(identity));
  byNet.delete(identity);
  if (!byNet.size) boardRxActive.delete(channelId);
  return true;
}

// A claimed length: a number, or a decimal numeral sent as text; anything else
// (missing, empty, true, "3 s") claims nothing.
const MARKER_NUMERAL = /^\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*$/;

function markerLengthMs(value) {
  let n = NaN;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && MARKER_NUMERAL.test(value)) n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function openBoardRx(channelId, identity, durationMs) {
  // A second start replaces the first, its timer included.
  clearBoardRx(channelId, identity);
  const claimed = Math.max(0, Math.min(BOARD_MARKER_MAX_MS, markerLengthMs(durationMs)));
  let byNet = boardRxActive.get(channelId);
  if (!byNet) {
    byNet = new Map();
    boardRxActive.set(channelId, byNet);
  }
  // The fail-safe: a stop only makes this happen sooner.
  byNet.set(identity, setTimeout(() => {
    if (clearBoardRx(channelId, identity)) reapplyNetVolume(channelId);
  }, claimed + BOARD_MARKER_GRACE_MS));
}

function handleBoardMarkerData(channelId, payload, participant) {
  const identity = participant ? participant.identity : undefined;
  if (identity === undefined || identity === null || identity === '') return;
  // The operator's own echo.
  if (identity === getCallsign()) return;
  const room = rooms.get(channelId);
  if (room && room.localParticipant && room.localParticipant.identity === identity) return;
  try {
    const text = typeof payload === 'string' ? payload : new TextDecoder('utf-8', { fatal: true }).decode(payload);
    const msg = JSON.parse(text);
    if (!msg || typeof msg !== 'object' || msg.type !== 'board') return;
    if (msg.state === 'start') openBoardRx(channelId, identity, msg.durationMs);
    else clearBoardRx(channelId, identity);
    reapplyNetVolume(channelId);
  } catch (err) {
    if (clearBoardRx(channelId, identity)) {
      try { reapplyNetVolume(channelId); } catch (e) { /* the window is closed either way */ }
    }
    console.warn('[quorix] unreadable soundboard marker');
  }
}

// A sender who left: their windows close on every net at once.
function forgetBoardRx(identity) {
  let any = false;
  for (const channelId of Array.from(boardRxActive.keys())) {
    if (clearBoardRx(channelId, identity)) {
      any = true;
      reapplyNetVolume(channelId);
    }
  }
  return any;
}

// A room dropped or left: a window armed there would later fire against
// whoever holds that identity then.
function clearNetBoardRx(channelId) {
  const byNet = boardRxActive.get(channelId);
  if (!byNet) return false;
  for (const timer of byNet.values()) clearTimeout(timer);
  boardRxActive.delete(channelId);
  reapplyNetVolume(channelId);
  return true;
}

function clearAllBoardRx() {
  for (const channelId of Array.from(boardRxActive.keys())) clearNetBoardRx(channelId);
}

onSignOut('received clips', clearAllBoardRx);
