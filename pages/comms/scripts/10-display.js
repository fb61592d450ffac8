// UI scale, overlay scale and theme: fixed presets, clamped before any use, applied
// on the document root (zoom there reaches the frame, every dialog, the sign-in
// screen and the toasts, and lays them out again so hit targets grow too).

const UI_SCALE_ALLOWED = [90, 100, 110, 125, 150];
const UI_SCALE_DEFAULT = 100;
const OVERLAY_SCALE_ALLOWED = [100, 110, 125, 150];
const OVERLAY_SCALE_DEFAULT = 100;
const THEME_ALLOWED = ['dark', 'light'];
const THEME_DEFAULT = 'dark';

function clampUiScale(value) {
  const n = parseInt(value, 10);
  return UI_SCALE_ALLOWED.includes(n) ? n : UI_SCALE_DEFAULT;
}

function clampOverlayScale(value) {
  const n = parseInt(value, 10);
  return OVERLAY_SCALE_ALLOWED.includes(n) ? n : OVERLAY_SCALE_DEFAULT;
}

function clampTheme(value) {
  return THEME_ALLOWED.includes(value) ? value : THEME_DEFAULT;
}

function applyUiScale(scale) {
  const root = document.documentElement;
  root.style.zoom = scale + '%';
  root.style.setProperty('--ui-zoom', String(scale / 100));
}

function applyTheme(theme) {
  if (theme === 'light') document.documentElement.setAttribute('data-theme', 'light');
  else document.documentElement.removeAttribute('data-theme');
}

// What lays itself out by the zoom (the resizable panes, 30-resizers.js) registers
// here: a zoom change fires no resize event, so they are told.
const uiScaleWatchers = [];

function onUiScaleChange(refit) {
  uiScaleWatchers.push(refit);
}

let uiScale = clampUiScale(prefRead('quorix_ui_scale'));
applyUiScale(uiScale);
let uiTheme = clampTheme(prefRead('quorix_theme'));
applyTheme(uiTheme);
let overlayScale = clampOverlayScale(prefRead('quorix_overlay_scale'));

// Pointer coordinates and the window width stay unzoomed; authored lengths do not.
function uiZoom() {
  const z = uiScale / 100;
  return Number.isFinite(z) && z > 0 ? z : 1;
}

function paintSegRow(boxId, attr, value) {
  const box = document.getElementById(boxId);
  if (!box) return;
  for (const btn of box.querySelectorAll(`button[${attr}]`)) {
    btn.classList.toggle('on', btn.getAttribute(attr) === String(value));
  }
}

function setUiScale(value) {
  const n = Number(value);
  if (!UI_SCALE_ALLOWED.includes(n)) return;
  uiScale = n;
  prefWrite('quorix_ui_scale', n);
  applyUiScale(n);
  paintSegRow('uiScaleBox', 'data-s', n);
  for (const refit of uiScaleWatchers) refit();
}

function setOverlayScale(value) {
  const n = Number(value);
  if (!OVERLAY_SCALE_ALLOWED.includes(n)) return;
  overlayScale = n;
  prefWrite('quorix_overlay_scale', n);
  paintSegRow('overlayScaleBox', 'data-s', n);
}

function setTheme(value) {
  if (!THEME_ALLOWED.includes(value)) return;
  uiTheme = value;
  prefWrite('quorix_theme', value);
  applyTheme(value);
  paintSegRow('themeBox', 'data-t', value);
}

function wireSegRow(boxId, attr, paintValue, onPick) {
  const box = document.getElementById(boxId);
  if (!box) return;
  box.addEventListener('click', (ev) => {
    const btn = ev.target instanceof Element ? ev.target.closest(`button[${attr}]`) : null;
    if (btn && box.contains(btn)) onPick(btn.getAttribute(attr));
  });
  paintSegRow(boxId, attr, paintValue);
}

wireSegRow('uiScaleBox', 'data-s', uiScale, (v) => setUiScale(v));
wireSegRow('overlayScaleBox', 'data-s', overlayScale, (v) => setOverlayScale(v));
wireSegRow('themeBox', 'data-t', uiTheme, (v) => setTheme(v));
