// End-of-transmission marker and duplicate suppression, both driven by the
// remote microphone's mute and unmute (the press and the release), never by the
// speaking detector, which fires on every pause in a sentence.
//
// Marker: a squelch tail (band-passed static) or a roger beep, played into the
// speaker's own receive graph so the net's volume and ear apply to it.
// Duplicates: someone transmitting on several nets this page hears is heard on
// one of them; identity equals callsign in every room, so the match is certain.

const SQUELCH_MS = 150;
const SQUELCH_LEVEL = 0.32;
const SQUELCH_COOLDOWN_MS = 300;
const SQUELCH_MAX_CONCURRENT = 6;
const SQUELCH_STOP_MS = 170;
const SQUELCH_ATTACK_MS = 8;
const SQUELCH_FLOOR = 0.0001;
const SQUELCH_STYLE_PREF = 'quorix_squelch_style';
// The beep's tones as (frequency, share of the level); the beep sits just under
// the static tail's loudness.
const BEEP_TONES = [[1180, 1], [2360, 0.28]];
const BEEP_LEVEL = 0.12;
const BEEP_ATTACK_MS = 12;
const BEEP_HOLD = 0.55;
const MARKER_PREVIEW_MIX = 0.6;
const DUP_SETTLE_MS = 400;

let squelchBuf = null;
let squelchActive = 0;
const squelchArmed = new Set();     // "net/identity" unmuted on that net
const squelchLastAt = new Map();    // "net/identity" -> ms of the last marker
let squelchStyle = prefRead(SQUELCH_STYLE_PREF) === 'beep' ? 'beep' : 'static';

const liveNetsByIdentity = new Map(); // identity -> Set of net ids live now
const dupWinner = new Map();          // identity -> the net whose copy is heard
const dupStartedAt = new Map();       // identity -> ms it went from no live net to one

function squelchKey(netId, identity) {
  return `${netId}/${identity}`;
}

function armSquelch(netId, identity) {
  squelchArmed.add(squelchKey(netId, identity));
}

function disarmSquelch(netId, identity) {
  return squelchArmed.delete(squelchKey(netId, identity));
}

function forgetSquelch(netId, identity) {
  const key = squelchKey(netId, identity);
  squelchArmed.delete(key);
  squelchLastAt.delete(key);
}

function squelchNoise(ctx) {
  if (squelchBuf) return squelchBuf;
  const length = Math.ceil(ctx.sampleRate * 0.3);
  const buf = ctx.createBuffer(1, length, ctx.sampleRate);
  const data = buf.getChannelData(0);
  for (let i = 0; i < length; i += 1) data[i] = Math.random() * 2 - 1;
  squelchBuf = buf;
  return buf;
}

function squelchEnvelope(param, t0, level) {
  param.setValueAtTime(SQUELCH_FLOOR, t0);
  param.linearRampToValueAtTime(level, t0 + SQUELCH_ATTACK_MS / 1000);
  param.exponentialRampToValueAtTime(SQUELCH_FLOOR, t0 + SQUELCH_MS / 1000);
}

function markerBandpass(ctx) {
  const bp = ctx.createBiquadFilter();
  bp.type = 'bandpass';
  bp.frequency.value = 1500;
  bp.Q.value = 0.6;
  return bp;
}

// Builds one marker starting at t0 into dest. Answers its nodes and the source
// whose end means the marker is over; throws with nothing left connected.
function buildMarker(ctx, dest, style, level, t0, noise) {
  const nodes = [];
  const keep = (n) => {
    nodes.push(n);
    return n;
  };
  const end = t0 + SQUELCH_STOP_MS / 1000;
  try {
    const bp = keep(markerBandpass(ctx));
    let last;
    if (style === 'beep') {
      const sum = keep(ctx.createGain());
      sum.connect(bp);
      for (const [freq, share] of BEEP_TONES) {
        const osc = keep(ctx.createOscillator());
        const env = keep(ctx.createGain());
        osc.frequency.value = freq;
        const peak = level * share;
        env.gain.setValueAtTime(SQUELCH_FLOOR, t0);
        env.gain.linearRampToValueAtTime(peak, t0 + BEEP_ATTACK_MS / 1000);
        env.gain.setValueAtTime(peak, t0 + (BEEP_HOLD * SQUELCH_MS) / 1000);
        env.gain.exponentialRampToValueAtTime(SQUELCH_FLOOR, t0 + SQUELCH_MS / 1000);
        osc.connect(env);
        env.connect(sum);
        osc.start(t0);
        osc.stop(end);
        last = osc;
      }
      bp.connect(dest);
    } else {
      const src = keep(ctx.createBufferSource());
      const env = keep(ctx.createGain());
      src.buffer = noise || squelchNoise(ctx);
      src.connect(bp);
      bp.connect(env);
      squelchEnvelope(env.gain, t0, level);
      env.connect(dest);
      src.start(t0);
      src.stop(end);
      last = src;
    }
    return { nodes, last };
  } catch (err) {
    for (const n of nodes) {
      try { n.disconnect(); } catch (e) { /* never connected */ }
    }
    throw err;
  }
}

// Level from the knob by the square-root law; the beep is scaled under the tail.
function markerLevel(style, mix) {
  const base = SQUELCH_LEVEL * Math.sqrt(Math.max(0, mix));
  return style === 'beep' ? base * BEEP_LEVEL : base;
}

function playSquelch(netId, identity) {
  if (!(radioMix > 0)) return;
  if (squelchActive >= SQUELCH_MAX_CONCURRENT) return;
  const graph = graphFor(netId, identity);
  if (!graph || !audioCtx || audioCtx.state !== 'running') return;
  const key = squelchKey(netId, identity);
  const now = Date.now();
  const last = squelchLastAt.get(key);
  if (last !== undefined && now - last < SQUELCH_COOLDOWN_MS) return;
  squelchLastAt.set(key, now);
  try {
    const marker = buildMarker(audioCtx, graph.netGain, squelchStyle, markerLevel(squelchStyle, radioMix), audioCtx.currentTime);
    squelchActive += 1;
    marker.last.onended = () => {
      squelchActive -= 1;
      for (const n of marker.nodes) {
        try { n.disconnect(); } catch (e) { /* gone already */ }
      }
      settleAudioCtx();
    };
  } catch (err) {
    // A marker never disturbs the voice.
  }
}

// The chosen marker once, straight to the speakers: at the knob, or at 60 %
// while the filter is off, so the choice can be heard.
async function previewSquelch() {
  const ctx = ensureAudioCtx();
  if (!ctx) return;
  await wakeAudioFor(SQUELCH_STOP_MS + 400);
  if (ctx.state !== 'running') return;
  const mix = radioMix > 0 ? radioMix : MARKER_PREVIEW_MIX;
  try {
    const marker = buildMarker(ctx, ensureMasterGain(ctx), squelchStyle, markerLevel(squelchStyle, mix), ctx.currentTime);
    marker.last.onended = () => {
      for (const n of marker.nodes) {
        try { n.disconnect(); } catch (e) { /* gone already */ }
      }
    };
  } catch (err) { /* nothing to hear */ }
}

function bindSquelchStyle() {
  const select = document.getElementById('squelchStyle');
  if (!select) return;
  select.value = squelchStyle;
  select.addEventListener('change', () => {
    squelchStyle = select.value === 'beep' ? 'beep' : 'static';
    prefWrite(SQUELCH_STYLE_PREF, squelchStyle);
    previewSquelch();
    addLog('SYSTEM', getCallsign(), `end-of-transmission marker set to ${squelchStyle === 'beep' ? 'roger beep' : 'squelch tail'}`, true);
  });
}

// Which of a speaker's live nets carries the audible copy: nets turned up before
// nets at 0 (all at 0: rightly silent), then command nets, then the net shown,
// then list order.
function pickDupWinner(identity) {
  const live = liveNetsByIdentity.get(identity);
  if (!live) return null;
  const order = new Map(channels.map((n, i) => [n.id, i]));
  let nets = channels.filter((n) => live.has(n.id));
  if (!nets.length) return null;
  const loud = nets.filter((n) => Number(n.volume) > 0);
  if (loud.length) nets = loud;
  const rank = (n) => [n.type === 'command' ? 0 : 1, n.id === activeChannel ? 0 : 1, order.get(n.id)];
  nets.sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    for (let i = 0; i < ra.length; i += 1) if (ra[i] !== rb[i]) return ra[i] - rb[i];
    return 0;
  });
  return nets[0].id;
}

function refreshDupWinner(identity) {
  const live = liveNetsByIdentity.get(identity);
  if (!live || !live.size) {
    dupWinner.delete(identity);
    return;
  }
  const standing = dupWinner.get(identity);
  const net = standing === undefined ? null : findNet(standing);
  const good = !!net && live.has(standing) && Number(net.volume) > 0;
  const started = dupStartedAt.get(identity);
  const settling = started === undefined || Date.now() - started < DUP_SETTLE_MS;
  // Once settled a good winner stays, so nobody's voice changes net mid-sentence.
  if (good && !settling) return;
  const choice = pickDupWinner(identity);
  if (choice === null) dupWinner.delete(identity);
  else dupWinner.set(identity, choice);
}

function applyDupSuppression(identity) {
  const live = liveNetsByIdentity.get(identity);
  if (!live) return;
  for (const id of live) applyNetVolume(findNet(id));
}

function isDupSuppressed(netId, identity) {
  const winner = dupWinner.get(identity);
  return winner !== undefined && winner !== netId;
}

function noteTransmitStart(netId, identity) {
  let live = liveNetsByIdentity.get(identity);
  if (!live || !live.size) {
    live = new Set();
    liveNetsByIdentity.set(identity, live);
    dupStartedAt.set(identity, Date.now());
  }
  live.add(netId);
  refreshDupWinner(identity);
  applyDupSuppression(identity);
}

// Answers the net to play the marker on: the copy that was heard, once the
// speaker is off the air everywhere; null while still live elsewhere.
function noteTransmitStop(netId, identity) {
  const winner = dupWinner.get(identity);
  const live = liveNetsByIdentity.get(identity);
  if (live) live.delete(netId);
  if (!live || !live.size) {
    dupWinner.delete(identity);
    dupStartedAt.delete(identity);
    liveNetsByIdentity.delete(identity);
    // The copy that was held at 0 comes back to its normal level.
    applyNetVolume(findNet(netId));
    return winner !== undefined ? winner : netId;
  }
  refreshDupWinner(identity);
  applyDupSuppression(identity);
  applyNetVolume(findNet(netId));
  return null;
}

function forgetSpeaker(netId, identity) {
  const live = liveNetsByIdentity.get(identity);
  if (!live) return;
  live.delete(netId);
  if (!live.size) {
    dupWinner.delete(identity);
    dupStartedAt.delete(identity);
    liveNetsByIdentity.delete(identity);
    return;
  }
  refreshDupWinner(identity);
  applyDupSuppression(identity);
}

function revisitDupWinnersFor(net) {
  const id = net && typeof net === 'object' ? net.id : net;
  for (const [identity, live] of liveNetsByIdentity) {
    if (!live.has(id)) continue;
    refreshDupWinner(identity);
    applyDupSuppression(identity);
  }
}
