// Receive chain: every remote voice plays through a graph of its own, one per
// participant per net: the radio filter stage, the net's volume, the net's ear,
// then the speaker's master gain. Where a graph cannot be built the library's
// own playback is heard instead, unfiltered and centred: an audio error never
// silences a net.
//
// A chain (the stage, the net gain and the ear) outlives its voice: the engine
// keeps native memory for every node let go, and an evening of operators coming
// and going would leave a dozen behind each of them. A voice's own source node
// is all that is made for it; when the voice goes, its chain is cut from the
// source and from the master and kept for the next voice. The spares never
// outnumber the voices once heard at once (up to SPARE_CHAINS_MAX).
//
// The builders take the context they build in, so the same chain renders in an
// OfflineAudioContext.

const RADIO_MAX = 1.5;
const RADIO_MAKEUP = 0.85;
// (extra, makeup) above 100 %: chosen so the harder range keeps the loudness of
// the fully wet path at 100 % and changes only its character.
const RADIO_MAKEUP_ANCHORS = [[0, 0.85], [0.3, 0.739], [0.6, 0.670], [1.0, 0.612]];
const RADIO_FX_PREF = 'quorix_radio_fx';
const RADIO_CURVE_SAMPLES = 1024;
const RADIO_RESPONSE_POINTS = 192;
// Every node a graph holds, in signal order; a chain let go disconnects each one.
const GRAPH_NODES = ['source', 'input', 'dry', 'highpass', 'lowpass', 'peak', 'shaper', 'makeup', 'wet', 'output', 'netGain', 'panner'];

const audioGraphs = new Map(); // net id -> Map identity -> graph
const spareChains = new WeakMap(); // audio context -> chains given back, cut from source and master
const SPARE_CHAINS_MAX = 32;
let radioMix = storedRadioMix(prefRead(RADIO_FX_PREF));

// The knob as stored: a whole percent, 0..150; anything else is off.
function storedRadioMix(raw) {
  const n = parseInt(raw, 10);
  if (!Number.isFinite(n)) return 0;
  return Math.max(0, Math.min(150, n)) / 100;
}

function radioCurve(drive) {
  const curve = new Float32Array(RADIO_CURVE_SAMPLES);
  const k = (20 * Math.PI) / 180;
  for (let i = 0; i < RADIO_CURVE_SAMPLES; i += 1) {
    const x = (2 * i) / RADIO_CURVE_SAMPLES - 1;
    curve[i] = ((3 + drive) * x * k) / (Math.PI + drive * Math.abs(x));
  }
  return curve;
}

// The curve's slope at 0: its small-signal gain.
function radioCurveSlope(drive) {
  return (3 + drive) / 9;
}

function radioMakeup(extra) {
  const anchors = RADIO_MAKEUP_ANCHORS;
  for (let i = 1; i < anchors.length; i += 1) {
    const [x0, y0] = anchors[i - 1];
    const [x1, y1] = anchors[i];
    if (extra <= x1) return y0 + ((y1 - y0) * (extra - x0)) / (x1 - x0);
  }
  return anchors[anchors.length - 1][1];
}

// Up to 100 % every figure is exactly its base; above, each moves linearly
// towards its hard-range figure.
function radioIntensity(mix) {
  const extra = Math.max(0, Math.min(1, (mix - 1) / (RADIO_MAX - 1)));
  const lerp = (a, b) => (extra === 0 ? a : a + (b - a) * extra);
  return {
    highpass: lerp(320, 520),
    lowpass: lerp(3200, 2300),
    peakGain: lerp(6, 11),
    peakQ: lerp(1.2, 1.8),
    drive: lerp(8, 26),
    makeup: extra === 0 ? RADIO_MAKEUP : radioMakeup(extra),
  };
}

function buildRadioStage(ctx) {
  const made = [];
  const node = (n) => {
    made.push(n);
    return n;
  };
  try {
    const stage = {
      input: node(ctx.createGain()),
      dry: node(ctx.createGain()),
      highpass: node(ctx.createBiquadFilter()),
      lowpass: node(ctx.createBiquadFilter()),
      peak: node(ctx.createBiquadFilter()),
      shaper: node(ctx.createWaveShaper()),
      makeup: node(ctx.createGain()),
      wet: node(ctx.createGain()),
      output: node(ctx.createGain()),
      drive: 8,
      wetLinked: true,
    };
    // A voice is one channel: a stereo track is folded to mono at the door, so
    // the filters and the oversampled shaper run once per voice, not twice.
    stage.input.channelCount = 1;
    stage.input.channelCountMode = 'explicit';
    stage.input.channelInterpretation = 'speakers';
    stage.highpass.type = 'highpass';
    stage.highpass.frequency.value = 320;
    stage.lowpass.type = 'lowpass';
    stage.lowpass.frequency.value = 3200;
    stage.peak.type = 'peaking';
    stage.peak.frequency.value = 1800;
    stage.peak.Q.value = 1.2;
    stage.peak.gain.value = 6;
    stage.shaper.curve = radioCurve(8);
    stage.shaper.oversample = '2x';
    stage.makeup.gain.value = RADIO_MAKEUP;
    stage.wet.gain.value = 0;
    stage.input.connect(stage.dry);
    stage.dry.connect(stage.output);
    stage.input.connect(stage.highpass);
    stage.highpass.connect(stage.lowpass);
    stage.lowpass.connect(stage.peak);
    stage.peak.connect(stage.shaper);
    stage.shaper.connect(stage.makeup);
    stage.makeup.connect(stage.wet);
    stage.wet.connect(stage.output);
    return stage;
  } catch (err) {
    for (const n of made) {
      try { n.disconnect(); } catch (e) { /* never connected */ }
    }
    throw err;
  }
}

function applyRadioMixTo(stage, mix = radioMix) {
  if (!stage) return;
  const fx = radioIntensity(mix);
  stage.highpass.frequency.value = fx.highpass;
  stage.lowpass.frequency.value = fx.lowpass;
  stage.peak.gain.value = fx.peakGain;
  stage.peak.Q.value = fx.peakQ;
  stage.makeup.gain.value = fx.makeup;
  if (stage.drive !== fx.drive) {
    stage.shaper.curve = radioCurve(fx.drive);
    stage.drive = fx.drive;
  }
  // At OFF the wet branch is cut at its output end, so its filters and the
  // oversampled shaper are not rendered at all.
  const linked = stage.wetLinked !== false;
  if (mix > 0 && !linked) {
    stage.wet.connect(stage.output);
    stage.wetLinked = true;
  } else if (mix <= 0 && linked) {
    try { stage.wet.disconnect(stage.output); } catch (e) { /* already apart */ }
    stage.wetLinked = false;
  }
  // Equal-power crossfade up to 100 %; above it the blend stays fully wet.
  const angle = (Math.min(Math.max(mix, 0), 1) * Math.PI) / 2;
  stage.dry.gain.value = Math.cos(angle);
  stage.wet.gain.value = Math.sin(angle);
}

function applyRadioMixAll() {
  for (const graphs of audioGraphs.values()) {
    for (const graph of graphs.values()) {
      try { applyRadioMixTo(graph); } catch (err) { console.warn('[quorix] radio filter not applied:', errorText(err)); }
    }
  }
  if (micTest && micTest.radio) {
    applyRadioMixTo(micTest.radio);
    compensateMonitor(micTest.monitor, micTest.radio);
  }
}

// The filters' largest combined gain between 40 Hz and 16 kHz, times the
// shaper's small-signal gain and the makeup: the most the wet path can raise
// any frequency.
function radioPeakGain(stage) {
  const freqs = new Float32Array(RADIO_RESPONSE_POINTS);
  for (let i = 0; i < RADIO_RESPONSE_POINTS; i += 1) freqs[i] = 40 * 400 ** (i / (RADIO_RESPONSE_POINTS - 1));
  const product = new Float32Array(RADIO_RESPONSE_POINTS).fill(1);
  const mag = new Float32Array(RADIO_RESPONSE_POINTS);
  const phase = new Float32Array(RADIO_RESPONSE_POINTS);
  for (const filter of [stage.highpass, stage.lowpass, stage.peak]) {
    filter.getFrequencyResponse(freqs, mag, phase);
    for (let i = 0; i < RADIO_RESPONSE_POINTS; i += 1) product[i] *= mag[i];
  }
  let peak = 0;
  for (const v of product) if (v > peak) peak = v;
  return peak * radioCurveSlope(stage.drive || 8) * stage.makeup.gain.value;
}

// The monitor of a microphone-to-speaker loop may only ever be attenuated.
function compensateMonitor(monitor, stage) {
  if (!monitor || !stage) return;
  const total = radioPeakGain(stage) * stage.wet.gain.value + stage.dry.gain.value;
  monitor.gain.value = total > 1 ? 1 / total : 1;
}

function disconnectGraph(graph) {
  for (const name of GRAPH_NODES) {
    const n = graph[name];
    if (!n) continue;
    try { n.disconnect(); } catch (e) { /* one node never stops the rest */ }
  }
}

// stage -> net gain -> ear, from a spare or made now; not yet on the master.
function takeChain(ctx) {
  const spares = spareChains.get(ctx);
  if (spares && spares.length) return spares.pop();
  const chain = Object.assign({ source: null }, buildRadioStage(ctx));
  try {
    chain.netGain = ctx.createGain();
    chain.panner = ctx.createStereoPanner();
    chain.output.connect(chain.netGain);
    chain.netGain.connect(chain.panner);
    return chain;
  } catch (err) {
    disconnectGraph(chain);
    throw err;
  }
}

// source -> stage -> net gain -> ear -> master. Throws with nothing left connected.
function buildReceiveChain(ctx, source, pan, master) {
  const graph = takeChain(ctx);
  try {
    graph.source = source;
    graph.netGain.gain.value = 1;
    graph.panner.pan.value = pan === -1 || pan === 1 ? pan : 0;
    source.connect(graph.input);
    graph.panner.connect(master);
    applyRadioMixTo(graph);
    return graph;
  } catch (err) {
    disconnectGraph(graph);
    throw err;
  }
}

// The voice's source is let go and the chain kept, cut from the master. A chain
// whose nodes will not come apart cleanly is let go whole.
function releaseGraph(graph) {
  const ctx = graph.panner.context;
  try {
    if (graph.source) graph.source.disconnect();
    graph.panner.disconnect();
  } catch (e) {
    disconnectGraph(graph);
    return;
  }
  graph.source = null;
  let spares = spareChains.get(ctx);
  if (!spares) {
    spares = [];
    spareChains.set(ctx, spares);
  }
  if (ctx.state === 'closed' || spares.length >= SPARE_CHAINS_MAX) {
    disconnectGraph(graph);
    return;
  }
  spares.push(graph);
}

function buildRadioGraph(netId, identity, track, el) {
  const ctx = ensureAudioCtx();
  const media = track && track.mediaStreamTrack;
  if (!ctx || !media) return null;
  let graph;
  try {
    const net = findNet(netId);
    const source = ctx.createMediaStreamSource(new MediaStream([media]));
    graph = buildReceiveChain(ctx, source, net ? net.pan : 0, ensureMasterGain(ctx));
  } catch (err) {
    // Nothing was silenced yet: the library's playback goes on.
    console.warn(`[quorix] receive chain for ${identity} unavailable, playing it unfiltered:`, errorText(err));
    return null;
  }
  if (!audioGraphs.has(netId)) audioGraphs.set(netId, new Map());
  const graphs = audioGraphs.get(netId);
  const old = graphs.get(identity);
  if (old) releaseGraph(old);
  graphs.set(identity, graph);
  settleAudioCtx();
  // The library copy goes quiet only now, and only while the graph is heard.
  const net = findNet(netId);
  if (net) applyNetVolume(net);
  else silenceLibraryCopy(track, el);
  return graph;
}

function silenceLibraryCopy(track, el) {
  if (!graphsRendering()) return;
  if (el) {
    el.muted = true;
    el.volume = 0;
  }
  try { if (track && typeof track.setVolume === 'function') track.setVolume(0); } catch (e) { /* stays audible */ }
}

function teardownRadioGraph(netId, identity) {
  forgetSquelch(netId, identity);
  forgetSpeaker(netId, identity);
  const graphs = audioGraphs.get(netId);
  const graph = graphs && graphs.get(identity);
  if (!graph) return;
  releaseGraph(graph);
  graphs.delete(identity);
  if (!graphs.size) audioGraphs.delete(netId);
  settleAudioCtx();
}

function graphFor(netId, identity) {
  const graphs = audioGraphs.get(netId);
  return (graphs && graphs.get(identity)) || null;
}

// One number per voice copy: the net's volume, zero for a suppressed duplicate,
// scaled while that sender's soundboard clip plays. A graph carries it on its
// net gain; the library's playback (no graph, or a graph not being heard) carries
// it times the speaker volume.
function applyNetVolume(net) {
  if (!net) return;
  const v = Math.max(0, Math.min(100, Number(net.volume) || 0)) / 100;
  const tracks = remoteAudioTracks.get(net.id) || new Map();
  const els = remoteAudioEls.get(net.id) || new Map();
  const heard = graphsRendering();
  for (const identity of new Set([...tracks.keys(), ...els.keys()])) {
    const effective = isDupSuppressed(net.id, identity) ? 0 : v * boardRxScale(net.id, identity);
    const graph = graphFor(net.id, identity);
    if (graph) graph.netGain.gain.value = effective;
    const viaGraph = !!graph && heard;
    const level = viaGraph ? 0 : effective * outVolume;
    const track = tracks.get(identity);
    try {
      if (track && typeof track.setVolume === 'function') track.setVolume(level);
    } catch (e) {
      console.warn('[quorix] net volume', errorText(e));
    }
    const el = els.get(identity);
    if (el) {
      try {
        el.muted = viaGraph;
        el.volume = level;
      } catch (e) { /* the element keeps its level */ }
    }
  }
}

// The library's playback cannot pan and stays centred.
function applyNetPan(net) {
  if (!net) return;
  const pan = net.pan === -1 || net.pan === 1 ? net.pan : 0;
  const graphs = audioGraphs.get(net.id);
  if (!graphs) return;
  for (const graph of graphs.values()) graph.panner.pan.value = pan;
}

function paintRadioFx() {
  const slider = document.getElementById('radioFx');
  const label = document.getElementById('radioFxVal');
  const box = document.getElementById('radioFxBox');
  const pct = Math.round(radioMix * 100);
  if (slider && slider.value !== String(pct)) slider.value = String(pct);
  if (label) label.textContent = pct === 0 ? 'OFF' : pct > 100 ? `${pct}% HARD` : `${pct}%`;
  if (box) box.classList.toggle('off', pct === 0);
}

// The RADIO FILTER and END OF TRANSMISSION controls, the gesture that lets a
// suspended context run, then the rest of the audio panel.
function bindRadioFx() {
  paintRadioFx();
  wire('radioFx', 'input', (ev) => {
    const n = Math.round(Number(ev.target.value));
    const pct = Number.isFinite(n) ? Math.max(0, Math.min(150, n)) : 0;
    radioMix = pct / 100;
    paintRadioFx();
    applyRadioMixAll();
    prefWrite(RADIO_FX_PREF, pct);
  });
  bindSquelchStyle();
  const gesture = () => { settleAudioCtx(); };
  for (const type of ['click', 'keydown', 'pointerdown']) window.addEventListener(type, gesture, true);
  try {
    initAudioPanel();
  } catch (err) {
    console.warn('[quorix] audio panel unavailable:', errorText(err));
  }
}
