// The net structure poll. Without it a net that COMMAND adds, renames or removes
// stays invisible to everyone else until they reload. The timers that drive it
// and the other polls are armed last, just before sign-in starts.

const STRUCTURE_POLL_MS = 10000;

// The last structure this page rebuilt the net list from.
let structureSig = null;

// Per row in the answer's order: the id and every field a net takes from its
// row (NET_FIELDS), so any change the page would show rebuilds the list.
function structureSignature(rows) {
  return rows.map((r) => [r.id, ...NET_ROW_FIELDS.map((f) => r[f.row])].map(rowText).join(':')).join('|');
}

// Pure: the ids whose drawn fields differ between two lists of the same nets,
// parents and order; null when the shape itself changed.
function changedNetIds(before, after) {
  if (before.length !== after.length) return null;
  const ids = [];
  for (let i = 0; i < after.length; i += 1) {
    const a = before[i];
    const b = after[i];
    if (a.id !== b.id || NET_SHAPE_FIELDS.some((name) => a[name] !== b[name])) return null;
    if (NET_DRAWN_FIELDS.some((name) => a[name] !== b[name])) ids.push(b.id);
  }
  return ids;
}

// After a reorder the next tick takes the server's new order whatever it compares to;
// after sign-out the next operator's list is their own.
function clearStructureSignature() {
  structureSig = null;
}

onSignOut('structure poll', clearStructureSignature);

// The net list at sign-in. The structure poll starts from the same answer, so its
// first tick rebuilds nothing that has not changed. `current` says whether the
// sign-in that asked is still on.
async function loadNetsAtSignIn(current) {
  let rows;
  try {
    rows = await apiFetch('/api/channels');
  } catch (err) {
    console.warn('[quorix] net list fetch failed', errorText(err));
    return;
  }
  if (!current()) return;
  await refetchChannels(rows);
  if (!current()) return;
  if (Array.isArray(rows)) structureSig = structureSignature(rows.filter((r) => r && typeof r === 'object'));
}

// From the end of this step on, the orders poll may claim orders.
onSignIn('nets', async (live, s) => {
  let loaded = false;
  await quietly('[quorix] net list failed to load', async () => {
    await loadNetsAtSignIn(live);
    loaded = true;
  });
  if (!live()) return;
  if (loaded) s.channelsLoaded = true;
  renderChannels();
  renderRoster();
  updateTxLabel();
});

function pollStructure() {
  // A rebuild under a rename would throw the typed text away.
  if (!session.user || !session.live || renameInProgress()) return Promise.resolve();
  return singleFlight('structure', async (s) => {
    let rows;
    try {
      rows = await pollFetch('/api/channels', false, s);
    } catch (err) {
      return;
    }
    if (!sameSession(s) || !Array.isArray(rows)) return;
    rows = rows.filter((r) => r && typeof r === 'object');
    const sig = structureSignature(rows);
    const unchanged = sig === structureSig;
    const listed = new Set(rows.map((r) => r.id));
    // Rooms, not rows: a room can outlive its net's row. An answer that left the
    // server before a net this page just created existed leaves that net alone.
    for (const id of Array.from(rooms.keys())) {
      if (listed.has(id) || (unchanged && findNet(id))) continue;
      const net = findNet(id);
      if (net) {
        // Cleared first, so the leave is not reported as a lost connection.
        net.listening = false;
        net.tx = false;
      }
      addLog('SYSTEM', net ? net.name : String(id), 'net was decommissioned by COMMAND', true);
      settleNet(id);
    }
    if (unchanged || renameInProgress()) return;
    const before = channels;
    await refetchChannels(rows);
    if (!sameSession(s)) return;
    // Accepted only once the rebuild landed, so a failed one is retried.
    structureSig = sig;
    // A list of the same shape repaints the rows that changed; any other change
    // of shape, the whole rail.
    const changed = changedNetIds(before, channels);
    paintNetsSoon(changed === null ? undefined : changed);
    // The roster shows one net: another net's new name or note is not its business.
    if (changed === null || changed.includes(activeChannel)) paintRosterSoon();
    paintSoon(updateTxLabel);
    applyTrackStates();
  });
}
