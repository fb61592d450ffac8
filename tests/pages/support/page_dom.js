// The built comms page in jsdom, for tests that need markup and scripts but no
// layout. The first-paint and page scripts run; the LiveKit library (an outside
// file) is not loaded.
//
// How tests use it:
//   const { loadComms } = require('./support/page_dom');
//   const { window } = loadComms({ shell: { prefs: {...} }, local: {...} });
//   window.prefWrite('quorix_theme', 'light');
// Options: shell (shell recorder options; leave out for a plain browser), local
// and session (storage seeded before any script), blockStorage (every storage
// access throws, as when the browser blocks it), beforeScripts(window),
// firstPaintOnly (the page script is left out, to see what the head script did).

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { after } = require('node:test');
const { JSDOM } = require('jsdom');
const { installShellRecorder } = require('./shell_recorder');
const { BUILD_DIR } = require('./paths');

function builtIndex() {
  return fs.readFileSync(path.join(BUILD_DIR, 'index.html'), 'utf8');
}

// The page arms its repeating timers (the polls) when it loads; a window left
// open would keep the test file's process alive after its last test.
// Closing takes the document away; observers still connected would hear the
// teardown's own mutations and run page code against no document.
const opened = new Set();
const observersOf = new WeakMap();
after(() => {
  for (const dom of opened) {
    for (const o of observersOf.get(dom.window) || []) o.disconnect();
    dom.window.close();
  }
  opened.clear();
});

function trackObservers(window) {
  const list = [];
  observersOf.set(window, list);
  const Native = window.MutationObserver;
  window.MutationObserver = class extends Native {
    constructor(cb) {
      super(cb);
      list.push(this);
    }
  };
}

function loadComms(opts = {}) {
  let html = builtIndex();
  if (opts.firstPaintOnly) {
    const at = html.lastIndexOf('<script>');
    html = html.slice(0, at) + html.slice(html.indexOf('</script>', at) + '</script>'.length);
  }
  const dom = new JSDOM(html, {
    url: 'https://quorix.test/index.html',
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(window) {
      trackObservers(window);
      for (const [k, v] of Object.entries(opts.local || {})) window.localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(opts.session || {})) window.sessionStorage.setItem(k, v);
      if (opts.blockStorage) {
        for (const name of ['localStorage', 'sessionStorage']) {
          Object.defineProperty(window, name, {
            configurable: true,
            get() { throw new window.DOMException('storage is blocked', 'SecurityError'); },
          });
        }
      }
      if (opts.shell) installShellRecorder(opts.shell, window);
      if (opts.beforeScripts) opts.beforeScripts(window);
    },
  });
  opened.add(dom);
  return dom;
}

module.exports = { loadComms, builtIndex };
