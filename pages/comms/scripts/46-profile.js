// The operator profile dialog: own profile from PROFILE, anyone's from EDIT in
// the accounts manager. SAVE sends only what was changed, so an edit never
// undoes what another COMMAND operator changed meanwhile.

let profTarget = null;
let profGen = 0;

function profEl(id) {
  return document.getElementById(id);
}

function setProfError(text) {
  const line = profEl('profError');
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
}

// Compared as trimmed text with runs of blanks collapsed; none counts as empty.
function sameProfileText(a, b) {
  const norm = (v) => String(v === null || v === undefined ? '' : v).trim().replace(/\s+/g, ' ');
  return norm(a) === norm(b);
}

function historyLine(entry) {
  const at = new Date(entry.at);
  const when = Number.isFinite(at.getTime())
    ? at.toLocaleString(undefined, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false })
    : String(entry.at || '');
  return `${when} — ${entry.old_callsign} → ${entry.new_callsign} (by ${entry.changed_by})`;
}

// Everything the dialog can show of an operator, emptied: a profile that fails
// to load must not show the previous operator's data under the new title.
function clearProfileFields() {
  for (const id of ['profCallsign', 'profRank', 'profAssignment', 'profNotes']) {
    const field = profEl(id);
    if (field) field.value = '';
  }
  for (const id of ['profDiscord', 'profRole', 'profHistory', 'profCallsignNote', 'profShareHint', 'profBoardHint']) {
    const node = profEl(id);
    if (node) node.textContent = '';
  }
  for (const id of ['profCanShare', 'profCanBoard']) {
    const box = profEl(id);
    if (box) box.checked = false;
  }
  const block = profEl('profCommandBlock');
  if (block) block.hidden = true;
  const save = profEl('profSave');
  if (save) save.disabled = true;
}

async function openProfile(callsign) {
  const target = callsign || getCallsign();
  profGen += 1;
  const gen = profGen;
  setProfError('');
  profTarget = null;
  clearProfileFields();
  showEl('profileOverlay', true);
  profEl('profTitle').textContent = 'OPERATOR PROFILE — ' + target;
  let profile;
  try {
    profile = await apiFetch(apiPath('/api/auth/profile/{}', target));
  } catch (err) {
    if (gen === profGen) setProfError(errorText(err));
    return;
  }
  if (gen !== profGen) return;
  profEl('profSave').disabled = false;
  const self = !!session.user && profile.callsign === session.user.callsign;
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  profTarget = {
    id: profile.id,
    callsign: profile.callsign,
    self,
    loaded: {
      rank: text(profile.rank),
      assignment: text(profile.assignment),
      notes: text(profile.notes),
      canScreenshare: profile.canScreenshare === true,
      canSoundboard: profile.canSoundboard === true,
    },
  };
  profEl('profCallsign').value = text(profile.callsign);
  profEl('profRank').value = text(profile.rank);
  profEl('profAssignment').value = text(profile.assignment);
  profEl('profDiscord').textContent = profile.discordUsername || 'unknown';
  profEl('profRole').textContent = `${profile.role === 'command' ? 'COMMAND' : 'MEMBER'} · ${text(profile.status).toUpperCase()}`;

  const editable = self || isCommand();
  for (const id of ['profCallsign', 'profRank', 'profAssignment']) profEl(id).disabled = !editable;
  profEl('profSave').hidden = !editable;
  const note = profEl('profCallsignNote');
  note.classList.remove('warn');
  if (!editable) {
    note.textContent = 'Read only — you can edit your own profile, or any profile as COMMAND.';
  } else if (self && !isCommand()) {
    note.textContent = 'Changing your callsign renames you everywhere, including past messages, and drops you out of voice '
      + 'so you reconnect under the new name. One change per day.';
    note.classList.add('warn');
  } else {
    note.textContent = 'Renaming rewrites this operator everywhere, including past messages, and drops them out of voice.';
  }

  const block = profEl('profCommandBlock');
  block.hidden = !isCommand();
  if (!isCommand()) return;
  profEl('profNotes').value = profTarget.loaded.notes;
  const commandProfile = profile.role === 'command';
  const grants = [
    ['profCanShare', 'profShareHint', profTarget.loaded.canScreenshare, 'COMMAND operators can always share.'],
    ['profCanBoard', 'profBoardHint', profTarget.loaded.canSoundboard, 'COMMAND operators can always use the soundboard.'],
  ];
  for (const [boxId, hintId, value, lockedHint] of grants) {
    profEl(boxId).checked = value;
    profEl(boxId).disabled = commandProfile;
    profEl(hintId).textContent = commandProfile ? lockedHint : '';
    profEl(hintId).hidden = !commandProfile;
  }
  const history = profEl('profHistory');
  const entries = Array.isArray(profile.callsignHistory) ? profile.callsignHistory : [];
  history.textContent = entries.length ? entries.map(historyLine).join('\n') : 'No renames recorded.';
}

function closeProfile() {
  showEl('profileOverlay', false);
  profTarget = null;
  profGen += 1;
}

function profileChanges(target) {
  const body = {};
  const typed = profEl('profCallsign').value;
  const renaming = normalizeCallsignLocal(typed) !== target.callsign;
  if (renaming) body.callsign = typed;
  if (!sameProfileText(profEl('profRank').value, target.loaded.rank)) body.rank = profEl('profRank').value;
  if (!sameProfileText(profEl('profAssignment').value, target.loaded.assignment)) body.assignment = profEl('profAssignment').value;
  if (isCommand()) {
    if (!sameProfileText(profEl('profNotes').value, target.loaded.notes)) body.notes = profEl('profNotes').value;
    const share = profEl('profCanShare');
    if (!share.disabled && share.checked !== target.loaded.canScreenshare) body.canScreenshare = share.checked;
    const board = profEl('profCanBoard');
    if (!board.disabled && board.checked !== target.loaded.canSoundboard) body.canSoundboard = board.checked;
  }
  return { body, renaming };
}

async function saveProfile() {
  const s = session;
  const target = profTarget;
  if (!target) return;
  const save = profEl('profSave');
  setProfError('');
  save.disabled = true;
  const { body, renaming } = profileChanges(target);
  const ownRename = renaming && target.self;
  let snapshot = null;
  try {
    if (ownRename) {
      // The server drops the old identity from every room before it answers.
      snapshot = captureSessionSnapshot();
      s.identityChange = true;
    }
    // A sign-out while this is out ends it unanswered: the rename never reaches
    // the page of whoever signs in next.
    const updated = await apiFetch(apiPath('/api/auth/accounts/{}/profile', target.id), {
      method: 'PATCH',
      body: JSON.stringify(body),
    }, { session: s });
    if (renaming) {
      const renamed = updated && updated.callsign ? updated.callsign : normalizeCallsignLocal(body.callsign);
      addLog('SYSTEM', 'COMMAND', `${target.callsign} is now ${renamed}`, true);
      // A rename of oneself reloads the page under the new name, when that can.
      if (ownRename && await reloadUnderNewCallsign(renamed, snapshot, false, s)) return;
      // Signed out while the rename alert was up: nothing more of it.
      if (s.ended) return;
    }
    if (ownRename) s.identityChange = false;
    closeProfile();
    try { await refreshPendingRequests(); } catch (e) { /* the next poll repaints */ }
    if (accountsOpen()) await openAccountsManager(s);
  } catch (err) {
    if (ownRename) s.identityChange = false;
    setProfError(errorText(err));
  } finally {
    if (!s.ended) save.disabled = false;
  }
}

function clearProfileResidue() {
  profTarget = null;
  profGen += 1;
  clearProfileFields();
  showEl('profileOverlay', false);
}

onSignOut('profile', clearProfileResidue);

(function wireProfile() {
  wire('profileBtn', 'click', () => { openProfile(); });
  wire('profClose', 'click', () => closeProfile());
  wire('profSave', 'click', () => { saveProfile(); });
})();
