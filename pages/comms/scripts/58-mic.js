// The microphone: taken once however many controls ask at the same moment, run
// through gain and a brick-wall limiter into the stream every net publishes,
// watched so a device that dies is noticed and re-acquired, and re-acquired
// when the device or noise suppression changes. Also the device lists and the
// audio part of the SETTINGS dialog.

const MIC_DEVICE_POLL_MS = 5000;
const MIC_REFUSED_TOAST = 'QUORIX could not open your microphone. If no prompt appeared, permission was refused earlier — allow the microphone for this site in your browser settings, then tap again.';

let micRawStream = null;
let micStream = null;   // what every net publishes (clones of its first audio track)
let micChain = null;    // { src, gain, limiter, dest, board }
let micGranted = false;
let micRequestInFlight = null;
let micGen = 0;
let micDeviceWatch = null; // { track, off }
let micDevicePoll = null;
let micRecovering = false;
// On the default instead of the chosen microphone: '' (not), 'absent' (not
// connected: it is taken again once it is) or 'busy' (it would not open).
let micStandIn = '';

function setMicStatus(line, cls, chip, dot) {
  const status = document.getElementById('micStatus');
  if (status) {
    status.textContent = line;
    status.className = `mic-status${cls ? ' ' + cls : ''}`;
  }
  const text = document.getElementById('micText');
  if (text) text.textContent = chip;
  const d = document.getElementById('micDot');
  if (d && dot) d.className = `dot${dot === 'normal' ? '' : ' ' + dot}`;
}

function setMicTrouble(message) {
  setMicStatus(message, 'denied', 'MIC FAULT', null);
}

function stopStream(stream) {
  if (!stream) return;
  for (const t of stream.getTracks()) {
    try { t.stop(); } catch (e) { /* already stopped */ }
  }
}

function createMicLimiter(ctx) {
  const limiter = ctx.createDynamicsCompressor();
  limiter.threshold.value = -3;
  limiter.knee.value = 0;
  limiter.ratio.value = 20;
  limiter.attack.value = 0.003;
  limiter.release.value = 0.25;
  return limiter;
}

// device -> gain -> limiter -> destination; soundboard clips join at `board`,
// after the limiter, so a limiter tuned for speech never pumps against a clip.
function buildMicChain(stream) {
  const ctx = ensureAudioCtx();
  if (!ctx) return null;
  const made = [];
  try {
    const src = ctx.createMediaStreamSource(stream);
    made.push(src);
    const gain = ctx.createGain();
    made.push(gain);
    const limiter = createMicLimiter(ctx);
    made.push(limiter);
    const dest = ctx.createMediaStreamDestination();
    const board = ctx.createGain();
    made.push(board);
    gain.gain.value = micGainValue;
    src.connect(gain);
    gain.connect(limiter);
    limiter.connect(dest);
    board.connect(dest);
    return { src, gain, limiter, dest, board };
  } catch (err) {
    for (const n of made) {
      try { n.disconnect(); } catch (e) { /* never connected */ }
    }
    console.warn('[quorix] mic gain stage unavailable; publishing the raw device', errorText(err));
    return null;
  }
}

function teardownMicChain() {
  const chain = micChain;
  micChain = null;
  if (!chain) return;
  for (const n of [chain.src, chain.gain, chain.limiter, chain.board]) {
    try { n.disconnect(); } catch (e) { /* gone already */ }
  }
}

// A playing clip mutes the microphone; the test always follows MIC LEVEL.
function applyMicGain() {
  if (micChain) micChain.gain.gain.value = soundboardPlaying ? 0 : micGainValue;
  if (micTest && micTest.gain) micTest.gain.gain.value = micGainValue;
}

function micConstraints(deviceId) {
  const audio = { noiseSuppression: micNoiseSuppression };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio };
}

function requestMic() {
  if (micGranted) return Promise.resolve();
  if (micRequestInFlight) return micRequestInFlight;
  micGen += 1;
  const gen = micGen;
  const button = document.getElementById('micBtn');
  if (button) button.disabled = true;
  const job = acquireMic(gen).finally(() => {
    if (micRequestInFlight === job) micRequestInFlight = null;
    if (button) button.disabled = false;
  });
  micRequestInFlight = job;
  return job;
}

async function openMicDevice() {
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') throw Object.assign(new Error('no microphone capture'), { name: 'NotSupportedError' });
  micStandIn = '';
  if (!micDeviceId) return media.getUserMedia(micConstraints(''));
  const first = deviceIdNow('audioinput', micDeviceId, micDeviceLabel);
  if (first) {
    try {
      return await media.getUserMedia(micConstraints(first));
    } catch (err) {
      console.warn('[quorix] saved microphone not found by its id:', (err && err.name) || errorText(err));
    }
  }
  // The default for now; with the names that a granted microphone brings, the
  // chosen one is looked for by its name. The choice itself is never dropped.
  const stream = await media.getUserMedia(micConstraints(''));
  const found = resolveDevice(await listAudioDevices(), 'audioinput', micDeviceId, micDeviceLabel);
  if (found && found.deviceId !== first) {
    try {
      const chosen = await media.getUserMedia(micConstraints(found.deviceId));
      stopStream(stream);
      return chosen;
    } catch (err) {
      console.warn('[quorix] saved microphone busy, using the default:', (err && err.name) || errorText(err));
    }
  }
  micStandIn = found ? 'busy' : 'absent';
  return stream;
}

async function acquireMic(gen) {
  let stream;
  try {
    stream = await openMicDevice();
  } catch (err) {
    if (gen !== micGen) return;
    micGranted = false;
    setMicStatus('mic access denied — cannot transmit (listening still works)', 'denied', 'MIC DENIED', 'bad');
    showEl('micBtn', true);
    updatePttVisual();
    showToast('MICROPHONE BLOCKED', MIC_REFUSED_TOAST);
    addLog('SYSTEM', getCallsign(), `microphone request refused: ${(err && err.name) || 'unknown'}`, true);
    return;
  }
  // Released or superseded meanwhile: the device goes back at once.
  if (gen !== micGen) {
    stopStream(stream);
    return;
  }
  if (micStandIn) {
    const which = `your microphone ${micDeviceLabel || 'choice'}`;
    addLog('SYSTEM', getCallsign(), micStandIn === 'absent'
      ? `${which} is not connected — using the default microphone until it is`
      : `${which} would not open (another program may hold it) — using the default microphone for now`, true);
  }
  try {
    if (micRawStream || micStream) {
      unwatchMicDevice();
      teardownMicChain();
      stopStream(micRawStream);
      if (micStream !== micRawStream) stopStream(micStream);
    }
    micRawStream = stream;
    micChain = buildMicChain(stream);
    micStream = micChain ? micChain.dest.stream : stream;
    watchMicDevice(stream);
    micGranted = true;
    applyMicGain();
    setMicStatus('mic connected — ready to transmit', 'granted', 'MIC GRANTED', 'normal');
    showEl('micBtn', false);
    refreshAudioDevices();
    applyOutputDevice();
    updateTxLabel();
    updatePttVisual();
    // Armed nets publish now, through the one join path (a failure disarms that net).
    for (const net of channels.slice()) {
      if (gen !== micGen) return;
      if (!net.tx || !rooms.has(net.id)) continue;
      await settleNet(net.id);
    }
    paintNetsSoon();
    paintSoon(updateTxLabel);
    await applyTrackStates();
  } catch (err) {
    addLog('SYSTEM', getCallsign(), `microphone setup failed: ${errorText(err)}`, true);
  } finally {
    settleAudioCtx();
  }
}

// Lets go of the device entirely; the caller decides what micGranted says.
function stopMicCapture() {
  micGen += 1;
  micRequestInFlight = null;
  stopMicTest();
  unwatchMicDevice();
  teardownMicChain();
  stopStream(micRawStream);
  if (micStream !== micRawStream) stopStream(micStream);
  micRawStream = null;
  micStream = null;
  settleAudioCtx();
}

// A signed-out page holds no microphone; the next sign-in asks again.
function releaseMicrophone() {
  stopMicCapture();
  micGranted = false;
  setMicStatus('mic access required to transmit', '', 'MIC NOT REQUESTED', 'idle');
  showEl('micBtn', true);
}

onSignOut('microphone', releaseMicrophone);

async function reacquireMic(note) {
  if (!micGranted) return;
  const s = session;
  const testWasOn = !!micTest;
  for (const [netId, pub] of Array.from(localPubs)) {
    const room = rooms.get(netId);
    const track = publicationTrack(pub) || localTracks.get(netId);
    try {
      if (room && track) await room.localParticipant.unpublishTrack(track, true);
    } catch (err) {
      console.warn('[quorix] unpublishing the old microphone failed', errorText(err));
    }
    // A sign-out meanwhile has let the microphone go: nothing is taken again.
    if (s.ended) return;
    localPubs.delete(netId);
    localTracks.delete(netId);
  }
  stopMicCapture();
  micGranted = false;
  await requestMic();
  if (s.ended) return;
  reattachBoardClip();
  // Last, so a key still held comes back live on the new device.
  await applyTrackStates();
  if (s.ended) return;
  if (testWasOn) startMicTest();
  if (note) addLog('SYSTEM', getCallsign(), note, true);
}

function switchMicDevice(id) {
  storeDeviceChoice('audioinput', id);
  return reacquireMic('microphone switched');
}

function chooseSpeaker(id) {
  storeDeviceChoice('audiooutput', id);
  applyOutputDevice();
}

async function setNoiseSuppression(on) {
  micNoiseSuppression = !!on;
  saveAudioPref('quorix_mic_ns', micNoiseSuppression ? '1' : '0');
  // A capture constraint: it takes effect only on a new capture.
  if (micGranted) {
    await reacquireMic(`noise suppression ${micNoiseSuppression ? 'on' : 'off'}`);
  } else if (micTest) {
    stopMicTest();
    await startMicTest();
  }
}

function watchMicDevice(stream) {
  unwatchMicDevice();
  const track = stream && stream.getAudioTracks()[0];
  if (!track) return;
  const onEnded = () => { recoverMicDevice('was disconnected'); };
  const onMute = () => {
    if (micRecovering) return;
    addLog('SYSTEM', getCallsign(), 'microphone went silent — another app may have taken it', true);
    setMicTrouble('microphone interrupted — you are not being heard');
    showToast('MICROPHONE SILENT', 'Something interrupted your microphone. You are not being heard until it returns.');
  };
  const onUnmute = () => {
    if (micRecovering) return;
    addLog('SYSTEM', getCallsign(), 'microphone is back', true);
    setMicStatus('mic connected — ready to transmit', 'granted', 'MIC GRANTED', null);
  };
  track.addEventListener('ended', onEnded);
  track.addEventListener('mute', onMute);
  track.addEventListener('unmute', onUnmute);
  micDeviceWatch = {
    track,
    off() {
      track.removeEventListener('ended', onEnded);
      track.removeEventListener('mute', onMute);
      track.removeEventListener('unmute', onUnmute);
    },
  };
  // Not every platform fires `ended`.
  micDevicePoll = setInterval(() => {
    if (micGranted && micDeviceWatch && micDeviceWatch.track.readyState === 'ended') recoverMicDevice('stopped responding');
  }, MIC_DEVICE_POLL_MS);
}

// Before the page stops a track itself, so its own stop never looks like a death.
function unwatchMicDevice() {
  if (micDeviceWatch) micDeviceWatch.off();
  micDeviceWatch = null;
  clearInterval(micDevicePoll);
  micDevicePoll = null;
}

async function recoverMicDevice(reason) {
  if (micRecovering || !micGranted) return;
  micRecovering = true;
  try {
    addLog('SYSTEM', getCallsign(), `microphone ${reason} — reconnecting`, true);
    shellDiag(`mic device ${reason}; reacquiring`);
    setMicTrouble(`microphone ${reason} — reconnecting…`);
    showToast('MICROPHONE LOST', `Your microphone ${reason}. QUORIX is reconnecting it. You were not being heard.`);
    await reacquireMic();
  } catch (err) {
    addLog('SYSTEM', getCallsign(), `could not reconnect the microphone: ${errorText(err)}`, true);
    setMicTrouble('microphone lost — open SETTINGS and re-enable it');
  } finally {
    micRecovering = false;
  }
}

// The same list leaves the options alone: device changes are announced often
// (a headset waking up), and a page at rest rewrites nothing.
function setSelectOptions(select, entries) {
  const current = Array.from(select.options, (o) => [o.value, o.textContent]);
  if (current.length === entries.length && current.every(([v, t], i) => v === entries[i][0] && t === entries[i][1])) return;
  select.replaceChildren(...entries.map(([value, text]) => {
    const option = el('option', '', text);
    option.value = value;
    return option;
  }));
}

// Default, then every real device; a choice not connected now stays listed
// and selected, marked so, until it is back or another is chosen.
function fillDeviceSelect(select, devices, kind, chosenId, chosenName, fallback) {
  if (!select) return;
  const list = listedDevices(devices, kind);
  const entries = [['', 'Default']].concat(list.map((d, i) => [d.deviceId, d.label || `${fallback} ${i + 1}`]));
  const found = resolveDevice(devices, kind, chosenId, chosenName);
  let value = found ? found.deviceId : '';
  if (!found && chosenId && audioDevices) {
    entries.push([chosenId, `${chosenName || fallback} (not connected)`]);
    value = chosenId;
  }
  setSelectOptions(select, entries);
  if (select.value !== value) select.value = value;
}

async function refreshAudioDevices() {
  const sink = outSinkId();
  const devices = await listAudioDevices();
  if (!devices) return;
  fillDeviceSelect(document.getElementById('micDevice'), devices, 'audioinput', micDeviceId, micDeviceLabel, 'Microphone');
  const out = document.getElementById('outDevice');
  if (out && outputDeviceSupported()) {
    setFlag(out, 'disabled', false);
    fillDeviceSelect(out, devices, 'audiooutput', outDeviceId, outDeviceLabel, 'Speaker');
  } else if (out) {
    setSelectOptions(out, [['', 'Not selectable in this browser']]);
    setFlag(out, 'disabled', true);
  }
  learnDeviceNames();
  // The chosen speaker found under a new id, come back, or gone: playback follows.
  if (outSinkId() !== sink) applyOutputDevice();
  // The chosen microphone is back: the capture moves onto it.
  if (micGranted && micStandIn === 'absent' && !micRecovering && !micRequestInFlight && deviceIdNow('audioinput', micDeviceId, micDeviceLabel)) {
    micStandIn = '';
    reacquireMic(`your microphone ${micDeviceLabel || 'choice'} is connected again — back on it`);
  }
}

// A slider with its "{}%" label: moves apply at once, the release saves.
function wireLevel(id, labelId, value, onInput, onSave) {
  const slider = document.getElementById(id);
  const label = document.getElementById(labelId);
  if (!slider) return;
  const pct = () => Math.round(Number(slider.value)) || 0;
  slider.value = String(Math.round(value * 100));
  if (label) label.textContent = `${slider.value}%`;
  slider.addEventListener('input', () => {
    if (label) label.textContent = `${pct()}%`;
    onInput(pct() / 100);
  });
  slider.addEventListener('change', () => onSave(pct()));
}

function openAudioSettings() {
  showEl('audioOverlay', true);
  refreshAudioDevices();
}

function closeAudioSettings() {
  showEl('audioOverlay', false);
  stopMicTest();
}

function initAudioPanel() {
  if (!document.getElementById('audioOverlay')) return;
  wireLevel('micGain', 'micGainVal', micGainValue, (v) => {
    micGainValue = Math.min(MIC_GAIN_MAX, v);
    applyMicGain();
  }, (pct) => saveAudioPref('quorix_mic_gain', pct));
  wireLevel('outVol', 'outVolVal', outVolume, (v) => {
    outVolume = Math.min(1, v);
    applyOutputVolume();
  }, (pct) => saveAudioPref('quorix_out_vol', pct));
  wireLevel('boardRxVol', 'boardRxVolVal', boardReceiveVolume, (v) => {
    boardReceiveVolume = Math.min(1, v);
    for (const net of channels) applyNetVolume(net);
  }, (pct) => saveAudioPref('quorix_board_rx_vol', pct));

  const ns = document.getElementById('micNoiseSup');
  if (ns) {
    ns.checked = micNoiseSuppression;
    ns.addEventListener('change', async () => {
      ns.disabled = true;
      try {
        await setNoiseSuppression(ns.checked);
      } finally {
        ns.checked = micNoiseSuppression;
        ns.disabled = false;
      }
    });
  }
  wire('micDevice', 'change', (ev) => { switchMicDevice(ev.target.value); });
  wire('outDevice', 'change', (ev) => { chooseSpeaker(ev.target.value); });
  wire('audioRefresh', 'click', () => { refreshAudioDevices(); });
  wire('micTestBtn', 'click', () => {
    if (micTest) stopMicTest();
    else startMicTest();
  });
  wire('audioBtn', 'click', openAudioSettings);
  wire('audioCloseBtn', 'click', closeAudioSettings);
  wire('audioOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeAudioSettings(); });
  document.addEventListener('keydown', (ev) => {
    const overlay = document.getElementById('audioOverlay');
    const above = document.getElementById('whatsNewOverlay');
    if (ev.key !== 'Escape' || !overlay || overlay.hidden || (above && !above.hidden)) return;
    closeAudioSettings();
  });
  const media = navigator.mediaDevices;
  if (media && typeof media.addEventListener === 'function') media.addEventListener('devicechange', () => { refreshAudioDevices(); });
  refreshAudioDevices();
}
