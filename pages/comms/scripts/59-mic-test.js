// TEST MIC: the operator hears their own microphone and watches its level,
// transmitting nothing. The test takes its own capture with echo cancellation
// and automatic gain off (a canceller deletes a monitor of one's own voice), so
// the published microphone is never touched. It mirrors what others receive:
// the same MIC LEVEL, limiter and noise suppression; the meter reads the
// unfiltered level, and the monitor plays through the radio filter stage,
// attenuated so the filter can never raise the loop gain of mic and speaker.

const MIC_TEST_HINT = 'Nothing here is transmitted. The test plays your own microphone back to you through the speaker selected above — wear headphones or it will echo. The RADIO FILTER below is applied to the monitor, so you can hear how you come across to someone running it at that setting; it does not change what you send, and anyone with the filter off hears you unfiltered. The level meter stays unfiltered, because it is your transmit level.';
const MIC_TEST_FFT = 512;
const MIC_METER_SCALE = 140;
const MIC_METER_HOT = 92;

let micTest = null;
let micTestStarting = null;
let micTestGen = 0;
let micMeterShown = -1;

function setAudioHint(text) {
  const hint = document.getElementById('audioHint');
  if (hint) hint.textContent = text;
}

function paintMicTestButton(live) {
  const btn = document.getElementById('micTestBtn');
  if (!btn) return;
  btn.textContent = live ? '■ STOP MIC TEST' : 'TEST MIC — HEAR YOURSELF';
  btn.classList.toggle('live', live);
}

function paintMicMeter(pct) {
  if (pct === micMeterShown) return;
  micMeterShown = pct;
  const bar = document.getElementById('micMeter');
  if (!bar) return;
  bar.style.width = `${pct}%`;
  bar.classList.toggle('hot', pct > MIC_METER_HOT);
}

function startMicTest() {
  if (micTest) return Promise.resolve();
  if (micTestStarting) return micTestStarting;
  // The generation is taken now, so a stop in this same turn already cancels it;
  // the start is on record before it runs, so the context knows it is wanted.
  micTestGen += 1;
  const gen = micTestGen;
  const job = Promise.resolve().then(() => runMicTest(gen)).finally(() => {
    if (micTestStarting === job) micTestStarting = null;
    settleAudioCtx();
  });
  micTestStarting = job;
  return job;
}

async function openMicTestCapture() {
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') return null;
  const audio = { echoCancellation: false, autoGainControl: false, noiseSuppression: micNoiseSuppression };
  const chosen = deviceIdNow('audioinput', micDeviceId, micDeviceLabel);
  if (chosen) {
    try {
      return await media.getUserMedia({ audio: Object.assign({ deviceId: { exact: chosen } }, audio) });
    } catch (e) { /* busy or gone: the default device */ }
  }
  try {
    return await media.getUserMedia({ audio });
  } catch (e) {
    return null;
  }
}

async function runMicTest(gen) {
  if (gen !== micTestGen) return;
  const ctx = ensureAudioCtx();
  if (!ctx) return;
  settleAudioCtx();
  const stream = await openMicTestCapture();
  if (!stream) {
    if (gen === micTestGen) setAudioHint('Could not open the microphone for the test — check Windows microphone permissions, or that another app is not holding the device.');
    return;
  }
  // A stop or another start came meanwhile: this capture goes back unheard.
  if (gen !== micTestGen) {
    stopStream(stream);
    return;
  }
  const test = { stream, raf: 0 };
  try {
    test.src = ctx.createMediaStreamSource(stream);
    test.gain = ctx.createGain();
    test.gain.gain.value = micGainValue;
    test.limiter = createMicLimiter(ctx);
    test.analyser = ctx.createAnalyser();
    test.analyser.fftSize = MIC_TEST_FFT;
    test.radio = buildRadioStage(ctx);
    test.monitor = ctx.createGain();
    test.src.connect(test.gain);
    test.gain.connect(test.limiter);
    test.limiter.connect(test.analyser);
    test.limiter.connect(test.radio.input);
    applyRadioMixTo(test.radio);
    compensateMonitor(test.monitor, test.radio);
    test.radio.output.connect(test.monitor);
    test.monitor.connect(ensureMasterGain(ctx));
  } catch (err) {
    disconnectMicTest(test);
    stopStream(stream);
    console.warn('[quorix] microphone test unavailable:', errorText(err));
    return;
  }
  micTest = test;
  const bytes = new Uint8Array(test.analyser.fftSize);
  const frame = () => {
    if (micTest !== test) return;
    test.analyser.getByteTimeDomainData(bytes);
    let peak = 0;
    for (const b of bytes) peak = Math.max(peak, Math.abs(b - 128) / 128);
    paintMicMeter(Math.min(100, Math.round(peak * MIC_METER_SCALE)));
    test.raf = requestAnimationFrame(frame);
  };
  test.raf = requestAnimationFrame(frame);
  paintMicTestButton(true);
  setAudioHint('Talk — you should hear yourself and see the bar move. Nothing is being transmitted.');
}

function disconnectMicTest(test) {
  const nodes = [test.src, test.gain, test.limiter, test.monitor, test.analyser];
  if (test.radio) nodes.push(test.radio.input, test.radio.output);
  for (const n of nodes) {
    if (!n) continue;
    try { n.disconnect(); } catch (e) { /* gone already */ }
  }
}

function stopMicTest() {
  micTestGen += 1;
  const test = micTest;
  if (!test) return;
  micTest = null;
  cancelAnimationFrame(test.raf);
  disconnectMicTest(test);
  stopStream(test.stream);
  paintMicMeter(0);
  paintMicTestButton(false);
  setAudioHint(MIC_TEST_HINT);
  settleAudioCtx();
}

(function wireAudio() {
  loadAudioPrefs();
  wire('micBtn', 'click', () => { requestMic(); });
  bindRadioFx();
})();
