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

// What the board's head line counts, and every net's names: the stats cover
// every net, drawn or not, and the names size the blocks that are not drawn.
function atcCensus() {
  const everyone = new Set();
  let active = 0;
  const presence = new Map();
  for (const net of channels) {
    const names = netPresence(net.id);
    presence.set(net.id, names);
    for (const c of names) everyone.add(c);
    if (names.length) active += 1;
  }
  return { up: everyone.size, active, total: channels.length, stale: !presenceLive, presence };
}

// One block as plain data: its signature decides whether it is drawn again, so
// a poll that changed nothing changes nothing on screen.
function atcBlockPlan(net, subnet, names, me) {
  const cams = camLiveOn(net.id);
  return {
    id: net.id, name: net.name, designator: net.designator, subnet, command: net.type === 'command', mine: !!net.listening,
    chips: names.map((callsign) => {
      const order = outstandingOrders.get(callsign);
      return {
        callsign, self: callsign === me, cam: cams.has(callsign),
        moving: order && callsign !== me ? (order.netName || String(order.netId)) : null,
      };
    }),
  };
}

// A drawn block's plan and signature, made again only when what it is made of
// changed: a net of thousands costs a comparison of its names, not a plan and
// a signature of every chip, on a paint for a change elsewhere. Each new
// signature gets a new serial, so the board's own signature is the serials.
const atcPlans = new Map();       // net id -> { key, names, plan, sig, serial }
let atcPlanSerial = 0;

function atcPlanned(net, subnet, names, me, ordersKey) {
  const key = JSON.stringify([net.name, net.designator, net.type, !!net.listening, subnet, me, ordersKey, Array.from(camLiveOn(net.id)).sort()]);
  const kept = atcPlans.get(net.id);
  if (kept && kept.key === key && sameItems(kept.names, names)) return kept;
  const plan = atcBlockPlan(net, subnet, names, me);
  const sig = JSON.stringify(plan);
  const entry = { key, names: names.slice(), plan, sig, serial: kept && kept.sig === sig ? kept.serial : (atcPlanSerial += 1) };
  atcPlans.set(net.id, entry);
  return entry;
}

function atcStat(value, label, cls) {
  const stat = el('span', `atc-stat${cls ? ' ' + cls : ''}`);
  stat.append(el('b', '', String(value)), document.createTextNode(` ${label}`));
  return stat;
}

// One click handler for the board: a net of thousands makes no listener per chip.
const atcMoves = new WeakMap();   // chip -> [callsign, net id] it orders moved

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
  if (!chip.self) atcMoves.set(node, [chip.callsign, netId]);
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
  // Written only when it differs: a class written again still restyles the block.
  const cls = atcBlockClass(b);
  if (drawn.node.className !== cls) drawn.node.className = cls;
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

// A board of many nets draws the grid rows near the view only (and
// ATC_SPARE_VIEWS of the board's height either side), between two spacers that
// stand in for the rows above and below. Rows differ in height, so each group's
// height is the one the resize observer last reported for it, or an estimate
// from its chip count until it has been drawn; the geometry comes from the
// observer and the scroll event, so drawing the board forces no layout.
const ATC_DRAW_ALL = 24;          // groups
const ATC_SPARE_VIEWS = 1;
const ATC_COL_MIN = 240;          // the grid's column minimum (55-board.css)
const ATC_GAP = 10;               // the grid's gap
const ATC_GROUP_GAP = 4;          // between the blocks of a group
const ATC_BLOCK_BASE = 29;        // a vacant block: padding, borders and the head line
const ATC_BLOCK_EDGE = 20;        // a block's padding and borders across
const ATC_CHIP_LINE = 22;         // one line of chips and the gap above it
const ATC_CHIP_W = 58;            // a chip of a six-letter callsign and its gap
const ATC_SUBNET_INDENT = 14;
const atcGeometry = { width: 840, height: 540, top: 0, cell: 0 };  // guesses until measured
const atcHeights = new Map();     // primary id -> { h: reported height, est: the estimate it was drawn at }
const atcDrawnEst = new Map();    // primary id of a drawn group -> its estimate when drawn
const atcCellIds = new WeakMap(); // group cell -> primary id
const atcObserved = new WeakSet(); // group cells the resize observer watches
const atcSpacers = new Map();     // 'before' | 'after' -> spacer element
let atcWindowed = false;

function atcColumns() {
  const { width, cell } = atcGeometry;
  const cols = cell > 0 ? Math.round((width + ATC_GAP) / (cell + ATC_GAP)) : Math.floor((width + ATC_GAP) / (ATC_COL_MIN + ATC_GAP));
  return Math.max(1, cols);
}

// A group's height from its blocks' chip counts, in a column `colW` wide.
function atcEstimate(group, presence, colW) {
  let h = 0;
  const blocks = [group.primary].concat(group.subnets);
  for (const net of blocks) {
    const inner = colW - ATC_BLOCK_EDGE - (net === group.primary ? 0 : ATC_SUBNET_INDENT);
    const perLine = Math.max(1, Math.floor((inner + 4) / ATC_CHIP_W));
    const count = presence.get(net.id).length;
    // The chips' box has a margin one pixel over the gap between lines.
    h += ATC_BLOCK_BASE + (count ? 1 + Math.ceil(count / perLine) * ATC_CHIP_LINE : 0);
  }
  return h + (blocks.length - 1) * ATC_GROUP_GAP;
}

// The groups [first, end) to draw and the heights the spacers stand in for.
function atcSpan(groups, presence) {
  atcWindowed = groups.length > ATC_DRAW_ALL;
  atcDrawnEst.clear();
  if (!atcWindowed) return { first: 0, end: groups.length, before: 0, after: 0 };
  const cols = atcColumns();
  const colW = (atcGeometry.width - (cols - 1) * ATC_GAP) / cols;
  const estimates = groups.map((g) => atcEstimate(g, presence, colW));
  const rows = [];
  for (let i = 0; i < groups.length; i += cols) {
    let h = 0;
    for (let k = i; k < Math.min(groups.length, i + cols); k += 1) {
      const seen = atcHeights.get(groups[k].primary.id);
      // A group changed since it was last seen grows or shrinks by what its
      // estimate did.
      h = Math.max(h, seen ? Math.max(0, seen.h + estimates[k] - seen.est) : estimates[k]);
    }
    rows.push(h);
  }
  const spare = atcGeometry.height * ATC_SPARE_VIEWS;
  const from = atcGeometry.top - spare;
  const to = atcGeometry.top + atcGeometry.height + spare;
  let firstRow = -1;
  let endRow = rows.length;
  let y = 0;
  for (let r = 0; r < rows.length; r += 1) {
    if (firstRow < 0 && y + rows[r] >= from) firstRow = r;
    if (y > to) {
      endRow = r;
      break;
    }
    y += rows[r] + ATC_GAP;
  }
  if (firstRow < 0 || firstRow >= endRow) firstRow = Math.max(0, endRow - 1);
  const sum = (a, b) => rows.slice(a, b).reduce((t, h) => t + h, 0) + Math.max(0, b - a - 1) * ATC_GAP;
  const first = firstRow * cols;
  const end = Math.min(groups.length, endRow * cols);
  for (let k = first; k < end; k += 1) atcDrawnEst.set(groups[k].primary.id, estimates[k]);
  return { first, end, before: firstRow ? sum(0, firstRow) : 0, after: endRow < rows.length ? sum(endRow, rows.length) : 0 };
}

// Sizes as the resize observer reports them after a layout: the board's inner
// box, and each drawn group's height and width.
const atcSizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
  let moved = false;
  for (const entry of entries) {
    if (entry.target.id === 'atcBoard') {
      const box = entry.contentBoxSize && entry.contentBoxSize[0];
      if (!box || box.inlineSize <= 0) continue;
      moved = moved || box.inlineSize !== atcGeometry.width || box.blockSize !== atcGeometry.height;
      atcGeometry.width = box.inlineSize;
      if (box.blockSize > 0) atcGeometry.height = box.blockSize;
      continue;
    }
    const box = entry.borderBoxSize && entry.borderBoxSize[0];
    const id = atcCellIds.get(entry.target);
    if (!box || box.blockSize <= 0 || id === undefined || !atcDrawnEst.has(id)) continue;
    const seen = atcHeights.get(id);
    const est = atcDrawnEst.get(id);
    if (!seen || seen.h !== box.blockSize || seen.est !== est) {
      atcHeights.set(id, { h: box.blockSize, est });
      moved = true;
    }
    if (box.inlineSize > 0 && box.inlineSize !== atcGeometry.cell) {
      atcGeometry.cell = box.inlineSize;
      moved = true;
    }
  }
  if (moved && atcWindowed && atcOpen()) paintSoon(renderAtc);
}) : null;

function atcSpacer(which, px) {
  const node = sizedSpacer(atcSpacers.get(which), 'atc-spacer', px);
  atcSpacers.set(which, node);
  return node;
}

function renderAtc() {
  if (!atcOpen()) return;
  const board = document.getElementById('atcBoard');
  const stats = document.getElementById('atcStats');
  if (!board || !stats) return;
  const census = atcCensus();
  const groups = netGroups();
  const span = atcSpan(groups, census.presence);
  const me = getCallsign();
  const ordersKey = JSON.stringify(Array.from(outstandingOrders));
  const drawn = groups.slice(span.first, span.end).map((g) => [atcPlanned(g.primary, false, census.presence.get(g.primary.id), me, ordersKey)]
    .concat(g.subnets.map((n) => atcPlanned(n, true, census.presence.get(n.id), me, ordersKey))));
  const statsSig = JSON.stringify([census.up, census.active, census.total, census.stale]);
  const sig = `${statsSig}\n${Math.round(span.before)} ${Math.round(span.after)}\n${drawn.map((list) => list.map((e) => e.serial).join(' ')).join('\n')}`;
  if (sig === atcSig) return;
  atcSig = sig;
  if (statsSig !== atcStatsSig || !stats.firstChild) {
    atcStatsSig = statsSig;
    const line = [atcStat(census.up, 'operators up'), atcStat(`${census.active}/${census.total}`, 'nets active', census.active ? '' : 'warn')];
    if (census.stale) line.push(el('span', 'atc-stat stale', 'PRESENCE FEED IS STALE — showing the last good snapshot'));
    stats.replaceChildren(...line);
  }
  const drawnIds = new Set();
  const cells = drawn.map((blocks) => {
    const id = blocks[0].plan.id;
    let cell = atcCells.get(id);
    if (!cell) {
      cell = el('div', 'atc-group');
      atcCells.set(id, cell);
      atcCellIds.set(cell, id);
    }
    for (const e of blocks) drawnIds.add(e.plan.id);
    placeChildren(cell, blocks.map((e) => atcBlock(e.plan, e.sig)));
    return cell;
  });
  const primaries = new Set(drawn.map((blocks) => blocks[0].plan.id));
  for (const [id, cell] of Array.from(atcCells)) {
    if (primaries.has(id)) continue;
    atcCells.delete(id);
    atcObserved.delete(cell);
    if (atcSizes) atcSizes.unobserve(cell);
  }
  for (const id of Array.from(atcBlocks.keys())) if (!drawnIds.has(id)) atcBlocks.delete(id);
  for (const id of Array.from(atcPlans.keys())) if (!drawnIds.has(id)) atcPlans.delete(id);
  // What is remembered of groups no longer on the board goes with them.
  if (atcHeights.size > groups.length) {
    const all = new Set(groups.map((g) => g.primary.id));
    for (const id of Array.from(atcHeights.keys())) if (!all.has(id)) atcHeights.delete(id);
  }
  // Observed once each: observing again would report every drawn group anew
  // after each paint.
  if (atcSizes && atcWindowed) {
    for (const cell of cells) {
      if (atcObserved.has(cell)) continue;
      atcObserved.add(cell);
      atcSizes.observe(cell);
    }
  }
  if (span.before) cells.unshift(atcSpacer('before', span.before));
  if (span.after) cells.push(atcSpacer('after', span.after));
  placeChildren(board, cells);
}

function clearAtcBoard() {
  atcSig = null;
  atcStatsSig = null;
  atcBlocks.clear();
  atcPlans.clear();
  for (const cell of atcCells.values()) {
    atcObserved.delete(cell);
    if (atcSizes) atcSizes.unobserve(cell);
  }
  atcCells.clear();
  atcHeights.clear();
  atcGeometry.top = 0;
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
  // A long board follows its scroll and its size with the rows near the view.
  const board = document.getElementById('atcBoard');
  if (board) {
    board.addEventListener('click', (ev) => {
      const chip = ev.target instanceof Element ? ev.target.closest('.atc-chip') : null;
      const move = chip && atcMoves.get(chip);
      if (move) moveOperator(move[0], move[1]);
    });
    board.addEventListener('scroll', () => {
      atcGeometry.top = board.scrollTop;
      if (atcWindowed) paintSoon(renderAtc);
    }, { passive: true });
    if (atcSizes) atcSizes.observe(board);
  }
})();
