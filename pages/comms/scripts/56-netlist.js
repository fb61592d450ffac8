// The NET SELECT rail: a row per net with LISTEN, TX, RX VOL and EAR, group
// controls on parent nets, and the transmit panel's label. LISTEN, TX and the ear
// are named functions so the desktop overlay runs exactly what the buttons run.
//
// renderChannels is the one repaint of the rail. Rows are kept per net and only
// what changed is redrawn: a rename in progress keeps its inputs (text, focus and
// selection), an RX VOL drag keeps its slider, and a hotkey, a room event or a
// join completing touches only the parts of the rows whose state moved. A long
// rail draws only the rows near the view, plus any row in use (a rename, the
// focus, a slider held down), so none is taken from under the operator.

const channelsEl = document.getElementById('channels');
const PAN_CYCLE = [-1, 0, 1];
const PAN_BUTTONS = [[-1, 'L', 'Left ear only'], [0, 'C', 'Both ears'], [1, 'R', 'Right ear only']];

const railRows = new Map();    // net id -> drawn row
const railAdders = new Map();  // key -> "+ ADD" button row
let railTitle = null;          // { node, count }

function railButton(className, text, title, onClick) {
  const b = el('button', className, text, title);
  b.type = 'button';
  b.addEventListener('click', (ev) => {
    ev.stopPropagation();
    onClick(ev);
  });
  return b;
}

function netLabel(net) {
  if (!net) return '';
  return net.designator ? `${net.name} ${net.designator}` : net.name;
}

function subnetsOf(parentId) {
  return parentId === undefined ? [] : childNets(parentId);
}

function isPrimary(net) {
  return net.parentId === null || net.parentId === undefined;
}

// Who is on a net: the server's presence when that section has a snapshot,
// otherwise the peers this client sees in the room, plus itself while joined.
function netPresence(netId) {
  const fromServer = presenceFor(netId);
  if (Array.isArray(fromServer)) return fromServer;
  const names = Array.from((knownPeers.get(netId) || new Map()).keys());
  if (rooms.has(netId) && !names.includes(getCallsign())) names.push(getCallsign());
  return names.sort();
}

function overrideEngagedForMe() {
  return overrideActive && !overrideArming && isCommand();
}

// Puts exactly `wanted` under `parent`, in order, moving only what is out of
// place. A focused field (a rename) that had to move gets its focus back.
function placeChildren(parent, wanted) {
  const focused = document.activeElement;
  const keep = focused && focused !== parent && parent.contains(focused) ? focused : null;
  const selection = keep && typeof keep.selectionStart === 'number' ? [keep.selectionStart, keep.selectionEnd] : null;
  const kept = new Set(wanted);
  let cursor = parent.firstChild;
  for (const node of wanted) {
    // A node no longer wanted goes before the next one is placed, so one slot
    // replaced moves none of the slots after it.
    while (cursor && cursor !== node && !kept.has(cursor)) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
    if (node === cursor) {
      cursor = cursor.nextSibling;
      continue;
    }
    parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
  if (keep && keep.isConnected && document.activeElement !== keep) {
    keep.focus();
    if (selection) {
      try { keep.setSelectionRange(selection[0], selection[1]); } catch (e) { /* not a text field */ }
    }
  }
}

// Named slots under one element, each rebuilt only when its signature changes.
// specs: [name, signature or null (slot absent), build].
function patchSlots(parent, slots, specs) {
  const nodes = [];
  for (const [name, sig, build] of specs) {
    if (sig === null) {
      slots.delete(name);
      continue;
    }
    let slot = slots.get(name);
    if (!slot || slot.sig !== sig) {
      slot = { sig, node: build() };
      slots.set(name, slot);
    }
    nodes.push(slot.node);
  }
  placeChildren(parent, nodes);
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Up to this many rows and "+ ADD" lines are all drawn; beyond, only those near
// the view (RAIL_SPARE either side) and those the operator is using are, with
// spacers standing in for the rest. A patched row then restyles and lays out a
// few dozen rows, not hundreds. The geometry comes from the resize observer and
// the scroll event, where the layout is already done: drawing reads none of it.
const RAIL_DRAW_ALL = 40;
const RAIL_SPARE = 6;
// An "+ ADD" line's vertical margins (60-nets.css), which its border box leaves out.
const RAIL_ADDER_MARGIN = 12;
// What a row of each kind not yet drawn is taken to measure: a guess until the
// first of its kind is measured, then that one's height. Kept from then on, so
// one row that wraps does not move every spacer.
const railTypical = new Map([['row', 127], ['group', 205], ['sub', 127], ['add', 40]]);
const railTypicalKnown = new Set();
const railHeights = new Map();    // item key -> height last measured
const railGeometry = { top: 0, height: 800, title: 30 };
const railSpacers = [];           // reused in order of appearance
const railItemOf = new WeakMap(); // drawn node -> { key, kind }
let railWindowed = false;
let railSpanDrawn = '';
let railHeld = null;              // the net whose RX VOL slider is held down

// The rail below its title, in order: each row or "+ ADD" line with its key (a
// net id, or `sub:` and the primary's, or 'primary'), its kind, and how to draw it.
function railItems(command) {
  const items = [];
  // Subnets are drawn under their primary; deeper nets and orphans get no row.
  for (const net of channels) {
    if (!isPrimary(net)) continue;
    const subs = subnetsOf(net.id);
    items.push({ key: net.id, kind: subs.length ? 'group' : 'row', draw: () => drawRow(net, false, subs) });
    if (net.collapsed) continue;
    for (const sub of subs) items.push({ key: sub.id, kind: 'sub', draw: () => drawRow(sub, true, []) });
    if (command) {
      const key = `sub:${net.id}`;
      items.push({ key, kind: 'add', draw: () => railAdder(key, 'add-net subnet', `+ ADD SUBNET TO ${net.name}`, net.id) });
    }
  }
  if (command) items.push({ key: 'primary', kind: 'add', draw: () => railAdder('primary', 'add-net', '+ ADD PRIMARY NET', null) });
  return items;
}

function railAdder(key, className, text, parentId) {
  let b = railAdders.get(key);
  if (!b) {
    b = railButton(className, text, undefined, () => { addChannel(parentId); });
    railAdders.set(key, b);
  }
  setText(b, text);
  return b;
}

function railItemHeight(item) {
  return railHeights.get(item.key) || railTypical.get(item.kind);
}

// The net ids whose rows must stay drawn wherever the view is: a rename in
// progress, the row holding the keyboard focus, a slider held down.
function railPinned(command) {
  const pinned = new Set();
  if (command) for (const net of channels) if (net.editing) pinned.add(net.id);
  if (railHeld !== null) pinned.add(railHeld);
  const focused = document.activeElement;
  if (focused && focused !== channelsEl && channelsEl.contains(focused)) {
    const row = focused.closest('.channel');
    if (row) pinned.add(row.dataset.id);
    for (const [key, b] of railAdders) if (b === focused) pinned.add(key);
  }
  return pinned;
}

// The indices of the items to draw, in order, and the heights of the gaps
// before each (gaps[i] is before drawn[i]; gaps[drawn.length] after the last).
function railSpan(items, pinned) {
  railWindowed = items.length > RAIL_DRAW_ALL;
  const all = () => items.map((_, i) => i);
  if (!railWindowed) return { drawn: all(), gaps: [] };
  const { top, height, title } = railGeometry;
  let y = title;
  let first = -1;
  let last = items.length - 1;
  for (let i = 0; i < items.length; i += 1) {
    const h = railItemHeight(items[i]);
    if (first < 0 && y + h > top) first = i;
    if (y >= top + height) {
      last = i - 1;
      break;
    }
    y += h;
  }
  if (first < 0) first = Math.max(0, items.length - 1);
  const from = Math.max(0, first - RAIL_SPARE);
  const to = Math.min(items.length - 1, Math.max(first, last) + RAIL_SPARE);
  const drawn = [];
  const gaps = [];
  let gap = 0;
  for (let i = 0; i < items.length; i += 1) {
    if ((i >= from && i <= to) || pinned.has(items[i].key)) {
      drawn.push(i);
      gaps.push(gap);
      gap = 0;
    } else {
      gap += railItemHeight(items[i]);
    }
  }
  gaps.push(gap);
  return { drawn, gaps };
}

function railSpacer(n, px) {
  railSpacers[n] = sizedSpacer(railSpacers[n], 'rail-spacer', px);
  return railSpacers[n];
}

function renderChannels() {
  if (!channelsEl) return;
  if (!voiceViewShown()) {
    voiceRenderDirty = true;
    return;
  }
  const command = isCommand();
  if (!railTitle) {
    const node = el('div', 'panel-title');
    const count = el('span', 'panel-count');
    count.id = 'listenCount';
    node.append(el('span', '', 'NET SELECT'), count);
    railTitle = { node, count };
    railMeasure(railTitle.node, 'title', 'title');
  }
  setText(railTitle.count, `${channels.filter((n) => n.listening).length} MONITORED`);
  const items = railItems(command);
  const span = railSpan(items, railPinned(command));
  railSpanDrawn = span.drawn.map((i) => items[i].key).join('\n');
  const wanted = [railTitle.node];
  const drawnKeys = new Set();
  let spacers = 0;
  span.drawn.forEach((index, n) => {
    if (span.gaps[n] > 0) wanted.push(railSpacer(spacers++, span.gaps[n]));
    const item = items[index];
    const node = item.draw();
    drawnKeys.add(item.key);
    railMeasure(node, item.key, item.kind);
    wanted.push(node);
  });
  if (span.gaps[span.drawn.length] > 0) wanted.push(railSpacer(spacers++, span.gaps[span.drawn.length]));
  railSpacers.length = spacers;
  for (const [id, drawn] of Array.from(railRows)) {
    if (drawnKeys.has(id)) continue;
    railForget(drawn.row);
    railRows.delete(id);
  }
  for (const [key, b] of Array.from(railAdders)) {
    if (drawnKeys.has(key)) continue;
    railForget(b);
    railAdders.delete(key);
  }
  placeChildren(channelsEl, wanted);
}

// Heights as the resize observer reports them after a layout; a change the
// drawn window was not planned with moves the window at the next frame.
const railSizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
  let moved = false;
  for (const entry of entries) {
    const box = entry.borderBoxSize && entry.borderBoxSize[0];
    if (!box || !(box.blockSize > 0)) continue;
    if (entry.target === channelsEl) {
      if (railGeometry.height !== box.blockSize) moved = true;
      railGeometry.height = box.blockSize;
      continue;
    }
    const item = railItemOf.get(entry.target);
    if (!item) continue;
    const h = box.blockSize + (item.kind === 'add' ? RAIL_ADDER_MARGIN : 0);
    if (item.kind === 'title') {
      if (railGeometry.title !== h) moved = true;
      railGeometry.title = h;
      continue;
    }
    if (railItemHeight(item) !== h) moved = true;
    railHeights.set(item.key, h);
    if (!railTypicalKnown.has(item.kind)) {
      railTypicalKnown.add(item.kind);
      railTypical.set(item.kind, h);
    }
  }
  if (moved && railWindowed) paintSoon(railRefit);
}) : null;

function railMeasure(node, key, kind) {
  const known = railItemOf.get(node);
  if (known && known.key === key && known.kind === kind) return;
  railItemOf.set(node, { key, kind });
  if (railSizes) railSizes.observe(node);
}

function railForget(node) {
  railItemOf.delete(node);
  if (railSizes) railSizes.unobserve(node);
}

// After a scroll, a resize or a row measured anew: the rows stay as they are
// when the same ones are still wanted, and only the spacers take the new heights.
function railRefit() {
  if (!channelsEl || !railWindowed || !railTitle || !voiceViewShown()) return;
  const command = isCommand();
  const items = railItems(command);
  const span = railSpan(items, railPinned(command));
  if (span.drawn.map((i) => items[i].key).join('\n') !== railSpanDrawn) {
    renderChannels();
    return;
  }
  let spacers = 0;
  for (const gap of span.gaps) if (gap > 0) railSpacer(spacers++, gap);
}

if (channelsEl) {
  channelsEl.addEventListener('scroll', () => {
    railGeometry.top = channelsEl.scrollTop;
    if (railWindowed) paintSoon(railRefit);
  }, { passive: true });
  // A row the operator let go of (the focus, a slider) may leave the window.
  const letGo = () => { if (railWindowed) paintSoon(railRefit); };
  channelsEl.addEventListener('focusout', letGo);
  for (const type of ['pointerup', 'pointercancel']) {
    window.addEventListener(type, () => {
      if (railHeld === null) return;
      railHeld = null;
      letGo();
    }, true);
  }
  if (railSizes) railSizes.observe(channelsEl);
}

onSignOut('net list', () => {
  railHeights.clear();
  renderChannels();
});

// Rows to repaint at the next frame (all of them when `railDirtyAll`): a hotkey
// or a room event names the nets it changed and only their rows are looked at.
const railDirty = new Set();
let railDirtyAll = false;

function paintNetsSoon(ids) {
  if (ids === undefined) railDirtyAll = true;
  else for (const id of ids) railDirty.add(id);
  paintSoon(paintDirtyNets);
}

function paintDirtyNets() {
  const all = railDirtyAll;
  const ids = Array.from(railDirty);
  railDirtyAll = false;
  railDirty.clear();
  if (all || !voiceViewShown() || !railTitle) {
    renderChannels();
    return;
  }
  const rows = new Set();
  for (const id of ids) {
    const net = findNet(id);
    // A net without a row is folded away or was never drawn; a row without a net
    // means the list changed shape, which only the whole rail can follow.
    if (!net) {
      if (railRows.has(id)) {
        renderChannels();
        return;
      }
      continue;
    }
    rows.add(net);
    // A parent's group toggles read its subnets' flags.
    const parent = isPrimary(net) ? null : findNet(net.parentId);
    if (parent) rows.add(parent);
  }
  for (const net of rows) {
    if (!railRows.has(net.id)) continue;
    const primary = isPrimary(net);
    drawRow(net, !primary, primary ? subnetsOf(net.id) : []);
    // A primary's "+ ADD SUBNET" line names it.
    const adder = primary ? railAdders.get(`sub:${net.id}`) : null;
    if (adder) setText(adder, `+ ADD SUBNET TO ${net.name}`);
  }
  setText(railTitle.count, `${channels.filter((n) => n.listening).length} MONITORED`);
}

// A row's fixed parts are made once; what they show is patched on every paint.
function newRow(id) {
  const row = el('div', 'channel');
  row.dataset.id = id;
  row.addEventListener('click', () => {
    const net = findNet(id);
    if (net && !net.editing) selectChannel(id);
  });
  const line = el('div', 'ch-line');
  const controls = el('div', 'ch-controls');
  const listen = railButton('ch-btn ch-listen', 'LISTEN', undefined, () => { toggleListen(id); });
  const tx = railButton('ch-btn ch-tx', 'TX', undefined, () => { toggleTx(id); });
  beatWatch(listen);
  beatWatch(tx);
  controls.append(listen, tx);

  const vol = el('div', 'ch-vol', undefined, 'How loud this net sounds to you. Does not affect your microphone.');
  const slider = el('input', 'ch-vol-range');
  slider.type = 'range';
  slider.min = '0';
  slider.max = '100';
  const value = el('span', 'ch-vol-val');
  slider.addEventListener('click', (ev) => ev.stopPropagation());
  slider.addEventListener('pointerdown', (ev) => {
    ev.stopPropagation();
    railHeld = id;
  });
  slider.addEventListener('input', () => {
    const target = findNet(id);
    if (!target) return;
    target.volume = Math.max(0, Math.min(100, Math.round(Number(slider.value)) || 0));
    applyNetVolume(target);
    revisitDupWinnersFor(target);
    paintVolume({ slider, value }, target);
  });
  vol.append(el('span', 'ch-vol-label', 'RX VOL'), slider, value);

  const ear = el('div', 'ch-ear', undefined, 'Which ear this net arrives in. Yours only — it changes nothing for anyone else.');
  ear.append(el('span', 'ch-ear-label', 'EAR'));
  const pans = [];
  for (const [pan, label, tip] of PAN_BUTTONS) {
    const b = railButton('ch-pan', label, tip, () => { setNetPan(id, pan); });
    b.dataset.pan = String(pan);
    pans.push(b);
    ear.append(b);
  }
  return {
    row, line, lineSlots: new Map(), slots: new Map(), controls, listen, tx,
    vol: { node: vol, slider, value }, ear, pans, group: null,
  };
}

function paintVolume(vol, net) {
  const text = volumeText(net.volume);
  // Setting the value the slider already has is a no-op, so a drag is never disturbed.
  if (vol.slider.value !== String(net.volume)) vol.slider.value = String(net.volume);
  vol.slider.disabled = !net.listening;
  setText(vol.value, text);
  vol.value.classList.toggle('muted', net.volume === 0);
}

function paintToggle(button, text, flags) {
  setText(button, text);
  for (const [cls, on] of Object.entries(flags)) button.classList.toggle(cls, !!on);
}

function newGroup(id) {
  const node = el('div', 'ch-group');
  node.append(el('span', 'ch-group-label', 'ALL', 'Every subnet under this net, and the net itself'));
  const listen = railButton('ch-btn', 'LISTEN ALL', undefined, () => { toggleListenAll(id); });
  const tx = railButton('ch-btn', 'TX ALL', undefined, () => { toggleTxAll(id); });
  beatWatch(listen);
  beatWatch(tx);
  node.append(listen, tx);
  return { node, listen, tx };
}

function drawRow(net, subnet, subs) {
  let drawn = railRows.get(net.id);
  if (!drawn) {
    drawn = newRow(net.id);
    railRows.set(net.id, drawn);
  }
  const { row } = drawn;
  const command = isCommand();
  const restricted = netRestricted(net);
  row.classList.toggle('active', net.id === activeChannel);
  row.classList.toggle('command', net.type === 'command');
  row.classList.toggle('subnet', subnet);

  const editing = net.editing && command;
  const [place, siblings] = command ? siblingPlace(net) : [-1, 0];
  let inputs = null;
  const renameInput = (i) => {
    if (!inputs) inputs = renameInputs(net);
    return inputs[i];
  };
  patchSlots(drawn.line, drawn.lineSlots, [
    ['collapse', subs.length ? String(!!net.collapsed) : null, () => railButton(`ch-collapse${net.collapsed ? '' : ' open'}`,
      '▶', 'expand/collapse', () => {
        const now = findNet(net.id);
        if (!now) return;
        now.collapsed = !now.collapsed;
        renderChannels();
      })],
    ['name', editing ? null : net.name, () => el('span', 'ch-name', net.name)],
    ['desig', editing || !net.designator ? null : net.designator, () => el('span', 'ch-desig', net.designator)],
    // A rename in progress keeps its inputs for as long as it lasts.
    ['renameName', editing ? 'edit' : null, () => renameInput(0)],
    ['renameDesig', editing ? 'edit' : null, () => renameInput(1)],
    ['actions', command ? JSON.stringify([place, siblings, editing]) : null, () => netRowActions(net)],
  ]);

  const present = netPresence(net.id);
  const cams = camTagWho(net.id);
  // Every server field the row draws (NET_DRAWN_FIELDS), so one the meta line gains redraws it.
  const metaSig = JSON.stringify([netFieldValues(net, NET_DRAWN_FIELDS), restricted, net.tx, net.listening,
    overrideEngagedForMe(), heldNets.has(net.id), present, subs.length, cams]);
  patchSlots(row, drawn.slots, [
    ['line', 'line', () => drawn.line],
    ['fault', net.joinFault ? net.joinFault : null, () => el('div', 'ch-fault', `failed to join: ${net.joinFault}`)],
    ['meta', metaSig, () => netMeta(net, restricted, subs, present, cams)],
    ['controls', 'controls', () => drawn.controls],
    ['group', subs.length ? 'group' : null, () => {
      drawn.group = newGroup(net.id);
      return drawn.group.node;
    }],
    ['vol', 'vol', () => drawn.vol.node],
    ['ear', 'ear', () => drawn.ear],
  ]);

  const state = { locked: restricted, working: net.pending };
  paintToggle(drawn.listen, 'LISTEN', { on: net.listening, ...state });
  paintToggle(drawn.tx, 'TX', { on: net.tx, ...state });
  if (subs.length && drawn.group) {
    const g = groupState(net.id);
    const empty = groupNets(net.id).length === 0;
    const busy = session.groupBusy.has(net.id);
    paintToggle(drawn.group.listen, g.allListening ? 'LEAVE ALL' : 'LISTEN ALL', { on: g.allListening, locked: empty, working: busy });
    paintToggle(drawn.group.tx, g.allTx ? 'TX OFF ALL' : 'TX ALL', { on: g.allTx, locked: empty, working: busy });
  }
  paintVolume(drawn.vol, net);
  for (const b of drawn.pans) {
    b.classList.toggle('on', Number(b.dataset.pan) === net.pan);
    b.disabled = !net.listening;
  }
  return row;
}

function netMeta(net, restricted, subs, present, cams) {
  const meta = el('div', 'ch-meta');
  meta.append(el('span', 'ch-desc', net.desc));
  if (restricted) meta.append(el('span', 'tag red', 'COMMAND ONLY'));
  if (net.tx) meta.append(el('span', 'tag tx', 'TX'));
  if (!net.tx && net.listening && overrideEngagedForMe()) meta.append(el('span', 'tag ovr', 'OVR'));
  if (heldNets.has(net.id)) meta.append(el('span', 'tag hold', 'HOLD'));
  for (const tag of meta.children) if (tag.matches('.ovr, .hold')) beatWatch(tag);
  if (present.length) {
    meta.append(el('span', `tag ${net.listening ? 'here' : 'busy'}`, `${present.length} ON NET`, present.join(', ')));
  } else {
    meta.append(el('span', 'tag empty', 'EMPTY'));
  }
  if (subs.length) meta.append(el('span', 'tag', `${subs.length} subnet(s)`));
  if (cams.length) {
    const how = net.listening ? 'click to watch' : 'you are not monitoring this net; click to LISTEN and watch';
    const cam = el('span', 'tag cam', 'CAM', `${cams.join(', ')} live on Zarezero Dod — ${how}`);
    beatWatch(cam);
    cam.addEventListener('click', (ev) => {
      ev.stopPropagation();
      watchCam(net.id, null);
    });
    meta.append(cam);
  }
  return meta;
}

function volumeText(v) {
  return v === 0 ? 'MUTE' : `${v}%`;
}

function accessDenied(body) {
  customAlert('ACCESS DENIED', body);
  return false;
}

// After a toggle, whatever its outcome: the net's row, the roster and the label,
// at the next frame (the overlay relays these toggles too). A toggle of a
// session that ended meanwhile leaves the net list alone: it may be the next
// operator's by now.
function paintAfterToggle(id, s) {
  if (s.ended) return;
  const net = findNet(id);
  if (net) net.pending = false;
  paintNetsSoon([id]);
  paintRosterSoon();
  paintSoon(updateTxLabel);
}

async function toggleListen(id) {
  const s = session;
  const net = findNet(id);
  if (!net) return false;
  if (netRestricted(net)) return accessDenied('COMMAND clearance required to join this net.');
  net.listening = !net.listening;
  net.joinFault = null;
  net.pending = true;
  paintNetsSoon([id]);
  paintSoon(updateTxLabel);
  if (net.listening) {
    addLog('SYSTEM', net.name, 'now monitoring net', true);
  } else {
    addLog('SYSTEM', net.name, 'stopped monitoring net', true);
    if (net.tx) {
      net.tx = false;
      addLog('SYSTEM', net.name, 'TX disabled (no longer monitoring)', true);
    }
  }
  await settleNet(id);
  paintAfterToggle(id, s);
  return true;
}

async function toggleTx(id) {
  const s = session;
  const net = findNet(id);
  if (!net) return false;
  if (netRestricted(net)) return accessDenied('COMMAND clearance required to transmit on this net.');
  net.tx = !net.tx;
  // Arming a net that is not monitored joins it.
  if (net.tx && !net.listening) net.listening = true;
  net.joinFault = null;
  net.pending = true;
  paintNetsSoon([id]);
  paintSoon(updateTxLabel);
  addLog('SYSTEM', net.name, net.tx ? 'TX enabled on this net' : 'TX disabled on this net', true);
  const outcome = await settleNet(id);
  paintAfterToggle(id, s);
  return !outcome.joinFailed && !outcome.publishFailed;
}

function groupNets(parentId) {
  const parent = findNet(parentId);
  if (!parent) return [];
  return [parent].concat(subnetsOf(parentId)).filter((n) => !netRestricted(n));
}

function groupState(parentId) {
  const nets = groupNets(parentId);
  return {
    allListening: nets.length > 0 && nets.every((n) => n.listening),
    allTx: nets.length > 0 && nets.every((n) => n.tx),
  };
}

// The busy mark is the session's: a group toggle still settling at sign-out
// never holds the next operator's group buttons.
async function runGroup(parentId, flag, toggle) {
  const s = session;
  if (s.groupBusy.has(parentId)) return false;
  const nets = groupNets(parentId);
  if (!nets.length) return false;
  const allIn = nets.every((n) => n[flag]);
  const targets = nets.filter((n) => (allIn ? n[flag] : !n[flag])).map((n) => n.id);
  s.groupBusy.add(parentId);
  paintNetsSoon([parentId]);
  try {
    await Promise.allSettled(targets.map((id) => toggle(id)));
  } finally {
    s.groupBusy.delete(parentId);
    paintNetsSoon([parentId]);
  }
  return true;
}

function toggleListenAll(parentId) {
  return runGroup(parentId, 'listening', toggleListen);
}

function toggleTxAll(parentId) {
  return runGroup(parentId, 'tx', toggleTx);
}

function setNetPan(id, pan) {
  const net = findNet(id);
  if (!net || !net.listening) return null;
  const value = pan === -1 || pan === 1 ? pan : 0;
  net.pan = value;
  saveNetPan(id, value);
  applyNetPan(net);
  // Only this net's ear buttons: an ear change from the overlay never disturbs a rename.
  if (channelsEl) {
    for (const row of channelsEl.querySelectorAll('.channel')) {
      if (row.dataset.id !== id) continue;
      for (const b of row.querySelectorAll('.ch-pan')) b.classList.toggle('on', Number(b.dataset.pan) === value);
    }
  }
  return value;
}

function cycleNetPan(id) {
  const net = findNet(id);
  if (!net || !net.listening) return null;
  const current = net.pan === -1 || net.pan === 1 ? net.pan : 0;
  return setNetPan(id, PAN_CYCLE[(PAN_CYCLE.indexOf(current) + 1) % PAN_CYCLE.length]);
}

function txLabelText() {
  const armed = txArmedNets();
  const joined = (list) => list.map(netLabel).join('  +  ');
  if (overrideArming && isCommand()) {
    return ['OVERRIDE ARMING…', 'connecting every net — wait for ENGAGED before speaking'];
  }
  if (overrideActive && isCommand()) {
    const monitored = channels.filter((n) => n.listening).length;
    const missed = channels.filter((n) => !n.listening && !netRestricted(n)).length;
    return ['OVERRIDE: ALL NETS',
      `live and open on ${monitored} net(s) until override is disengaged${missed ? ` — ${missed} net(s) not reached` : ''}`];
  }
  if (!openMicActive && armed.length > 1) {
    const active = activeTxNet();
    if (active) {
      return [`▶ ${netLabel(active)}`,
        `selected of ${armed.length} armed net(s) — your next/previous net keys change this; Common PTT still hits all of them`];
    }
  }
  if (openMicActive && armed.length) {
    return [`OPEN MIC: ${joined(armed)}`, 'transmitting continuously — no need to hold PTT while open mic is engaged'];
  }
  if (openMicActive) return ['OPEN MIC (no net selected)', 'toggle TX on a net to start transmitting'];
  if (!armed.length) return ['NO NET SELECTED', 'toggle TX on at least one net to transmit'];
  if (armed.length === 1) return [netLabel(armed[0]), 'toggle TX on more nets to speak into several at once'];
  return [joined(armed), `holding PTT sends to all ${armed.length} nets simultaneously`];
}

function updateTxLabel() {
  const [line, hint] = txLabelText();
  const name = document.getElementById('activeChannelName');
  const sub = document.getElementById('txSubhint');
  if (name) name.textContent = line;
  if (sub) sub.textContent = hint;
}
