// Net chat's files, video links, image viewer and callsign completion.
//
// Files are fetched with the operator's credentials and shown from memory, never
// linked: the server's per-net check depends on the Authorization header, which a
// plain image or link cannot carry. A stored file name that another operator
// hands us goes into a request path only when it is a plain stored name, so no
// peer can point this client's token at another API route.

const ATT_MAX_BYTES = 10 * 1024 * 1024;
const ATT_CACHE_MAX = 40;
const ATT_STORED_NAME_RE = /^[A-Za-z0-9._-]{1,80}$/;
const MENTION_SUGGEST_MAX = 6;

const attUrlCache = new Map(); // "net id/stored name" -> promise of an object URL, oldest use first
let imgViewerCurrent = null;   // { netId, line }

let mentionBox = null;
let mentionMatches = [];
let mentionIndex = 0;
let mentionStart = -1;

// The server names every stored file itself; anything else that claims to be one
// (a dot segment, a path, an encoded character) is refused before any request.
function attStoredNameOk(name) {
  return typeof name === 'string' && ATT_STORED_NAME_RE.test(name) && !name.includes('..') && name !== '.';
}

// A header value must be ISO-8859-1, or the browser refuses the whole request.
function cleanUploadName(name) {
  const first = String(name === undefined || name === null ? '' : name).replace(/[\r\n"\\]/g, '');
  const cleaned = first.replace(/[^\u0020-\u007e\u00a0-\u00ff]/gu, '_');
  return { first, cleaned };
}

function prettySize(n) {
  if (n === null || n === undefined || n === '' || !Number.isFinite(Number(n))) return '';
  const v = Number(n);
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(0)} KB`;
  return `${(v / (1024 * 1024)).toFixed(1)} MB`;
}

// The saved file's type comes from the server's stored name, never from the
// type a peer announced: a text file named like a program is saved as text.
function attachmentSaveName(attName, attFile) {
  const name = attName ? String(attName) : 'file';
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(String(attFile || ''));
  if (!m) return name;
  const ext = `.${m[1].toLowerCase()}`;
  const lower = name.toLowerCase();
  if (lower.endsWith(ext) || (ext === '.jpg' && lower.endsWith('.jpeg'))) return name;
  return name + ext;
}

// The upload in flight is the session's (session.uploading): one still out at
// sign-out never holds the next operator's ATTACH.
function setUploading(s, on) {
  s.uploading = on;
  if (s.ended) return;
  const attach = document.getElementById('netChatAttach');
  if (!attach) return;
  const net = findNet(activeChannel);
  const live = !!net && net.listening && rooms.has(activeChannel);
  attach.disabled = on || !live;
}

async function uploadNetChatFile(file) {
  const netId = activeChannel;
  const net = findNet(netId);
  if (!file || !net || !rooms.has(netId)) return;
  const own = getCallsign();
  if (file.size > ATT_MAX_BYTES) {
    addLog('SYSTEM', own, `${file.name} is too large — 10 MB maximum`, true);
    return;
  }
  const s = session;
  if (s.uploading) return;
  const { first, cleaned } = cleanUploadName(file.name);
  setUploading(s, true);
  let stored;
  try {
    const { res, body: text } = await timedFetch(apiPath('/api/channels/{}/attachments', netId), {
      method: 'POST',
      headers: Object.assign({}, authHeaders(s), {
        'Content-Type': file.type || 'application/octet-stream',
        'X-Filename': cleaned,
      }),
      body: file,
    }, (r) => r.text().catch(() => ''), { session: s });
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
    if (!res.ok) {
      const refusal = parsed && typeof parsed.error === 'string' && parsed.error !== '' ? parsed.error : `upload failed (${res.status})`;
      addLog('SYSTEM', own, refusal, true);
      return;
    }
    stored = parsed && typeof parsed === 'object' ? parsed : {};
  } catch (err) {
    addLog('SYSTEM', own, `upload failed: ${errorText(err)}`, true);
    return;
  } finally {
    setUploading(s, false);
  }
  if (cleaned !== first) {
    addLog('SYSTEM', own, `renamed for upload: ${cleaned} (a file name can only carry Western European letters; the rest became _)`, false);
  }
  const line = {
    id: netMsgId(stored.id), callsign: own, body: '', at: stored.created_at || Date.now(), self: true, edited: false,
    attFile: typeof stored.att_file === 'string' && stored.att_file !== '' ? stored.att_file : null,
    attName: typeof stored.att_name === 'string' && stored.att_name !== '' ? stored.att_name : 'file',
    attMime: typeof stored.att_mime === 'string' ? stored.att_mime : '',
    attSize: chatSize(stored.att_size),
  };
  netChatPush(netId, line);
  try {
    await publishNetChat(netId, {
      id: line.id, body: '', attFile: line.attFile, attName: line.attName, attMime: line.attMime, attSize: line.attSize,
    });
  } catch (err) {
    addLog('SYSTEM', netTitle(netId),
      `attachment saved, but could not reach the net live (${errorText(err)}) — others will see it on their next history load`, true);
  }
}

function attKey(netId, attFile) {
  return `${netId}/${attFile}`;
}

// One fetch per file while it stays cached; every address the cache lets go of
// is revoked.
function attachmentUrl(netId, attFile) {
  if (!attStoredNameOk(attFile)) return Promise.reject(new Error('this attachment cannot be fetched (its stored name is not one the server gives)'));
  const key = attKey(netId, attFile);
  const hit = attUrlCache.get(key);
  if (hit) {
    attUrlCache.delete(key);
    attUrlCache.set(key, hit);
    return hit;
  }
  const job = (async () => {
    const { res, body } = await timedFetch(apiPath('/api/channels/{}/attachments/{}', netId, attFile), { headers: authHeaders() },
      (r) => (r.ok ? r.blob() : null));
    if (!res.ok) throw new Error(`could not load attachment (${res.status})`);
    return URL.createObjectURL(body);
  })();
  job.catch(() => {
    if (attUrlCache.get(key) === job) attUrlCache.delete(key);
  });
  attUrlCache.set(key, job);
  evictAttachments();
  return job;
}

// Oldest first, down to the cap, never what is on screen: the shown net's files
// and the one in the viewer.
function evictAttachments() {
  if (attUrlCache.size <= ATT_CACHE_MAX) return;
  const keep = new Set();
  for (const line of netChatLog.get(activeChannel) || []) if (line.attFile) keep.add(attKey(activeChannel, line.attFile));
  if (imgViewerCurrent) keep.add(attKey(imgViewerCurrent.netId, imgViewerCurrent.line.attFile));
  for (const key of Array.from(attUrlCache.keys())) {
    if (attUrlCache.size <= ATT_CACHE_MAX) break;
    if (keep.has(key)) continue;
    const job = attUrlCache.get(key);
    attUrlCache.delete(key);
    job.then((url) => URL.revokeObjectURL(url), () => {});
  }
}

// A fetch still out when this runs revokes its address as soon as it lands.
function revokeAttachmentUrls() {
  for (const job of attUrlCache.values()) job.then((url) => URL.revokeObjectURL(url), () => {});
  attUrlCache.clear();
}

function attachmentEl(netId, line) {
  const box = el('div', 'att');
  const name = line.attName || 'file';
  const image = /^image\//i.test(line.attMime || '');
  const size = prettySize(line.attSize);
  const chip = el('button', 'att-chip', `${image ? '[IMG] ' : '[FILE] '}${name}${size ? `  (${size})` : ''}`, `Save ${name}`);
  chip.type = 'button';
  chip.addEventListener('click', () => { saveAttachment(netId, line); });
  box.append(chip);
  if (image && attStoredNameOk(line.attFile)) {
    const img = el('img', 'att-thumb', undefined, 'Click to view full size');
    // No alternative text until it decodes: a collapsing text box would move the pin.
    img.alt = '';
    img.addEventListener('load', () => {
      img.dataset.decoded = '1';
      img.alt = name;
      netChatThumbLoaded();
    });
    img.addEventListener('click', () => { openImageViewer(netId, line); });
    attachmentUrl(netId, line.attFile).then((url) => { img.src = url; }, () => { img.remove(); });
    box.append(img);
  }
  return box;
}

async function saveAttachment(netId, line) {
  try {
    const url = await attachmentUrl(netId, line.attFile);
    const a = el('a');
    a.href = url;
    a.download = attachmentSaveName(line.attName, line.attFile);
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
  } catch (err) {
    addLog('SYSTEM', getCallsign(), errorText(err), true);
  }
}

async function openImageViewer(netId, line) {
  const viewer = document.getElementById('imgViewer');
  const img = document.getElementById('imgViewerImg');
  if (!viewer || !img) return;
  imgViewerCurrent = { netId, line };
  const name = line.attName || 'file';
  const size = prettySize(line.attSize);
  const caption = document.getElementById('imgViewerName');
  if (caption) caption.textContent = `${name}${size ? `  (${size})` : ''}`;
  img.alt = name;
  viewer.hidden = false;
  try {
    const url = await attachmentUrl(netId, line.attFile);
    if (imgViewerCurrent && imgViewerCurrent.line === line) img.src = url;
  } catch (err) {
    if (imgViewerCurrent && imgViewerCurrent.line === line) closeImageViewer();
    addLog('SYSTEM', getCallsign(), errorText(err), true);
  }
}

// The address stays cached; only the decoded picture is let go.
function closeImageViewer() {
  const viewer = document.getElementById('imgViewer');
  const img = document.getElementById('imgViewerImg');
  if (viewer) viewer.hidden = true;
  if (img) img.removeAttribute('src');
  imgViewerCurrent = null;
}

// Providers in the order they are tried. Only the ids are taken from the text;
// the player address is built from the constants here, on the embed hosts the
// content security policy and the navigation guard name.
const VIDEO_LINK_LEAD = '(?:^|[\\s(<\\["\'])(?:https?:\\/\\/)?(?:[a-z0-9-]+\\.)*';
const VIDEO_PROVIDERS = [
  {
    name: 'YouTube',
    forms: [
      'youtube\\.com\\/watch\\?(?:[^\\s#&]*&)*v=([a-z0-9_-]{11})(?![a-z0-9_-])',
      'youtube\\.com\\/(?:embed|shorts|live)\\/([a-z0-9_-]{11})(?![a-z0-9_-])',
      'youtu\\.be\\/([a-z0-9_-]{11})(?![a-z0-9_-])',
    ],
    valid: (ids) => /^[A-Za-z0-9_-]{11}$/.test(ids[0]),
    player: (ids) => `https://www.youtube-nocookie.com/embed/${encodeURIComponent(ids[0])}?rel=0&autoplay=1`,
    aspect: '16 / 9',
    share: 0.9,
    maxWidth: 960,
  },
  {
    name: 'TikTok',
    forms: [
      'tiktok\\.com\\/@[a-z0-9._-]{1,30}\\/video\\/([0-9]{6,25})(?![0-9])',
      'tiktok\\.com\\/embed\\/v2\\/([0-9]{6,25})(?![0-9])',
    ],
    valid: (ids) => /^[0-9]{6,25}$/.test(ids[0]),
    player: (ids) => `https://www.tiktok.com/embed/v2/${encodeURIComponent(ids[0])}`,
    aspect: '9 / 16',
    share: 0.88,
    maxWidth: 340,
  },
  {
    name: 'Reddit',
    forms: ['reddit\\.com\\/r\\/([a-z0-9_]{2,21})\\/comments\\/([a-z0-9]{4,12})(?![a-z0-9])'],
    valid: (ids) => /^[A-Za-z0-9_]{2,21}$/.test(ids[0]) && /^[A-Za-z0-9]{4,12}$/.test(ids[1]),
    player: (ids) => `https://embed.reddit.com/r/${encodeURIComponent(ids[0])}/comments/${encodeURIComponent(ids[1])}/?embed=true&theme=dark`,
    aspect: '4 / 5',
    share: 0.9,
    maxWidth: 640,
  },
];
for (const p of VIDEO_PROVIDERS) p.patterns = p.forms.map((f) => new RegExp(VIDEO_LINK_LEAD + f, 'i'));

// The first video link of a message, as { provider, ids }, or null.
function videoLinkIn(text) {
  const source = String(text || '');
  for (const provider of VIDEO_PROVIDERS) {
    for (const re of provider.patterns) {
      const m = re.exec(source);
      if (!m) continue;
      const ids = m.slice(1);
      if (provider.valid(ids)) return { provider: provider.name, ids };
    }
  }
  return null;
}

function videoProvider(name) {
  return VIDEO_PROVIDERS.find((p) => p.name === name) || null;
}

function videoCardEl(video) {
  const card = el('button', 'video-card', `▶ WATCH ON ${video.provider.toUpperCase()}`,
    `Play this ${video.provider} video without leaving QUORIX`);
  card.type = 'button';
  card.addEventListener('click', () => { openVideoViewer(video); });
  return card;
}

function openVideoViewer(video) {
  const provider = video && videoProvider(video.provider);
  // Checked again here: nothing reaches the frame that the rules did not pass.
  if (!provider || !Array.isArray(video.ids) || !provider.valid(video.ids)) return;
  const viewer = document.getElementById('vidViewer');
  const box = document.getElementById('vidViewerFrame');
  if (!viewer || !box) return;
  box.replaceChildren();
  const width = Math.min((window.innerWidth * provider.share) / uiZoom(), provider.maxWidth);
  box.style.width = `${Math.floor(width)}px`;
  box.style.aspectRatio = provider.aspect;
  const frame = document.createElement('iframe');
  frame.title = `${provider.name} video`;
  frame.style.border = '0';
  // No camera, microphone or display capture for a player.
  frame.setAttribute('allow', 'accelerometer; autoplay; encrypted-media; gyroscope; picture-in-picture');
  // What a player needs and no more: never the top window (a framed page could
  // otherwise send the comms window away), no pop-ups out of the sandbox, no forms.
  frame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-presentation');
  frame.allowFullscreen = true;
  frame.referrerPolicy = 'strict-origin-when-cross-origin';
  frame.src = provider.player(video.ids);
  box.append(frame);
  const label = document.getElementById('vidViewerLabel');
  if (label) label.textContent = `Playing from ${provider.name} — nothing is sent to the net.`;
  viewer.hidden = false;
}

// The frame goes with the viewer, so a hidden player cannot keep playing over
// net traffic.
function closeVideoViewer() {
  const viewer = document.getElementById('vidViewer');
  const box = document.getElementById('vidViewerFrame');
  if (box) box.replaceChildren();
  if (viewer) viewer.hidden = true;
}

// Completion is a convenience: a callsign typed in full is a mention whether or
// not it was offered, and the server resolves mentions from the stored text.
function mentionCandidates() {
  const own = getCallsign().toUpperCase();
  const names = new Set();
  for (const net of channels) for (const callsign of netPresence(net.id)) names.add(String(callsign));
  for (const peers of knownPeers.values()) for (const identity of peers.keys()) names.add(String(identity));
  return Array.from(names).filter((n) => n !== '' && n.toUpperCase() !== own).sort();
}

function mentionToken(input) {
  const caret = input.selectionStart;
  if (caret === null || caret === undefined || caret !== input.selectionEnd) return null;
  const m = /(^|[^A-Za-z0-9])@([A-Za-z0-9_-]*)$/.exec(input.value.slice(0, caret));
  if (!m) return null;
  return { start: caret - m[2].length - 1, partial: m[2].toUpperCase() };
}

function drawMentionBox() {
  if (!mentionBox) return;
  mentionBox.replaceChildren(...mentionMatches.map((name, i) => {
    const option = el('button', `mention-opt${i === mentionIndex ? ' on' : ''}`, name);
    option.type = 'button';
    option.tabIndex = -1;
    // Pressing keeps the input's focus; the pick lands before any blur could.
    option.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      acceptMention(i);
    });
    return option;
  }));
}

function updateMentionBox() {
  const input = document.getElementById('netChatInput');
  const token = input ? mentionToken(input) : null;
  if (!token) {
    closeMentionBox();
    return;
  }
  const matches = mentionCandidates().filter((c) => c.toUpperCase().startsWith(token.partial)).slice(0, MENTION_SUGGEST_MAX);
  if (!matches.length) {
    closeMentionBox();
    return;
  }
  mentionStart = token.start;
  mentionMatches = matches;
  mentionIndex = 0;
  if (!mentionBox) {
    const compose = input.closest('.netchat-compose') || input.parentElement;
    mentionBox = el('div', 'mention-box');
    mentionBox.setAttribute('role', 'listbox');
    compose.append(mentionBox);
  }
  drawMentionBox();
}

function acceptMention(index) {
  const input = document.getElementById('netChatInput');
  if (!input || !mentionMatches.length || mentionStart < 0) return;
  const i = Math.max(0, Math.min(mentionMatches.length - 1, Number(index) || 0));
  const caret = input.selectionStart === null ? input.value.length : input.selectionStart;
  const after = input.value.slice(caret);
  const insert = `@${mentionMatches[i]}${/^\s/.test(after) ? '' : ' '}`;
  input.value = input.value.slice(0, mentionStart) + insert + after;
  const at = mentionStart + insert.length;
  input.setSelectionRange(at, at);
  closeMentionBox();
  input.focus();
}

function closeMentionBox() {
  if (mentionBox) mentionBox.remove();
  mentionBox = null;
  mentionMatches = [];
  mentionIndex = 0;
  mentionStart = -1;
}

// The chat input's keys while the list is open; true when the key was taken.
function mentionKey(ev) {
  if (!mentionBox || !mentionMatches.length) return false;
  const n = mentionMatches.length;
  if (ev.key === 'ArrowDown') mentionIndex = (mentionIndex + 1) % n;
  else if (ev.key === 'ArrowUp') mentionIndex = (mentionIndex - 1 + n) % n;
  else if (ev.key === 'Enter' || ev.key === 'Tab') {
    ev.preventDefault();
    acceptMention(mentionIndex);
    return true;
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    closeMentionBox();
    return true;
  } else {
    return false;
  }
  ev.preventDefault();
  drawMentionBox();
  return true;
}

function dragCarriesFiles(ev) {
  const types = ev.dataTransfer && ev.dataTransfer.types;
  return !!types && Array.from(types).includes('Files');
}

(function wireAttachments() {
  const picker = document.getElementById('netChatFile');
  wire('netChatAttach', 'click', () => {
    if (!picker) return;
    picker.value = '';
    picker.click();
  });
  wire('netChatFile', 'change', () => {
    const file = picker.files && picker.files[0];
    // Cleared first, so picking the same file again still uploads.
    picker.value = '';
    if (file) uploadNetChatFile(file);
  });
  const pane = document.getElementById('netChatMsgs');
  if (pane) {
    const over = (ev) => {
      if (!dragCarriesFiles(ev)) return;
      ev.preventDefault();
      pane.classList.add('drop');
    };
    pane.addEventListener('dragenter', over);
    pane.addEventListener('dragover', over);
    pane.addEventListener('dragleave', (ev) => {
      if (!pane.contains(ev.relatedTarget)) pane.classList.remove('drop');
    });
    pane.addEventListener('drop', (ev) => {
      if (!dragCarriesFiles(ev)) return;
      ev.preventDefault();
      pane.classList.remove('drop');
      const attach = document.getElementById('netChatAttach');
      if (!attach || attach.disabled) return;
      const file = ev.dataTransfer.files && ev.dataTransfer.files[0];
      if (file) uploadNetChatFile(file);
    });
  }

  wire('imgViewerClose', 'click', closeImageViewer);
  wire('imgViewerSave', 'click', () => {
    if (imgViewerCurrent) saveAttachment(imgViewerCurrent.netId, imgViewerCurrent.line);
  });
  wire('imgViewer', 'click', (ev) => { if (ev.target === ev.currentTarget) closeImageViewer(); });
  wire('vidViewerClose', 'click', closeVideoViewer);
  wire('vidViewer', 'click', (ev) => { if (ev.target === ev.currentTarget) closeVideoViewer(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    const img = document.getElementById('imgViewer');
    const vid = document.getElementById('vidViewer');
    if (img && !img.hidden) closeImageViewer();
    if (vid && !vid.hidden) closeVideoViewer();
  });

  wire('netChatInput', 'input', updateMentionBox);
  wire('netChatInput', 'click', updateMentionBox);
  wire('netChatInput', 'keyup', (ev) => {
    if (['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(ev.key)) updateMentionBox();
  });
  wire('netChatInput', 'blur', () => { setTimeout(closeMentionBox, 0); });
})();
