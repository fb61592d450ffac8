// Problem reports: anyone signed in files one; the one reports reader (an account
// flag set on the server, not the COMMAND role) reads, archives and deletes them.
// The page only hides REPORTS from others; the server checks the flag every time.

let bugView = 'active';
// A submission and the reports list refresh each run one at a time per session
// (session.flights).
const BUG_SUBMIT = 'bug report';
const BUG_REFRESH = 'bug reports';
const BUG_SUBMIT_LABEL = 'SUBMIT';

function bugEl(id) {
  return document.getElementById(id);
}

// REPORTS follows the account's reader flag (session.reportsReader) while the
// operator is in.
onAccountChange('reports', (s) => { showEl('bugAdminBtn', s.reportsReader); });

function bugSurface() {
  return inDesktopShell() ? 'desktop' : 'web';
}

// A report is never lost over its version: no shell, an empty answer or any
// failure all mean "no version".
async function bugAppVersion() {
  if (!inDesktopShell()) return null;
  try {
    const v = await window.__QUORIX_INVOKE__('app_version', {});
    const text = v === null || v === undefined ? '' : String(v);
    return text === '' ? null : text;
  } catch (e) {
    return null;
  }
}

function setBugError(text) {
  const line = bugEl('bugError');
  line.textContent = text || '';
  line.hidden = !text;
}

function openBugReport() {
  setBugError('');
  const line = bugEl('bugAttachLine');
  line.textContent = `Sent as ${getCallsign()} — your callsign and app version attach automatically.`;
  showEl('bugOverlay', true);
  bugEl('bugText').focus();
  bugAppVersion().then((version) => {
    const ctx = bugSurface() + (version ? ' ' + version : '');
    line.textContent = `Sent as ${getCallsign()} · ${ctx} — your callsign and app version attach automatically.`;
  });
}

function closeBugReport() {
  showEl('bugOverlay', false);
}

function restBugSubmit() {
  const button = bugEl('bugSubmit');
  button.disabled = false;
  button.textContent = BUG_SUBMIT_LABEL;
}

function submitBugReport() {
  const s = session;
  if (s.flights.has(BUG_SUBMIT)) return s.flights.get(BUG_SUBMIT);
  const area = bugEl('bugText');
  const text = area.value.trim();
  if (!text) {
    setBugError('Describe the problem before sending.');
    area.focus();
    return Promise.resolve();
  }
  const button = bugEl('bugSubmit');
  button.disabled = true;
  button.textContent = 'SENDING…';
  setBugError('');
  return s.flight(BUG_SUBMIT, async () => {
    try {
      const version = await bugAppVersion();
      await apiFetch('/api/bug-reports', {
        method: 'POST',
        body: JSON.stringify({ body: text, surface: bugSurface(), version }),
      }, { session: s });
      area.value = '';
      closeBugReport();
      showToast('REPORT SENT', 'Thanks — it is on the record.');
      addLog('SYSTEM', getCallsign(), 'bug report sent', true);
    } catch (err) {
      setBugError(errorText(err));
    } finally {
      // A send of an ended session never gets here; sign-out rests the button.
      restBugSubmit();
    }
  });
}

function paintBugTabs(counts) {
  const tabs = [['bugTabActive', 'active', 'ACTIVE'], ['bugTabArchived', 'archived', 'ARCHIVED']];
  for (const [id, view, word] of tabs) {
    const n = counts ? counts[view] : undefined;
    const tab = bugEl(id);
    tab.textContent = typeof n === 'number' ? `${word} (${n})` : word;
    tab.classList.toggle('on', bugView === view);
  }
}

function bugListNote(text, cls) {
  const box = bugEl('bugAdminList');
  box.textContent = '';
  box.appendChild(el('div', `list-note${cls ? ' ' + cls : ''}`, text));
}

function bugWhen(iso) {
  const at = new Date(iso);
  if (!iso || !Number.isFinite(at.getTime())) return '';
  const stamp = at.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });
  const ago = agoText(iso);
  return ago ? `${stamp} · ${ago}` : stamp;
}

function bugRow(report) {
  const row = el('div', 'bug-row');
  const head = el('div', 'bug-head');
  head.appendChild(el('span', 'bug-who', report.callsign || ''));
  head.appendChild(el('span', '', bugWhen(report.created_at)));
  const ctx = el('span', '', (report.surface || 'web') + (report.version ? ' ' + report.version : ' · no version'));
  ctx.title = report.user_agent || '';
  head.appendChild(ctx);
  if (report.archived_at) {
    const at = new Date(report.archived_at);
    const date = Number.isFinite(at.getTime())
      ? at.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' }) : '';
    head.appendChild(el('span', '', 'archived ' + date));
  }
  const buttons = el('span', 'bug-buttons');
  const archived = !!report.archived_at;
  const move = el('button', '', archived ? 'RESTORE' : 'ARCHIVE');
  move.type = 'button';
  move.title = archived ? 'Put this report back in the active list' : 'Move this report out of the active list — it is kept, not deleted';
  move.addEventListener('click', () => { archiveBugReport(report, move, archived); });
  const del = el('button', '', '✕');
  del.type = 'button';
  del.title = 'Delete this report';
  del.addEventListener('click', () => { deleteBugReport(report, del); });
  buttons.append(move, del);
  head.appendChild(buttons);
  row.append(head, el('div', 'bug-body', report.body === undefined || report.body === null ? '' : String(report.body)));
  return row;
}

function paintBugList(reports) {
  const box = bugEl('bugAdminList');
  box.textContent = '';
  if (!reports.length) {
    bugListNote(bugView === 'archived' ? 'Nothing has been archived yet.' : 'No open reports. Anything dealt with is under ARCHIVED.');
    return;
  }
  for (const report of reports) box.appendChild(bugRow(report));
}

// One refresh at a time; one asked for meanwhile is run after it, and the answer
// it supersedes is never painted. The slot and its "again" mark are the
// session's: a refresh still out at sign-out ends with its session.
function refreshBugReports() {
  const s = session;
  if (s.flights.has(BUG_REFRESH)) {
    s.bugRefreshAgain = true;
    return s.flights.get(BUG_REFRESH);
  }
  return s.flight(BUG_REFRESH, async () => {
    do {
      s.bugRefreshAgain = false;
      let answer;
      try {
        answer = await apiFetch('/api/bug-reports?view=' + encodeURIComponent(bugView), undefined, { session: s });
      } catch (err) {
        if (!s.bugRefreshAgain) bugListNote(`Could not load the reports: ${errorText(err)}`, 'bad');
        continue;
      }
      if (s.bugRefreshAgain) continue;
      paintBugTabs(answer.counts);
      paintBugList(Array.isArray(answer.reports) ? answer.reports : []);
    } while (s.bugRefreshAgain);
  });
}

function showBugView(view) {
  bugView = view;
  paintBugTabs(null);
  bugListNote('loading…', 'dim');
  refreshBugReports();
}

function openBugAdmin() {
  showEl('bugAdminOverlay', true);
  showBugView('active');
}

// A decision on a report belongs to the session it was made in: its question
// closes and its request ends unanswered at sign-out.
async function archiveBugReport(report, button, archived) {
  if (button.disabled) return;
  const s = session;
  button.disabled = true;
  try {
    await apiFetch(apiPath(archived ? '/api/bug-reports/{}/unarchive' : '/api/bug-reports/{}/archive', report.id), { method: 'POST' },
      { session: s });
  } catch (err) {
    button.disabled = false;
    await customAlert(archived ? 'COULD NOT RESTORE' : 'COULD NOT ARCHIVE', errorText(err), s);
    return;
  }
  await refreshBugReports();
}

async function deleteBugReport(report, button) {
  if (button.disabled) return;
  const s = session;
  const ok = await customConfirm('DELETE REPORT', 'Delete this report permanently? Nothing else keeps a copy of it.', s);
  if (!ok) return;
  button.disabled = true;
  try {
    await apiFetch(apiPath('/api/bug-reports/{}', report.id), { method: 'DELETE' }, { session: s });
  } catch (err) {
    button.disabled = false;
    await customAlert('COULD NOT DELETE', errorText(err), s);
    return;
  }
  await refreshBugReports();
}

function clearBugReportsResidue() {
  const box = bugEl('bugAdminList');
  if (box) box.textContent = '';
  showEl('bugAdminOverlay', false);
  showEl('bugOverlay', false);
}

// Sign-out: both report buttons go with the operator (the reader flag with the session).
onSignOut('reports', () => {
  showEl('bugAdminBtn', false);
  showEl('bugBtn', false);
  restBugSubmit();
  clearBugReportsResidue();
});

(function wireBugReports() {
  wire('bugBtn', 'click', () => openBugReport());
  wire('bugCancel', 'click', () => closeBugReport());
  wire('bugSubmit', 'click', () => { submitBugReport(); });
  wire('bugAdminBtn', 'click', () => openBugAdmin());
  wire('bugAdminRefresh', 'click', () => { refreshBugReports(); });
  wire('bugAdminClose', 'click', () => showEl('bugAdminOverlay', false));
  wire('bugTabActive', 'click', () => { if (bugView !== 'active') showBugView('active'); });
  wire('bugTabArchived', 'click', () => { if (bugView !== 'archived') showBugView('archived'); });
  // A click on the backdrop itself (not the dialog) closes either dialog.
  for (const id of ['bugOverlay', 'bugAdminOverlay']) {
    wire(id, 'click', (ev) => { if (ev.target === bugEl(id)) showEl(id, false); });
  }
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    const modal = bugEl('modalOverlay');
    if (modal && !modal.hidden) return;
    if (!bugEl('bugOverlay').hidden) closeBugReport();
    else if (!bugEl('bugAdminOverlay').hidden) showEl('bugAdminOverlay', false);
  });
})();
