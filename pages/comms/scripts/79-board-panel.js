// The SOUNDBOARD dialog: which nets clips go to, the clips themselves, the
// master clip level and the plays the server recorded. Everything it does to a
// clip goes through the soundboard above. Clip names, callsigns and net names
// are operator text and are only ever set as text.

const BOARD_LOG_LIMIT = 100;
// The name of the log load in session.flights.
const BOARD_LOG = 'soundboard log';

function boardPanelOpen() {
  const overlay = document.getElementById('boardOverlay');
  return !!overlay && !overlay.hidden;
}

// Hidden, never merely disabled; a withdrawal closes an open dialog, whose PLAY
// buttons would all be refused.
function updateBoardButton() {
  showEl('boardBtn', session.maySoundboard);
  if (!session.maySoundboard) closeBoardPanel();
}

onAccountChange('soundboard', () => { updateBoardButton(); });

async function openBoardPanel() {
  if (!session.maySoundboard) {
    addLog('SYSTEM', 'SOUNDBOARD', 'the soundboard is granted by COMMAND', true);
    updateBoardButton();
    return;
  }
  showEl('boardOverlay', true);
  await loadBoardClips();
  renderBoard();
  // The dialog is usable before the list of plays arrives.
  refreshBoardLog();
}

// A playing clip keeps playing: STOP is one click away and a clip ends by itself.
function closeBoardPanel() {
  showEl('boardOverlay', false);
}

// The rail's walk: each top-level net followed by its children, then whatever
// the walk missed (a child whose parent is gone) as top-level.
function boardNetOrder() {
  const isTop = (n) => n.parentId === null || n.parentId === undefined;
  const out = [];
  const seen = new Set();
  for (const top of channels.filter(isTop)) {
    out.push({ net: top, parent: null });
    seen.add(top.id);
    for (const child of channels.filter((n) => !isTop(n) && n.parentId === top.id)) {
      out.push({ net: child, parent: top });
      seen.add(child.id);
    }
  }
  for (const net of channels) {
    if (!seen.has(net.id)) out.push({ net, parent: null });
  }
  return out;
}

function boardNetButton({ net, parent }) {
  const allowed = !netRestricted(net);
  const picked = soundboardNets.has(net.id);
  const where = parent ? ` (${parent.name})` : '';
  let tip;
  if (!allowed) tip = 'COMMAND clearance required for this net';
  else if (picked && net.listening) tip = `Playing here${where}`;
  else if (picked) tip = `Playing here${where} — joins for the clip, then leaves`;
  else tip = `Click to include${where}`;
  const text = `${parent ? '› ' : ''}${net.name}${net.designator ? ` · ${net.designator}` : ''}`;
  const cls = ['board-net', picked ? 'on' : '', allowed ? '' : 'off', parent ? 'sub' : ''].filter(Boolean).join(' ');
  const btn = el('button', cls, text, tip);
  btn.type = 'button';
  btn.dataset.id = net.id;
  btn.addEventListener('click', () => {
    if (netRestricted(findNet(net.id) || net)) return;
    if (soundboardNets.has(net.id)) soundboardNets.delete(net.id);
    else soundboardNets.add(net.id);
    saveBoardNets();
    renderBoard();
  });
  return btn;
}

function clipSizeText(size) {
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${Math.round(size / 1024)} KB`;
  return `${(size / (1024 * 1024)).toFixed(1)} MB`;
}

function boardClipRow(clip) {
  const onAir = !!soundboardPlaying && soundboardPlaying.id === clip.id;
  const row = el('div', `board-clip${onAir ? ' playing' : ''}`);
  row.dataset.id = clip.id;
  const play = el('button', 'board-play', onAir ? '■' : '▶');
  play.type = 'button';
  play.disabled = !!boardStarting && !onAir;
  play.addEventListener('click', () => {
    if (soundboardPlaying && soundboardPlaying.id === clip.id) stopBoardClip();
    else playBoardClip(clip.id);
  });
  const trim = el('span', `board-trim${clip.vol < 100 ? ' cut' : ''}`);
  const slider = el('input', 'audio-range', undefined, `Trim ${clip.name} against your other clips`);
  slider.type = 'range';
  slider.min = '0';
  slider.max = String(CLIP_GAIN_MAX * 100);
  slider.step = '5';
  slider.value = String(clip.vol);
  slider.setAttribute('aria-label', `Volume for ${clip.name}`);
  const value = el('span', 'board-trim-val', `${clip.vol}%`);
  // Neither handler repaints: a rebuilt row would take the slider from under the drag.
  slider.addEventListener('input', () => {
    const v = clampClipVol(slider.value);
    value.textContent = `${v}%`;
    trim.classList.toggle('cut', v < 100);
    const listed = soundboardClips.find((c) => c.id === clip.id);
    if (listed) listed.vol = v;
    if (soundboardPlaying && soundboardPlaying.id === clip.id) applyBoardVolume();
  });
  slider.addEventListener('change', () => {
    setClipVolume(clip.id, slider.value).catch(() => console.warn('[quorix] clip volume'));
  });
  trim.append(slider, value);
  const remove = el('button', 'board-remove', '✕', `Remove ${clip.name}`);
  remove.type = 'button';
  remove.addEventListener('click', async () => {
    const ok = await customConfirm('REMOVE CLIP', `Remove ${clip.name} from your soundboard?`);
    if (!ok) return;
    await stopClipForRemoval(clip.id);
    await removeBoardClip(clip.id);
    renderBoard();
  });
  row.append(play, el('span', 'board-clip-name', clip.name), trim, el('span', 'board-size', clipSizeText(clip.size)), remove);
  return row;
}

function renderBoard() {
  const netsBox = document.getElementById('boardNets');
  const clipsBox = document.getElementById('boardClips');
  if (!netsBox || !clipsBox || !boardPanelOpen()) return;
  netsBox.replaceChildren(...(channels.length
    ? boardNetOrder().map(boardNetButton)
    : [el('div', 'board-empty', 'No nets yet.')]));
  clipsBox.replaceChildren(...(soundboardClips.length
    ? soundboardClips.map(boardClipRow)
    : [el('div', 'board-empty', `No clips yet. ADD CLIP takes audio files from this machine — up to ${SOUNDBOARD_MAX_CLIPS}, 5 MB each.`)]));
  const stop = document.getElementById('boardStopBtn');
  if (stop) stop.disabled = !soundboardPlaying;
  const pct = Math.round(boardVolume * 100);
  const vol = document.getElementById('boardVol');
  if (vol && vol.value !== String(pct)) vol.value = String(pct);
  const val = document.getElementById('boardVolVal');
  if (val) val.textContent = `${pct}%`;
}

// One load at a time per session: a load still out at sign-out never answers,
// and never holds up the next operator's.
function refreshBoardLog() {
  const list = document.getElementById('boardLog');
  if (!list) return undefined;
  const s = session;
  return s.flight(BOARD_LOG, async () => {
    try {
      const answer = await apiFetch(`/api/channels/soundboard-log?limit=${BOARD_LOG_LIMIT}`, undefined, { session: s });
      renderBoardLog(Array.isArray(answer.events) ? answer.events : []);
    } catch (err) {
      // An empty list would claim that nobody played anything.
      list.replaceChildren(el('div', 'board-empty', `Could not load the log: ${errorText(err)}`));
    }
  });
}

function boardLogWhen(at) {
  const d = new Date(at);
  if (at === undefined || at === null || Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
}

function renderBoardLog(events) {
  const list = document.getElementById('boardLog');
  if (!list) return;
  if (!events.length) {
    list.replaceChildren(el('div', 'board-empty', 'Nothing played yet.'));
    return;
  }
  list.replaceChildren(...events.map((ev) => {
    const e = ev && typeof ev === 'object' ? ev : {};
    const secs = Number(e.secs);
    const what = `"${e.clip_name === undefined || e.clip_name === null ? '' : e.clip_name}"`
      + (e.secs !== undefined && e.secs !== null && Number.isFinite(secs) && secs !== 0 ? ` (${Math.round(secs)}s)` : '');
    const net = e.channel_name === undefined || e.channel_name === null || e.channel_name === '' ? e.channel_id : e.channel_name;
    const row = el('div', 'board-log-row');
    row.append(
      el('span', 'board-log-when', boardLogWhen(e.at)),
      el('span', 'board-log-who', e.callsign === undefined || e.callsign === null ? '' : String(e.callsign)),
      el('span', 'board-log-what', what),
      el('span', 'board-log-net', `→ ${net === undefined || net === null ? '' : net}`),
    );
    return row;
  }));
}

function clearBoardLog() {
  const list = document.getElementById('boardLog');
  if (list) list.replaceChildren();
}

async function addChosenClips(input) {
  const files = Array.from(input.files || []);
  // Reset at once, so choosing the same file again still fires.
  input.value = '';
  try {
    for (const file of files) await addBoardClip(file);
  } finally {
    renderBoard();
  }
}

(function bindBoard() {
  const vol = document.getElementById('boardVol');
  if (vol) {
    vol.max = String(Math.round(BOARD_GAIN_MAX * 100));
    vol.addEventListener('input', () => {
      const n = Math.round(Number(vol.value));
      const pct = Number.isFinite(n) ? Math.max(0, Math.min(Math.round(BOARD_GAIN_MAX * 100), n)) : 100;
      boardVolume = pct / 100;
      const val = document.getElementById('boardVolVal');
      if (val) val.textContent = `${pct}%`;
      applyBoardVolume();
    });
    vol.addEventListener('change', () => saveAudioPref('quorix_board_vol', Math.round(boardVolume * 100)));
  }
  wire('boardBtn', 'click', () => { openBoardPanel(); });
  wire('boardCloseBtn', 'click', closeBoardPanel);
  wire('boardOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeBoardPanel(); });
  document.addEventListener('keydown', (ev) => {
    const modal = document.getElementById('modalOverlay');
    if (ev.key !== 'Escape' || !boardPanelOpen() || (modal && !modal.hidden)) return;
    closeBoardPanel();
  });
  wire('boardAddBtn', 'click', () => {
    const input = document.getElementById('boardFile');
    if (input) input.click();
  });
  wire('boardFile', 'change', (ev) => { addChosenClips(ev.target); });
  wire('boardStopBtn', 'click', () => { stopBoardClip(); });
  wire('boardLogRefresh', 'click', () => { refreshBoardLog(); });
})();
