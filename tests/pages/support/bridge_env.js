// The desktop bridge in jsdom, run the way the shell runs it: the main window's
// initialisation script (origin and preference lines, then the bridge, all inside
// the top-frame test) executes before the document is parsed, against a fake of
// the shell's page interface and a clock the test drives.
//
// How tests use it:
//   const { loadBridge, fakeShell } = require('./support/bridge_env');
//   const shell = fakeShell({ overlay_mode: { resolve: true } });
//   const env = await loadBridge({ html: '<input id="chat">', shell, origin: 'https://q.example' });
//   (it resolves once the document is parsed and the bridge's boot steps have run)
//   env.window.fetch('/api/health');  env.fetches -> [{ input, init }]
//   await env.settle();                // lets answered promises run
//   env.clock.advance(1000);           // fires timers and intervals in order
//   shell.calls -> [{ cmd, args }];  shell.send('quorix://update', {...})
// Options: html (the body, or a whole document when it starts with "<!"); shell (a
// fakeShell, installed as window.__QUORIX_KIT__, or null for no page interface);
// origin; prefs; local (storage seeded before the bridge runs); blockStorage;
// page(window) (runs after the bridge and before parsing, as early page scripts would).

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');
const { ROOT } = require('./paths');
const { Clock } = require('./clock');

const BRIDGE_FILE = path.join(ROOT, 'pages/bridge.js');

// The shell's template: top-frame test, the two configuration lines, the bridge.
function initScript(origin, prefs) {
  return 'if (window.top === window.self) {\n' +
    `window.__QUORIX_ORIGIN__ = ${JSON.stringify(origin)};\n` +
    `window.__QUORIX_PREFS__ = ${JSON.stringify(prefs)};\n` +
    fs.readFileSync(BRIDGE_FILE, 'utf8') + '\n' +
    '}\n';
}

// A fake of the shell's page interface (window.__QUORIX_KIT__). Answer plans per command: {resolve: v}, {reject: "text"},
// {throws: "text"} (invoke throws at once), {hang: true}. Unplanned commands answer null.
function fakeShell(plans = {}, opts = {}) {
  const calls = [];
  const emitted = [];
  const handlers = new Map();
  const event = {
    emit(name, payload) { emitted.push({ name, payload }); return Promise.resolve(); },
    emitTo(label, name, payload) { emitted.push({ label, name, payload }); return Promise.resolve(); },
  };
  if (!opts.noEvents) {
    event.listen = (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return Promise.resolve(() => {});
    };
  }
  const api = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const plan = plans[cmd];
      if (plan && plan.throws !== undefined) throw new Error(plan.throws);
      if (plan && plan.hang) return new Promise(() => {});
      // The shell rejects with its failure text, not an Error.
      if (plan && plan.reject !== undefined) return Promise.reject(plan.reject);
      return Promise.resolve(plan && plan.resolve !== undefined ? plan.resolve : null);
    },
    event,
  };
  return {
    api,
    calls,
    emitted,
    plan(cmd, plan) { plans[cmd] = plan; },
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd); },
    listening(name) { return (handlers.get(name) || []).length; },
    send(name, payload) { for (const h of handlers.get(name) || []) h(payload, name); },
  };
}

async function loadBridge(opts = {}) {
  const html = opts.html || '';
  const doc = html.startsWith('<!') ? html : `<!DOCTYPE html><html><head></head><body>${html}</body></html>`;
  const clock = new Clock();
  let parsed;
  const fetches = [];
  // Page errors and console errors are kept for the test instead of printed.
  const errors = [];
  const consoleErrors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  virtualConsole.on('error', (...args) => consoleErrors.push(args));
  const dom = new JSDOM(doc, {
    url: 'https://app.quorix.test/index.html',
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      // jsdom lacks isContentEditable; this follows the attribute's inheritance as browsers do.
      if (!('isContentEditable' in window.HTMLElement.prototype)) {
        Object.defineProperty(window.HTMLElement.prototype, 'isContentEditable', {
          configurable: true,
          get() {
            for (let el = this; el && el.getAttribute; el = el.parentElement) {
              const v = el.getAttribute('contenteditable');
              if (v === null || v.toLowerCase() === 'inherit') continue;
              return v === '' || v.toLowerCase() === 'true' || v.toLowerCase() === 'plaintext-only';
            }
            return false;
          },
        });
      }
      for (const [k, v] of Object.entries(opts.local || {})) window.localStorage.setItem(k, v);
      if (opts.blockStorage) {
        Object.defineProperty(window, 'localStorage', {
          configurable: true,
          get() { throw new window.DOMException('storage is blocked', 'SecurityError'); },
        });
      }
      clock.install(window, { date: true });
      // jsdom has no fetch; this one records what the bridge hands on.
      window.fetch = function (input, init) {
        fetches.push({ input, init, self: this });
        return Promise.resolve({ ok: true, status: 200 });
      };
      if (opts.shell) window.__QUORIX_KIT__ = opts.shell.api;
      window.eval(initScript(opts.origin === undefined ? '' : opts.origin, opts.prefs || {}));
      if (opts.page) opts.page(window);
      parsed = new Promise((resolve) => window.document.addEventListener('DOMContentLoaded', resolve));
    },
  });
  await parsed;
  const { window } = dom;
  return {
    dom,
    window,
    document: window.document,
    clock,
    fetches,
    errors,
    consoleErrors,
    // Runs a classic script in the page, sharing its top-level bindings like a <script>.
    script(text) {
      const s = window.document.createElement('script');
      s.textContent = text;
      window.document.head.appendChild(s);
      s.remove();
    },
    settle: () => new Promise((resolve) => setImmediate(resolve)),
  };
}

module.exports = { loadBridge, fakeShell, initScript, BRIDGE_FILE };
