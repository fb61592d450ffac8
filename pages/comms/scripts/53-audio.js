// Audio ground: the page's one audio context, the speaker (master gain, volume,
// output device) and the durable audio settings of the SETTINGS dialog.
//
// The context costs CPU for as long as it runs, for hours beside a game, so it is
// made on first need and suspended whenever nothing uses it: no remote voice in
// a receive graph, no microphone test, no marker or clip sounding and no
// microphone gate open. Armed TX alone is rest once a quiet spell has passed: a
// press then wakes the context before its unmute goes out (the transmit gate's
// pass waits for it), which costs some 20 ms once against a running context's
// CPU for hours.

const MIC_GAIN_MAX = 1.5;
const BOARD_GAIN_MAX = 1.3;
// Rest comes this long after the last use: a burst of presses (a correction, a
// double tap) or a leave and rejoin is one suspend, not one per event, and the
// speaker element and output stream are not restarted each time.
const AUDIO_IDLE_SUSPEND_MS = 2000;
// While TX stays armed the context outlives a transmission by this much: every
// press of an exchange finds it running, as quick as ever, and only the first
// press after a quiet spell waits for it to wake (the output stream restarting,
// some 20 ms here, well inside the pause between pressing and speaking).
const AUDIO_TX_WARM_MS = 30000;

// [variable, preference key, top of the range in whole percent]
const AUDIO_LEVEL_PREFS = [
  ['micGainValue', 'quorix_mic_gain', Math.round(MIC_GAIN_MAX * 100)],
  ['outVolume', 'quorix_out_vol', 100],
  ['boardVolume', 'quorix_board_vol', Math.round(BOARD_GAIN_MAX * 100)],
  ['boardReceiveVolume', 'quorix_board_rx_vol', 100],
];

// A chosen device is stored by id and by name: ids can change between starts
// (the engine's fake devices get new ones at every start), names do not.
let micDeviceId = '';
let micDeviceLabel = '';
let micGainValue = 1;
let micNoiseSuppression = true;
let outDeviceId = '';
let outDeviceLabel = '';
// The last device list that carried names (the engine names devices only once a
// microphone was granted); null until then.
let audioDevices = null;
let outVolume = 1;
let boardVolume = 1;
let boardReceiveVolume = 1;

let audioCtx = null;
const masterGains = new WeakMap(); // audio context -> its master gain
const masterOutputs = new WeakMap(); // audio context -> the node its master gain plays into
// Where the master gain plays when a speaker is chosen that the context cannot
// pick itself: { ctx, node: its stream destination, el: the one media element
// playing it }.
let speakerRoute = null;
let audioIdleTimer = null;
let audioIdleDue = 0;              // when that timer suspends the context
let micGateWasOpen = false;
let txWarmUntil = 0;               // armed TX keeps the context running until then
let audioWakers = 0;               // one-shot sounds that asked the context to run
let audioResuming = null;          // the last resume asked for, until it answers

// A stored whole percent, clamped to 0..max and divided by 100; null when it is
// absent or not a number, so the caller keeps its default.
function storedPercent(raw, max) {
  if (raw === null || raw === undefined) return null;
  const n = parseInt(raw, 10);
  if (!Number.isFinite(n)) return null;
  return Math.max(0, Math.min(max, n)) / 100;
}

// The engine's own names for "whatever the system uses", listed beside the
// real devices; the select's own Default stands for them.
const DEVICE_ALIASES = ['default', 'communications'];

function storedDevice(key) {
  const id = prefRead(key);
  return typeof id === 'string' && !DEVICE_ALIASES.includes(id) ? id : '';
}

function storedText(key) {
  const text = prefRead(key);
  return typeof text === 'string' ? text : '';
}

function loadAudioPrefs() {
  micDeviceId = storedDevice('quorix_mic_device');
  micDeviceLabel = storedText('quorix_mic_device_label');
  outDeviceId = storedDevice('quorix_out_device');
  outDeviceLabel = storedText('quorix_out_device_label');
  const ns = prefRead('quorix_mic_ns');
  micNoiseSuppression = ns === null || ns === undefined || ns === '1';
  const levels = {};
  for (const [name, key, max] of AUDIO_LEVEL_PREFS) levels[name] = storedPercent(prefRead(key), max);
  if (levels.micGainValue !== null) micGainValue = levels.micGainValue;
  if (levels.outVolume !== null) outVolume = levels.outVolume;
  if (levels.boardVolume !== null) boardVolume = levels.boardVolume;
  if (levels.boardReceiveVolume !== null) boardReceiveVolume = levels.boardReceiveVolume;
}

function saveAudioPref(key, value) {
  prefWrite(key, value);
}

// The real devices of one kind, in the engine's order.
function listedDevices(devices, kind) {
  return (Array.isArray(devices) ? devices : []).filter((d) => d && d.kind === kind && !DEVICE_ALIASES.includes(d.deviceId));
}

// The device a stored choice means now: the one with the stored id, else the
// one with the stored name; null when no choice is stored or the device is not
// connected now (the choice stays for when it is).
function resolveDevice(devices, kind, id, label) {
  if (!id) return null;
  const list = listedDevices(devices, kind);
  return list.find((d) => d.deviceId === id) || (label ? list.find((d) => d.label === label) : null) || null;
}

// The id to open a chosen device by: its id this run once the names are known,
// '' while it is not connected; before that, the stored id.
function deviceIdNow(kind, id, label) {
  if (!id) return '';
  if (!audioDevices) return id;
  const device = resolveDevice(audioDevices, kind, id, label);
  return device ? device.deviceId : '';
}

// Stores a device picked in a select with its name, so that the choice is found
// again when its id changes (the entry of a choice not connected now keeps the
// stored name).
function storeDeviceChoice(kind, picked) {
  const mic = kind === 'audioinput';
  const key = mic ? 'quorix_mic_device' : 'quorix_out_device';
  const [id, label] = mic ? [micDeviceId, micDeviceLabel] : [outDeviceId, outDeviceLabel];
  const chosen = typeof picked === 'string' && !DEVICE_ALIASES.includes(picked) ? picked : '';
  const device = listedDevices(audioDevices, kind).find((d) => d.deviceId === chosen);
  const name = chosen === id ? label : (device && device.label) || '';
  saveAudioPref(key, chosen);
  saveAudioPref(`${key}_label`, name);
  if (mic) [micDeviceId, micDeviceLabel] = [chosen, name];
  else [outDeviceId, outDeviceLabel] = [chosen, name];
}

async function listAudioDevices() {
  const media = navigator.mediaDevices;
  if (!media || typeof media.enumerateDevices !== 'function') return audioDevices;
  let devices;
  try {
    devices = await media.enumerateDevices();
  } catch (e) {
    return audioDevices;
  }
  // Without names nothing can be matched: the stored ids stay the best guess.
  if (Array.isArray(devices) && devices.some((d) => d.label)) audioDevices = devices;
  return audioDevices || devices;
}

// A choice stored without its name (or under an old one) learns it while the
// device is here under the stored id.
function learnDeviceNames() {
  const learnt = (kind, id, label, key) => {
    const device = listedDevices(audioDevices, kind).find((d) => d.deviceId === id);
    if (!device || !device.label || device.label === label) return label;
    saveAudioPref(key, device.label);
    return device.label;
  };
  micDeviceLabel = learnt('audioinput', micDeviceId, micDeviceLabel, 'quorix_mic_device_label');
  outDeviceLabel = learnt('audiooutput', outDeviceId, outDeviceLabel, 'quorix_out_device_label');
}

function outSinkId() {
  return deviceIdNow('audiooutput', outDeviceId, outDeviceLabel);
}

function ensureAudioCtx() {
  if (audioCtx) return audioCtx;
  const Ctor = window.AudioContext || window.webkitAudioContext;
  if (typeof Ctor !== 'function') return null;
  try {
    audioCtx = new Ctor();
  } catch (err) {
    console.warn('[quorix] no audio context:', errorText(err));
    return null;
  }
  audioCtx.addEventListener('statechange', onAudioCtxState);
  if (outSinkId()) routeContextTo(audioCtx, outSinkId());
  settleAudioCtx();
  return audioCtx;
}

// What keeps the context running. Everything else is rest.
function audioInUse() {
  return audioGraphs.size > 0 || !!micTest || !!micTestStarting || squelchActive > 0 || audioWakers > 0
    || !!soundboardPlaying || (!!micChain && micGateOpen());
}

// Called whenever one of those inputs changes. Running follows use at once;
// rest suspends after a short idle, so a leave and a rejoin do not thrash.
function settleAudioCtx() {
  const gateOpen = !!micChain && micGateOpen();
  if (gateOpen || micGateWasOpen) txWarmUntil = Date.now() + AUDIO_TX_WARM_MS;
  micGateWasOpen = gateOpen;
  const ctx = audioCtx;
  if (!ctx || ctx.state === 'closed') return;
  if (audioInUse()) {
    clearTimeout(audioIdleTimer);
    audioIdleTimer = null;
    if (ctx.state !== 'running') resumeAudioCtx();
    return;
  }
  if (ctx.state !== 'running') return;
  const armed = !!micChain && localPubs.size > 0;
  const due = Date.now() + (armed ? Math.max(AUDIO_IDLE_SUSPEND_MS, txWarmUntil - Date.now()) : AUDIO_IDLE_SUSPEND_MS);
  // A rest already on its way stays, unless this one comes sooner (TX disarmed).
  if (audioIdleTimer && audioIdleDue <= due) return;
  clearTimeout(audioIdleTimer);
  audioIdleDue = due;
  audioIdleTimer = setTimeout(() => {
    audioIdleTimer = null;
    if (audioCtx === ctx && ctx.state === 'running' && !audioInUse()) {
      ctx.suspend().catch(() => { /* it stays as it is */ });
    }
  }, due - Date.now());
}

// Answers when the context renders again. The engine may report running before
// the resume has answered, so an unanswered resume is what a caller waits on;
// a context still suspended is asked again (a gesture may have allowed it since).
function resumeAudioCtx() {
  const ctx = audioCtx;
  if (!ctx || ctx.state === 'closed') return Promise.resolve();
  if (ctx.state === 'running') return audioResuming || Promise.resolve();
  let job;
  try {
    job = ctx.resume().catch(() => { /* waits for a gesture */ });
  } catch (e) {
    return Promise.resolve();
  }
  audioResuming = job;
  job.then(() => {
    if (audioResuming === job) audioResuming = null;
  });
  return job;
}

function audioCtxRendering() {
  return !!audioCtx && audioCtx.state === 'running' && !audioResuming;
}

// A graph that is not rendering (a context the engine holds suspended until a
// gesture, or one interrupted) must not keep the library's playback muted: the
// library copy is silenced only while the graph copy is actually heard.
function onAudioCtxState() {
  for (const net of channels) applyNetVolume(net);
  followContextState();
  settleAudioCtx();
}

// The speaker element plays while the context renders and rests with it, so a
// resting context leaves no media pipeline running either.
function followContextState() {
  const route = speakerRoute;
  if (!route || route.ctx !== audioCtx) return;
  if (audioCtx.state === 'running') {
    const played = route.el.play();
    if (played && typeof played.catch === 'function') played.catch(() => { /* waits for a gesture */ });
  } else {
    route.el.pause();
  }
}

function graphsRendering() {
  return !!audioCtx && audioCtx.state === 'running';
}

// A one-shot sound (a preview) that must be heard even when nothing else runs.
function wakeAudioFor(ms) {
  audioWakers += 1;
  settleAudioCtx();
  setTimeout(() => {
    audioWakers -= 1;
    settleAudioCtx();
  }, ms);
  return resumeAudioCtx();
}

function ensureMasterGain(ctx = audioCtx) {
  if (!ctx) return null;
  let gain = masterGains.get(ctx);
  if (gain) return gain;
  gain = ctx.createGain();
  gain.gain.value = outVolume;
  const node = speakerNodeFor(ctx);
  gain.connect(node);
  masterGains.set(ctx, gain);
  masterOutputs.set(ctx, node);
  return gain;
}

function contextPicksSpeaker() {
  const Ctor = window.AudioContext || window.webkitAudioContext;
  return typeof Ctor === 'function' && !!Ctor.prototype && typeof Ctor.prototype.setSinkId === 'function';
}

function elementPicksSpeaker() {
  return typeof HTMLMediaElement === 'function' && typeof HTMLMediaElement.prototype.setSinkId === 'function';
}

// The node the master gain feeds: the context's own output, unless a speaker
// other than the default is chosen and connected, and the context cannot be
// routed itself (the desktop engine has setSinkId on media elements only). Then
// it is one stream destination played by one media element, so every sound of
// the context follows the choice together. On the default speaker that element
// would only add an output stream of its own and its delay.
function speakerNodeFor(ctx) {
  if (ctx !== audioCtx || !outSinkId() || contextPicksSpeaker() || !elementPicksSpeaker()
    || typeof ctx.createMediaStreamDestination !== 'function') return ctx.destination;
  if (speakerRoute && speakerRoute.ctx === ctx) return speakerRoute.node;
  let node;
  try {
    node = ctx.createMediaStreamDestination();
  } catch (err) {
    console.warn('[quorix] speaker stream unavailable, playing on the default speaker:', errorText(err));
    return ctx.destination;
  }
  const el = document.createElement('audio');
  el.srcObject = node.stream;
  speakerRoute = { ctx, node, el };
  routeElementTo(el, outSinkId());
  followContextState();
  return node;
}

// A speaker chosen or given up moves the master gain onto the node that now
// plays it; the element of a route no longer used stops.
function followSpeakerNode(ctx) {
  const master = masterGains.get(ctx);
  if (!master) return;
  const node = speakerNodeFor(ctx);
  if (masterOutputs.get(ctx) !== node) {
    master.disconnect();
    master.connect(node);
    masterOutputs.set(ctx, node);
  }
  if (speakerRoute && speakerRoute.ctx === ctx && node !== speakerRoute.node) {
    speakerRoute.el.pause();
    speakerRoute.el.srcObject = null;
    speakerRoute = null;
  }
}

function applyOutputVolume() {
  if (audioCtx) {
    const master = masterGains.get(audioCtx);
    if (master) master.gain.value = outVolume;
  }
  // The library's playback is outside the master gain: the fader is folded into it.
  for (const net of channels) applyNetVolume(net);
}

// Every voice the operator hears goes through the audio context, and the
// library's own playback (a voice whose graph is not heard) follows the same
// choice on its elements; so a speaker can be picked where the context can be
// routed, itself or through the speaker element.
function outputDeviceSupported() {
  if (contextPicksSpeaker()) return true;
  const Ctor = window.AudioContext || window.webkitAudioContext;
  return elementPicksSpeaker() && typeof Ctor === 'function' && !!Ctor.prototype
    && typeof Ctor.prototype.createMediaStreamDestination === 'function';
}

function routeContextTo(ctx, deviceId) {
  if (!ctx) return;
  if (typeof ctx.setSinkId !== 'function') {
    followSpeakerNode(ctx);
    if (speakerRoute && speakerRoute.ctx === ctx) routeElementTo(speakerRoute.el, deviceId);
    return;
  }
  try {
    ctx.setSinkId(deviceId).catch((err) => console.warn('[quorix] speaker not selectable:', errorText(err)));
  } catch (err) {
    console.warn('[quorix] speaker not selectable:', errorText(err));
  }
}

function routeElementTo(el, deviceId) {
  if (typeof el.setSinkId !== 'function') return;
  try {
    el.setSinkId(deviceId).catch((err) => console.warn('[quorix] speaker not selectable:', errorText(err)));
  } catch (err) {
    console.warn('[quorix] speaker not selectable:', errorText(err));
  }
}

function applyOutputDevice() {
  if (!outputDeviceSupported()) return;
  const sink = outSinkId();
  if (audioCtx) routeContextTo(audioCtx, sink);
  for (const els of remoteAudioEls.values()) {
    for (const el of els.values()) {
      if (typeof el.setSinkId !== 'function') continue;
      try { el.setSinkId(sink).catch(() => {}); } catch (e) { /* stays on its speaker */ }
    }
  }
}
