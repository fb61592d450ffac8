// The cam compositor. The cam window has no media connection of its own (a
// second one under this callsign would push this window out of voice), so while
// it is shown and at least one remote Zarezero Dod share is arriving here, the
// shares' own video elements are drawn onto one canvas shaped for the cam panel,
// and that canvas goes to the cam window as one video track over a peer
// connection between the two windows: no ICE servers, no media server.
//
// It is self-contained and guarded at every entry: a throw here, or a broken or
// absent cam window, costs the comms page nothing. While the cam window is
// hidden it costs nothing either: no timer runs, nothing is drawn or encoded.
//
// Events (all emitted from page script, so they also reach their emitter):
//   quorix://cam-ctl     cam page -> here   {open, mode, netId, identity, w, h}
//   quorix://cam-offer   here -> cam page   {sdp}
//   quorix://cam-answer  cam page -> here   {sdp}
//   quorix://cam-idle    here -> cam page   {}  nothing is live; closing
//   quorix://cam-hello   here -> cam page   {}  send your cam-ctl again

const CAM_FPS = 15;
const CAM_DRAW_MS = Math.round(1000 / CAM_FPS);
// The picture only travels between two windows of one machine; an uncapped
// encoder climbs towards a rate nobody needs.
const CAM_MAX_BITRATE = 1500000;
const CAM_PIXEL_BUDGET = 1280 * 720;
const CAM_TICK_MS = 1000;
const CAM_DEFAULT_ASPECT = 16 / 9;
const CAM_ICE_WAIT_MS = 8000;
const CAM_HELLO_MS = 1500;
const CAM_LABEL_FONT = 'Consolas, "Cascadia Mono", ui-monospace, monospace';

const camc = {
  // The last word from the cam page; sizes in device pixels.
  ctl: { open: false, mode: 'single', netId: null, identity: null, w: 480, h: 300 },
  canvas: null,
  g: null,
  drawTimer: null,
  tickTimer: null,
  pc: null,
  sender: null,
  stream: null,
  answered: null,
  iceDone: null,
  running: false,
  frames: 0,
  encoderLogged: false,
  watchSig: '',
  // The shape of the last frame that showed something, so a resize while
  // nothing is live keeps it.
  lastAspect: CAM_DEFAULT_ASPECT,
};

function camLog(text) {
  shellDiag('CAM/main ' + text);
}

function camErrText(e) {
  return e && e.message ? e.message : String(e);
}

// The shell's event interface, looked up at every use.
function camEvents() {
  const kit = window.__QUORIX_KIT__;
  const ev = kit && typeof kit === 'object' ? kit.event : null;
  return ev && typeof ev === 'object' ? ev : null;
}

// Fire and forget: nobody listening is a normal state.
function camEmit(name, payload) {
  try {
    const ev = camEvents();
    if (!ev || typeof ev.emit !== 'function') return;
    const sent = ev.emit(name, payload);
    if (sent && typeof sent.then === 'function') sent.then(null, () => {});
  } catch (e) { /* nobody to tell */ }
}

// ---- what to draw -----------------------------------------------------------

// An unloaded page, an older page and nobody signed in all mean no cam, not an error.
function camSourcesNow() {
  let list;
  try {
    list = camSourceList();
  } catch (e) {
    return [];
  }
  return Array.isArray(list) ? list : [];
}

function camUsable(list) {
  return list.filter((s) => s && s.el && s.el.videoWidth > 0 && s.el.videoHeight > 0);
}

const camSameId = (a, b) => a !== null && a !== undefined && String(a) === String(b);

// One stream in single mode, all of them in multi mode. A share that ends never
// leaves the panel on a dead tile: the selection falls back to its net, then to
// the first stream.
function camPick(usable, ctl) {
  if (!usable.length) return [];
  if (ctl.mode === 'multi') return usable;
  if (ctl.netId !== null) {
    let firstOnNet = null;
    for (const s of usable) {
      if (!camSameId(s.netId, ctl.netId)) continue;
      if (ctl.identity === null || s.identity === ctl.identity) return [s];
      if (!firstOnNet) firstOnNet = s;
    }
    return [firstOnNet || usable[0]];
  }
  return [usable[0]];
}

function camTileAspectOf(list) {
  let sum = 0;
  let n = 0;
  for (const s of list) {
    const w = s && s.el ? s.el.videoWidth : 0;
    const h = s && s.el ? s.el.videoHeight : 0;
    if (w > 0 && h > 0) {
      sum += w / h;
      n++;
    }
  }
  return n ? sum / n : CAM_DEFAULT_ASPECT;
}

// Columns divide the count exactly: an empty cell would be encoded as solid
// black. The grid whose shape is nearest the panel's wins; a tie keeps fewer columns.
function camGridFor(n, tileAspect, panelW, panelH, lastAspect) {
  const panel = panelW > 0 && panelH > 0 ? panelW / panelH : CAM_DEFAULT_ASPECT;
  if (!(n > 0)) return { cols: 1, rows: 1, aspect: lastAspect > 0 ? lastAspect : CAM_DEFAULT_ASPECT };
  let best = null;
  for (let cols = 1; cols <= n; cols++) {
    if (n % cols) continue;
    const rows = n / cols;
    const aspect = (cols * tileAspect) / rows;
    const score = Math.abs(Math.log(aspect / panel));
    if (!best || score < best.score - 1e-9) best = { cols, rows, aspect, score };
  }
  return { cols: best.cols, rows: best.rows, aspect: best.aspect };
}

function camLayoutFor(picked) {
  return camGridFor(picked.length, camTileAspectOf(picked), camc.ctl.w, camc.ctl.h, camc.lastAspect);
}

// The canvas fits inside the panel rather than filling it; the cam page paints
// the letterbox with its own semi-transparent fill, where the encoder would
// paint black. Even sides, within the pixel budget.
function camSizeFor(w, h, aspect) {
  const side = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(16, v) : 16);
  const boxW = side(w);
  const boxH = side(h);
  const a = aspect > 0 && Number.isFinite(aspect) ? aspect : CAM_DEFAULT_ASPECT;
  let cw = boxW;
  let ch = boxW / a;
  if (ch > boxH) {
    ch = boxH;
    cw = boxH * a;
  }
  const area = cw * ch;
  if (area > CAM_PIXEL_BUDGET) {
    const k = Math.sqrt(CAM_PIXEL_BUDGET / area);
    cw *= k;
    ch *= k;
  }
  const even = (v) => {
    let r = Math.round(v);
    if (r % 2) r += 1;
    return Math.max(16, r);
  };
  return { w: even(cw), h: even(ch) };
}

function camLabelSize(tileH) {
  return Math.max(9, Math.min(16, Math.round(tileH / 14)));
}

// Resizing resets the drawing context's settings, so every frame sets its own.
// The track follows the canvas: no renegotiation.
function camApplySize(aspect) {
  if (!camc.canvas) return;
  const size = camSizeFor(camc.ctl.w, camc.ctl.h, aspect);
  if (camc.canvas.width !== size.w) camc.canvas.width = size.w;
  if (camc.canvas.height !== size.h) camc.canvas.height = size.h;
}

// Tells the comms page which nets the panel shows, so publishers' watcher
// lists include it; only on a change.
function camAnnounceWatch(ids) {
  const sig = ids.map(String).sort().join(',');
  if (sig === camc.watchSig) return;
  camc.watchSig = sig;
  try {
    setOverlayCamWatch(ids);
  } catch (e) { /* the watcher lists are a courtesy */ }
}

function camDrawLabel(g, text, x, bottom, tileW, size) {
  g.font = `${size}px ${CAM_LABEL_FONT}`;
  g.textBaseline = 'alphabetic';
  const width = g.measureText(text).width;
  g.fillStyle = 'rgba(5, 11, 13, 0.72)';
  g.fillRect(x + 2, bottom - size - 4, Math.min(tileW - 4, width + 8), size + 6);
  g.fillStyle = '#c8e6e8';
  g.fillText(text, x + 6, bottom - 6, Math.max(1, tileW - 10));
}

function camDraw() {
  camc.frames++;
  const picked = camPick(camUsable(camSourcesNow()), camc.ctl);
  const layout = camLayoutFor(picked);
  if (picked.length) camc.lastAspect = layout.aspect;
  camApplySize(layout.aspect);
  const { canvas, g } = camc;
  // Cleared, never filled: a filled canvas would be an opaque box over the game.
  // The tiles cover the canvas edge to edge, so no cleared pixel shows.
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!picked.length) return;
  camAnnounceWatch(picked.map((s) => s.netId));
  const tileW = canvas.width / layout.cols;
  const tileH = canvas.height / layout.rows;
  const size = camLabelSize(tileH);
  picked.forEach((s, i) => {
    const x = (i % layout.cols) * tileW;
    const y = Math.floor(i / layout.cols) * tileH;
    const vw = s.el.videoWidth;
    const vh = s.el.videoHeight;
    const k = Math.min(tileW / vw, tileH / vh);
    const dw = vw * k;
    const dh = vh * k;
    try {
      g.drawImage(s.el, x + (tileW - dw) / 2, y + (tileH - dh) / 2, dw, dh);
    } catch (e) { /* the source went away mid-frame */ }
    camDrawLabel(g, `${s.identity} · ${s.netName}`, x, y + tileH, tileW, size);
  });
}

function camDrawSafe() {
  try {
    camDraw();
  } catch (e) { /* the next frame tries again */ }
}

// ---- the connection -------------------------------------------------------------

// Gathering on loopback usually completes at once; the offer goes out after
// the wait either way. A teardown ends the wait early.
function camWaitIce(pc, ms) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    let timer = null;
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    function done() {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      if (camc.iceDone === done) camc.iceDone = null;
      resolve();
    }
    pc.addEventListener('icegatheringstatechange', check);
    timer = setTimeout(done, ms);
    camc.iceDone = done;
  });
}

// Encodings exist only once the local description is set. The first outcome
// per page load is logged, read back, since a runtime may not honour every cap.
async function camCapEncoder(track) {
  const sender = camc.sender;
  if (!sender || typeof sender.getParameters !== 'function') return;
  let params;
  try {
    params = sender.getParameters();
  } catch (e) {
    return;
  }
  if (!params) return;
  try {
    if (!Array.isArray(params.encodings) || !params.encodings.length) params.encodings = [{}];
    const enc = params.encodings[0];
    enc.maxBitrate = CAM_MAX_BITRATE;
    try {
      enc.maxFramerate = CAM_FPS;
    } catch (e) { /* the bit rate is the cap that matters */ }
    await sender.setParameters(params);
    if (camc.encoderLogged) return;
    camc.encoderLogged = true;
    const back = sender.getParameters();
    const applied = (back && back.encodings && back.encodings[0]) || {};
    camLog(`encoder capped: maxBitrate=${applied.maxBitrate} maxFramerate=${applied.maxFramerate} ` +
      `contentHint=${track ? track.contentHint : '?'}`);
  } catch (e) {
    if (camc.encoderLogged) return;
    camc.encoderLogged = true;
    camLog('setParameters FAILED (uncapped): ' + camErrText(e));
  }
}

async function camOffer(pc, track) {
  try {
    const offer = await pc.createOffer();
    if (camc.pc !== pc) return;
    await pc.setLocalDescription(offer);
    if (camc.pc !== pc) return;
    await camCapEncoder(track);
    await camWaitIce(pc, CAM_ICE_WAIT_MS);
    if (camc.pc !== pc || !pc.localDescription) return;
    camLog(`offer emitted ${camc.canvas.width}x${camc.canvas.height} mode=${camc.ctl.mode}`);
    camEmit('quorix://cam-offer', { sdp: pc.localDescription.sdp });
  } catch (e) {
    // A superseded connection's failure is nobody's business.
    if (camc.pc === pc) camLog('offer path FAILED: ' + camErrText(e));
  }
}

function camTeardown() {
  if (camc.drawTimer !== null) {
    clearInterval(camc.drawTimer);
    camc.drawTimer = null;
  }
  if (camc.stream) {
    for (const t of camc.stream.getTracks()) {
      try {
        t.stop();
      } catch (e) { /* already stopped */ }
    }
    camc.stream = null;
  }
  const pc = camc.pc;
  camc.pc = null;
  if (pc) {
    try {
      pc.close();
    } catch (e) { /* already closed */ }
  }
  if (camc.iceDone) camc.iceDone();
  camc.sender = null;
  camc.answered = null;
  camc.running = false;
  // A closed connection clears the panel's share of the watcher lists.
  camAnnounceWatch([]);
}

function camStart() {
  camTeardown();
  if (!camc.canvas) {
    camc.canvas = document.createElement('canvas');
    camc.canvas.width = 480;
    camc.canvas.height = 300;
    camc.g = camc.canvas.getContext('2d');
  }
  camApplySize(camc.lastAspect);
  // A plain interval, never an animation frame: this window is usually
  // minimised or behind the game, where animation frames stop.
  camc.drawTimer = setInterval(camDrawSafe, CAM_DRAW_MS);
  camDrawSafe();

  let stream;
  try {
    stream = camc.canvas.captureStream(CAM_FPS);
  } catch (e) {
    camLog('captureStream FAILED: ' + camErrText(e));
    camTeardown();
    return;
  }
  camc.stream = stream;
  const track = stream && typeof stream.getVideoTracks === 'function' ? stream.getVideoTracks()[0] : null;
  if (!track) {
    camLog('captureStream produced no video track');
    camTeardown();
    return;
  }
  try {
    track.contentHint = 'motion';
  } catch (e) { /* frame rate before detail is a preference */ }

  let pc;
  try {
    pc = new RTCPeerConnection({ iceServers: [] });
  } catch (e) {
    camLog('RTCPeerConnection FAILED: ' + camErrText(e));
    camTeardown();
    return;
  }
  camc.running = true;
  camc.pc = pc;
  // No self-retry: a retry loop against a window that may be gone is a
  // continuous cost. The next cam-ctl or lifecycle step starts afresh.
  pc.addEventListener('connectionstatechange', () => {
    if (camc.pc !== pc) return;
    const state = pc.connectionState;
    if (state === 'failed' || state === 'disconnected' || state === 'closed') {
      camLog(`connectionState=${state} -> teardown`);
      camTeardown();
    }
  });
  try {
    camc.sender = pc.addTrack(track, stream);
  } catch (e) {
    camLog('addTrack FAILED: ' + camErrText(e));
    camTeardown();
    return;
  }
  camOffer(pc, track);
}

// ---- lifecycle ------------------------------------------------------------------

// The closed-panel test comes first: the usual state costs nothing, not even a
// look at the sources.
function camEvaluate() {
  if (!camc.ctl.open) {
    if (camc.running) camTeardown();
    return;
  }
  if (camUsable(camSourcesNow()).length) {
    if (!camc.running) camStart();
    return;
  }
  if (camc.running) {
    // No grace period: a stream that returns is taken up at the next step.
    camEmit('quorix://cam-idle', {});
    camLog('no live sources -> immediate teardown');
    camTeardown();
  }
}

function camTick() {
  try {
    camEvaluate();
  } catch (e) { /* the step never dies */ }
}

// The lifecycle step runs only while the cam window is shown.
function camFollowOpen() {
  if (camc.ctl.open && camc.tickTimer === null) camc.tickTimer = setInterval(camTick, CAM_TICK_MS);
  if (!camc.ctl.open && camc.tickTimer !== null) {
    clearInterval(camc.tickTimer);
    camc.tickTimer = null;
  }
}

function camIdOf(v) {
  if (typeof v === 'string') return v ? v : null;
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function camOnCtl(payload) {
  try {
    const p = payload && typeof payload === 'object' ? payload : {};
    const c = camc.ctl;
    const wasOpen = c.open;
    c.open = !!p.open;
    c.mode = p.mode === 'multi' ? 'multi' : 'single';
    c.netId = camIdOf(p.netId);
    c.identity = typeof p.identity === 'string' && p.identity ? p.identity : null;
    const w = Number(p.w);
    const h = Number(p.h);
    if (w > 0) c.w = w;
    if (h > 0) c.h = h;
    camLog(`ctl open=${c.open} mode=${c.mode} net=${c.netId} id=${c.identity} ${c.w}x${c.h}${wasOpen ? '' : ' (was closed)'}`);
    // A resize is a canvas resize and nothing else: no new offer.
    camApplySize(camc.lastAspect);
    camFollowOpen();
    camEvaluate();
    // A new selection or mode shows without waiting for the timer.
    if (camc.running) camDrawSafe();
  } catch (e) {
    camLog('cam-ctl handler threw: ' + camErrText(e));
  }
}

// A second answer, or one arriving after a teardown, finds no offer to answer.
function camOnAnswer(payload) {
  try {
    const pc = camc.pc;
    const sdp = payload && typeof payload === 'object' ? payload.sdp : null;
    if (!pc || !sdp || camc.answered === pc || pc.signalingState !== 'have-local-offer') return;
    camc.answered = pc;
    Promise.resolve(pc.setRemoteDescription({ type: 'answer', sdp })).then(null, (e) => {
      camLog('setRemoteDescription(answer) FAILED: ' + camErrText(e));
    });
  } catch (e) {
    camLog('cam-answer handler threw: ' + camErrText(e));
  }
}

function camListen(name, handler) {
  const ev = camEvents();
  const done = ev.listen(name, handler);
  if (done && typeof done.then === 'function') done.then(null, () => {});
}

// Inside the desktop program only: a plain browser has no events and no cam window.
function initCam() {
  const ev = camEvents();
  if (!ev || typeof ev.listen !== 'function') return;
  // For field diagnosis: is the compositor turning over?
  window.__QUORIX_CAM__ = Object.freeze({
    frames: () => camc.frames,
    running: () => camc.running,
    size: () => (camc.canvas ? { w: camc.canvas.width, h: camc.canvas.height } : null),
    ctl: () => Object.assign({}, camc.ctl),
    pcState: () => (camc.pc ? camc.pc.connectionState : null),
  });
  camListen('quorix://cam-ctl', camOnCtl);
  // Before any offer can go out: an answer must never race its listener.
  camListen('quorix://cam-answer', camOnAnswer);
  // A cam window that was open before this page loaded sends its cam-ctl again.
  setTimeout(() => camEmit('quorix://cam-hello', {}), CAM_HELLO_MS);
  camLog('cam module armed');
}

try {
  initCam();
} catch (e) {
  camLog('init threw: ' + camErrText(e));
}
