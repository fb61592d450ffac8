// Nets: the server's channel list in display order, with this operator's local
// state for each net kept across every rebuild.

const NET_NAME_MAX = 48;
const NET_DESIGNATOR_MAX = 12;
const NET_VOLUME_DEFAULT = 70;
// A parent cycle in the server's rows must not hang the rebuild.
const NET_ANCESTRY_MAX = 16;
const NET_PAN_KEY = 'quorix_net_pan';

let channels = [];
let activeChannel = 'command';

// The list's shape, built once per list: the net list is replaced whole on every
// change of structure (a rebuild, a reorder, a sign-out), never edited in place,
// so a list seen before has the same shape. Lookups by id and by parent then
// cost the same with 6 nets or 500.
let netShape = null;   // { list, length, byId, children: parent id or null -> [net], place: id -> [index, count] }

function netShapeOf() {
  if (netShape && netShape.list === channels && netShape.length === channels.length) return netShape;
  const byId = new Map();
  const children = new Map();
  for (const net of channels) {
    if (!byId.has(net.id)) byId.set(net.id, net);
    const parent = net.parentId === undefined ? null : net.parentId;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(net);
  }
  const place = new Map();
  for (const group of children.values()) {
    group.forEach((net, i) => { if (!place.has(net.id)) place.set(net.id, [i, group.length]); });
  }
  netShape = { list: channels, length: channels.length, byId, children, place };
  return netShape;
}

function findNet(id) {
  return netShapeOf().byId.get(id) || null;
}

// Sign-out: the net list is the signed-in operator's. Emptied, no window (the
// rail, the overlay, the roster) draws the last operator's nets or relays a click
// to one; the next sign-in loads its own.
onSignOut('nets', () => {
  channels = [];
});

function netPanMap() {
  try {
    const parsed = JSON.parse(prefRead(NET_PAN_KEY) || '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch (e) {
    return {};
  }
}

function loadNetPan(netId) {
  const value = Number(netPanMap()[netId]);
  return value === -1 || value === 1 ? value : 0;
}

function saveNetPan(netId, pan) {
  try {
    const map = netPanMap();
    if (pan === -1 || pan === 1) map[netId] = pan;
    else delete map[netId];
    prefWrite(NET_PAN_KEY, JSON.stringify(map));
  } catch (e) { /* the ear still applies for this page's life */ }
}

const rowText = (v) => (v === null || v === undefined ? '' : String(v));

// A net anywhere under a COMMAND net is COMMAND-only, whatever its own row says.
function effectiveNetType(row, rowsById) {
  if (row.type === 'command') return 'command';
  let parentId = row.parent_id;
  for (let step = 0; step < NET_ANCESTRY_MAX && parentId !== null && parentId !== undefined; step += 1) {
    const parent = rowsById.get(parentId);
    if (!parent) break;
    if (parent.type === 'command') return 'command';
    parentId = parent.parent_id;
  }
  return row.type === undefined || row.type === null ? 'std' : String(row.type);
}

// Every field of a net's record but its id, once. The records are made from this
// table, and what must notice a change of a net reads it rather than naming
// fields: the structure poll (62-polling.js) compares the server's rows by their
// `row` keys and repaints the rail rows whose fields changed, the rail row's
// meta line is drawn again when one of them changed (56-netlist.js), and the
// side windows' feed makes a net's entry again when any field changed
// (75-shell-app.js). So a new field of a net is a line here, and is named
// again only where it is drawn.
//   From the server's row: `row`, its key there; `read(row, rowsById)`, its value;
//     `rail`, what the rail redraws when it changes: 'row' (the net's row, the
//     default), 'all' (the list's shape changed: the whole rail), 'none' (a field
//     the rail does not draw; the sort order, whose change the poll sees by place).
//   This operator's own: `first(row, panFor)`, its value for a net seen the first
//     time, kept across rebuilds; `kept: false` takes `first` at every rebuild.
const NET_FIELDS = [
  { name: 'name', row: 'name', read: (row) => rowText(row.name) },
  { name: 'type', row: 'type', read: effectiveNetType },
  { name: 'desc', row: 'description', read: (row) => rowText(row.description) },
  { name: 'parentId', row: 'parent_id', read: (row) => (row.parent_id === undefined ? null : row.parent_id), rail: 'all' },
  { name: 'designator', row: 'designator', read: (row) => rowText(row.designator) },
  { name: 'sortOrder', row: 'sort_order', read: (row) => row.sort_order, rail: 'none' },
  { name: 'listening', first: () => false },
  { name: 'tx', first: () => false },
  { name: 'volume', first: () => NET_VOLUME_DEFAULT },
  { name: 'pan', first: (row, panFor) => panFor(row.id) },
  { name: 'collapsed', first: () => false },
  { name: 'pending', first: () => false },
  { name: 'joinFault', first: () => null },
  { name: 'editing', first: () => false, kept: false },
];
const NET_ROW_FIELDS = NET_FIELDS.filter((f) => f.row);
// The server's fields a net's rail row draws: a change repaints that row.
const NET_DRAWN_FIELDS = NET_ROW_FIELDS.filter((f) => (f.rail || 'row') === 'row').map((f) => f.name);
const NET_SHAPE_FIELDS = NET_ROW_FIELDS.filter((f) => f.rail === 'all').map((f) => f.name);

// A net's values of the named fields (every field when none are named), in table order.
function netFieldValues(net, names) {
  return names ? names.map((name) => net[name]) : NET_FIELDS.map((f) => net[f.name]);
}

// Pure: the new list from the server rows and the records they replace.
function buildNetRecords(rows, previous, panFor) {
  const old = new Map();
  for (const net of previous || []) old.set(net.id, net);
  const rowsById = new Map();
  for (const row of rows) rowsById.set(row.id, row);
  return rows.map((row) => {
    const kept = old.get(row.id);
    const net = { id: row.id };
    for (const f of NET_FIELDS) {
      if (f.row) net[f.name] = f.read(row, rowsById);
      else net[f.name] = kept && f.kept !== false ? kept[f.name] : f.first(row, panFor);
    }
    return net;
  });
}

// `s`: the session the list is fetched for; a list asked for by a session that
// has ended never answers, so it is never taken for this operator's.
async function refetchChannels(rows, s = session) {
  let list = rows;
  if (!list) {
    try {
      list = await apiFetch('/api/channels', undefined, { session: s });
    } catch (err) {
      console.warn('[quorix] net list fetch failed', errorText(err));
      return;
    }
  }
  if (!Array.isArray(list)) {
    console.warn('[quorix] net list answer was not a list');
    return;
  }
  channels = buildNetRecords(list.filter((r) => r && typeof r === 'object'), channels, loadNetPan);
  if (channels.length && !findNet(activeChannel)) activeChannel = channels[0].id;
  const board = document.getElementById('boardOverlay');
  if (board && !board.hidden) renderBoard();
}

// The ids of one sibling group in list order; a missing parent counts as none.
function siblingIds(parentId) {
  const want = parentId === undefined ? null : parentId;
  return (netShapeOf().children.get(want) || []).map((n) => n.id);
}

// A net's place among its siblings: [index, count].
function siblingPlace(net) {
  return netShapeOf().place.get(net.id) || [-1, 0];
}

// The nets whose parent is `parentId`, in list order.
function childNets(parentId) {
  return (netShapeOf().children.get(parentId === undefined ? null : parentId) || []).slice();
}

function netRestricted(net) {
  return !!net && net.type === 'command' && !isCommand();
}
