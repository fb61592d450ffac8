// The overlay, roster and cam pages in jsdom, as their side windows load them:
// the shell's page interface (window.__QUORIX_KIT__) is a fake that records
// commands, emitted events and window operations, and a clock the test drives
// stands in for timers.
//
// How tests use it:
//   const { loadSidePage, fakeKit } = require('./support/side_page');
//   const kit = fakeKit({ overlay_mode: { resolve: true } });
//   const env = await loadSidePage('overlay.html', { kit });
//   kit.send('quorix://state', snapshot);     // an event from the shell
//   kit.emitted -> [{ name, payload }];  kit.calls -> [{ cmd, args }];  kit.windowCalls -> [{ op, arg }]
//   env.clock.advance(300);  await env.settle();
//   env.mutations(() => kit.send(...)) -> how many DOM mutations the call caused
// Answer plans per command (and per window operation, as 'window.isVisible'):
// {resolve: v}, {reject: "text"}, {throws: "text"}, {hang: true}; unplanned answers null.
// Options of fakeKit: noEvents (an interface without events), emitRejects (every emit rejects).

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole, ResourceLoader } = require('jsdom');
const { BUILD_DIR } = require('./paths');
const { Clock } = require('./clock');

const ORIGIN = 'https://app.quorix.test';

// The files a page loads come from the built tree, as the shell serves them
// from its embedded copy; nothing is fetched from anywhere else.
class BuiltTree extends ResourceLoader {
  fetch(url) {
    const u = new URL(url);
    const file = path.join(BUILD_DIR, decodeURIComponent(u.pathname));
    if (u.origin !== ORIGIN || !file.startsWith(BUILD_DIR + path.sep) || !fs.existsSync(file)) {
      return Promise.reject(new Error(`${url}: not in the built tree (404)`));
    }
    return Promise.resolve(fs.readFileSync(file));
  }
}

function answer(plan) {
  if (plan && plan.throws !== undefined) throw new Error(plan.throws);
  if (plan && plan.hang) return new Promise(() => {});
  if (plan && plan.reject !== undefined) return Promise.reject(plan.reject);
  return Promise.resolve(plan && plan.resolve !== undefined ? plan.resolve : null);
}

function fakeKit(plans = {}, opts = {}) {
  const calls = [];
  const emitted = [];
  const windowCalls = [];
  const handlers = new Map();
  const event = {
    emit(name, payload) {
      emitted.push({ name, payload: payload === undefined ? undefined : JSON.parse(JSON.stringify(payload)) });
      return opts.emitRejects ? Promise.reject('no listener') : Promise.resolve();
    },
    emitTo(label, name, payload) {
      emitted.push({ label, name, payload });
      return Promise.resolve();
    },
  };
  if (!opts.noEvents) {
    event.listen = (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return Promise.resolve(() => {});
    };
  }
  const windowOps = {};
  for (const op of ['isVisible', 'hide', 'show', 'startDragging', 'startResizeDragging']) {
    windowOps[op] = (arg) => {
      windowCalls.push({ op, arg });
      return answer(plans[`window.${op}`]);
    };
  }
  const api = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      return answer(plans[cmd]);
    },
    event,
    window: windowOps,
  };
  return {
    api,
    calls,
    emitted,
    windowCalls,
    plan(cmd, plan) { plans[cmd] = plan; },
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd); },
    emittedOf(name) { return emitted.filter((e) => e.name === name).map((e) => e.payload); },
    listening(name) { return (handlers.get(name) || []).length; },
    send(name, payload) { for (const h of handlers.get(name) || []) h(payload, name); },
  };
}

async function loadSidePage(name, opts = {}) {
  const html = fs.readFileSync(path.join(BUILD_DIR, name), 'utf8');
  const clock = new Clock();
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  let loaded;
  const dom = new JSDOM(html, {
    url: `${ORIGIN}/${name}`,
    runScripts: 'dangerously',
    resources: new BuiltTree(),
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      for (const [k, v] of Object.entries(opts.local || {})) window.localStorage.setItem(k, v);
      clock.install(window, { date: true });
      if (opts.kit) window.__QUORIX_KIT__ = opts.kit.api;
      loaded = new Promise((resolve) => window.addEventListener('load', resolve));
    },
  });
  await loaded;
  const { window } = dom;
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  await settle();
  return {
    dom,
    window,
    document: window.document,
    clock,
    errors,
    settle,
    $: (sel) => window.document.querySelector(sel),
    $$: (sel) => [...window.document.querySelectorAll(sel)],
    // A value built in the page, as plain data of this realm.
    plain: (value) => JSON.parse(JSON.stringify(value)),
    // How many DOM mutations `fn` caused (jsdom delivers records at the microtask checkpoint).
    async mutations(fn) {
      const records = [];
      const observer = new window.MutationObserver((list) => records.push(...list));
      observer.observe(window.document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      fn();
      await settle();
      observer.disconnect();
      return records.length;
    },
    press(el) { el.dispatchEvent(new window.Event('pointerdown', { bubbles: true })); },
    release() { window.dispatchEvent(new window.Event('pointerup', { bubbles: true })); },
    click(el) { el.dispatchEvent(new window.MouseEvent('click', { bubbles: true })); },
  };
}

module.exports = { loadSidePage, fakeKit };
