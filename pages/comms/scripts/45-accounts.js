// The accounts manager: COMMAND's list of every account with a live filter and
// the decisions on them. The server enforces each decision; this page asks,
// sends, and refreshes the list afterwards whatever the answer was.

const OWN_DEMOTE_KICK_MS = 15000;

let accountsCache = [];

// Same rule as the server's: trimmed, upper case, A-Z 0-9 _ - only.
function normalizeCallsignLocal(raw) {
  return String(raw === null || raw === undefined ? '' : raw).trim().toUpperCase().replace(/[^A-Z0-9_-]/g, '');
}

// The data has five-minute resolution, so nothing finer than minutes is shown.
function agoText(iso, now) {
  if (!iso) return null;
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return null;
  const minutes = Math.floor(((now === undefined ? Date.now() : now) - at) / 60000);
  if (minutes < 10) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  const days = Math.floor(hours / 24);
  return days === 1 ? '1 day ago' : `${days} days ago`;
}

function accountRoleWord(account) {
  return account.role === 'command' ? 'command' : 'member';
}

function accountHaystack(account) {
  return [account.callsign, account.discord_username, account.status, accountRoleWord(account)]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
}

function filterAccounts(list, query) {
  const q = String(query || '').trim().toLowerCase();
  const words = q ? q.split(/\s+/) : [];
  const shown = [];
  let hiddenPending = 0;
  for (const account of list) {
    const hay = accountHaystack(account);
    if (words.every((w) => hay.includes(w))) shown.push(account);
    else if (account.status === 'pending') hiddenPending += 1;
  }
  return { shown, hidden: list.length - shown.length, hiddenPending };
}

function listNote(box, text, cls) {
  box.appendChild(el('div', `list-note${cls ? ' ' + cls : ''}`, text));
}

function renderAccountsList() {
  const box = document.getElementById('accountsList');
  const hint = document.getElementById('accountsHint');
  if (!box || !hint) return;
  box.textContent = '';
  hint.textContent = '';
  hint.classList.remove('pending');
  if (!accountsCache.length) {
    listNote(box, 'no accounts found');
    return;
  }
  const filterField = document.getElementById('accountsFilter');
  const { shown, hidden, hiddenPending } = filterAccounts(accountsCache, filterField ? filterField.value : '');
  if (hidden) {
    hint.textContent = `${hidden} hidden by filter` + (hiddenPending ? ` — including ${hiddenPending} AWAITING APPROVAL` : '');
    if (hiddenPending) hint.classList.add('pending');
  }
  if (!shown.length) {
    listNote(box, 'no accounts match that filter');
    return;
  }
  const pending = shown.filter((a) => a.status === 'pending').length;
  if (pending) box.appendChild(el('div', 'list-head', `${pending} ACCESS REQUEST${pending > 1 ? 'S' : ''} AWAITING YOU`));
  for (const account of shown) box.appendChild(accountRow(account));
}

function accountRow(account) {
  const row = el('div', 'acct-row');
  const main = el('div', 'acct-main');
  const name = account.callsign
    ? el('span', 'acct-name', account.callsign)
    : el('span', 'acct-name none', 'no callsign yet');
  main.appendChild(name);
  if (account.status === 'pending') main.appendChild(el('span', 'acct-tag pending', ' · PENDING'));
  else if (account.status === 'revoked') main.appendChild(el('span', 'acct-tag revoked', ' · REVOKED'));
  else main.appendChild(el('span', 'acct-tag', ` · ${account.role === 'command' ? 'COMMAND' : 'MEMBER'}`));
  if (account.discord_username) main.appendChild(el('div', 'acct-sub', 'discord: ' + account.discord_username));
  if (account.status === 'approved') {
    const ago = agoText(account.last_seen);
    main.appendChild(ago ? el('div', 'acct-sub', 'last seen ' + ago) : el('div', 'acct-sub faint', 'not seen since tracking began'));
  }
  const actions = el('div', 'acct-actions');
  const button = (label, cls, fn) => {
    const b = el('button', cls, label);
    b.type = 'button';
    b.addEventListener('click', fn);
    actions.appendChild(b);
  };
  if (account.callsign) button('EDIT', '', () => { openProfile(account.callsign); });
  if (account.status === 'pending') {
    button('APPROVE', 'good', () => { approveAccount(account); });
    button('DENY', 'bad', () => { revokeAccount(account); });
  } else if (account.status === 'revoked') {
    button('RESTORE', '', () => { approveAccount(account); });
  } else if (account.status === 'approved') {
    button('REVOKE', 'bad', () => { revokeAccount(account); });
    button(account.role === 'command' ? 'DEMOTE' : 'PROMOTE', '', () => { changeAccountRole(account); });
  }
  row.append(main, actions);
  return row;
}

async function openAccountsManager(s = session) {
  if (s.ended) return;
  const box = document.getElementById('accountsList');
  if (box) {
    box.textContent = '';
    listNote(box, 'loading…', 'dim');
  }
  showEl('accountsOverlay', true);
  let list;
  try {
    list = await apiFetch('/api/auth/accounts', undefined, { session: s });
  } catch (err) {
    accountsCache = [];
    if (box) {
      box.textContent = '';
      listNote(box, errorText(err), 'bad');
    }
    return;
  }
  accountsCache = Array.isArray(list) ? list : [];
  renderAccountsList();
}

function accountsOpen() {
  const overlay = document.getElementById('accountsOverlay');
  return !!overlay && !overlay.hidden;
}

function afterAccountDecision(s) {
  try {
    const poll = refreshPendingRequests();
    if (poll && typeof poll.catch === 'function') poll.catch(() => {});
  } catch (e) { /* the badge catches up at the next poll */ }
  return openAccountsManager(s);
}

// Each decision belongs to the session it was asked in: a sign-out closes its
// question as cancelled and ends its request unanswered, so nothing of it
// reaches the next operator's page or the server under their name.
async function approveAccount(account) {
  const s = session;
  const restore = account.status === 'revoked';
  const verb = restore ? 'RESTORE' : 'APPROVE';
  const discordLine = 'Discord account: ' + (account.discord_username || 'unknown');
  let typed = null;
  if (account.callsign) {
    const ok = await showModal({
      title: `${verb} ${account.callsign}`,
      body: `${restore ? 'Restore' : 'Approve'} ${account.callsign} as a MEMBER, under the callsign they requested?`
        + `\n\nTo give them a different one, ${restore ? 'restore' : 'approve'} them first, then use EDIT to rename them — `
        + 'COMMAND can rename anyone at any time, and they can rename themselves once a day.'
        + `\n\n${discordLine}`,
      okLabel: `${verb} AS MEMBER`,
      session: s,
    });
    if (!ok) return;
  } else {
    typed = await showModal({
      title: `${verb} REQUEST`,
      body: 'This operator has not chosen a callsign yet. Assign the one they will use — it is how they appear on every roster, '
        + 'overlay and message. They can rename themselves later (once a day), and COMMAND can rename anyone at any time.'
        + `\n\n${discordLine}`,
      withInput: true,
      inputValue: '',
      maxLength: 16,
      okLabel: `${verb} AS MEMBER`,
      session: s,
    });
    if (typed === null || typed === undefined) return;
    if (!normalizeCallsignLocal(typed)) {
      await customAlert('CALLSIGN REQUIRED', 'Enter a valid callsign — letters, numbers, - and _.', s);
      return;
    }
  }
  const body = { role: 'member' };
  if (typed) body.callsign = typed;
  try {
    await apiFetch(apiPath('/api/auth/accounts/{}/approve', account.id), { method: 'POST', body: JSON.stringify(body) }, { session: s });
  } catch (err) {
    await customAlert(restore ? 'COULD NOT RESTORE' : 'COULD NOT APPROVE', errorText(err), s);
  }
  await afterAccountDecision(s);
}

async function revokeAccount(account) {
  const s = session;
  const name = account.callsign || account.discord_username || 'this operator';
  const ok = account.status === 'pending'
    ? await customConfirm('DENY ACCESS', `Deny ${name}? They stay signed in to Discord but will never reach QUORIX. You can restore them later.`, s)
    : await customConfirm('REVOKE ACCESS', `Revoke ${name}? They are removed from voice immediately and locked out on their next request. `
      + 'Their secure text history stays encrypted and unreadable to everyone else — revoking does not grant you access to it.', s);
  if (!ok) return;
  try {
    await apiFetch(apiPath('/api/auth/accounts/{}/revoke', account.id), { method: 'POST' }, { session: s });
  } catch (err) {
    await customAlert('COULD NOT REVOKE', errorText(err), s);
  }
  await afterAccountDecision(s);
}

async function changeAccountRole(account) {
  const s = session;
  const newRole = account.role === 'command' ? 'member' : 'command';
  const self = !!s.user && !!account.callsign && account.callsign === s.user.callsign;
  const ownDemotion = self && newRole === 'member';
  if (ownDemotion) {
    const ok = await customConfirm('DEMOTE SELF', 'Remove your own COMMAND clearance? The server will disconnect you from every net, '
      + 'and command-only nets and controls will be gone. Rejoin standard nets with LISTEN afterwards.', s);
    if (!ok) return;
  }
  if (self) s.identityChange = true;
  try {
    if (ownDemotion) s.expectKickUntil = Date.now() + OWN_DEMOTE_KICK_MS;
    try {
      await apiFetch(apiPath('/api/auth/accounts/{}/role', account.callsign), {
        method: 'PATCH',
        body: JSON.stringify({ role: newRole }),
      }, { session: s });
    } catch (err) {
      if (ownDemotion) s.expectKickUntil = 0;
      await customAlert('ERROR', errorText(err), s);
      await afterAccountDecision(s);
      return;
    }
    if (self) {
      await applyOwnRoleChange(newRole, 'COMMAND clearance removed', s);
    }
  } finally {
    if (self) s.identityChange = false;
  }
  await openAccountsManager(s);
}

function clearAccountsResidue() {
  accountsCache = [];
  const box = document.getElementById('accountsList');
  if (box) box.textContent = '';
  const hint = document.getElementById('accountsHint');
  if (hint) {
    hint.textContent = '';
    hint.classList.remove('pending');
  }
  showEl('accountsOverlay', false);
}

onSignOut('accounts', clearAccountsResidue);

(function wireAccounts() {
  wire('manageAccountsBtn', 'click', () => { openAccountsManager(); });
  wire('accountsClose', 'click', () => showEl('accountsOverlay', false));
  wire('accountsFilter', 'input', () => renderAccountsList());
  // Desktop alerts are a browser feature; the desktop webview never grants them.
  if (window.__QUORIX_SHELL__) showEl('desktopAlertsBtn', false);
  wire('desktopAlertsBtn', 'click', () => { enableDesktopAlerts(); });
})();
