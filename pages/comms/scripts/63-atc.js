// The ATC board ("ATC — NET CONTROL"): COMMAND's view of every net, who is on
// each and who is live on Zarezero Dod, and the move order that sends an operator
// to another net (their client joins it and makes it active, never leaves a net).
// Also the grouping of nets into primaries and subnets and the reorder of a net
// among its siblings, which the rail's move buttons use.

let atcSig = null;

function atcOpen() {
  const overlay = document.getElementById('atcOverlay');
  return !!overlay && !overlay.hidden;
}

function openAtc() {
  if (!isCommand()) return;
  showEl('atcOverlay', true);
  atcSig = null;
  renderAtc();
}

function closeAtc() {
  showEl('atcOverlay', false);
}

// The primary a net is drawn under: its nearest ancestor that is a primary in the
// list. A net whose ancestry never reaches one (its parent was deleted, a cycle)
// is promoted, so no net vanishes from the board.
function atcPrimaryOf(net) {
  let at = net;
  for (let step = 0; step < NET_ANCESTRY_MAX; step += 1) {
    if (at.parentId === null || at.parentId === undefined) return at;
    const parent = findNet(at.parentId);
    if (!parent) return at;
    at = parent;
  }
  return net;
}

// Primary nets in list order, each with its subnets in list order.
function netGroups() {
  const groups = new Map();
  for (const net of channels) {
    const primary = atcPrimaryOf(net);
    if (!groups.has(primary.id)) groups.set(primary.id, { primary, subnets: [] });
    if (primary !== net) groups.get(primary.id).subnets.push(net);
  }
  // A group sits where its primary sits in the list.
  return channels.filter((n) => groups.has(n.id)).map((n) => groups.get(n.id));
}

// Everyone live on Zarezero Dod on a net: the server's snapshot, what this client
// receives, and this operator's own share.
function camLiveOn(netId) {
  const live = new Set(presenceCamsOn(netId));
  for (const identity of camIdentitiesOn(netId) || []) live.add(identity);
  if (ownShareIsOn(netId) === true) live.add(getCallsign());
  return live;
}

// Everything the board draws, as plain data: its signature decides whether the
// board is rebuilt, so a poll that changed nothing changes nothing on screen.
function atcPlan() {
  const me = getCallsign();
  const everyone = new Set();
  let active = 0;
  const presence = new Map();
  for (const net of channels) {
    const names = netPresence(net.id);
    presence.set(net.id, names);
    for (const c of names) everyone.add(c);
    if (names.length) active += 1;
  }
  const block = (net, subnet) => {
    const cams = camLiveOn(net.id);
    return {
      id: net.id, name: net.name, designator: net.designator, subnet, command: net.type === 'command', mine: !!net.listening,
      chips: presence.get(net.id).map((callsign) => {
        const order = outstandingOrders.get(callsign);
        return {
          callsign, self: callsign === me, cam: cams.has(callsign),
          moving: order && callsign !== me ? (order.netName || String(order.netId)) : null,
        };
      }),
    };
  };
  return {
    up: everyone.size, active, total: channels.length, stale: !presenceLive,
    groups: netGroups().map((g) => [block(g.primary, false)].concat(g.subnets.map((s) => block(s, true)))),
  };
}

function atcStat(value, label, cls) {
  const stat = el('span', `atc-stat${cls ? ' ' + cls : ''}`);
  stat.append(el('b', '', String(value)), document.createTextNode(` ${label}`));
  return stat;
}

function atcChip(chip, netId) {
  let cls = 'atc-chip';
  let title;
  let text = chip.callsign;
  if (chip.self) {
    cls += ' self';
    title = 'you';
  } else if (chip.moving !== null) {
    cls += ' moving';
    text = `${chip.callsign} →`;
    title = `moving to ${chip.moving}`;
  } else {
    title = `move ${chip.callsign} to another net`;
  }
  if (chip.cam) title += ' — live on Zarezero Dod';
  const node = el('span', cls, text, title);
  if (chip.cam) node.append(el('span', 'atc-cam', 'CAM'));
  if (!chip.self) node.addEventListener('click', () => { moveOperator(chip.callsign, netId); });
  return node;
}

// What is drawn is kept per net block and, inside it, per chip, each with the
// signature it was drawn from: a presence change on one net makes that block's
// changed chips again and moves nothing else.
const atcBlocks = new Map();   // net id -> { sig, node, head, headSig, chipsBox, chips: Map callsign -> { sig, node } }
const atcCells = new Map();    // primary id -> group cell
let atcStatsSig = null;

function atcBlockClass(b) {
  return ['atc-net', b.subnet ? 'subnet' : '', b.command ? 'command' : '', b.mine ? 'mine' : '',
    b.chips.length ? '' : 'vacant'].filter(Boolean).join(' ');
}

function atcBlock(b, sig) {
  let drawn = atcBlocks.get(b.id);
  if (drawn && drawn.sig === sig) return drawn.node;
  if (!drawn) {
    drawn = { sig: null, node: el('div'), head: el('div', 'atc-head'), headSig: null, chipsBox: el('div', 'atc-chips'), chips: new Map() };
    atcBlocks.set(b.id, drawn);
  }
  drawn.sig = sig;
  drawn.node.className = atcBlockClass(b);
  const headSig = JSON.stringify([b.name, b.designator, b.chips.length]);
  if (headSig !== drawn.headSig) {
    drawn.headSig = headSig;
    const parts = [el('span', 'atc-name', b.name)];
    if (b.designator) parts.push(el('span', 'atc-desig', b.designator));
    parts.push(el('span', 'atc-count', b.chips.length ? String(b.chips.length) : '—'));
    drawn.head.replaceChildren(...parts);
  }
  const chips = [];
  const seen = new Set();
  for (const chip of b.chips) {
    const chipSig = JSON.stringify(chip);
    let kept = drawn.chips.get(chip.callsign);
    if (!kept || kept.sig !== chipSig || seen.has(chip.callsign)) {
      kept = { sig: chipSig, node: atcChip(chip, b.id) };
      if (!seen.has(chip.callsign)) drawn.chips.set(chip.callsign, kept);
    }
    seen.add(chip.callsign);
    chips.push(kept.node);
  }
  for (const callsign of Array.from(drawn.chips.keys())) if (!seen.has(callsign)) drawn.chips.delete(callsign);
  placeChildren(drawn.chipsBox, chips);
  placeChildren(drawn.node, b.chips.length ? [drawn.head, drawn.chipsBox] : [drawn.head]);
  return drawn.node;
}

function renderAtc() {
  if (!atcOpen()) return;
  const board = document.getElementById('atcBoard');
  const stats = document.getElementById('atcStats');
  if (!board || !stats) return;
  const plan = atcPlan();
  // Each block's signature once: they decide both whether anything changed and
  // which blocks did.
  const blockSigs = plan.groups.map((blocks) => blocks.map((b) => JSON.stringify(b)));
  const statsSig = JSON.stringify([plan.up, plan.active, plan.total, plan.stale]);
  const sig = `${statsSig}\n${blockSigs.map((list) => list.join('\n')).join('\n\n')}`;
  if (sig === atcSig) return;
  atcSig = sig;
  if (statsSig !== atcStatsSig || !stats.firstChild) {
    atcStatsSig = statsSig;
    const line = [atcStat(plan.up, 'operators up'), atcStat(`${plan.active}/${plan.total}`, 'nets active', plan.active ? '' : 'warn')];
    if (plan.stale) line.push(el('span', 'atc-stat stale', 'PRESENCE FEED IS STALE — showing the last good snapshot'));
    stats.replaceChildren(...line);
  }
  const drawnIds = new Set();
  const cells = plan.groups.map((blocks, g) => {
    const id = blocks[0].id;
    let cell = atcCells.get(id);
    if (!cell) {
      cell = el('div', 'atc-group');
      atcCells.set(id, cell);
    }
    for (const b of blocks) drawnIds.add(b.id);
    placeChildren(cell, blocks.map((b, i) => atcBlock(b, blockSigs[g][i])));
    return cell;
  });
  const primaries = new Set(plan.groups.map((blocks) => blocks[0].id));
  for (const id of Array.from(atcCells.keys())) if (!primaries.has(id)) atcCells.delete(id);
  for (const id of Array.from(atcBlocks.keys())) if (!drawnIds.has(id)) atcBlocks.delete(id);
  placeChildren(board, cells);
}

function clearAtcBoard() {
  atcSig = null;
  atcStatsSig = null;
  atcBlocks.clear();
  atcCells.clear();
  for (const id of ['atcBoard', 'atcStats']) {
    const node = document.getElementById(id);
    if (node) node.replaceChildren();
  }
  closeAtc();
}

onSignOut('ATC board', () => {
  clearAtcBoard();
  showEl('atcOverlay', false);
});

// The order belongs to the session that asked: a sign-out closes the question
// as cancelled and ends the request unanswered.
async function moveOperator(callsign, fromNetId) {
  const s = session;
  const targets = channels.filter((n) => n.id !== fromNetId);
  if (!targets.length) return;
  const picked = await showModal({
    title: `MOVE ${callsign}`,
    body: 'Their client will join this net and make it active. They stay on any net they are already monitoring — this adds, it does not remove.',
    choices: targets.map((n) => ({
      value: n.id,
      label: netLabel(n),
      help: n.type === 'command' ? 'COMMAND net — requires COMMAND clearance' : n.desc,
    })),
    okLabel: 'SEND ORDER',
    session: s,
  });
  if (picked === null || picked === undefined || picked === false) return;
  const target = targets.find((n) => String(n.id) === picked);
  if (!target) return;
  let answer;
  try {
    answer = await apiFetch(apiPath('/api/channels/{}/move', target.id), { method: 'POST', body: JSON.stringify({ callsign }) },
      { session: s });
  } catch (err) {
    await customAlert('COULD NOT MOVE', errorText(err), s);
    return;
  }
  const netName = typeof answer.net === 'string' && answer.net !== '' ? answer.net : target.name;
  addLog(getCallsign(), netName, `ordered ${callsign} to this net`, true);
  // The presence poll replaces this with the server's view.
  outstandingOrders.set(callsign, { netId: target.id, netName, from: getCallsign() });
  renderAtc();
}

// Moves a net one place up (-1) or down (1) among its siblings. The group is
// written back by filling the slots its members occupy in the list, never by
// sorting: groups interleave in the list, and no net of another group moves.
async function moveNet(id, dir) {
  if (!isCommand()) return;
  const s = session;
  const net = findNet(id);
  if (!net) return;
  const parentId = net.parentId === undefined ? null : net.parentId;
  const order = siblingIds(parentId);
  const from = order.indexOf(id);
  const to = from + dir;
  if (from < 0 || to < 0 || to >= order.length) return;
  order.splice(from, 1);
  order.splice(to, 0, id);
  channels = reorderBySlots(channels, order);
  renderChannels();
  try {
    await apiFetch('/api/channels/reorder', { method: 'POST', body: JSON.stringify({ parentId, order }) }, { session: s });
    clearStructureSignature();
  } catch (err) {
    await customAlert('COULD NOT REORDER', errorText(err), s);
    // The server's order comes back, for the session that asked only (the alert
    // closes as cancelled at sign-out, and the fetch then never answers).
    await refetchKeepingRename(s);
    renderChannels();
  }
}

// Pure: the list with the group's members put into the group's own slots in
// `order`, each with its index in the group as its sort order.
function reorderBySlots(list, order) {
  const members = new Set(order);
  const byId = new Map(list.map((n) => [n.id, n]));
  const out = list.slice();
  let next = 0;
  for (let i = 0; i < out.length; i += 1) {
    if (!members.has(out[i].id)) continue;
    const member = byId.get(order[next]);
    member.sortOrder = next;
    out[i] = member;
    next += 1;
  }
  return out;
}

(function wireAtc() {
  wire('atcBtn', 'click', () => openAtc());
  wire('atcClose', 'click', () => closeAtc());
  wire('atcOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeAtc(); });
})();
