// WHAT'S NEW: the release notes the server publishes, shown once per version after
// sign-in and on demand from CHANGELOG, with the operator guides in its footer.
// A missing or broken notes file shows nothing; on the desktop the reason goes
// to the shell's log, at most once a minute per kind of failure.

const NOTES_SEEN_KEY = 'quorix_notes_seen';
const NOTES_PATH = '/updates/release-notes.json';
const NOTES_FAIL_QUIET_MS = 60000;

const OPERATOR_GUIDES = [
  { which: 'operators', label: "OPERATOR'S GUIDE", path: '/updates/QUORIX-Operators-Guide.pdf' },
  { which: 'quickstart', label: 'QUICK START', path: '/updates/QUORIX-Quick-Start.pdf' },
];
const CLIENT_DOWNLOADS = [
  { label: 'WINDOWS CLIENT', path: '/updates/QUORIX-latest-setup.exe' },
  { label: 'LINUX CLIENT', path: '/updates/QUORIX-latest.AppImage' },
];

let whatsNewChecked = false;
let whatsNewData = null;
const lastNotesFailAt = new Map(); // reason -> time of the last diagnostic

function onDesktop() {
  return typeof window.__QUORIX_INVOKE__ === 'function';
}

// The running build as a version, or null (a browser, or a build that cannot be read).
function runningBuild() {
  return onDesktop() && readAppVersion(shellAppVersion) !== null ? shellAppVersion : null;
}

function notesFailed(reason, detail) {
  if (!onDesktop()) return null;
  const now = Date.now();
  const last = lastNotesFailAt.get(reason);
  if (last !== undefined && now - last < NOTES_FAIL_QUIET_MS) return null;
  lastNotesFailAt.set(reason, now);
  shellDiag(`release notes unavailable: ${detail} -- CHANGELOG and WHAT'S NEW will show nothing. `
    + 'On the desktop this fetch is cross-origin (the app runs on its own origin), so the usual cause is '
    + '/updates/* missing an Access-Control-Allow-Origin header on the server; see the Caddyfile.');
  return null;
}

// No bearer token: the notes are public, and a token has no business crossing to
// whatever serves /updates/. They are the page's, kept for its life, not a
// session's: a sign-out while they load leaves them to the next sign-in.
async function fetchReleaseNotes() {
  let res;
  let text;
  try {
    ({ res, body: text } = await timedFetch(NOTES_PATH, { cache: 'no-store', credentials: 'omit' }, (r) => r.text(),
      { outlivesSession: true }));
  } catch (e) {
    return notesFailed('blocked', `the request never completed (${errorText(e)})`);
  }
  if (!res.ok) return notesFailed('status', `the server answered ${res.status}`);
  try {
    return JSON.parse(text);
  } catch (e) {
    return notesFailed('parse', `the response was not readable JSON (${errorText(e)})`);
  }
}

// A failure is not cached: the next opening asks again.
async function loadReleaseNotes() {
  if (whatsNewData !== null) return whatsNewData;
  const data = await fetchReleaseNotes();
  if (data !== null && data !== undefined) whatsNewData = data;
  return data;
}

// Once per page, at the first sign-in that gets this far; one that ends while
// the notes load leaves the question to the next.
async function maybeShowWhatsNew(live) {
  if (whatsNewChecked) return;
  whatsNewChecked = true;
  try {
    const data = await loadReleaseNotes();
    if (!live()) {
      whatsNewChecked = false;
      return;
    }
    const plan = planWhatsNew(data, prefRead(NOTES_SEEN_KEY), runningBuild());
    if (plan) openWhatsNewDialog(plan);
  } catch (e) {
    console.warn('[quorix] what\'s new', errorText(e));
  }
}

onSignIn('what\'s new', (live) => quietly('[quorix] what\'s new check failed', () => maybeShowWhatsNew(live)));

// The changelog asked for is what shipped: every shown release, not capped.
async function openWhatsNewManually() {
  const shown = releasesToDisplay(await loadReleaseNotes());
  if (shown) openWhatsNewDialog(shown);
}

function noteGroup(title, items) {
  const texts = Array.isArray(items) ? items.filter((t) => typeof t === 'string' && t.trim() !== '') : [];
  if (!texts.length) return null;
  const group = el('div', 'notes-group');
  const list = el('ul', 'notes-items');
  for (const text of texts) list.appendChild(el('li', '', text));
  group.append(el('div', 'notes-group-title', title), list);
  return group;
}

function openWhatsNewDialog(plan) {
  const list = document.getElementById('whatsNewList');
  if (!list) return;
  const blocks = [];
  for (const release of plan.releases) {
    const block = el('div', 'notes-release');
    const head = el('div', 'notes-head');
    head.appendChild(el('span', 'notes-version', `QUORIX ${release.version}`));
    if (typeof release.date === 'string' && release.date !== '') head.appendChild(el('span', 'notes-date', release.date));
    block.appendChild(head);
    for (const group of [noteGroup('NEW', release.highlights), noteGroup('FIXED', release.fixes)]) {
      if (group) block.appendChild(group);
    }
    blocks.push(block);
  }
  list.replaceChildren(...blocks);
  renderGuideLinks();
  showEl('whatsNewOverlay', true);
}

function guideAddress(path) {
  const origin = typeof window.__QUORIX_ORIGIN__ === 'string' && window.__QUORIX_ORIGIN__ !== ''
    ? window.__QUORIX_ORIGIN__ : window.location.origin;
  return origin.replace(/\/+$/, '') + path;
}

function openGuide(guide) {
  // The shell builds the address from its own server origin; the page only names the guide.
  Promise.resolve()
    .then(() => window.__QUORIX_INVOKE__('open_guide', { which: guide.which }))
    .catch(() => {
      addLog('SYSTEM', 'GUIDES', `could not open ${guide.label} from the app — open this address in your browser: ${guideAddress(guide.path)}`, true);
    });
}

function guideLink(label, path) {
  const link = el('a', 'notes-link', label);
  link.href = path;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  return link;
}

function renderGuideLinks() {
  const docs = document.getElementById('whatsNewDocs');
  if (!docs) return;
  const parts = [el('span', 'notes-lead', 'DOCUMENTS')];
  const desktop = onDesktop();
  for (const guide of OPERATOR_GUIDES) {
    if (desktop) {
      const button = el('button', 'notes-guide', guide.label);
      button.type = 'button';
      button.addEventListener('click', () => openGuide(guide));
      parts.push(button);
    } else {
      parts.push(guideLink(guide.label, guide.path));
    }
  }
  if (!desktop) {
    parts.push(el('span', 'notes-lead', 'DOWNLOADS'));
    for (const item of CLIENT_DOWNLOADS) parts.push(guideLink(item.label, item.path));
  }
  docs.replaceChildren(...parts);
}

// However it closes, the dialog counts as seen up to the running build.
function closeWhatsNewDialog() {
  showEl('whatsNewOverlay', false);
  try {
    const mark = notesSeenMark(releasesToDisplay(whatsNewData), runningBuild());
    if (mark) prefWrite(NOTES_SEEN_KEY, mark);
  } catch (e) {
    console.warn('[quorix] could not remember the release notes as seen');
  }
}

(function wireWhatsNew() {
  wire('whatsNewDismissBtn', 'click', closeWhatsNewDialog);
  wire('whatsNewOverlay', 'click', (ev) => { if (ev.target === ev.currentTarget) closeWhatsNewDialog(); });
  wire('changelogLinkBtn', 'click', () => {
    openWhatsNewManually().catch((e) => console.warn('[quorix] changelog', errorText(e)));
  });
  // Ahead of every other listener, so the SETTINGS dialog beneath keeps its
  // Escape; a generic dialog raised above this one keeps its own.
  window.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    const overlay = document.getElementById('whatsNewOverlay');
    const modal = document.getElementById('modalOverlay');
    if (!overlay || overlay.hidden || (modal && !modal.hidden)) return;
    ev.stopImmediatePropagation();
    ev.preventDefault();
    closeWhatsNewDialog();
  }, true);
})();
