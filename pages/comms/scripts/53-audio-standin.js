// Minimal audio: the microphone capture and the library's own playback, enough
// for the nets and the transmit gate. The radio receive chain, device choice,
// levels and device health replace this section; they keep these names.

let micRawStream = null;
let micStream = null;   // what every net publishes (clones of its first audio track)
let micGranted = false;
let micRequestInFlight = null;
let micGen = 0;
let outVolume = 1;
let outDeviceId = '';

// Library playback: the element and the track carry the net's volume. It cannot
// pan, so every net arrives centred until the receive chain exists.
function applyNetVolume(net) {
  if (!net) return;
  const v = Math.max(0, Math.min(100, Number(net.volume) || 0)) / 100;
  const level = v * outVolume;
  for (const track of (remoteAudioTracks.get(net.id) || new Map()).values()) {
    try { if (typeof track.setVolume === 'function') track.setVolume(level); } catch (e) { console.warn('[quorix] net volume', e && e.message); }
  }
  for (const el of (remoteAudioEls.get(net.id) || new Map()).values()) {
    try { el.volume = level; } catch (e) { /* the element keeps its level */ }
  }
}

function applyNetPan() { /* library playback stays centred */ }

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

function stopStream(stream) {
  if (!stream) return;
  for (const t of stream.getTracks()) {
    try { t.stop(); } catch (e) { /* already stopped */ }
  }
}

function requestMic() {
  if (micGranted) return Promise.resolve();
  if (micRequestInFlight) return micRequestInFlight;
  micGen += 1;
  const gen = micGen;
  const button = document.getElementById('micBtn');
  if (button) button.disabled = true;
  micRequestInFlight = acquireMic(gen).finally(() => {
    micRequestInFlight = null;
    if (button) button.disabled = false;
  });
  return micRequestInFlight;
}

async function acquireMic(gen) {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { noiseSuppression: true } });
  } catch (err) {
    micGranted = false;
    setMicStatus('mic access denied — cannot transmit (listening still works)', 'denied', 'MIC DENIED', 'bad');
    showEl('micBtn', true);
    updatePttVisual();
    showToast('MICROPHONE BLOCKED', 'QUORIX could not open your microphone. If no prompt appeared, permission was refused earlier — allow the microphone for this site in your browser settings, then tap again.');
    addLog('SYSTEM', getCallsign(), `microphone request refused: ${(err && err.name) || 'unknown'}`, true);
    return;
  }
  if (gen !== micGen) {
    stopStream(stream);
    return;
  }
  try {
    if (micRawStream) stopStream(micRawStream);
    micRawStream = stream;
    micStream = stream;
    micGranted = true;
    setMicStatus('mic connected — ready to transmit', 'granted', 'MIC GRANTED', 'normal');
    showEl('micBtn', false);
    updateTxLabel();
    updatePttVisual();
    // Armed nets publish now, through the one join path (a failure disarms that net).
    for (const net of channels.slice()) {
      if (!net.tx || !rooms.has(net.id)) continue;
      await settleNet(net.id);
    }
    renderChannels();
    updateTxLabel();
    await applyTrackStates();
  } catch (err) {
    addLog('SYSTEM', getCallsign(), `microphone setup failed: ${errorText(err)}`, true);
  }
}

wire('micBtn', 'click', () => { requestMic(); });
