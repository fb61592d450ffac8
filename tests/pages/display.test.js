// UI scale, overlay scale and theme: clamps, the first-paint decision, switching.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');
const { loadComms } = require('./support/page_dom');

test('stored values pass a clamp before any use', () => {
  const page = loadFragments(['00-prefs.js', '10-display.js'], {
    globals: { document: { documentElement: { style: { setProperty() {} }, setAttribute() {}, removeAttribute() {} }, getElementById: () => null } },
  });
  const { clampUiScale, clampOverlayScale, clampTheme } = page.context;
  const rows = [
    ['137', 100, 100], ['', 100, 100], ['abc', 100, 100], [null, 100, 100], ['90', 90, 100],
    ['150', 150, 150], ['110', 110, 110], ['125', 125, 125], ['100', 100, 100], ['125px', 125, 125],
  ];
  for (const [stored, ui, overlay] of rows) {
    assert.equal(clampUiScale(stored), ui, `ui ${stored}`);
    assert.equal(clampOverlayScale(stored), overlay, `overlay ${stored}`);
  }
  for (const [stored, theme] of [['light', 'light'], ['dark', 'dark'], ['LIGHT', 'dark'], ['Light', 'dark'], [null, 'dark'], [' light', 'dark']]) {
    assert.equal(clampTheme(stored), theme, `theme ${stored}`);
  }
});

// The first-paint script and the page script must decide the same for every
// storage state; the first paint alone is observed by taking the page script out.
test('first paint and the page script agree on every storage state', () => {
  const rows = [
    ['browser, local values', { local: { quorix_ui_scale: '125', quorix_theme: 'light' } }, '1.25', 'light'],
    ['browser, junk', { local: { quorix_ui_scale: '137', quorix_theme: 'Light' } }, '1', null],
    ['shell snapshot beats local', { shell: { prefs: { quorix_ui_scale: '150', quorix_theme: 'light' } }, local: { quorix_ui_scale: '90', quorix_theme: 'dark' } }, '1.5', 'light'],
    ['session beats snapshot', { shell: { prefs: { quorix_ui_scale: '150', quorix_theme: 'light' } }, session: { quorix_ui_scale: '110', quorix_theme: 'dark' } }, '1.1', null],
    ['shell without the keys falls to local', { shell: { prefs: {} }, local: { quorix_ui_scale: '90' } }, '0.9', null],
    ['blocked storage', { blockStorage: true }, '1', null],
  ];
  for (const [label, opts, zoom, theme] of rows) {
    const firstPaintOnly = loadComms({ ...opts, firstPaintOnly: true });
    // With the page script running, the page's own reading re-applies the same values.
    const full = loadComms(opts);
    for (const [which, dom] of [['first paint', firstPaintOnly], ['page script', full]]) {
      const root = dom.window.document.documentElement;
      assert.equal(root.style.getPropertyValue('--ui-zoom'), zoom, `${label}: ${which} zoom`);
      assert.equal(root.getAttribute('data-theme'), theme, `${label}: ${which} theme`);
    }
    assert.equal(full.window.eval('uiScale'), Math.round(Number(zoom) * 100), label);
  }
});

test('picking in the DISPLAY rows applies, stores and repaints; values outside the presets are ignored', () => {
  const dom = loadComms({ local: { quorix_overlay_scale: '90' } });
  const w = dom.window;
  const root = w.document.documentElement;
  const on = (box) => [...w.document.querySelectorAll(`#${box} button.on`)].map((b) => b.textContent);
  assert.deepEqual([on('uiScaleBox'), on('overlayScaleBox'), on('themeBox')], [['100%'], ['100%'], ['DARK']]);

  w.document.querySelector('#themeBox [data-t="light"]').click();
  w.document.querySelector('#uiScaleBox [data-s="125"]').click();
  w.document.querySelector('#overlayScaleBox [data-s="150"]').click();
  assert.equal(root.getAttribute('data-theme'), 'light');
  assert.equal(root.style.getPropertyValue('--ui-zoom'), '1.25');
  assert.deepEqual([on('uiScaleBox'), on('overlayScaleBox'), on('themeBox')], [['125%'], ['150%'], ['LIGHT']]);
  assert.deepEqual(['quorix_theme', 'quorix_ui_scale', 'quorix_overlay_scale'].map((k) => w.localStorage.getItem(k)), ['light', '125', '150']);
  assert.equal(w.eval('overlayScale'), 150);

  w.setUiScale(137);
  w.setTheme('LIGHT');
  w.setOverlayScale(90);
  assert.equal(w.eval('uiScale'), 125);
  assert.equal(w.eval('overlayScale'), 150);
  w.setTheme('dark');
  assert.equal(root.hasAttribute('data-theme'), false, 'dark removes the attribute');
});
