// Net chat: text on one voice net, for whoever monitors it. A line is stored by
// the server first and announced on the net's room second, so what others see is
// what the server holds. It is plain text on the server, and the pane says so.
//
// The pane follows the log without rebuilding: a new line is appended (and the
// oldest removed once 200 are kept); a full rebuild is taken only when the append
// cannot be proven right, and nothing is redrawn when nothing changed. The pane
// is drawn two ways, appends at the next frame and whole draws at once, so it
// records what it holds and for which state, and an append adds only lines it
// does not hold. A history's state changes no line: a reader scrolled up keeps
// their place while a history is asked for again.

const NETCHAT_MAX_KEPT = 200;
const NETCHAT_AUTHOR_REFETCH_MS = 5000;
const NETCHAT_BODY_MAX = 1000;
const NETCHAT_ATT_FILE_MAX = 80;
const NETCHAT_ATT_NAME_MAX = 120;
const NETCHAT_ATT_MIME_MAX = 60;
const NETCHAT_HISTORY_LIMIT = 50;
const NETCHAT_PIN_SLACK_PX = 24;

const netChatLog = new Map();              // net id -> lines, oldest first
const netChatLoaded = new Set();           // nets whose history this join has fetched
// net id -> { loading: true } while its history is out, { failed: message } after a
// failure; absent once it arrived (or before it was asked). An empty pane says
// "No messages on this net yet." only after a successful answer.
const netChatHistory = new Map();
const netChatAuthorRefetchAt = new Map();  // net id -> time of the last foreign-change refetch
// net id -> bumped on every change to its log but a push: an edit, a removal, a
// merge. A push is told by the lines' identity, and an append can show it.
const netChatVersion = new Map();
let netChatPin = null;                     // { top } while following the bottom
// What the pane shows: the net, the state its rows were drawn for (whether the
// operator may write, may delete others' lines, who they are), the log's version
// then, the history's state it says, and the lines it holds by identity (an
// id-less or forged line has no id of its own to go by). null: nothing of the
// pane is trusted.
let netChatDrawn = null;                   // { netId, head, version, history, lines }
let netChatFollowing = true;               // the pane was at its bottom when last scrolled

// Ids are the server's serial key: a safe integer, or its decimal text from an
// older sender. Anything else is no id at all.
function netMsgId(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) ? value : null;
  if (typeof value === 'string' && /^[0-9]{1,15}$/.test(value)) return Number(value);
  return null;
}

function chatText(value, max) {
  return typeof value === 'string' ? value.slice(0, max) : '';
}

function chatSize(value) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) && n >= 0 ? n : 0;
}

// A stored row as a line of the log.
function chatRowLine(row, own) {
  const callsign = typeof row.callsign === 'string' ? row.callsign : '';
  return {
    id: netMsgId(row.id),
    callsign,
    body: typeof row.body === 'string' ? row.body : '',
    at: row.created_at,
    self: callsign !== '' && callsign === own,
    edited: !!row.edited_at,
    attFile: typeof row.att_file === 'string' && row.att_file !== '' ? row.att_file : null,
    attName: typeof row.att_name === 'string' && row.att_name !== '' ? row.att_name : 'file',
    attMime: typeof row.att_mime === 'string' ? row.att_mime : '',
    attSize: chatSize(row.att_size),
  };
}

// What makes an id-less line the same message as a stored row.
function netChatKey(line) {
  return [line.callsign, line.body || '', line.attFile ? line.attName || '' : ''].join('\u0000');
}

// The log after a history fetch: every stored message once, the server's copy
// winning, in id order. Pure.
function mergeNetChatHistory(existing, fetched) {
  const ids = new Set();
  let oldest = null;
  let newest = null;
  for (const line of fetched) {
    if (line.id === null) continue;
    ids.add(line.id);
    if (oldest === null || line.id < oldest) oldest = line.id;
    if (newest === null || line.id > newest) newest = line.id;
  }
  const counts = new Map();
  for (const line of fetched) {
    const key = netChatKey(line);
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  const kept = [];
  for (const line of existing) {
    if (line.id === null) {
      const key = netChatKey(line);
      if ((counts.get(key) || 0) > 0) {
        counts.set(key, counts.get(key) - 1);
        continue;
      }
      kept.push(line);
      continue;
    }
    if (ids.has(line.id)) continue;
    // Inside the fetched range but not returned: deleted while this client was away.
    if (oldest !== null && line.id >= oldest && line.id <= newest) continue;
    kept.push(line);
  }
  if (!fetched.length) return kept.slice(-NETCHAT_MAX_KEPT);
  const older = kept.filter((l) => l.id !== null && l.id < oldest);
  const rest = kept.filter((l) => !(l.id !== null && l.id < oldest));
  return older.concat(fetched, rest).slice(-NETCHAT_MAX_KEPT);
}

function netChatLines(netId) {
  if (!netChatLog.has(netId)) netChatLog.set(netId, []);
  return netChatLog.get(netId);
}

function netChatChanged(netId) {
  netChatVersion.set(netId, (netChatVersion.get(netId) || 0) + 1);
}

// A line pushed on the shown net is drawn at the next frame: lines arriving
// together (a burst on a busy net) are drawn together, with one look at the
// pane's scroll position instead of two forced layouts a line. Whichever draw
// comes first takes them in.
function netChatPush(netId, line) {
  const log = netChatLines(netId);
  log.push(line);
  if (log.length > NETCHAT_MAX_KEPT) log.splice(0, log.length - NETCHAT_MAX_KEPT);
  if (netId === activeChannel) paintSoon(renderNetChat);
}

function netChatFind(netId, id) {
  return (netChatLog.get(netId) || []).find((l) => l.id === id) || null;
}

function netChatRemove(netId, rawId) {
  const id = netMsgId(rawId);
  if (id === null) return;
  const log = netChatLog.get(netId);
  if (!log || !log.some((l) => l.id === id)) return;
  // The file is gone on the server too.
  if (imgViewerCurrent && imgViewerCurrent.netId === netId && imgViewerCurrent.line.id === id) closeImageViewer();
  for (let i = log.length - 1; i >= 0; i -= 1) if (log[i].id === id) log.splice(i, 1);
  netChatChanged(netId);
  if (netId === activeChannel) renderNetChat();
}

// Takes one exact line off the screen, leaving any other line with its id.
function netChatRemoveLine(netId, line) {
  const log = netChatLog.get(netId);
  const at = log ? log.indexOf(line) : -1;
  if (at < 0) return;
  if (imgViewerCurrent && imgViewerCurrent.line === line) closeImageViewer();
  log.splice(at, 1);
  netChatChanged(netId);
  if (netId === activeChannel) renderNetChat();
}

function netChatEdited(netId, rawId, body) {
  const line = netChatFind(netId, netMsgId(rawId));
  if (!line) return;
  line.body = body;
  line.edited = true;
  netChatChanged(netId);
  if (netId === activeChannel) renderNetChat();
}

function publishNetChat(netId, message) {
  const room = rooms.get(netId);
  if (!room) return Promise.reject(new Error(`no longer monitoring ${netTitle(netId)}`));
  const data = new TextEncoder().encode(JSON.stringify(message));
  return Promise.resolve().then(() => room.localParticipant.publishData(data, { reliable: true, topic: DATA_TOPIC_NETCHAT }));
}

async function sendNetChat() {
  const input = document.getElementById('netChatInput');
  if (!input) return;
  const text = input.value.trim();
  const netId = activeChannel;
  const net = findNet(netId);
  if (!net || !text) return;
  if (!rooms.has(netId)) {
    addLog('SYSTEM', net.name, 'not monitoring that net — cannot send', true);
    return;
  }
  input.value = '';
  closeMentionBox();
  // The request is the session's: a send still out at sign-out never answers.
  let stored;
  try {
    stored = await apiFetch(apiPath('/api/channels/{}/messages', netId), { method: 'POST', body: JSON.stringify({ body: text }) });
  } catch (err) {
    input.value = text;
    addLog('SYSTEM', netTitle(netId), `chat send failed: ${errorText(err)}`, true);
    return;
  }
  const id = netMsgId(stored.id);
  netChatPush(netId, {
    id, callsign: getCallsign(), body: text, at: stored.created_at || Date.now(), self: true, edited: false,
    attFile: null, attName: 'file', attMime: '', attSize: 0,
  });
  try {
    await publishNetChat(netId, { id, body: text });
  } catch (err) {
    // Handing the text back would invite a duplicate send: it is stored already.
    addLog('SYSTEM', netTitle(netId),
      `message saved, but could not reach the net live (${errorText(err)}) — others will see it on their next history load`, true);
  }
}

// An edit or delete announced by someone other than the line's author: the
// server knows who may do what, so ask it, at most once per window per net.
function netChatAskServer(netId) {
  if (!rooms.has(netId)) return;
  const now = Date.now();
  const last = netChatAuthorRefetchAt.get(netId);
  if (last !== undefined && now - last < NETCHAT_AUTHOR_REFETCH_MS) return;
  netChatAuthorRefetchAt.set(netId, now);
  netChatLoaded.delete(netId);
  loadNetChatHistory(netId);
}

function handleNetChatData(netId, payload, participant) {
  let msg;
  try {
    msg = JSON.parse(new TextDecoder().decode(payload));
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  // Who sent it is what the media server says, never what the payload claims.
  const sender = participant && typeof participant.identity === 'string' && participant.identity !== ''
    ? participant.identity : 'UNKNOWN';
  if (sender === getCallsign()) return;

  if ('deleted' in msg) {
    const id = netMsgId(msg.deleted);
    const line = id === null ? null : netChatFind(netId, id);
    if (!line) return;
    if (line.callsign === sender) netChatRemove(netId, id);
    else netChatAskServer(netId);
    return;
  }
  if ('edited' in msg) {
    const id = netMsgId(msg.edited);
    const line = id === null ? null : netChatFind(netId, id);
    if (!line) return;
    if (line.callsign === sender) netChatEdited(netId, id, chatText(msg.body, NETCHAT_BODY_MAX));
    else netChatAskServer(netId);
    return;
  }

  const body = chatText(msg.body, NETCHAT_BODY_MAX);
  const attFile = chatText(msg.attFile, NETCHAT_ATT_FILE_MAX);
  if (!body && !attFile) return;
  let id = netMsgId(msg.id);
  if (id !== null) {
    const log = netChatLog.get(netId) || [];
    // The same stored message that history already brought.
    if (log.some((l) => l.id === id && l.callsign === sender)) return;
    // A peer borrowing another operator's id must not reach the real row through its line.
    if (log.some((l) => l.id === id)) id = null;
  }
  netChatPush(netId, {
    id, callsign: sender, body, at: Date.now(), self: false, edited: false,
    attFile: attFile || null,
    attName: chatText(msg.attName, NETCHAT_ATT_NAME_MAX) || 'file',
    attMime: chatText(msg.attMime, NETCHAT_ATT_MIME_MAX),
    attSize: chatSize(msg.attSize),
  });
}

// An edit or delete belongs to the session it was asked in: a sign-out closes
// its question as cancelled and ends its request unanswered.
async function editNetChatMessage(netId, line) {
  const s = session;
  const typed = await customPrompt('EDIT MESSAGE', line.body, NETCHAT_BODY_MAX, s);
  if (typed === null || typed === undefined) return;
  const body = String(typed).trim();
  if (body === line.body) return;
  if (!body && !line.attFile) {
    await customAlert('EMPTY', 'A message cannot be emptied. Delete it instead.', s);
    return;
  }
  let stored;
  try {
    stored = await apiFetch(apiPath('/api/channels/{}/messages/{}', netId, line.id), { method: 'PATCH', body: JSON.stringify({ body }) },
      { session: s });
  } catch (err) {
    addLog('SYSTEM', netTitle(netId), `could not edit: ${errorText(err)}`, true);
    return;
  }
  const saved = typeof stored.body === 'string' ? stored.body : body;
  netChatEdited(netId, line.id, saved);
  publishNetChat(netId, { edited: line.id, body: saved })
    .catch((e) => console.warn('[quorix] chat edit not announced', errorText(e)));
}

async function deleteNetChatMessage(netId, line) {
  const s = session;
  const what = line.attFile ? (line.attName || 'this attachment') : 'this message';
  if (!(await customConfirm('DELETE', `Delete ${what} from this net? This cannot be undone.`, s))) return;
  try {
    await apiFetch(apiPath('/api/channels/{}/messages/{}?author={}', netId, line.id, line.callsign), { method: 'DELETE' },
      { session: s });
  } catch (err) {
    const name = netTitle(netId);
    if (err && err.status === 404) {
      netChatRemove(netId, line.id);
      addLog('SYSTEM', name, `could not delete: ${errorText(err)} — removed from this screen`, true);
      return;
    }
    let text = `could not delete: ${errorText(err)}`;
    if (err && err.status === 409) {
      const inRoom = rooms.has(netId);
      text += ` — the line was taken off this screen${inRoom ? ' and reloaded from the server' : ' until you next join this net'}`
        + ': if its author has been renamed it comes back under the new callsign and can be deleted again; a forged copy does not come back';
      netChatRemoveLine(netId, line);
      // A net this client has left must not be marked loaded, or its next join skips the fetch.
      netChatLoaded.delete(netId);
      if (inRoom) loadNetChatHistory(netId);
    }
    addLog('SYSTEM', name, text, true);
    return;
  }
  netChatRemove(netId, line.id);
  publishNetChat(netId, { deleted: line.id })
    .catch((e) => console.warn('[quorix] chat delete not announced', errorText(e)));
}

function setNetChatHistory(netId, state) {
  if (state) netChatHistory.set(netId, state);
  else netChatHistory.delete(netId);
  if (netId === activeChannel) paintSoon(renderNetChat);
}

// The request is the session's: a history still out at sign-out never answers,
// so nothing of it lands in the next operator's pane.
async function loadNetChatHistory(netId) {
  // A join that lands while LOG OUT leaves the rooms asks nothing more of the server.
  if (!session.live || netChatLoaded.has(netId)) return;
  netChatLoaded.add(netId);
  // The net is live from now on, whenever (or whether) its history arrives.
  setNetChatHistory(netId, { loading: true });
  let answer;
  try {
    answer = await apiFetch(apiPath(`/api/channels/{}/messages?limit=${NETCHAT_HISTORY_LIMIT}`, netId));
    if (!Array.isArray(answer.messages)) throw new Error('the server\'s answer was not a message list');
  } catch (err) {
    // Asked again by TRY AGAIN, or at the next join.
    netChatLoaded.delete(netId);
    setNetChatHistory(netId, { failed: errorText(err) });
    return;
  }
  const own = getCallsign();
  const fetched = answer.messages.filter((r) => r && typeof r === 'object').map((r) => chatRowLine(r, own));
  netChatLog.set(netId, mergeNetChatHistory(netChatLines(netId), fetched));
  netChatHistory.delete(netId);
  netChatChanged(netId);
  if (netId === activeChannel) renderNetChat();
}

// TRY AGAIN under a history that failed to load.
function retryNetChatHistory(netId) {
  if (!rooms.has(netId)) return;
  loadNetChatHistory(netId);
}

function markNetChatUnloaded(netId) {
  netChatLoaded.delete(netId);
  netChatHistory.delete(netId);
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

function chatClock(at) {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? '--:--' : `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
}

// Another operator's text with its mentions highlighted, built from text nodes
// and spans only.
function appendMentionText(node, text, own) {
  const re = new RegExp(MENTION_RE_CLIENT.source, 'g');
  const me = String(own || '').toUpperCase();
  let at = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    const start = m.index + m[1].length;
    if (start > at) node.append(document.createTextNode(text.slice(at, start)));
    node.append(el('span', m[2].toUpperCase() === me ? 'mention-me' : 'mention', `@${m[2]}`));
    at = re.lastIndex;
  }
  if (at < text.length) node.append(document.createTextNode(text.slice(at)));
}

function chatButton(className, text, title, label, onClick) {
  const b = el('button', className, text, title);
  b.type = 'button';
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

function netChatLineEl(netId, line) {
  const row = el('div', `chat-line${line.self ? ' self' : ''}`);
  const main = el('div', 'chat-main');
  main.append(el('span', 'chat-time', chatClock(line.at)), el('span', 'chat-who', line.callsign));
  const body = el('span', 'chat-body');
  appendMentionText(body, line.body || '', getCallsign());
  main.append(body);
  if (line.edited) main.append(el('span', 'chat-edited', '(edited)'));
  if (line.id !== null) {
    if (line.self) {
      main.append(chatButton('chat-act', '✎', 'Edit this message', 'Edit your message', () => { editNetChatMessage(netId, line); }));
    }
    if (line.self || isCommand()) {
      main.append(chatButton('chat-act', '✕', line.self ? 'Delete this message' : 'Delete this message (COMMAND)',
        `Delete message from ${line.callsign}`, () => { deleteNetChatMessage(netId, line); }));
    }
  }
  row.append(main);
  const video = videoLinkIn(line.body || '');
  if (video) row.append(videoCardEl(video));
  if (line.attFile) row.append(attachmentEl(netId, line));
  return row;
}

function netChatAtBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < NETCHAT_PIN_SLACK_PX;
}

// An engine may drop a pane's offset while its tab is hidden; an offset of zero
// then says nothing, and where the operator last scrolled to decides.
function netChatWasAtBottom(box) {
  return netChatAtBottom(box) || (box.scrollTop === 0 && netChatFollowing);
}

// Follows the bottom; thumbnails already decoded are part of the offset taken.
function netChatPinBottom(box) {
  box.scrollTop = box.scrollHeight;
  netChatPin = { top: box.scrollTop };
  for (const img of box.querySelectorAll('img.att-thumb[data-decoded]:not([data-counted])')) img.dataset.counted = '1';
}

// A thumbnail decoded after the pin: one wholly above the view has already moved
// the offset by its height (scroll anchoring), so the pin moves with it. An
// operator who scrolled up meanwhile stays where they are.
function netChatThumbLoaded() {
  if (!netChatPin) return;
  const box = document.getElementById('netChatMsgs');
  if (!box) return;
  const top = box.getBoundingClientRect().top;
  for (const img of box.querySelectorAll('img.att-thumb[data-decoded]:not([data-counted])')) {
    img.dataset.counted = '1';
    const r = img.getBoundingClientRect();
    if (r.bottom <= top) netChatPin.top += r.height;
  }
  if (box.scrollTop >= netChatPin.top - NETCHAT_PIN_SLACK_PX) netChatPinBottom(box);
}

function netChatControls(live) {
  const input = document.getElementById('netChatInput');
  const send = document.getElementById('netChatSend');
  const attach = document.getElementById('netChatAttach');
  if (input) {
    if (input.disabled !== !live) input.disabled = !live;
    const hint = live ? 'message this net…' : 'enable LISTEN on this net to chat';
    if (input.placeholder !== hint) input.placeholder = hint;
  }
  if (send && send.disabled !== !live) send.disabled = !live;
  const attachOff = !live || session.uploading;
  if (attach && attach.disabled !== attachOff) attach.disabled = attachOff;
}

// What an append to a pane holding `held` would do to show `log`: the oldest
// held lines the log let go of are removed and the lines it does not hold are
// appended (none when it holds them all). null when the log is not the held
// lines, less some of their oldest, followed by new ones: nothing of the pane
// kept, a line gone (a log too short included) or moved in between.
function netChatAppendPlan(held, log) {
  const start = held.indexOf(log[0]);
  if (start < 0) return null;
  const kept = held.length - start;
  for (let i = 0; i < kept; i += 1) if (log[i] !== held[start + i]) return null;
  const fresh = log.slice(kept);
  const holds = new Set(held);
  if (fresh.some((line) => holds.has(line))) return null;
  return { gone: start, fresh };
}

// The failure a history's state says above the lines, or null.
function netChatFailed(history) {
  return history && history.failed !== undefined ? history.failed : null;
}

function renderNetChat() {
  // A hidden pane can measure nothing: the tab switch repaints on return.
  if (!voiceViewShown()) {
    voiceChatRenderDirty = true;
    return;
  }
  const netId = activeChannel;
  const net = findNet(netId);
  const title = document.getElementById('netChatTitle');
  if (title) setText(title, net ? `NET CHAT — ${net.name}` : 'NET CHAT');
  const live = !!net && net.listening && rooms.has(netId);
  netChatControls(live);
  const box = document.getElementById('netChatMsgs');
  if (!box) return;
  const log = netChatLog.get(netId) || [];
  const history = live ? netChatHistory.get(netId) : undefined;
  const failed = netChatFailed(history);
  const head = [netId, live, isCommand(), getCallsign()].join('\u0000');
  const version = netChatVersion.get(netId) || 0;
  // Drawn for this net and this operator as they are now, with no line changed
  // since but by pushes.
  const pane = netChatDrawn && netChatDrawn.head === head && netChatDrawn.version === version ? netChatDrawn : null;

  // The lines the pane holds are still the log's own, in order: the ones the
  // log let go of are removed, new ones appended, and the history's note above
  // them set in place, so a reader scrolled up keeps their place.
  const plan = pane ? netChatAppendPlan(pane.lines, log) : null;
  if (plan) {
    const said = netChatFailed(pane.history);
    // Nothing changed: decided before anything of the pane's layout is read.
    if (!plan.gone && !plan.fresh.length && said === failed) return;
    const atBottom = netChatWasAtBottom(box);
    const note = said === null ? null : box.firstElementChild;
    for (let i = 0; i < plan.gone; i += 1) (note ? note.nextElementSibling : box.firstElementChild).remove();
    if (said !== failed) {
      const now = failed === null ? [] : [netChatFailureEl(netId, failed)];
      if (note) note.replaceWith(...now);
      else box.prepend(...now);
    }
    box.append(...plan.fresh.map((line) => netChatLineEl(netId, line)));
    netChatDrawn = { netId, head, version, history, lines: log.slice() };
    if (atBottom || plan.fresh.some((line) => line.self)) netChatPinBottom(box);
    else netChatPin = null;
    return;
  }
  // An empty pane that says what it said stays as it is.
  if (pane && !pane.lines.length && !log.length && pane.history === history) return;
  const atBottom = netChatWasAtBottom(box);
  const prevTop = box.scrollTop;

  const netChanged = !netChatDrawn || netChatDrawn.netId !== netId;
  const held = netChanged ? [] : netChatDrawn.lines;
  netChatDrawn = { netId, head, version, history, lines: log.slice() };
  const failure = failed === null ? [] : [netChatFailureEl(netId, failed)];
  if (!log.length) {
    box.replaceChildren(...(failure.length ? failure : [netChatEmptyEl(live, history)]));
    netChatPin = null;
    return;
  }
  box.replaceChildren(...failure, ...log.map((line) => netChatLineEl(netId, line)));
  const newest = log[log.length - 1];
  const grewOwn = newest.self && !held.includes(newest);
  if (atBottom || grewOwn || netChanged) {
    netChatPinBottom(box);
  } else {
    box.scrollTop = prevTop;
    netChatPin = null;
  }
}

// What an empty pane says: a history on its way is no empty net.
function netChatEmptyEl(live, history) {
  if (!live) return el('div', 'chat-empty', 'Monitor this net to see and send chat.');
  if (history && history.loading) return el('div', 'chat-empty', 'loading…');
  return el('div', 'chat-empty', 'No messages on this net yet.');
}

// A history that could not be loaded says so above whatever the log holds, with
// the way to ask again.
function netChatFailureEl(netId, message) {
  const box = el('div', 'chat-empty chat-failed', `Could not load the chat history: ${message} `);
  box.append(chatButton('mini-btn', 'TRY AGAIN', 'Load this net\'s chat history again', 'Load the chat history again',
    () => { retryNetChatHistory(netId); }));
  return box;
}

// Sign-out: the next operator on this page starts from nothing.
function clearNetChatState() {
  revokeAttachmentUrls();
  netChatLog.clear();
  netChatVersion.clear();
  netChatLoaded.clear();
  netChatHistory.clear();
  netChatAuthorRefetchAt.clear();
  netChatPin = null;
  netChatDrawn = null;
  netChatFollowing = true;
  closeImageViewer();
  closeVideoViewer();
  closeMentionBox();
  const box = document.getElementById('netChatMsgs');
  if (box) box.replaceChildren();
  const input = document.getElementById('netChatInput');
  if (input) input.value = '';
}

onSignOut('net chat', clearNetChatState);

(function wireNetChat() {
  const pane = document.getElementById('netChatMsgs');
  if (pane) {
    pane.addEventListener('scroll', () => {
      if (pane.clientHeight > 0) netChatFollowing = netChatAtBottom(pane);
    }, { passive: true });
  }
  wire('netChatSend', 'click', () => { sendNetChat(); });
  wire('netChatInput', 'keydown', (ev) => {
    if (ev.isComposing) return;
    if (mentionKey(ev)) return;
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      sendNetChat();
    }
  });
})();
