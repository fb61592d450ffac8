// COMMAND's net management on the rail: add a primary net or a subnet, rename a
// net and its designator in place, remove a net with its subnets, and the move
// buttons (the reorder itself belongs to the net order section).

function netRowActions(net) {
  const group = siblingIds(net.parentId);
  const index = group.indexOf(net.id);
  const up = railButton('ch-act', '▲', 'move up', () => { moveNet(net.id, -1); });
  up.disabled = index <= 0;
  const down = railButton('ch-act', '▼', 'move down', () => { moveNet(net.id, 1); });
  down.disabled = index < 0 || index >= group.length - 1;
  const rename = railButton('ch-act', net.editing ? '✓' : '✎', 'rename', () => {
    const now = findNet(net.id);
    if (now && now.editing) confirmChannelRename(net.id);
    else startChannelRename(net.id);
  });
  const remove = railButton('ch-act danger', '✕', 'remove net', () => { removeChannel(net.id); });
  const box = el('span', 'ch-actions');
  box.append(up, down, rename, remove);
  return box;
}

// Plain text inputs, so the push-to-talk typing guards treat them as text fields.
function renameInputs(net) {
  const name = el('input', 'ch-rename-name');
  name.type = 'text';
  name.maxLength = NET_NAME_MAX;
  name.value = net.name;
  name.dataset.rename = 'name';
  const desig = el('input', 'ch-rename-desig');
  desig.type = 'text';
  desig.maxLength = NET_DESIGNATOR_MAX;
  desig.placeholder = 'FREQ';
  desig.value = net.designator;
  desig.dataset.rename = 'designator';
  for (const input of [name, desig]) {
    input.addEventListener('click', (ev) => ev.stopPropagation());
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        confirmChannelRename(net.id);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        cancelChannelRename(net.id);
      }
    });
  }
  return [name, desig];
}

function renameRow(id) {
  if (!channelsEl) return null;
  for (const row of channelsEl.querySelectorAll('.channel')) if (row.dataset.id === id) return row;
  return null;
}

function startChannelRename(id) {
  if (!findNet(id)) return;
  for (const net of channels) net.editing = net.id === id;
  renderChannels();
  const row = renameRow(id);
  const input = row && row.querySelector('input[data-rename="name"]');
  if (input) {
    input.focus();
    input.select();
  }
}

function cancelChannelRename(id) {
  const net = findNet(id);
  if (net) net.editing = false;
  renderChannels();
}

// Only what changed goes to the server: the server decides what a PATCH writes
// from the keys the body carries.
function renameChanges(net, nameText, designatorText) {
  const body = {};
  const name = String(nameText || '').trim();
  const designator = String(designatorText || '').trim();
  if (name !== '' && name.toUpperCase() !== String(net.name || '').trim()) body.name = name;
  if (designator.toUpperCase() !== String(net.designator || '').trim()) body.designator = designator;
  return body;
}

async function confirmChannelRename(id) {
  const net = findNet(id);
  if (!net || !net.editing) return;
  const row = renameRow(id);
  const nameInput = row && row.querySelector('input[data-rename="name"]');
  const desigInput = row && row.querySelector('input[data-rename="designator"]');
  const body = renameChanges(net, nameInput ? nameInput.value : net.name, desigInput ? desigInput.value : net.designator);
  net.editing = false;
  if (Object.keys(body).length) {
    const s = session;
    try {
      await apiFetch(apiPath('/api/channels/{}', id), { method: 'PATCH', body: JSON.stringify(body) });
      if (s.ended) return;
      await refetchChannels();
    } catch (err) {
      if (s.ended) return;
      customAlert('ERROR', errorText(err));
    }
    if (s.ended) return;
  }
  renderChannels();
  updateTxLabel();
  renderRoster();
}

async function addChannel(parentId) {
  const parent = parentId ? findNet(parentId) : null;
  if (parentId && !parent) return;
  const s = session;
  const typed = await customPrompt(parent ? `NEW SUBNET UNDER ${parent.name}` : 'NEW PRIMARY NET',
    parent ? 'NEW DEPARTMENT' : 'NEW NET', NET_NAME_MAX);
  if (typed === null || typed === undefined || typed === false || s.ended) return;
  const name = String(typed).trim();
  if (!name) return;
  const designator = await customPrompt('FREQUENCY DESIGNATOR (OPTIONAL)', '', NET_DESIGNATOR_MAX);
  if (designator === null || designator === undefined || designator === false || s.ended) return;
  try {
    const row = await apiFetch('/api/channels', {
      method: 'POST',
      body: JSON.stringify({
        name,
        type: 'std',
        description: parent ? 'Department net' : 'Custom net',
        parentId: parent ? parent.id : null,
        designator: String(designator),
      }),
    });
    if (s.ended) return;
    const stored = row && typeof row.name === 'string' && row.name !== '' ? row.name : name.toUpperCase();
    addLog('SYSTEM', stored, parent ? 'subnet created' : 'primary net created', true);
    await refetchChannels();
    if (s.ended) return;
    renderChannels();
  } catch (err) {
    if (s.ended) return;
    customAlert('ERROR', errorText(err));
  }
}

async function removeChannel(id) {
  const net = findNet(id);
  if (!net) return;
  if (channels.length <= 1) {
    customAlert('CANNOT REMOVE', 'At least one net must remain.');
    return;
  }
  const subs = subnetsOf(id);
  const body = subs.length
    ? `Remove "${net.name}" and its ${subs.length} subnet(s)? This disconnects anyone linked on any of them.`
    : `Remove net "${net.name}"? This disconnects anyone linked on it.`;
  const s = session;
  if (!(await customConfirm('REMOVE NET', body)) || s.ended) return;
  // Read again: a net list refreshed while the dialog was open has new records,
  // and flags cleared on the old ones would leave the nets keyed.
  const now = findNet(id);
  if (!now) return;
  try {
    // Nothing is live when the rooms drop: each net settles silent, then leaves.
    const gone = [now].concat(subnetsOf(id));
    for (const n of gone) {
      n.listening = false;
      n.tx = false;
    }
    await Promise.all(gone.map((n) => settleNet(n.id)));
    // LOG OUT may have begun while the rooms were left: it ends the session.
    if (!s.live) return;
    await apiFetch(apiPath('/api/channels/{}', id), { method: 'DELETE' });
    if (s.ended) return;
    addLog('SYSTEM', net.name, subs.length ? 'net and subnets decommissioned' : 'net decommissioned', true);
    await refetchChannels();
    if (s.ended) return;
  } catch (err) {
    if (s.ended) return;
    customAlert('ERROR', errorText(err));
  }
  // Whatever the server said, the rail shows the flags as they now are.
  renderChannels();
  renderRoster();
  updateTxLabel();
}
