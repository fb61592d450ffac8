// The net rail width and the net chat height. Each keeps the size the operator
// chose apart from the size on screen, which a narrow window or a large UI scale
// may have to reduce for the moment. Stored sizes are pixels at 100 % scale.

const NETS_MIN = 170;
const NETS_MAX = 460;
const NETS_DEFAULT = 220;
const NETS_WINDOW_SHARE = 0.45;
const CHAT_MIN = 120;
const CHAT_DEFAULT_FRACTION = 0.55;
const CHAT_RESERVE_FALLBACK = 119; // roster header 38 + roster minimum 80 + divider 1
const CHAT_NO_LAYOUT_DEFAULT = 400;
const RESIZE_STEP = 8;
const RESIZE_STEP_BIG = 32;

// Pure: the rail width shown for a request in a window of the given inner width.
function clampNetsWidth(px, innerWidth, zoom) {
  const ceiling = Math.min(NETS_MAX, Math.round((innerWidth / zoom) * NETS_WINDOW_SHARE));
  return Math.max(NETS_MIN, Math.min(Math.round(px), ceiling));
}

// Pure: the chat height shown for a request; columnHeight 0 means no layout yet.
function clampChatHeight(px, columnHeight, reserve) {
  const want = Math.max(CHAT_MIN, Math.round(px));
  if (!columnHeight) return want;
  return Math.min(want, Math.max(CHAT_MIN, columnHeight - reserve));
}

// Pure: a stored size as a whole number, or the fallback when missing, zero or junk.
function storedSize(text, fallback) {
  const n = parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

let netsPreferred = storedSize(prefRead('quorix_nets_w'), NETS_DEFAULT);
let chatPreferred = storedSize(prefRead('quorix_chat_h'), 0);

function rootPx(prop) {
  const n = parseInt(getComputedStyle(document.documentElement).getPropertyValue(prop), 10);
  return Number.isFinite(n) ? n : null;
}

function setNetsWidth(px, persist) {
  const width = clampNetsWidth(px, window.innerWidth, uiZoom());
  document.documentElement.style.setProperty('--nets-w', width + 'px');
  netsPreferred = width;
  if (persist) prefWrite('quorix_nets_w', width);
  return width;
}

function reclampNetsWidth() {
  const width = clampNetsWidth(netsPreferred, window.innerWidth, uiZoom());
  document.documentElement.style.setProperty('--nets-w', width + 'px');
}

function currentNetsWidth() {
  const n = rootPx('--nets-w');
  return n === null ? NETS_DEFAULT : n;
}

function chatColumn() {
  return document.querySelector('#voiceView > .main');
}

function chatColumnHeight() {
  const column = chatColumn();
  return column ? column.clientHeight : 0;
}

// What the pane must leave above itself: the column top to the pane top, less any
// roster height beyond the roster's minimum. Offsets are in authored pixels under
// every zoom model, unlike client rectangles.
function chatReserve() {
  const column = chatColumn();
  const pane = document.querySelector('#voiceView .net-chat');
  const roster = document.getElementById('roster');
  if (!column || !pane || !roster) return CHAT_RESERVE_FALLBACK;
  const rosterMin = parseFloat(getComputedStyle(roster).minHeight) || 0;
  const spare = Math.max(0, roster.offsetHeight - rosterMin);
  const reserve = Math.round(pane.offsetTop - column.offsetTop - spare);
  return reserve > 0 ? reserve : CHAT_RESERVE_FALLBACK;
}

function defaultChatHeight() {
  const column = chatColumnHeight();
  return Math.round(column ? column * CHAT_DEFAULT_FRACTION : CHAT_NO_LAYOUT_DEFAULT);
}

function setChatHeight(px, persist) {
  const height = clampChatHeight(px, chatColumnHeight(), chatReserve());
  document.documentElement.style.setProperty('--chat-h', height + 'px');
  chatPreferred = height;
  if (persist) prefWrite('quorix_chat_h', height);
  return height;
}

function reclampChatHeight() {
  const column = chatColumnHeight();
  if (!column) return;
  const want = chatPreferred || defaultChatHeight();
  const height = clampChatHeight(want, column, chatReserve());
  document.documentElement.style.setProperty('--chat-h', height + 'px');
}

function currentChatHeight() {
  const n = rootPx('--chat-h');
  return n === null ? Math.round(chatColumnHeight() * CHAT_DEFAULT_FRACTION) : n;
}

// One drag helper for both dividers: movement is divided by the zoom factor before
// it meets an authored length, and the store is written once, at the drag's end.
function wireDivider(el, axis, bodyClass, current, apply, reset, keys) {
  el.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    const start = axis === 'x' ? ev.clientX : ev.clientY;
    const startSize = current();
    const sizeAt = (e) => {
      const moved = ((axis === 'x' ? e.clientX : e.clientY) - start) / uiZoom();
      return axis === 'x' ? startSize + moved : startSize - moved;
    };
    try { el.setPointerCapture(ev.pointerId); } catch (e) { /* capture is a nicety */ }
    document.body.classList.add(bodyClass);
    const onMove = (e) => apply(sizeAt(e), false);
    const onEnd = (e) => {
      apply(sizeAt(e), true);
      document.body.classList.remove(bodyClass);
      el.removeEventListener('pointermove', onMove);
      el.removeEventListener('pointerup', onEnd);
      el.removeEventListener('pointercancel', onEnd);
    };
    el.addEventListener('pointermove', onMove);
    el.addEventListener('pointerup', onEnd);
    el.addEventListener('pointercancel', onEnd);
  });
  el.addEventListener('dblclick', () => reset());
  el.addEventListener('keydown', (ev) => {
    const step = ev.shiftKey ? RESIZE_STEP_BIG : RESIZE_STEP;
    if (ev.key === keys.grow) apply(current() + step, true);
    else if (ev.key === keys.shrink) apply(current() - step, true);
    else if (ev.key === 'Home') reset();
    else return;
    ev.preventDefault();
  });
}

for (const el of document.querySelectorAll('.nets-resizer')) {
  wireDivider(el, 'x', 'resizing', currentNetsWidth, setNetsWidth,
    () => setNetsWidth(NETS_DEFAULT, true), { grow: 'ArrowRight', shrink: 'ArrowLeft' });
}
for (const el of document.querySelectorAll('.chat-resizer')) {
  wireDivider(el, 'y', 'resizing-v', currentChatHeight, setChatHeight,
    () => setChatHeight(defaultChatHeight(), true), { grow: 'ArrowUp', shrink: 'ArrowDown' });
}

// A resize, or a UI scale change (which fires none), re-fits both panes.
function refitPanes() {
  reclampNetsWidth();
  reclampChatHeight();
}

reclampNetsWidth();
requestAnimationFrame(() => reclampChatHeight());
window.addEventListener('resize', refitPanes);
onUiScaleChange(refitPanes);
