// Transmit control: the one gate that decides whether a net's microphone
// publication carries audio, the one serialised pass that applies it, and the
// operator's transmit controls (dial, open mic, browser key, active net).
//
// Publishing creates a publication muted with its media track disabled; after
// that only the gate opens it, and only trackStatesPass unmutes or enables it.
// Closing never waits for that pass: the pass ahead may be waiting seconds on a
// publish, so every call that queues one first takes off the air, at once, each
// track whose gate is now shut. Arming TX never opens the gate: push-to-talk, a
// held hotkey, open mic, an engaged override or a playing clip do.

const TX_EXPLAIN_THROTTLE_MS = 3000;
// The longest one pass waits on the media library for one net. A call that never
// answers would otherwise hold every later pass, releases included.
const GATE_STEP_MS = 2000;
const GATE_PUBLISH_MS = 10000;
// The longest an unmute waits for the resting audio context to run. A resume
// answers in well under a millisecond here, and a real output device starting
// up takes longer but far less than this; a context the engine keeps suspended
// (one waiting for a gesture) must not hold push-to-talk, so past this the
// unmute goes out anyway.
const GATE_RESUME_MS = 300;
const PTT_REFUSE_ANIM_MS = 400;
const PTT_KEY_PREF = 'quorix_ptt_key';

let isTransmitting = false;
let openMicActive = false;
let overrideActive = false;
let overrideArming = false;
const heldNets = new Map();     // net id -> number of hotkey grants holding it
const heldGrants = new Map();   // JSON text of a net-id list -> stack of lists taken
let activeTxId = null;
const activeHeldIds = [];       // one list per active-net key press still down
let applyTrackStatesTail = Promise.resolve();
// Publications (or bare tracks) the page has asked to unmute since it last asked
// to mute them: the ones a closing gate must mute at once.
const askedLive = new WeakSet();
const lastTxBlockAt = new Map();
const lastCycleDiagAt = new Map();
let pttPointerHeld = false;
let webPttKey = readPttKey();
let capturingPttKey = false;

function readPttKey() {
  const stored = prefRead(PTT_KEY_PREF);
  return typeof stored === 'string' && stored !== '' ? stored : 'Space';
}

// Sign-in: the gates once every remembered net has joined, then the rail.
onSignIn('transmit gate', async (live) => {
  await quietly('[quorix] transmission gates failed', () => applyTrackStates());
  if (!live()) return;
  renderChannels();
});

// Sign-out, first of all: nothing that opens a microphone stays on (the dial,
// open mic, override, every hotkey hold and grant) and the gate is applied. The
// soundboard's own step, next in the same turn, drops its clip before this pass
// reads the gate.
onSignOut('transmit gate', () => {
  isTransmitting = false;
  openMicActive = false;
  overrideActive = false;
  overrideArming = false;
  pttPointerHeld = false;
  heldNets.clear();
  heldGrants.clear();
  activeHeldIds.length = 0;
  const pass = applyTrackStates();
  paintSoon(updatePttVisual);
  paintOpenMicButton();
  return pass;
});

function shouldChannelBeLive(net) {
  if (!net) return false;
  const clip = soundboardPlaying;
  if (clip && Array.isArray(clip.nets) && clip.nets.includes(net.id) && net.listening) return true;
  // The role check keeps the gate shut even if a path lowered the role without
  // ending the override.
  if (overrideActive && !overrideArming && isCommand() && net.listening) return true;
  if (openMicActive && net.tx) return true;
  if (isTransmitting && net.tx) return true;
  // Key-down never joins a net: the join would clip the start of the call.
  return heldNets.has(net.id) && net.listening;
}

// The media track behind a publication. A full reconnect detaches publications
// and republishes the same track, so the cache by net is the fallback.
function publicationTrack(pub) {
  if (pub && pub.track) return pub.track;
  for (const [netId, cached] of localPubs) {
    if (cached !== pub) continue;
    const kept = localTracks.get(netId);
    if (kept) return kept;
    const room = rooms.get(netId);
    const lp = room && room.localParticipant;
    const current = lp && typeof lp.getTrackPublication === 'function' ? lp.getTrackPublication(trackSource('Microphone')) : null;
    if (current && current.track) return current.track;
  }
  return null;
}

// Waits for `work` at most `ms`; past that the pass moves on and says so. Answers
// whether the work finished in time (a rejection still reaches the caller).
function withinDeadline(work, ms, what) {
  let timer = null;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => {
      console.warn(`[quorix] ${what} did not answer within ${ms} ms`);
      shellDiag(`gate: ${what} did not answer within ${ms} ms — the transmit gate moved on`);
      resolve(false);
    }, ms);
  });
  return Promise.race([Promise.resolve(work).then(() => true), late]).finally(() => clearTimeout(timer));
}

// A published microphone whose gate is open now: what keeps the audio context,
// which renders the microphone chain, running while TX is armed.
function micGateOpen() {
  for (const id of localPubs.keys()) {
    if (shouldChannelBeLive(findNet(id))) return true;
  }
  return false;
}

// The microphone chain carries nothing while its context rests: the first
// syllable needs it running before the unmute goes out.
function micChainResting() {
  return !!micChain && !!audioCtx && audioCtx.state !== 'closed' && !audioCtxRendering();
}

// What mute() and unmute() are called on: the publication, or the track itself
// when a reconnect has detached it.
function muteTarget(pub, track) {
  return pub && pub.track ? pub : track;
}

// Takes every publication whose gate is now shut off the air before anything is
// awaited: its media track disabled (what stops the audio) and, when the page had
// asked it to unmute, a mute sent so listeners hear the end now. Only ever
// silences; the serialised pass after it still has the last word.
function silenceClosedGates() {
  for (const [id, pub] of localPubs) {
    if (shouldChannelBeLive(findNet(id))) continue;
    const track = publicationTrack(pub);
    const media = track ? track.mediaStreamTrack : null;
    if (media && media.enabled) media.enabled = false;
    const target = muteTarget(pub, track);
    if (!target || !askedLive.has(target)) continue;
    askedLive.delete(target);
    try {
      Promise.resolve(target.mute()).catch((err) => console.warn('[quorix] microphone mute failed', errorText(err)));
    } catch (err) {
      console.warn('[quorix] microphone mute failed', errorText(err));
    }
  }
}

async function setPublicationLive(pub, live, net) {
  const track = publicationTrack(pub);
  const media = track ? track.mediaStreamTrack : null;
  // Silence leaves the machine before anything is awaited.
  if (!live && media) media.enabled = false;
  const gateNow = () => (net ? shouldChannelBeLive(findNet(net.id)) : true);
  if (live && micChainResting()) {
    const s = session;
    await withinDeadline(resumeAudioCtx(), GATE_RESUME_MS, 'the audio context');
    // Released or signed out while the context woke: nothing of this press goes
    // out, and the pass the release queued has the last word.
    if (s.ended || !gateNow()) return;
  }
  const target = muteTarget(pub, track);
  if (target) {
    if (live) askedLive.add(target);
    else askedLive.delete(target);
    let call;
    try {
      call = Promise.resolve(live ? target.unmute() : target.mute());
    } catch (err) {
      call = Promise.reject(err);
    }
    let inTime = true;
    if (live && media) {
      // Whenever the unmute lands, the gate is asked again: a release that came
      // meanwhile keeps the track silent, and a late landing settles the mute
      // indicators with a fresh pass.
      call.then(() => {
        media.enabled = gateNow();
        if (!inTime && !media.enabled) applyTrackStates();
      }, () => {});
    }
    try {
      inTime = await withinDeadline(call, GATE_STEP_MS, `microphone ${live ? 'unmute' : 'mute'} on ${net ? netTitle(net.id) : 'a removed net'}`);
    } catch (err) {
      console.warn('[quorix] microphone', live ? 'unmute' : 'mute', 'failed', errorText(err));
    }
  }
  // Asked again now: a release that landed while unmute() was in flight wins.
  if (live && media) media.enabled = gateNow();
}

async function trackStatesPass() {
  for (const id of channels.map((n) => n.id)) {
    try {
      let net = findNet(id);
      if (!net) continue;
      if (shouldChannelBeLive(net) && net.listening && rooms.has(id) && !localPubs.has(id) && micGranted) {
        try {
          await withinDeadline(ensurePublished(id), GATE_PUBLISH_MS, `publishing the microphone on ${netTitle(id)}`);
        } catch (err) {
          console.warn('[quorix] publish during the gate pass failed', errorText(err));
        }
      }
      net = findNet(id);
      const pub = localPubs.get(id);
      if (pub) await setPublicationLive(pub, shouldChannelBeLive(net), net || { id });
    } catch (err) {
      console.warn('[quorix] gate pass failed on a net', errorText(err));
    }
  }
  // Publications on nets that vanished from the list are always silenced.
  const listed = new Set(channels.map((n) => n.id));
  for (const [id, pub] of Array.from(localPubs)) {
    if (listed.has(id)) continue;
    try { await setPublicationLive(pub, false, null); } catch (err) { console.warn('[quorix] silencing a gone net failed'); }
  }
}

// One pass at a time, each reading the state of its own moment, so the most
// recent action always has the last word. What the change shut is silenced here,
// before the queue: a release never waits behind a publish. Then the audio
// context follows the gate: a press starts waking it now, ahead of its pass; a
// release lets it rest after the idle.
function applyTrackStates() {
  silenceClosedGates();
  settleAudioCtx();
  const run = applyTrackStatesTail.then(trackStatesPass, trackStatesPass);
  applyTrackStatesTail = run.catch(() => {});
  return run;
}

function txArmedNets() {
  return channels.filter((n) => n.tx);
}

function activeTxNet() {
  const armed = txArmedNets();
  if (!armed.length) return null;
  const chosen = armed.find((n) => n.id === activeTxId);
  if (chosen) return chosen;
  // Pinned, so reordering or adding nets never moves the selection by itself.
  activeTxId = armed[0].id;
  return armed[0];
}

function setActiveTxNet(id) {
  activeTxId = id;
  const net = findNet(id);
  if (net) {
    addLog('SYSTEM', getCallsign(), `talking on ${net.name}`, true);
    shellDiag(`active net -> ${net.name}`);
  }
  paintSoon(updateTxLabel);
  paintNetsSoon();
}

function txCounts() {
  return {
    nets: channels.length,
    listening: channels.filter((n) => n.listening).length,
    tx: channels.filter((n) => n.tx).length,
  };
}

function explainTxBlocked(reason) {
  const c = txCounts();
  shellDiag(`PTT blocked: ${reason} [nets=${c.nets} listening=${c.listening} tx=${c.tx} mic=${micGranted ? 'yes' : 'no'} openMic=${openMicActive ? 'yes' : 'no'}]`);
  const now = Date.now();
  const last = lastTxBlockAt.get(reason);
  if (last !== undefined && now - last < TX_EXPLAIN_THROTTLE_MS) return;
  lastTxBlockAt.set(reason, now);
  addLog('SYSTEM', getCallsign(), reason, true);
  showToast('CANNOT TRANSMIT', reason);
}

function explainCycleBlocked(reason) {
  const c = txCounts();
  shellDiag(`cycleNet: ${reason} [nets=${c.nets} tx=${c.tx}]`);
  const now = Date.now();
  const last = lastCycleDiagAt.get(reason);
  if (last !== undefined && now - last < TX_EXPLAIN_THROTTLE_MS) return;
  lastCycleDiagAt.set(reason, now);
  addLog('SYSTEM', getCallsign(), reason, true);
}

const NO_MIC_REASON = 'Microphone not enabled — press ENABLE MICROPHONE before transmitting.';
const SIGNED_OUT_REASON = 'Not signed in — sign in to QUORIX before transmitting.';

// A press with nobody signed in says so first, rather than blaming the
// microphone or the nets that a sign-in brings.
function refusedSignedOut() {
  if (relaysOpen()) return false;
  explainTxBlocked(SIGNED_OUT_REASON);
  return true;
}

async function startTx() {
  if (isTransmitting) {
    shellDiag('PTT ignored: already transmitting');
    return;
  }
  if (openMicActive) {
    shellDiag('PTT ignored: open mic is engaged (already live)');
    return;
  }
  if (refusedSignedOut()) return;
  if (!micGranted) {
    explainTxBlocked(NO_MIC_REASON);
    return;
  }
  const armed = txArmedNets();
  const reachable = armed.filter((n) => n.listening && rooms.has(n.id));
  if (armed.length && !reachable.length && !overrideActive) {
    explainTxBlocked(`TX is on for ${armed.map((n) => n.name).join(', ')} but you are not connected to it — press LISTEN on that net to rejoin.`);
    return;
  }
  if (!armed.length && !overrideActive) {
    explainTxBlocked(channels.some((n) => n.listening)
      ? 'You are monitoring a net but no net has TX on — press the TX button on the net you want to talk on.'
      : 'No net is armed to transmit on — turn LISTEN and TX on for a net first.');
    return;
  }
  isTransmitting = true;
  const s = session;
  const pass = applyTrackStates();
  paintSoon(updatePttVisual);
  await pass;
  if (s.ended) return;
  for (const net of armed) addLog(getCallsign(), net.name, 'transmission started (live mic)', false);
  shellDiag(`PTT start: live on ${reachable.length} of ${armed.length} armed net(s)`);
  paintRosterSoon(false);
}

async function stopTx() {
  if (!isTransmitting) return;
  isTransmitting = false;
  // Whoever started the hold, it has ended: a later pointer-up owns nothing.
  pttPointerHeld = false;
  const s = session;
  const pass = applyTrackStates();
  paintSoon(updatePttVisual);
  await pass;
  if (s.ended) return;
  for (const net of txArmedNets()) addLog(getCallsign(), net.name, 'transmission ended', true);
  shellDiag('PTT stop');
  paintRosterSoon(false);
}

function refusePttPress(reason) {
  addLog('SYSTEM', getCallsign(), reason, true);
  const wrap = document.getElementById('pttWrap');
  if (!wrap) return;
  // Restarted on every refused press.
  wrap.classList.remove('refused');
  void wrap.offsetWidth;
  wrap.classList.add('refused');
  clearTimeout(refusePttPress.timer);
  refusePttPress.timer = setTimeout(() => wrap.classList.remove('refused'), PTT_REFUSE_ANIM_MS);
}

async function pressPtt() {
  if (openMicActive) {
    addLog('SYSTEM', getCallsign(), 'open mic closed from the transmit button', true);
    await setOpenMic(false);
    return;
  }
  if (!micGranted) return refusePttPress('enable the microphone first — tap ENABLE MICROPHONE below');
  if (!txArmedNets().length && !overrideActive) return refusePttPress('no net has TX enabled — turn TX on for at least one net first');
  await startTx();
}

function updatePttVisual() {
  const btn = document.getElementById('pttBtn');
  const wrap = document.getElementById('pttWrap');
  const label = document.getElementById('pttLabel');
  const live = isTransmitting || openMicActive || heldNets.size > 0;
  if (btn) {
    btn.classList.toggle('transmitting', live);
    btn.classList.toggle('no-mic', !micGranted);
  }
  if (wrap) {
    wrap.classList.toggle('transmitting', live);
    wrap.classList.toggle('no-mic', !micGranted);
  }
  let lines;
  if (openMicActive) lines = ['OPEN MIC LIVE', 'CLICK TO CLOSE'];
  else if (isTransmitting) lines = ['ON AIR'];
  else if (heldNets.size > 0) lines = ['ON AIR', `${heldNets.size} NET(S)`];
  else if (!micGranted) lines = ['TAP TO', 'ENABLE MIC'];
  else lines = ['HOLD', 'TO TALK'];
  if (label) {
    label.replaceChildren();
    lines.forEach((text, i) => {
      if (i) label.append(document.createElement('br'));
      label.append(document.createTextNode(text));
    });
  }
}

onAccountChange('push-to-talk', () => { updatePttVisual(); });

function paintOpenMicButton() {
  const btn = document.getElementById('openMicBtn');
  if (!btn) return;
  btn.classList.toggle('live', openMicActive);
  btn.textContent = openMicActive ? '● OPEN MIC LIVE — CLICK TO CLOSE' : 'OPEN MIC (continuous, no hold required)';
}

async function setOpenMic(on) {
  if (!micGranted) {
    addLog('SYSTEM', getCallsign(), 'open mic requires mic access', true);
    return;
  }
  openMicActive = !!on;
  const s = session;
  const pass = applyTrackStates();
  paintOpenMicButton();
  const armed = txArmedNets();
  if (openMicActive && !armed.length) {
    addLog('SYSTEM', getCallsign(), 'open mic engaged — toggle TX on a net to start transmitting', true);
  } else {
    for (const net of armed) {
      addLog(getCallsign(), net.name, openMicActive ? 'open mic engaged — continuous transmission' : 'open mic closed', !openMicActive);
    }
  }
  updatePttVisual();
  await pass;
  if (s.ended) return;
  renderRoster();
  updateTxLabel();
}

// The browser push-to-talk key, for the page outside the desktop program; under
// the program its global hotkeys do this and these handlers stand aside.
function prettyKeyName(code) {
  const c = String(code || '');
  if (!c) return '—';
  if (c.startsWith('Key')) return c.slice(3);
  if (c.startsWith('Digit')) return c.slice(5);
  if (c.startsWith('Numpad')) return `NUM ${c.slice(6).toUpperCase()}`;
  return c.replace(/([a-z])([A-Z])/g, '$1 $2').toUpperCase();
}

function paintPttKey() {
  const label = document.getElementById('pttKeyLabel');
  const button = document.getElementById('pttKeyBtn');
  if (label) label.textContent = capturingPttKey ? 'PRESS A KEY…' : prettyKeyName(webPttKey);
  if (button) button.textContent = capturingPttKey ? 'cancel' : 'change';
}

function typingTarget(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || target.isContentEditable === true;
}

function onPttKeyDown(ev) {
  if (window.__QUORIX_SHELL__) return;
  if (capturingPttKey) {
    ev.preventDefault();
    capturingPttKey = false;
    if (ev.key !== 'Escape' && ev.code) {
      webPttKey = ev.code;
      prefWrite(PTT_KEY_PREF, webPttKey);
      addLog('SYSTEM', getCallsign(), `push-to-talk key set to ${prettyKeyName(webPttKey)}`, true);
    }
    paintPttKey();
    return;
  }
  if (typingTarget(ev.target) || ev.code !== webPttKey || ev.repeat || !voiceViewShown()) return;
  ev.preventDefault();
  startTx();
}

function onPttKeyUp(ev) {
  if (window.__QUORIX_SHELL__) return;
  if (ev.code !== webPttKey) return;
  // Never gated on focus or view, so a release always lands.
  ev.preventDefault();
  stopTx();
}

(function wireTransmit() {
  const btn = document.getElementById('pttBtn');
  if (btn) {
    btn.addEventListener('pointerdown', (ev) => {
      ev.preventDefault();
      if (!micGranted) {
        requestMic();
        return;
      }
      try { btn.setPointerCapture(ev.pointerId); } catch (e) { /* window-level release still ends it */ }
      // The pointer owns the hold only when its press started it: a hold a key
      // started (or open mic, which this press closes) is never the pointer's to end.
      const wasOn = isTransmitting;
      pressPtt();
      pttPointerHeld = !wasOn && isTransmitting;
    });
  }
  const release = () => {
    if (!pttPointerHeld) return;
    pttPointerHeld = false;
    stopTx();
  };
  window.addEventListener('pointerup', release);
  window.addEventListener('pointercancel', release);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden && isTransmitting) stopTx();
  });
  window.addEventListener('blur', () => {
    if (!window.__QUORIX_SHELL__ && isTransmitting) stopTx();
  });
  window.addEventListener('keydown', onPttKeyDown);
  window.addEventListener('keyup', onPttKeyUp);
  const keyBtn = document.getElementById('pttKeyBtn');
  if (keyBtn) {
    keyBtn.addEventListener('click', () => {
      if (window.__QUORIX_SHELL__) return;
      capturingPttKey = !capturingPttKey;
      paintPttKey();
    });
  }
  const openMic = document.getElementById('openMicBtn');
  if (openMic) openMic.addEventListener('click', () => { setOpenMic(!openMicActive); });
  paintPttKey();
  paintOpenMicButton();
  updatePttVisual();
})();
