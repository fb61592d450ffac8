// The NET SELECT rail: a row per net with LISTEN, TX, RX VOL and EAR, group
// controls on parent nets, and the transmit panel's label. LISTEN, TX and the ear
// are named functions so the desktop overlay runs exactly what the buttons run.

const channelsEl = document.getElementById('channels');
const groupBusy = new Set();
let draggingVolume = false;
const PAN_CYCLE = [-1, 0, 1];
const PAN_BUTTONS = [[-1, 'L', 'Left ear only'], [0, 'C', 'Both ears'], [1, 'R', 'Right ear only']];

function railEl(tag, className, text, title) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (title !== undefined) node.title = title;
  return node;
}

function railButton(className, text, title, onClick) {
  const b = railEl('button', className, text, title);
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
  return channels.filter((n) => n.parentId === parentId);
}

function isPrimary(net) {
  return net.parentId === null || net.parentId === undefined;
}

// Who is on a net: the server's presence when that section has a snapshot,
// otherwise the peers this client sees in the room, plus itself while joined.
function netPresence(netId) {
  const fromServer = callIfPresent('presenceFor', netId);
  if (Array.isArray(fromServer)) return fromServer;
  const names = Array.from((knownPeers.get(netId) || new Map()).keys());
  if (rooms.has(netId) && !names.includes(getCallsign())) names.push(getCallsign());
  return names.sort();
}

function camTagWhoOf(netId) {
  const who = callIfPresent('camTagWho', netId);
  return Array.isArray(who) ? who : [];
}

function overrideEngagedForMe() {
  return overrideActive && !overrideArming && isCommand();
}

function renderChannels() {
  if (!channelsEl) return;
  if (!voiceViewShown()) {
    voiceRenderDirty = true;
    return;
  }
  const title = railEl('div', 'panel-title');
  const count = railEl('span', 'panel-count', `${channels.filter((n) => n.listening).length} MONITORED`);
  count.id = 'listenCount';
  title.append(railEl('span', '', 'NET SELECT'), count);
  const rows = [title];
  for (const net of channels) {
    // Subnets are drawn under their primary; deeper nets and orphans get no row.
    if (!isPrimary(net)) continue;
    rows.push(netRow(net, false));
    if (net.collapsed) continue;
    for (const sub of subnetsOf(net.id)) rows.push(netRow(sub, true));
    if (isCommand()) {
      rows.push(railButton('add-net subnet', `+ ADD SUBNET TO ${net.name}`, undefined, () => { callIfPresent('addChannel', net.id); }));
    }
  }
  if (isCommand()) rows.push(railButton('add-net', '+ ADD PRIMARY NET', undefined, () => { callIfPresent('addChannel', null); }));
  channelsEl.replaceChildren(...rows);
}

function repaintNets() {
  if (draggingVolume || channels.some((n) => n.editing)) return false;
  renderChannels();
  return true;
}

function paintHoldTags() {
  if (!channelsEl) return;
  for (const slot of channelsEl.querySelectorAll('.hold-slot')) {
    const row = slot.closest('.channel');
    slot.hidden = !(row && heldNets.has(row.dataset.id));
  }
}

function toggleClasses(node, flags) {
  for (const [cls, on] of Object.entries(flags)) if (on) node.classList.add(cls);
  return node;
}

function netRow(net, subnet) {
  const restricted = netRestricted(net);
  const subs = subnet ? [] : subnetsOf(net.id);
  const row = toggleClasses(railEl('div', 'channel'), { active: net.id === activeChannel, command: net.type === 'command', subnet });
  row.dataset.id = net.id;
  row.addEventListener('click', () => {
    if (!net.editing) selectChannel(net.id);
  });

  const line = railEl('div', 'ch-line');
  if (subs.length) {
    line.append(railButton(`ch-collapse${net.collapsed ? '' : ' open'}`, '▶', 'expand/collapse', () => {
      net.collapsed = !net.collapsed;
      renderChannels();
    }));
  }
  if (net.editing && isCommand()) {
    line.append(...callIfPresent('renameInputs', net) || []);
  } else {
    line.append(railEl('span', 'ch-name', net.name));
    if (net.designator) line.append(railEl('span', 'ch-desig', net.designator));
  }
  if (isCommand()) line.append(...(callIfPresent('netRowActions', net) || []));
  row.append(line);

  const meta = railEl('div', 'ch-meta');
  meta.append(railEl('span', 'ch-desc', net.desc));
  if (restricted) meta.append(railEl('span', 'tag red', 'COMMAND ONLY'));
  if (net.tx) meta.append(railEl('span', 'tag tx', 'TX'));
  if (!net.tx && net.listening && overrideEngagedForMe()) meta.append(railEl('span', 'tag ovr', 'OVR'));
  const hold = railEl('span', 'tag hold hold-slot', 'HOLD');
  hold.hidden = !heldNets.has(net.id);
  meta.append(hold);
  const present = netPresence(net.id);
  if (present.length) {
    meta.append(railEl('span', `tag ${net.listening ? 'here' : 'busy'}`, `${present.length} ON NET`, present.join(', ')));
  } else {
    meta.append(railEl('span', 'tag empty', 'EMPTY'));
  }
  if (subs.length) meta.append(railEl('span', 'tag', `${subs.length} subnet(s)`));
  const cams = camTagWhoOf(net.id);
  if (cams.length) {
    const how = net.listening ? 'click to watch' : 'you are not monitoring this net; click to LISTEN and watch';
    const cam = railEl('span', 'tag cam', 'CAM', `${cams.join(', ')} live on Zarezero Dod — ${how}`);
    cam.addEventListener('click', (ev) => {
      ev.stopPropagation();
      callIfPresent('openCamViewerOn', net.id);
    });
    meta.append(cam);
  }
  row.append(meta);

  const controls = railEl('div', 'ch-controls');
  const state = { locked: restricted, working: net.pending };
  controls.append(
    toggleClasses(railButton('ch-btn ch-listen', 'LISTEN', undefined, () => { toggleListen(net.id); }), { on: net.listening, ...state }),
    toggleClasses(railButton('ch-btn ch-tx', 'TX', undefined, () => { toggleTx(net.id); }), { on: net.tx, ...state }),
  );
  row.append(controls);

  if (subs.length) {
    const g = groupState(net.id);
    const empty = groupNets(net.id).length === 0;
    const busy = groupBusy.has(net.id);
    const group = railEl('div', 'ch-group');
    group.append(railEl('span', 'ch-group-label', 'ALL', 'Every subnet under this net, and the net itself'));
    group.append(
      toggleClasses(railButton('ch-btn', g.allListening ? 'LEAVE ALL' : 'LISTEN ALL', undefined, () => { toggleListenAll(net.id); }),
        { on: g.allListening, locked: empty, working: busy }),
      toggleClasses(railButton('ch-btn', g.allTx ? 'TX OFF ALL' : 'TX ALL', undefined, () => { toggleTxAll(net.id); }),
        { on: g.allTx, locked: empty, working: busy }),
    );
    row.append(group);
  }

  const vol = railEl('div', 'ch-vol', undefined, 'How loud this net sounds to you. Does not affect your microphone.');
  const slider = railEl('input', 'ch-vol-range');
  slider.type = 'range';
  slider.min = '0';
  slider.max = '100';
  slider.value = String(net.volume);
  slider.disabled = !net.listening;
  const value = railEl('span', `ch-vol-val${net.volume === 0 ? ' muted' : ''}`, volumeText(net.volume));
  slider.addEventListener('click', (ev) => ev.stopPropagation());
  slider.addEventListener('pointerdown', (ev) => {
    ev.stopPropagation();
    draggingVolume = true;
  });
  slider.addEventListener('input', () => {
    const target = findNet(net.id);
    if (!target) return;
    target.volume = Math.max(0, Math.min(100, Math.round(Number(slider.value)) || 0));
    callIfPresent('applyNetVolume', target);
    callIfPresent('revisitDupWinnersFor', target);
    value.textContent = volumeText(target.volume);
    value.classList.toggle('muted', target.volume === 0);
  });
  vol.append(railEl('span', 'ch-vol-label', 'RX VOL'), slider, value);
  row.append(vol);

  const ear = railEl('div', 'ch-ear', undefined, 'Which ear this net arrives in. Yours only — it changes nothing for anyone else.');
  ear.append(railEl('span', 'ch-ear-label', 'EAR'));
  for (const [pan, label, tip] of PAN_BUTTONS) {
    const b = railButton(`ch-pan${net.pan === pan ? ' on' : ''}`, label, tip, () => { setNetPan(net.id, pan); });
    b.dataset.pan = String(pan);
    b.disabled = !net.listening;
    ear.append(b);
  }
  row.append(ear);
  return row;
}

function volumeText(v) {
  return v === 0 ? 'MUTE' : `${v}%`;
}

// Ends any RX VOL drag, wherever the pointer is let go.
window.addEventListener('pointerup', () => { draggingVolume = false; }, true);
window.addEventListener('pointercancel', () => { draggingVolume = false; }, true);

function accessDenied(body) {
  customAlert('ACCESS DENIED', body);
  return false;
}

async function toggleListen(id) {
  const net = findNet(id);
  if (!net) return false;
  if (netRestricted(net)) return accessDenied('COMMAND clearance required to join this net.');
  net.listening = !net.listening;
  net.pending = true;
  renderChannels();
  updateTxLabel();
  const name = net.name;
  if (net.listening) {
    addLog('SYSTEM', name, 'now monitoring net', true);
    try {
      await joinRoom(id);
      const now = findNet(id);
      if (!now || !now.listening) {
        // A later click turned LISTEN off while we were connecting.
        await leaveRoom(id);
      } else {
        if (now.tx) await publishOrDisarm(id);
        await applyTrackStates();
      }
    } catch (err) {
      addLog('SYSTEM', name, `failed to join: ${errorText(err)}`, true);
      const now = findNet(id);
      if (now) now.listening = false;
    }
  } else {
    addLog('SYSTEM', name, 'stopped monitoring net', true);
    if (net.tx) {
      net.tx = false;
      addLog('SYSTEM', name, 'TX disabled (no longer monitoring)', true);
    }
    // The gate closes before the room goes.
    await applyTrackStates();
    await leaveRoom(id);
  }
  const after = findNet(id);
  if (after) after.pending = false;
  renderChannels();
  renderRoster();
  updateTxLabel();
  return true;
}

// A publish that fails disarms that net alone.
async function publishOrDisarm(id) {
  try {
    await ensurePublished(id);
    return true;
  } catch (err) {
    const net = findNet(id);
    addLog('SYSTEM', net ? net.name : id, `could not publish microphone: ${errorText(err)}`, true);
    if (net) net.tx = false;
    return false;
  }
}

function settleToggle(id) {
  const net = findNet(id);
  if (net) net.pending = false;
  renderChannels();
  updateTxLabel();
}

async function toggleTx(id) {
  const net = findNet(id);
  if (!net) return false;
  if (netRestricted(net)) return accessDenied('COMMAND clearance required to transmit on this net.');
  net.tx = !net.tx;
  const implicitJoin = net.tx && !net.listening;
  if (implicitJoin) net.listening = true;
  net.pending = true;
  renderChannels();
  updateTxLabel();
  addLog('SYSTEM', net.name, net.tx ? 'TX enabled on this net' : 'TX disabled on this net', true);
  if (implicitJoin) {
    try {
      await joinRoom(id);
    } catch (err) {
      addLog('SYSTEM', net.name, `failed to join: ${errorText(err)}`, true);
      const now = findNet(id);
      if (now) {
        now.listening = false;
        now.tx = false;
      }
      settleToggle(id);
      return false;
    }
    const now = findNet(id);
    if (now && !now.listening && !now.tx) {
      await leaveRoom(id);
      settleToggle(id);
      return true;
    }
  }
  const now = findNet(id);
  if (now && now.tx && !(await publishOrDisarm(id))) {
    await applyTrackStates();
    settleToggle(id);
    return false;
  }
  await applyTrackStates();
  settleToggle(id);
  return true;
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

async function runGroup(parentId, flag, toggle) {
  if (groupBusy.has(parentId)) return false;
  const nets = groupNets(parentId);
  if (!nets.length) return false;
  const allIn = nets.every((n) => n[flag]);
  const targets = nets.filter((n) => (allIn ? n[flag] : !n[flag])).map((n) => n.id);
  groupBusy.add(parentId);
  renderChannels();
  try {
    await Promise.allSettled(targets.map((id) => toggle(id)));
  } finally {
    groupBusy.delete(parentId);
    renderChannels();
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
  callIfPresent('applyNetPan', net);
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
