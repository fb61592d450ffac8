// The soundboard: the operator's own clips, kept in this browser's IndexedDB and
// never uploaded, played out onto nets they pick. A clip rides the published
// microphone stream, so it reaches the radio only through the transmit gate;
// the microphone itself is muted while a clip plays, so a clip never carries
// the room behind the operator. Nets the operator was not on are joined for the
// clip and handed back afterwards.

const SOUNDBOARD_DB = 'quorix-soundboard';
const SOUNDBOARD_STORE = 'clips';
const SOUNDBOARD_MAX_CLIPS = 16;
const SOUNDBOARD_MAX_BYTES = 5 * 1024 * 1024;
const SOUNDBOARD_TYPES = ['audio/mpeg', 'audio/mp3', 'audio/wav', 'audio/x-wav', 'audio/ogg', 'audio/webm', 'audio/aac', 'audio/flac'];
const SOUNDBOARD_NAME_MAX = 60;
// A full-scale clip sits at -2.5 dBFS, under the -0.5 dBFS that speech reaches
// through the microphone limiter. Base × master (at most 1.3) × trim (at most 1)
// stays under full scale, because nothing after the clip's join point catches a
// peak: only the master has headroom above 100 %.
const BOARD_BASE = 0.75;
const CLIP_GAIN_MAX = 1;
const BOARD_NETS_PREF = 'quorix_board_nets';

let soundboardClips = [];           // {id, name, size, type, vol}, by name; never the audio
let soundboardNets = readBoardNets();
let soundboardPlaying = null;       // {id, source, level, nets, name, started}
const boardJoined = new Set();      // nets the soundboard joined itself and owes back
let boardGen = 0;
let boardStarting = null;
let boardStartingId = null;         // the clip boardStarting is starting
let boardDbOpen = null;

function readBoardNets() {
  try {
    const list = JSON.parse(prefRead(BOARD_NETS_PREF));
    return new Set(Array.isArray(list) ? list : []);
  } catch (e) {
    return new Set();
  }
}

function saveBoardNets() {
  prefWrite(BOARD_NETS_PREF, JSON.stringify(Array.from(soundboardNets)));
}

function boardLine(text) {
  addLog('SYSTEM', getCallsign(), text, true);
}

// One connection for the life of the page. It steps aside for a newer version
// opened elsewhere (which would otherwise wait for ever), and a failed or closed
// connection is never kept, so the next use opens afresh.
function boardDb() {
  if (boardDbOpen) return boardDbOpen;
  const attempt = new Promise((resolve, reject) => {
    let req;
    try {
      req = indexedDB.open(SOUNDBOARD_DB, 1);
    } catch (err) {
      reject(err);
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(SOUNDBOARD_STORE)) db.createObjectStore(SOUNDBOARD_STORE, { keyPath: 'id' });
    };
    req.onsuccess = () => {
      const db = req.result;
      db.onversionchange = () => {
        try { db.close(); } catch (e) { /* closing either way */ }
        if (boardDbOpen === attempt) boardDbOpen = null;
      };
      db.onclose = () => { if (boardDbOpen === attempt) boardDbOpen = null; };
      resolve(db);
    };
    req.onerror = () => reject(req.error || new Error('could not open the clip store'));
    req.onblocked = () => reject(new Error('the clip store is open in another QUORIX window — close it and try again'));
  });
  boardDbOpen = attempt;
  attempt.catch(() => { if (boardDbOpen === attempt) boardDbOpen = null; });
  return attempt;
}

async function boardTx(mode) {
  const db = await boardDb();
  return db.transaction(SOUNDBOARD_STORE, mode).objectStore(SOUNDBOARD_STORE);
}

function boardRequest(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('clip store request failed'));
  });
}

// Resolves once the writes of the store's transaction are committed.
function boardCommitted(store) {
  const tx = store.transaction;
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error || new Error('clip store write failed'));
    tx.onabort = () => reject(tx.error || new Error('clip store write aborted'));
  });
}

function clampClipVol(v) {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n)) return 100;
  return Math.max(0, Math.min(100, n));
}

function clipVolPct(rec) {
  return !rec || rec.vol === undefined || rec.vol === null ? 100 : clampClipVol(rec.vol);
}

function clipVolumeFor(id) {
  const clip = soundboardClips.find((c) => c.id === id);
  return (clip ? clipVolPct(clip) : 100) / 100;
}

// The one place the level factors meet.
function boardGainFor(id) {
  return BOARD_BASE * boardVolume * Math.min(CLIP_GAIN_MAX, clipVolumeFor(id));
}

function applyBoardVolume() {
  const on = soundboardPlaying;
  if (on && on.level) on.level.gain.value = boardGainFor(on.id);
}

// The list entry for a stored record; throws on a record it cannot read.
function clipEntry(r) {
  if (!r || typeof r !== 'object') throw new Error('not a clip record');
  return { id: r.id, name: String(r.name || ''), size: Number(r.size) || 0, type: String(r.type || ''), vol: clipVolPct(r) };
}

// Clip keys already reported unreadable: the list is read again on every change.
const boardUnreadableNoted = new Set();

async function loadBoardClips() {
  const list = [];
  const unreadable = [];
  try {
    const store = await boardTx('readonly');
    await new Promise((resolve, reject) => {
      const req = store.openCursor();
      req.onsuccess = () => {
        const cursor = req.result;
        if (!cursor) {
          resolve();
          return;
        }
        // One record written by another version or by hand costs that clip,
        // never the list.
        try {
          list.push(clipEntry(cursor.value));
        } catch (err) {
          unreadable.push([String(cursor.primaryKey), errorText(err)]);
        }
        cursor.continue();
      };
      req.onerror = () => reject(req.error);
    });
  } catch (err) {
    console.warn('[quorix] soundboard store unavailable', errorText(err));
    soundboardClips = [];
    return;
  }
  for (const [key, why] of unreadable) {
    if (boardUnreadableNoted.has(key)) continue;
    boardUnreadableNoted.add(key);
    boardLine(`soundboard clip ${key} could not be read (${why}) and was left out — the other clips are listed`);
  }
  list.sort((a, b) => a.name.localeCompare(b.name));
  soundboardClips = list;
}

function decodeClip(ctx, bytes) {
  // Decoding takes the buffer it is given; the caller's copy stays whole.
  return new Promise((resolve, reject) => {
    const copy = bytes.slice(0);
    let done = false;
    const ok = (buf) => { if (!done) { done = true; resolve(buf); } };
    const fail = (err) => { if (!done) { done = true; reject(err || new Error('undecodable')); } };
    try {
      const p = ctx.decodeAudioData(copy, ok, fail);
      if (p && typeof p.then === 'function') p.then(ok, fail);
    } catch (err) {
      fail(err);
    }
  });
}

function newClipId() {
  let tail = '';
  for (let i = 0; i < 5; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return `clip_${Date.now().toString(36)}_${tail}`;
}

async function addBoardClip(file) {
  const fileName = String(file && file.name);
  if (soundboardClips.length >= SOUNDBOARD_MAX_CLIPS) {
    boardLine(`soundboard is full — remove a clip first (${SOUNDBOARD_MAX_CLIPS} maximum)`);
    return false;
  }
  if (file.size > SOUNDBOARD_MAX_BYTES) {
    boardLine(`${fileName} is too large — 5 MB maximum per clip`);
    return false;
  }
  // No type at all passes: decoding is the real test.
  if (file.type && !SOUNDBOARD_TYPES.includes(file.type)) {
    boardLine(`${fileName} is not an audio file QUORIX can play`);
    return false;
  }
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (err) {
    boardLine(`${fileName} could not be decoded — try WAV, MP3 or OGG`);
    return false;
  }
  const ctx = ensureAudioCtx();
  if (!ctx) return false;
  try {
    await decodeClip(ctx, bytes);
  } catch (err) {
    boardLine(`${fileName} could not be decoded — try WAV, MP3 or OGG`);
    return false;
  }
  const rec = {
    id: newClipId(), name: fileName.slice(0, SOUNDBOARD_NAME_MAX), size: file.size, type: file.type || '', data: bytes, vol: 100,
  };
  try {
    const store = await boardTx('readwrite');
    const committed = boardCommitted(store);
    store.add(rec);
    await committed;
  } catch (err) {
    console.warn('[quorix] could not store the clip', errorText(err));
    boardLine(`could not save ${rec.name} on this device — the clip store is unavailable or full`);
    return false;
  }
  await loadBoardClips();
  return true;
}

async function setClipVolume(id, pct) {
  const v = clampClipVol(pct);
  const listed = soundboardClips.find((c) => c.id === id);
  if (listed) listed.vol = v;
  if (soundboardPlaying && soundboardPlaying.id === id) applyBoardVolume();
  try {
    // Read, change, write back in one transaction: a put of {id, vol} alone
    // would replace the record and lose its audio.
    const store = await boardTx('readwrite');
    const committed = boardCommitted(store);
    const rec = await boardRequest(store.get(id));
    if (rec) {
      rec.vol = v;
      store.put(rec);
    }
    await committed;
  } catch (err) {
    console.warn('[quorix] could not save the clip volume', errorText(err));
  }
}

async function removeBoardClip(id) {
  try {
    const store = await boardTx('readwrite');
    const committed = boardCommitted(store);
    store.delete(id);
    await committed;
  } catch (err) {
    console.warn('[quorix] could not remove the clip', errorText(err));
    boardLine('could not remove that clip — the clip store is unavailable');
    return false;
  }
  await loadBoardClips();
  return true;
}

async function readBoardRecord(id) {
  try {
    const store = await boardTx('readonly');
    return await boardRequest(store.get(id));
  } catch (err) {
    return null;
  }
}

function boardTargets() {
  return channels.filter((n) => soundboardNets.has(n.id) && !netRestricted(n));
}

function paintBoardAfter() {
  paintNetsSoon();
  paintRosterSoon();
  renderBoard();
}

// Starts never overlap: a request made while one is starting waits for it to
// settle and then plays, so the later clip replaces the earlier one.
function playBoardClip(id) {
  if (boardStarting) {
    const again = () => playBoardClip(id);
    return boardStarting.then(again, again);
  }
  const s = session;
  const job = playBoardClipNow(id).catch((err) => {
    console.warn('[quorix] soundboard start failed', errorText(err));
  });
  boardStarting = job;
  boardStartingId = id;
  renderBoard();
  return job.finally(() => {
    if (boardStarting === job) {
      boardStarting = null;
      boardStartingId = null;
    }
    // A start that ends with no clip on air owes back every net still on loan:
    // its own, or those of a clip stopped while it started, which left them to it.
    if (!boardStarting && !soundboardPlaying && boardJoined.size && !s.ended) handBackBoardNets();
    renderBoard();
  });
}

// A clip about to be removed never plays again: on air it stops; still
// starting, the start is cancelled and hands back the nets it joined.
async function stopClipForRemoval(id) {
  if (soundboardPlaying && soundboardPlaying.id === id) {
    await stopBoardClip();
    return;
  }
  if (boardStarting && boardStartingId === id) {
    const starting = boardStarting;
    boardGen += 1;
    await starting;
  }
}

async function handBackBoardNets() {
  await releaseBoardNets();
  paintBoardAfter();
}

async function playBoardClipNow(id) {
  const s = session;
  if (soundboardPlaying) await stopBoardClip();
  if (s.ended) return;
  // Taken before the next await: a removal, a stop or a sign-out from here on cancels.
  boardGen += 1;
  const gen = boardGen;
  const current = () => gen === boardGen && !s.ended;
  if (!audioCtx || !micChain || !micChain.board) {
    boardLine('enable your microphone first — the soundboard shares the transmit path');
    return;
  }
  if (audioCtx.state === 'suspended') {
    try { await audioCtx.resume(); } catch (e) { /* it may still run */ }
    if (!current()) return;
  }
  const targets = boardTargets().map((n) => n.id);
  if (!targets.length) {
    boardLine('pick at least one net before playing a clip');
    return;
  }
  const rec = await readBoardRecord(id);
  if (!current()) return;
  if (!rec || !rec.data) {
    boardLine('that clip is missing from this device');
    return;
  }
  const name = String(rec.name || '');
  let decoded;
  try {
    // Before anything is joined: a clip that cannot play costs no handshake.
    decoded = await decodeClip(audioCtx, rec.data);
  } catch (err) {
    if (current()) boardLine(`could not decode ${name}`);
    return;
  }
  if (!current()) return;

  const toJoin = targets.filter((tid) => {
    const net = findNet(tid);
    return net && !net.listening;
  });
  if (toJoin.length) {
    for (const tid of toJoin) findNet(tid).pending = true;
    paintBoardAfter();
    const results = await Promise.allSettled(toJoin.map((tid) => joinRoom(tid)));
    const failed = [];
    toJoin.forEach((tid, i) => {
      const net = findNet(tid);
      if (net) net.pending = false;
      if (results[i].status === 'rejected') {
        failed.push(net ? net.name : String(tid));
        return;
      }
      // Turned on by the operator meanwhile: theirs, never handed back.
      if (net && net.listening) return;
      if (net) net.listening = true;
      boardJoined.add(tid);
    });
    // A start cancelled meanwhile (a sign-out: its joins are refused) says nothing.
    if (failed.length && current()) boardLine(`soundboard could not reach: ${failed.join(', ')}`);
  }
  if (!current()) {
    await handBackBoardNets();
    return;
  }
  const chain = micChain;
  if (!chain || !chain.board || !audioCtx) {
    boardLine(`microphone was re-opening — ${name} not played; play it again`);
    await handBackBoardNets();
    return;
  }
  const live = targets.map(findNet).filter((n) => n && n.listening && rooms.has(n.id));
  if (!live.length) {
    boardLine('no picked net could be joined — clip not played');
    await handBackBoardNets();
    return;
  }

  // Nothing is awaited between the chain test above and here.
  const source = audioCtx.createBufferSource();
  source.buffer = decoded;
  const level = audioCtx.createGain();
  level.gain.value = boardGainFor(id);
  source.connect(level);
  level.connect(chain.board);
  // The player hears their own clip through their speaker volume; this branch
  // never reaches the published stream.
  level.connect(ensureMasterGain(audioCtx));
  const mine = { id, source, level, nets: live.map((n) => n.id), name, started: false };
  soundboardPlaying = mine;
  settleAudioCtx();
  applyMicGain();

  await Promise.allSettled(mine.nets.map((nid) => ensurePublished(nid)));
  await applyTrackStates();
  paintBoardAfter();
  source.onended = () => {
    if (soundboardPlaying === mine) stopBoardClip();
  };
  // Last gate before any audio exists: a stop, a removal or a sign-out meanwhile.
  if (!current() || soundboardPlaying !== mine) {
    source.onended = null;
    try { source.disconnect(); } catch (e) { /* never connected further */ }
    try { level.disconnect(); } catch (e) { /* already gone */ }
    applyMicGain();
    await handBackBoardNets();
    return;
  }
  source.start();
  mine.started = true;
  const ms = Math.round(decoded.duration * 1000);
  announceBoardMarker(mine.nets, 'start', ms);
  addLog(getCallsign(), live.map((n) => n.name).join(', '), `played ${name}`, false);
  recordBoardPlay(name, mine.nets, decoded.duration);
}

async function stopBoardClip() {
  const rec = soundboardPlaying;
  if (!rec) return;
  soundboardPlaying = null;
  boardGen += 1;
  const gen = boardGen;
  const s = session;
  // Off the air first, at once; the pass queued here may wait behind a publish.
  const pass = applyTrackStates();
  applyMicGain();
  try { rec.source.onended = null; } catch (e) { /* nothing to clear */ }
  try { rec.source.stop(); } catch (e) { /* never started */ }
  try { rec.source.disconnect(); } catch (e) { /* already gone */ }
  try { rec.level.disconnect(); } catch (e) { /* already gone */ }
  settleAudioCtx();
  // After the audio, before any room can go; a clip whose audio never started
  // opened no window anywhere.
  if (rec.started) announceBoardMarker(rec.nets, 'stop');
  await pass;
  // A clip started meanwhile plays on the nets this one joined and hands them
  // back when it ends; a sign-out leaves every room itself.
  if (gen !== boardGen || s.ended) return;
  await releaseBoardNets();
  paintBoardAfter();
}

async function releaseBoardNets() {
  const leaving = [];
  for (const id of Array.from(boardJoined)) {
    boardJoined.delete(id);
    const net = findNet(id);
    // Armed during the clip: the operator means to stay.
    if (net && net.tx) continue;
    if (overrideActive) {
      overrideJoined.add(id);
      continue;
    }
    if (net) {
      net.listening = false;
      net.pending = false;
    }
    leaving.push(settleNet(id).catch((err) => {
      console.warn(`[quorix] soundboard could not leave ${id}`, errorText(err));
    }));
  }
  await Promise.all(leaving);
}

// The server establishes who and where; the clip name is the client's word.
function recordBoardPlay(name, nets, secs) {
  const body = JSON.stringify({ clip: name, secs });
  const sends = nets.map((id) => apiFetch(apiPath('/api/channels/{}/soundboard', id), { method: 'POST', body }));
  Promise.allSettled(sends).then((results) => {
    const bad = results.find((r) => r.status === 'rejected');
    if (bad) console.warn('[quorix] soundboard log failed', errorText(bad.reason));
    if (boardPanelOpen()) refreshBoardLog();
  });
}

// A rebuilt microphone chain has a new join point; the clip moves onto it.
function reattachBoardClip() {
  const on = soundboardPlaying;
  if (!on || !micChain || !micChain.board || !audioCtx) return;
  try {
    on.level.disconnect();
    on.level.connect(micChain.board);
    on.level.connect(ensureMasterGain(audioCtx));
  } catch (err) {
    console.warn('[quorix] soundboard could not follow the new microphone', errorText(err));
  }
  applyMicGain();
}

function stopSoundboardForSignOut() {
  const rec = soundboardPlaying;
  soundboardPlaying = null;
  boardJoined.clear();
  boardGen += 1;
  // A start still joining belongs to the session that ended (its joins never
  // answer): the next operator's PLAY does not queue behind it.
  boardStarting = null;
  boardStartingId = null;
  if (rec) {
    try { rec.source.onended = null; } catch (e) { /* guarded */ }
    try { rec.source.stop(); } catch (e) { /* never started */ }
    try { rec.source.disconnect(); } catch (e) { /* guarded */ }
    try { rec.level.disconnect(); } catch (e) { /* guarded */ }
  }
  closeBoardPanel();
  clearBoardLog();
  updateBoardButton();
}

onSignOut('soundboard', stopSoundboardForSignOut);
