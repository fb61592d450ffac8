// The roster of the selected net, the operators count, the transmission log and
// the VOICE NET / SECURE TEXT tabs. While the voice tab is hidden nothing of it is
// painted; one repaint from live state catches up on return.

const LOG_MAX_LINES = 60;

let rosterSig = null;
let rosterNodes = null;   // { self, peers: Map peer id -> { card, role } }
let voiceRenderDirty = false;
let voiceChatRenderDirty = false;
let currentView = 'voice';

function voiceViewShown() {
  return currentView === 'voice';
}

function invalidateRosterDrawing() {
  rosterSig = null;
}

function selfIsLive() {
  return isTransmitting || openMicActive;
}

function rosterPlan(net) {
  const peers = [];
  const speakers = speakersOn(net.id);
  const onCam = new Set(camTagWhoOf(net.id));
  for (const [id, info] of knownPeers.get(net.id) || new Map()) {
    const callsign = info && info.callsign ? info.callsign : id;
    const cam = onCam.has(callsign);
    peers.push({
      id, callsign, speaking: speakers.has(id), cam,
      preview: cam && voiceViewShown() && callIfPresent('camPreviewReady', net.id, id) === true,
    });
  }
  return { net, monitored: net.listening, callsign: getCallsign(), live: selfIsLive(), shown: voiceViewShown(), peers };
}

function rosterSignature(plan) {
  const head = [plan.net.id, plan.net.name, plan.monitored ? 1 : 0, plan.callsign, plan.shown ? 1 : 0, plan.peers.length];
  const rows = plan.peers.map((p) => [p.id, p.callsign, p.cam ? 1 : 0, p.preview ? 1 : 0].join('|'));
  return head.concat(rows).join('\n');
}

function levelBars() {
  const bars = railEl('span', 'lvl');
  for (let i = 0; i < 5; i += 1) bars.append(railEl('i'));
  return bars;
}

function renderRoster(withChat) {
  const cheapOnly = withChat === false;
  if (!voiceViewShown()) {
    voiceRenderDirty = true;
    if (!cheapOnly) voiceChatRenderDirty = true;
    return;
  }
  const net = findNet(activeChannel);
  if (!net) return;
  const title = document.getElementById('rosterTitle');
  if (title) title.textContent = `ROSTER — ${net.name}`;
  if (!cheapOnly) callIfPresent('renderNetChat');
  callIfPresent('updateShareButton');
  const count = document.getElementById('rosterCount');
  if (count) count.textContent = `${(knownPeers.get(net.id) || new Map()).size + 1} KNOWN`;

  const box = document.getElementById('roster');
  if (!box) return;
  const plan = rosterPlan(net);
  const sig = rosterSignature(plan);
  if (cheapOnly && sig === rosterSig && rosterNodes && reconcileRoster(plan)) return;

  const self = railEl('div', `peer-card self${plan.live ? ' transmitting' : ''}`);
  const selfName = railEl('div', 'peer-name', `${plan.callsign} •`);
  selfName.prepend(railEl('span', 'peer-dot cyan'));
  self.append(selfName, railEl('div', 'peer-role', 'YOU'), levelBars());
  const cards = [self];
  const peers = new Map();
  for (const p of plan.peers) {
    const card = railEl('div', `peer-card${p.speaking ? ' transmitting' : ''}`);
    const name = railEl('div', 'peer-name', p.callsign);
    name.prepend(railEl('span', 'peer-dot green'));
    const role = railEl('div', 'peer-role', p.speaking ? 'TRANSMITTING' : 'LINKED');
    const ping = railButton('mini-btn peer-ping', 'PING', `Get ${p.callsign}'s attention wherever they are`, () => {
      callIfPresent('pingOperator', p.callsign);
    });
    card.append(name, role, levelBars(), ping);
    if (p.cam) {
      card.append(railEl('span', 'tag cam', 'CAM'));
      if (p.preview) callIfPresent('attachCamPreview', card, net.id, p.id);
    }
    peers.set(p.id, { card, role });
    cards.push(card);
  }
  if (!plan.peers.length) cards.push(railEl('div', 'roster-empty', 'no other peers currently monitoring this net.'));
  box.replaceChildren(...cards);
  rosterNodes = { self, peers };
  rosterSig = sig;
}

// Speaker changes arrive several times a second: only the lit state and the role
// lines change, and a playing cam preview is never touched.
function reconcileRoster(plan) {
  if (!rosterNodes.self || !rosterNodes.self.isConnected) return false;
  for (const p of plan.peers) {
    const nodes = rosterNodes.peers.get(p.id);
    if (!nodes || !nodes.card.isConnected || !nodes.role) return false;
  }
  rosterNodes.self.classList.toggle('transmitting', plan.live);
  for (const p of plan.peers) {
    const nodes = rosterNodes.peers.get(p.id);
    nodes.card.classList.toggle('transmitting', p.speaking);
    const text = p.speaking ? 'TRANSMITTING' : 'LINKED';
    if (nodes.role.textContent !== text) nodes.role.textContent = text;
  }
  return true;
}

function selectChannel(id) {
  const net = findNet(id);
  if (!net) return;
  activeChannel = id;
  callIfPresent('releaseCamPreviewsExcept', id);
  const restricted = netRestricted(net);
  if (!net.listening && !restricted) {
    net.listening = true;
    joinRoom(id).then(() => applyTrackStates(), (err) => {
      addLog('SYSTEM', net.name, `failed to join: ${errorText(err)}`, true);
      const now = findNet(id);
      if (now) now.listening = false;
      renderChannels();
    });
  }
  renderChannels();
  renderRoster();
  addLog('SYSTEM', net.name, restricted ? 'viewing roster (COMMAND clearance required to join)' : 'viewing roster for this net', true);
}

function updatePeerLinkedCount() {
  const everyone = new Set();
  for (const net of channels) for (const callsign of netPresence(net.id)) everyone.add(callsign);
  const total = document.getElementById('peerTotal');
  if (total) total.textContent = String(everyone.size);
}

function clockText(d) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The one writer of the transmission log: newest on top, 60 lines, page memory only.
function addLog(callsign, subject, message, system) {
  const box = document.getElementById('log');
  if (!box) return;
  const line = railEl('div', `log-line${system ? ' system' : ''}`);
  line.append(
    railEl('span', 'log-time', clockText(new Date())),
    railEl('span', 'log-net', subject === undefined || subject === null ? '' : String(subject)),
    railEl('span', 'log-msg', `${callsign}: ${message}`),
  );
  box.prepend(line);
  while (box.children.length > LOG_MAX_LINES) box.lastElementChild.remove();
  const overlay = document.getElementById('logOverlay');
  if (system && overlay && overlay.hidden) showEl('logDot', true);
}

function openLog() {
  showEl('logOverlay', true);
  showEl('logDot', false);
  const box = document.getElementById('log');
  if (box) box.scrollTop = 0;
}

function closeLog() {
  showEl('logOverlay', false);
}

function switchView(view) {
  const voice = view !== 'text';
  currentView = voice ? 'voice' : 'text';
  showEl('voiceView', voice);
  showEl('textView', !voice);
  for (const [id, on] of [['tabVoiceBtn', voice], ['tabTextBtn', !voice]]) {
    const tab = document.getElementById(id);
    if (!tab) continue;
    tab.classList.toggle('on', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  if (voice) {
    callIfPresent('setDefaultClassification');
    if (voiceRenderDirty || voiceChatRenderDirty) {
      const withChat = voiceChatRenderDirty;
      voiceRenderDirty = false;
      voiceChatRenderDirty = false;
      renderChannels();
      renderRoster(withChat ? undefined : false);
    } else {
      renderRoster(false);
    }
    return;
  }
  callIfPresent('releaseRosterCamPreviews');
  callIfPresent('renderThreadList');
  callIfPresent('loadThreadMessages');
}

(function wireRosterAndLog() {
  const on = (id, type, fn) => {
    const node = document.getElementById(id);
    if (node) node.addEventListener(type, fn);
  };
  on('logBtn', 'click', openLog);
  on('logCloseBtn', 'click', closeLog);
  on('logOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeLog(); });
  document.addEventListener('keydown', (ev) => {
    const overlay = document.getElementById('logOverlay');
    if (ev.key === 'Escape' && overlay && !overlay.hidden) closeLog();
  });
  on('tabVoiceBtn', 'click', () => switchView('voice'));
  on('tabTextBtn', 'click', () => switchView('text'));
})();
