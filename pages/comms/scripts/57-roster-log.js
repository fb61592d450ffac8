// The roster of the selected net, the operators count, the transmission log and
// the VOICE NET / SECURE TEXT tabs. While the voice tab is hidden nothing of it is
// painted; one repaint from live state catches up on return.

const LOG_MAX_LINES = 60;

// What the drawn cards show, kept per peer id, so an arrival, a departure or a
// speaker change touches only the cards it concerns and never the other
// thousands. rosterHead: the net and the callsign the cards were made for (null:
// nothing trusted, every card is made again).
let rosterHead = null;
let rosterNodes = null;   // { self: { card, lvl }, peers: Map peer id -> { card, role, sig, speaking }, empty }
let rosterCamsStale = false;
let voiceRenderDirty = false;
let voiceChatRenderDirty = false;
let currentView = 'voice';

function voiceViewShown() {
  return currentView === 'voice';
}

// The cam viewer calls this when it takes a preview out of a card: the cards
// that show a cam are made again at the next paint.
/* exported invalidateRosterDrawing */
function invalidateRosterDrawing() {
  rosterCamsStale = true;
}

function selfIsLive() {
  return isTransmitting || openMicActive;
}

function rosterPlan(net) {
  const peers = [];
  const speakers = speakersOn(net.id);
  const onCam = new Set(camTagWho(net.id));
  for (const [id, info] of knownPeers.get(net.id) || new Map()) {
    const callsign = info && info.callsign ? info.callsign : id;
    const cam = onCam.has(callsign);
    peers.push({
      id, callsign, speaking: speakers.has(id), cam,
      preview: cam && voiceViewShown() && camPreviewReady(net.id, id) === true,
    });
  }
  return { net, monitored: net.listening, callsign: getCallsign(), live: selfIsLive(), shown: voiceViewShown(), peers };
}

// What decides which elements a peer's card holds; speaking is not in it, as
// it changes at speaker cadence and only relights the card.
function peerCardSignature(p) {
  return [p.callsign, p.cam ? 1 : 0, p.preview ? 1 : 0].join('|');
}

// What every card depends on: the net they are on and this operator's callsign
// (the self card). The net's name is only in the title.
function rosterHeadSignature(plan) {
  return [plan.net.id, plan.callsign].join('\n');
}

// The roster at the next frame; with chat when any of the callers wanted it.
let rosterWantsChat = false;

function paintRosterSoon(withChat) {
  if (withChat !== false) rosterWantsChat = true;
  paintSoon(paintRosterNow);
}

function paintRosterNow() {
  const withChat = rosterWantsChat;
  rosterWantsChat = false;
  renderRoster(withChat ? undefined : false);
}

function levelBars(card) {
  const bars = el('span', 'lvl');
  for (let i = 0; i < 5; i += 1) bars.append(el('i'));
  // The bars pulse while their card is transmitting.
  beatWatch(bars, card);
  return bars;
}

function selfCard(plan) {
  const card = el('div', `peer-card self${plan.live ? ' transmitting' : ''}`);
  const name = el('div', 'peer-name', `${plan.callsign} •`);
  name.prepend(el('span', 'peer-dot cyan'));
  card.append(name, el('div', 'peer-role', 'YOU'), levelBars(card));
  return { card };
}

function peerCard(net, p) {
  const card = el('div', `peer-card${p.speaking ? ' transmitting' : ''}`);
  const name = el('div', 'peer-name', p.callsign);
  name.prepend(el('span', 'peer-dot green'));
  const role = el('div', 'peer-role', p.speaking ? 'TRANSMITTING' : 'LINKED');
  const ping = railButton('mini-btn peer-ping', 'PING', `Get ${p.callsign}'s attention wherever they are`, () => {
    pingOperator(p.callsign);
  });
  card.append(name, role, levelBars(card), ping);
  if (p.cam) {
    card.append(camTagEl(net.id, p.id));
    if (p.preview) attachCamPreview(card, net.id, p.id);
  }
  return { card, role, sig: peerCardSignature(p), speaking: p.speaking };
}

function lightPeerCard(nodes, speaking) {
  if (nodes.speaking === speaking) return;
  nodes.speaking = speaking;
  nodes.card.classList.toggle('transmitting', speaking);
  nodes.role.textContent = speaking ? 'TRANSMITTING' : 'LINKED';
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
  // Unchanged text is not written again: a rewrite is a relayout and a frame,
  // and speaker changes come here several times a second.
  if (title) setText(title, `ROSTER — ${net.name}`);
  if (!cheapOnly) renderNetChat();
  updateShareButton();
  const count = document.getElementById('rosterCount');
  if (count) setText(count, `${(knownPeers.get(net.id) || new Map()).size + 1} KNOWN`);

  const box = document.getElementById('roster');
  if (!box) return;
  const plan = rosterPlan(net);
  const head = rosterHeadSignature(plan);
  // Another net, a rename, another operator, or cards taken out from elsewhere:
  // every card is made again. Otherwise the cards are patched by peer id.
  if (!rosterNodes || head !== rosterHead || !rosterNodes.self.card.isConnected) {
    rosterNodes = { self: selfCard(plan), peers: new Map(), empty: null };
    rosterHead = head;
  }
  const camsStale = rosterCamsStale;
  rosterCamsStale = false;
  rosterNodes.self.card.classList.toggle('transmitting', plan.live);
  // A long roster draws the rows of cards near the view only, between two
  // spacers that keep the grid's height and scroll position.
  const span = rosterSpan(plan.peers.length + 1);
  rosterMeasure(rosterNodes.self.card);
  const wanted = span.first === 0 ? [rosterNodes.self.card] : [];
  const drawnIds = new Set();
  for (let i = Math.max(0, span.first - 1); i < Math.min(plan.peers.length, span.end - 1); i += 1) {
    const p = plan.peers[i];
    drawnIds.add(p.id);
    let nodes = rosterNodes.peers.get(p.id);
    // A card rebuilt only for what decides its elements; a playing cam preview
    // is never touched otherwise.
    if (!nodes || nodes.sig !== peerCardSignature(p) || (camsStale && p.cam) || !nodes.card.isConnected) {
      nodes = peerCard(net, p);
      rosterNodes.peers.set(p.id, nodes);
    } else {
      lightPeerCard(nodes, p.speaking);
    }
    wanted.push(nodes.card);
  }
  for (const id of Array.from(rosterNodes.peers.keys())) if (!drawnIds.has(id)) rosterNodes.peers.delete(id);
  if (!plan.peers.length) {
    if (!rosterNodes.empty) rosterNodes.empty = el('div', 'roster-empty', 'no other peers currently monitoring this net.');
    wanted.push(rosterNodes.empty);
  } else {
    rosterNodes.empty = null;
  }
  if (span.before) wanted.unshift(rosterSpacer('before', span.before));
  if (span.after) wanted.push(rosterSpacer('after', span.after));
  // A speaker change moves nothing; only an arrival or a departure places cards.
  if (!sameChildren(box, wanted)) placeChildren(box, wanted);
}

// Up to this many cards are all drawn; beyond, the rows near the view (and
// ROSTER_SPARE_ROWS either side) are. The geometry comes from the resize
// observer and the scroll event, where the layout is already done: a paint
// reads none of it, so drawing the roster forces no layout of the page.
const ROSTER_DRAW_ALL = 240;
const ROSTER_SPARE_ROWS = 6;
const ROSTER_CARD_MIN_W = 150;   // the grid's column minimum (20-frame.css)
const ROSTER_GAP = 8;
const ROSTER_PAD = 10;
const rosterGeometry = { width: 900, height: 600, top: 0, row: 92 };  // guesses until measured
const rosterSpacers = new Map(); // 'before' | 'after' -> spacer element
let rosterWindowed = false;

// The slice of cards [first, end) to draw (self is card 0) and the heights the
// spacers stand in for.
function rosterSpan(count) {
  rosterWindowed = count > ROSTER_DRAW_ALL;
  if (!rosterWindowed) return { first: 0, end: count, before: 0, after: 0 };
  const { width, height, row } = rosterGeometry;
  const cols = Math.max(1, Math.floor((width - 2 * ROSTER_PAD + ROSTER_GAP) / (ROSTER_CARD_MIN_W + ROSTER_GAP)));
  const rows = Math.ceil(count / cols);
  const top = Math.max(0, rosterGeometry.top - ROSTER_PAD);
  const shown = Math.max(1, Math.ceil(height / row));
  const firstRow = Math.max(0, Math.min(rows - 1, Math.floor(top / row) - ROSTER_SPARE_ROWS));
  const endRow = Math.min(rows, Math.floor(top / row) + shown + ROSTER_SPARE_ROWS + 1);
  return {
    first: firstRow * cols,
    end: Math.min(count, endRow * cols),
    before: firstRow ? firstRow * row - ROSTER_GAP : 0,
    after: endRow < rows ? (rows - endRow) * row - ROSTER_GAP : 0,
  };
}

// Sizes as the resize observer reports them after a layout: the roster's inner
// box, and a card's height (the self card stands for every card).
const rosterSizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
  for (const entry of entries) {
    const box = entry.borderBoxSize && entry.borderBoxSize[0];
    if (!box) continue;
    if (entry.target.id === 'roster') {
      if (box.inlineSize > 0) rosterGeometry.width = box.inlineSize;
      if (box.blockSize > 0) rosterGeometry.height = box.blockSize;
    } else if (box.blockSize > 0) {
      rosterGeometry.row = box.blockSize + ROSTER_GAP;
    }
  }
  if (rosterWindowed) paintRosterSoon(false);
}) : null;
let rosterMeasured = null;

function rosterMeasure(node) {
  if (!rosterSizes || node === rosterMeasured) return;
  if (node.id !== 'roster') {
    if (rosterMeasured) rosterSizes.unobserve(rosterMeasured);
    rosterMeasured = node;
  }
  rosterSizes.observe(node);
}

function rosterSpacer(which, px) {
  const node = sizedSpacer(rosterSpacers.get(which), 'roster-spacer', px);
  rosterSpacers.set(which, node);
  return node;
}

// Whether `parent` holds exactly `wanted`, in order.
function sameChildren(parent, wanted) {
  if (parent.childElementCount !== wanted.length || parent.childNodes.length !== wanted.length) return false;
  let node = parent.firstChild;
  for (const want of wanted) {
    if (node !== want) return false;
    node = node.nextSibling;
  }
  return true;
}

function selectChannel(id) {
  const net = findNet(id);
  if (!net) return;
  activeChannel = id;
  releaseCamPreviewsExcept(id);
  const restricted = netRestricted(net);
  if (!net.listening && !restricted) {
    net.listening = true;
    // Joins through the one join path, and repaints whatever it ends in.
    settleNet(id).then(() => {
      renderChannels();
      updateTxLabel();
    });
  }
  renderChannels();
  renderRoster();
  addLog('SYSTEM', net.name, restricted ? 'viewing roster (COMMAND clearance required to join)' : 'viewing roster for this net', true);
}

function peerLinkedText() {
  const everyone = new Set();
  for (const net of channels) for (const callsign of netPresence(net.id)) everyone.add(callsign);
  return String(everyone.size);
}

// Recounted on every presence poll; a count that stands asks for no frame.
function peerLinkedCountStale() {
  const total = document.getElementById('peerTotal');
  return !!total && total.textContent !== peerLinkedText();
}

function updatePeerLinkedCount() {
  const total = document.getElementById('peerTotal');
  const text = peerLinkedText();
  if (total && total.textContent !== text) total.textContent = text;
}

// The one writer of the transmission log: newest on top, 60 lines, page memory only.
function addLog(callsign, subject, message, system) {
  const box = document.getElementById('log');
  if (!box) return;
  const line = el('div', `log-line${system ? ' system' : ''}`);
  line.append(
    el('span', 'log-time', clockText(new Date())),
    el('span', 'log-net', subject === undefined || subject === null ? '' : String(subject)),
    el('span', 'log-msg', `${callsign}: ${message}`),
  );
  box.prepend(line);
  while (box.children.length > LOG_MAX_LINES) box.lastElementChild.remove();
  const overlay = document.getElementById('logOverlay');
  if (system && overlay && overlay.hidden) showEl('logDot', true);
}

// A setting the shell refused to save is told here (00-prefs.js).
onPrefNotSaved((text) => addLog('SYSTEM', getCallsign(), text, true));

// Sign-out: the roster and the log name this operator and everyone they heard.
function clearRosterAndLog() {
  const roster = document.getElementById('roster');
  if (roster) roster.replaceChildren();
  rosterHead = null;
  rosterNodes = null;
  const log = document.getElementById('log');
  if (log) log.replaceChildren();
  showEl('logDot', false);
}

onSignIn('authenticated', () => {
  addLog('SYSTEM', 'COMMAND NET', `operator ${getCallsign()} authenticated (${isCommand() ? 'COMMAND' : 'MEMBER'})`, true);
});

onSignOut('roster and log', clearRosterAndLog);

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
    setDefaultClassifyBar();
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
  releaseRosterCamPreviews();
  renderThreadList();
  loadAndRenderMessages();
}

// Last of a sign-out's residue: the voice view, so the secure-text poll stays off
// until the next operator opens that tab. A failed repaint never stops a sign-out.
onSignOut('view', () => {
  try {
    switchView('voice');
  } catch (e) {
    console.warn('[quorix] sign-out view reset');
  }
});

(function wireRosterAndLog() {
  wire('logBtn', 'click', openLog);
  wire('logCloseBtn', 'click', closeLog);
  wire('logOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeLog(); });
  document.addEventListener('keydown', (ev) => {
    const overlay = document.getElementById('logOverlay');
    if (ev.key === 'Escape' && overlay && !overlay.hidden) closeLog();
  });
  wire('tabVoiceBtn', 'click', () => switchView('voice'));
  // A long roster follows its scroll and its size with the cards near the view.
  const roster = document.getElementById('roster');
  if (roster) {
    roster.addEventListener('scroll', () => {
      rosterGeometry.top = roster.scrollTop;
      if (rosterWindowed) paintRosterSoon(false);
    }, { passive: true });
    rosterMeasure(roster);
  }
  wire('tabTextBtn', 'click', () => switchView('text'));
})();
