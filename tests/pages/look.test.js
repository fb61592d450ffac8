// The look in Chromium: palettes of both themes, layering, scaling and the
// stacked layout.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHarness } = require('./support/browser');
const { ROOT } = require('./support/paths');

let h;
before(async () => { h = await startHarness(); });
after(() => h.close());

const rootVars = (page, names) => page.evaluate((list) => {
  const cs = getComputedStyle(document.documentElement);
  return Object.fromEntries(list.map((n) => [n, cs.getPropertyValue(n).trim().toLowerCase()]));
}, names);

test('both palettes carry their values, and light changes everything but the fixed signals', async () => {
  // A sample across every family: property, dark, light.
  const rows = [
    ['--void', '#0a1019', '#eef2f7'], ['--panel-3', '#0b121c', '#ffffff'], ['--cyan', '#8ec5ff', '#1f5fa8'],
    ['--amber', '#e0a030', '#8a5a00'], ['--green', '#6fbf73', '#296e2d'], ['--red', '#ee6262', '#b3261e'],
    ['--text', '#d6e1eb', '#0f1b2b'], ['--sunk', 'rgba(6,11,18,0.55)', '#ffffff'],
    ['--cyan-30', 'rgba(142,197,255,0.3)', 'rgba(31,95,168,0.25)'], ['--cyan-16', 'rgba(142,197,255,0.16)', 'rgba(31,95,168,0.16)'],
    ['--amber-45', 'rgba(224,160,48,0.45)', 'rgba(138,90,0,0.45)'], ['--green-00', 'rgba(111,191,115,0)', 'rgba(41,110,45,0)'],
    ['--red-55', 'rgba(238,98,98,0.55)', 'rgba(179,38,30,0.55)'], ['--shadow-40', 'rgba(0,0,0,0.4)', 'rgba(15,27,43,0.12)'],
    ['--gold-edge', '#f0cf72', '#c99b33'], ['--gold-text', '#d8b04a', '#7a5c10'],
    ['--signin-card-top', 'rgba(14,26,46,0.92)', 'rgba(250,251,253,0.95)'],
  ];
  const fixed = [
    ['--mark-routine-bg', '#1b4a30'], ['--mark-restricted-ink', '#f3cc78'], ['--mark-high-bg', '#5e1c1c'],
    ['--signin-strip-ink', 'rgba(216,176,74,0.75)'], ['--signin-vignette', 'rgba(0,0,0,0.6)'],
    ['--backdrop-75', 'rgba(3,7,12,0.75)'], ['--shadow-60', 'rgba(0,0,0,0.6)'], ['--ink', '#03070c'],
    ['--gold-hi', '#ecc864'], ['--gold-lo', '#c99b33'], ['--gold-ink', '#1a1204'], ['--olive', '#5f7a3d'],
  ];
  const names = [...rows.map((r) => r[0]), ...fixed.map((r) => r[0])];
  const dark = await h.open({ shell: false });
  const light = await h.open({ shell: false, local: { quorix_theme: 'light' } });
  const d = await rootVars(dark, names);
  const l = await rootVars(light, names);
  for (const [name, dv, lv] of rows) {
    assert.equal(d[name].replace(/\s/g, ''), dv, `dark ${name}`);
    assert.equal(l[name].replace(/\s/g, ''), lv, `light ${name}`);
  }
  for (const [name, v] of fixed) {
    assert.equal(d[name].replace(/\s/g, ''), v, `dark ${name}`);
    assert.equal(l[name].replace(/\s/g, ''), v, `light ${name}`);
  }
  // Every colour property that the light theme redeclares does change.
  const css = fs.readFileSync(path.join(ROOT, 'pages/comms/styles/00-palette.css'), 'utf8');
  const lightBlock = css.slice(css.indexOf(':root[data-theme="light"]'));
  const redeclared = [...lightBlock.matchAll(/(--[\w-]+):/g)].map((m) => m[1])
    .filter((n) => !['--gold-glow'].includes(n)); // the halo's light value is its dark hue brighter
  const d2 = await rootVars(dark, redeclared);
  const l2 = await rootVars(light, redeclared);
  for (const n of redeclared) assert.notEqual(d2[n], l2[n], n);
  await dark.closeAll();
  await light.closeAll();
});

test('no colour literal stands outside the palette', () => {
  const dir = path.join(ROOT, 'pages/comms/styles');
  for (const name of fs.readdirSync(dir).filter((n) => n !== '00-palette.css')) {
    const css = fs.readFileSync(path.join(dir, name), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    assert.doesNotMatch(css, /#[0-9a-f]{3,8}\b|rgba?\(|hsla?\(/i, name);
  }
});

test('at 100 % and dark the root is unzoomed and carries no theme', async () => {
  const page = await h.open({ shell: false });
  const state = await page.evaluate(() => ({
    zoom: document.documentElement.style.zoom,
    uiZoom: getComputedStyle(document.documentElement).getPropertyValue('--ui-zoom').trim(),
    theme: document.documentElement.hasAttribute('data-theme'),
    errors: [],
  }));
  assert.deepEqual(state, { zoom: '100%', uiZoom: '1', theme: false, errors: [] });
  assert.deepEqual(page.pageErrors, []);
  await page.closeAll();
});

test('under the shell, after picking LIGHT and reloading, the first frame is already light', async () => {
  const page = await h.open({ prefs: { quorix_theme: 'dark', quorix_ui_scale: '100' } });
  await page.evaluate(() => { setTheme('light'); setUiScale(125); });
  // Record the root as the body is first inserted, before any page script runs.
  await page.evaluateOnNewDocument(() => {
    new MutationObserver((_, obs) => {
      if (!document.body) return;
      window.__atBody = {
        theme: document.documentElement.getAttribute('data-theme'),
        zoom: document.documentElement.style.zoom,
      };
      obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload({ waitUntil: 'load' });
  assert.deepEqual(await page.evaluate(() => window.__atBody), { theme: 'light', zoom: '125%' });
  await page.closeAll();
});

test('the layering ladder: modal over child dialog over dialog; toasts over the update notice; viewers on top', async () => {
  const page = await h.open({ shell: false, viewport: { width: 1280, height: 800 } });
  const topAtCentre = () => page.evaluate(() => {
    const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return el && (el.closest('.overlay, .toasts, .update-bar, .auth-screen') || {}).id;
  });
  await page.evaluate(() => { document.getElementById('accountsOverlay').hidden = false; });
  assert.equal(await topAtCentre(), 'accountsOverlay');
  await page.evaluate(() => { document.getElementById('profileOverlay').hidden = false; });
  assert.equal(await topAtCentre(), 'profileOverlay');
  await page.evaluate(() => { customConfirm('Remove?', 'sure'); });
  assert.equal(await topAtCentre(), 'modalOverlay');
  await page.evaluate(() => { document.getElementById('imgViewer').hidden = false; });
  assert.equal(await topAtCentre(), 'imgViewer');

  const z = await page.evaluate(() => Object.fromEntries(
    ['updateBar', 'accountsOverlay', 'whatsNewOverlay', 'toasts', 'authScreen', 'modalOverlay', 'vidViewer']
      .map((id) => [id, Number(getComputedStyle(document.getElementById(id)).zIndex)])));
  assert.deepEqual(z, { updateBar: 90, accountsOverlay: 100, whatsNewOverlay: 150, toasts: 200, authScreen: 200, modalOverlay: 300, vidViewer: 320 });
  await page.closeAll();
});

test('a dialog taller than the window scrolls to its title and to its buttons', async () => {
  const page = await h.open({ shell: false, viewport: { width: 1000, height: 400 } });
  const reach = await page.evaluate(() => {
    const overlay = document.getElementById('modalOverlay');
    showModal({ title: 'TALL', body: 'line\n'.repeat(80) });
    const title = document.getElementById('modalTitle');
    const ok = document.getElementById('modalOk');
    overlay.scrollTop = 0;
    const titleTop = title.getBoundingClientRect().top;
    overlay.scrollTop = overlay.scrollHeight;
    const okBottom = ok.getBoundingClientRect().bottom;
    return { titleTop, okBottom, height: innerHeight };
  });
  assert.ok(reach.titleTop >= 0, `title reachable at ${reach.titleTop}`);
  assert.ok(reach.okBottom <= reach.height, `buttons reachable at ${reach.okBottom}`);
  await page.closeAll();
});

test('at 150 % dialogs, sign-in and toasts scale with the frame and the chat input stays in the window', async () => {
  const page = await h.open({ shell: false, local: { quorix_ui_scale: '150' }, viewport: { width: 1280, height: 720 } });
  const m = await page.evaluate(() => {
    showToast('T', 'B');
    document.getElementById('authScreen').hidden = false;
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const input = rect('#netChatInput');
    const card = rect('.auth-card');
    document.getElementById('authScreen').hidden = true;
    showModal({ title: 'X' });
    return {
      dialog: rect('#modalOverlay .dialog').width, card: card.width, toast: rect('#toasts .toast').width,
      inputBottom: input.bottom, inputRight: input.right, w: innerWidth, h: innerHeight,
    };
  });
  assert.equal(Math.round(m.dialog), 480);
  assert.equal(Math.round(m.card), 570);
  assert.equal(Math.round(m.toast), 510);
  assert.ok(m.inputBottom <= m.h && m.inputRight <= m.w, JSON.stringify(m));
  await page.closeAll();
});

test('at 960 px the voice view keeps three columns; at 900 px it stacks with the transmit panel before the roster', async () => {
  const page = await h.open({ shell: false, viewport: { width: 960, height: 700 } });
  const layout = () => page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return { rail: r('#channels'), main: r('#voiceView > .main'), tx: r('.tx-panel') };
  });
  let l = await layout();
  assert.ok(l.rail.right <= l.main.left && l.main.right <= l.tx.left, 'three columns side by side');
  assert.equal(Math.round(l.tx.width), 300);
  await page.setViewport({ width: 900, height: 700 });
  l = await layout();
  assert.ok(l.rail.bottom <= l.tx.top && l.tx.bottom <= l.main.top, 'rail, transmit panel, main column');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.nets-resizer')).display), 'none');
  await page.closeAll();
});

test('reduced motion cuts animations and transitions to one 0.01 ms run', async () => {
  const page = await h.open({ shell: false, reducedMotion: true });
  const s = await page.evaluate(() => {
    showToast('T', 'B');
    const cs = getComputedStyle(document.querySelector('#toasts .toast'));
    const bar = getComputedStyle(document.getElementById('classifyBar'));
    return { toast: cs.animationName, transition: getComputedStyle(document.querySelector('button')).transitionDuration, bar: bar.animationDuration };
  });
  assert.equal(s.toast, 'none');
  assert.match(s.transition, /^1e-05s|0\.00001s$/);
  await page.closeAll();
});
