// Zarezero Dod directory: CAM LIVE (what arrives here and can be watched now) and
// CAMS (who is live anywhere the operator is cleared to see). Who is live is the
// union of two sources that lag in opposite directions: the streams arriving here
// (instant, but blind to nets not monitored) and the presence snapshot's cams
// (every net, up to about 7 s behind). Opening the directory subscribes to nothing.

let lastCamDirSignature = null;

function camsOnNetAnywhere(channelId) {
  const all = new Set(sharesOnNet(channelId));
  for (const id of presenceCamsOn(channelId) || []) if (typeof id === 'string' && id !== '') all.add(id);
  return Array.from(all).sort();
}

function allCamStreams() {
  const me = getCallsign();
  const command = isCommand();
  const rows = [];
  for (const net of channels) {
    for (const identity of camsOnNetAnywhere(net.id)) {
      rows.push({
        channelId: net.id,
        netName: net.name,
        identity,
        subscribed: !!shareEntry(net.id, identity),
        monitoring: !!net.listening,
        locked: net.type === 'command' && !command,
        self: identity === me,
      });
    }
  }
  return rows;
}

function updateCamLiveButton() {
  const btn = document.getElementById('camLiveBtn');
  if (!btn) return;
  const list = anyShares();
  const shown = list.length > 0 && !!session.user;
  setFlag(btn, 'hidden', !shown);
  if (!shown) return;
  setText(btn, list.length === 1 ? `● ${list[0].identity} LIVE` : `● ${list.length} CAMS LIVE`);
  const title = `Watch: ${list.map((s) => s.identity).join(', ')}`;
  if (btn.title !== title) btn.title = title;
}

// The badge says there is something to watch: neither this operator's own stream
// nor a net they may not enter counts.
function updateCamDirectoryButton() {
  const btn = document.getElementById('camDirBtn');
  const badge = document.getElementById('camDirBadge');
  if (!btn) return;
  setFlag(btn, 'hidden', !session.user);
  const n = session.user ? allCamStreams().filter((r) => !r.self && !r.locked).length : 0;
  if (badge) {
    setFlag(badge, 'hidden', n === 0);
    setText(badge, n ? String(n) : '');
  }
  btn.classList.toggle('alert', n > 0);
}

// Both show only to someone signed in, and the role decides which nets' cams count.
onAccountChange('cams', () => {
  updateCamLiveButton();
  updateCamDirectoryButton();
});

function camDirectoryOpen() {
  const overlay = document.getElementById('camDirOverlay');
  return !!overlay && !overlay.hidden;
}

function openCamDirectory() {
  showEl('camDirOverlay', true);
  lastCamDirSignature = null;
  renderCamDirectory();
}

function closeCamDirectory() {
  showEl('camDirOverlay', false);
  lastCamDirSignature = null;
}

const CAM_DIR_STATES = {
  arriving: {
    tag: 'MONITORING', hi: true, button: 'WATCH',
    tip: (r) => `Open the viewer on ${r.identity}'s stream — it is already arriving here`,
  },
  stale: {
    tag: 'NOT ARRIVING', hi: false, button: 'OPEN VIEWER',
    tip: (r) => `You are on ${r.netName}, but nothing is arriving from ${r.identity} right now. The list of who is live comes from a snapshot that can be a few seconds behind, so they may have just stopped. This opens the viewer without joining anything.`,
  },
  elsewhere: {
    tag: 'NOT ON THIS NET', hi: false, button: 'LISTEN + WATCH',
    tip: (r) => `You are not on ${r.netName}, so this stream is not reaching this machine. This asks first, then joins the net and opens the viewer.`,
  },
};

function camDirState(row) {
  if (!row.monitoring) return 'elsewhere';
  return row.subscribed ? 'arriving' : 'stale';
}

function camDirRow(row) {
  const line = el('div', 'cam-dir-row');
  line.append(el('span', 'cam-dir-who', row.identity), el('span', 'cam-dir-net', row.netName));
  if (row.self) {
    line.append(el('span', 'cam-dir-tag hi', 'YOU — LIVE', 'This is your own Zarezero Dod. Stop it with STOP ZAREZERO DOD.'));
    return line;
  }
  const state = CAM_DIR_STATES[camDirState(row)];
  line.append(el('span', `cam-dir-tag${state.hi ? ' hi' : ''}`, state.tag));
  const btn = el('button', 'mini-btn', state.button, state.tip(row));
  btn.type = 'button';
  btn.addEventListener('click', async () => {
    if (await watchCam(row.channelId, row.identity)) closeCamDirectory();
  });
  line.append(btn);
  return line;
}

// Rebuilt only when something it shows changed: a rebuild every poll would
// replace each button under the pointer and lose a click straddling the poll.
function renderCamDirectory() {
  const hint = document.getElementById('camDirHint');
  const list = document.getElementById('camDirList');
  if (!hint || !list) return;
  const streams = allCamStreams();
  const signature = JSON.stringify([presenceLive, ...streams.map((r) => [r.channelId, r.netName, r.identity, r.subscribed, r.monitoring, r.locked, r.self])]);
  if (signature === lastCamDirSignature) return;
  lastCamDirSignature = signature;
  setText(hint, presenceLive
    ? 'Every Zarezero Dod live on a net you are cleared to see. Nets you are not monitoring are listed but not received — watching one means joining that net first, and you will be asked.'
    : 'PRESENCE FEED IS STALE — this is the last good snapshot, so a stream that started in the last few seconds may be missing.');
  if (!streams.length) {
    list.replaceChildren(el('div', 'cam-dir-empty', 'Nobody is on Zarezero Dod right now.'));
    return;
  }
  // A COMMAND net is refused by watchCam too; the server already filters it out.
  list.replaceChildren(...streams.filter((r) => !r.locked).map(camDirRow));
}

(function wireCamDirectory() {
  wire('camLiveBtn', 'click', openShareViewer);
  wire('camDirBtn', 'click', openCamDirectory);
  wire('camDirCloseBtn', 'click', closeCamDirectory);
})();
