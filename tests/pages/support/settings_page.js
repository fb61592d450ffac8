// The built Hotkeys page (settings.html) in jsdom, with the shell's page interface
// recorded, a clock the test drives and a stand-in for the server's net list.
//
// How tests use it:
//   const { openSettings, CONFIG } = require('./support/settings_page');
//   const p = await openSettings({ config: { ...CONFIG(), bindings: [...] }, token: 'tok' });
//   p.click('save'); await p.settle();
//   p.status()                      -> { text, className }
//   p.calls('save_config')          -> [args, ...]
//   p.key({ key: 'm', code: 'KeyM', ctrlKey: true })   // a key-down on the focused element
//   p.mouse(3, element)             // a mouse-down of that button
//   p.send('quorix://ptt-test-hit', {...}); p.clock.advance(90000)
//   p.cfg()                         -> the page's configuration object, as edited
// Options: config (what get_config answers), answers (more shell plans, see
// shell_recorder.js; they win over the defaults), token (stored as quorix_token),
// nets (the server's list; or netAnswer(url, init) -> { status, json } or throws).
// The page is loaded once its first load has settled.

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');
const { BUILD_DIR } = require('./paths');
const { Clock } = require('./clock');
const { installShellRecorder } = require('./shell_recorder');

const PAGE_URL = 'https://app.quorix.test/settings.html';

// A configuration as get_config gives it, with the keys the page passes back untouched.
const CONFIG = () => ({
  server_origin: 'https://q.example',
  home_net: null,
  discord_mute_key: null,
  bindings: [],
  actions: [],
  overlay: { opacity: 85, geometry: { x: 10, y: 20, width: 320, height: 420, visible: false } },
  roster: { x: null, y: null, width: 320, height: 420, visible: false },
  cam: { x: null, y: null, width: 480, height: 300, visible: false },
  auto_enable_mic: true,
  prefs: { quorix_theme: 'dark' },
});

const NETS = () => [{ id: 'alpha', name: 'ALPHA NET' }, { id: 'bravo', name: 'BRAVO NET' }];

async function openSettings(opts = {}) {
  const html = fs.readFileSync(path.join(BUILD_DIR, 'settings.html'), 'utf8');
  const clock = new Clock();
  const fetches = [];
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  const answers = {
    get_config: { resolve: opts.config || CONFIG() },
    joystick_devices: { resolve: [] },
    can_bind: { resolve: true },
    set_joy_capture: { resolve: null },
    set_ptt_test: { resolve: null },
    save_config: { resolve: null },
    app_version: { resolve: '0.1.45' },
    ...(opts.answers || {}),
  };
  const netAnswer = opts.netAnswer || (() => ({ status: 200, json: opts.nets || NETS() }));
  let recorder;
  const dom = new JSDOM(html, {
    url: PAGE_URL,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      if (opts.token !== undefined) window.localStorage.setItem('quorix_token', opts.token);
      clock.install(window);
      window.fetch = async (url, init) => {
        fetches.push({ url: String(url), init });
        const a = await netAnswer(String(url), init);
        return {
          status: a.status,
          ok: a.status >= 200 && a.status < 300,
          json: async () => {
            if (a.text !== undefined) return JSON.parse(a.text);
            return JSON.parse(JSON.stringify(a.json));
          },
        };
      };
      installShellRecorder({ answers, kit: true }, window);
      recorder = window.__shellRecorder;
    },
  });
  const { window } = dom;
  const { document } = window;
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
  };
  await settle();
  const byId = (id) => (typeof id === 'string' ? document.getElementById(id) : id);
  const p = {
    dom,
    window,
    document,
    clock,
    fetches,
    errors,
    recorder,
    settle,
    $: byId,
    all: (selector) => [...document.querySelectorAll(selector)],
    // The page's own state (script globals such as cfg and nets).
    state: (name) => window.eval(name),
    cfg: () => window.eval('cfg'),
    calls: (cmd) => recorder.callsOf(cmd).map((c) => c.args),
    commands: () => recorder.calls.map((c) => c.cmd),
    status: () => ({ text: byId('status').textContent, className: byId('status').className }),
    // A click as the operator makes it: the mouse-down first, then the click.
    click(target) {
      const e = byId(target);
      e.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
      e.focus();
      e.click();
    },
    key(init, target) {
      const e = target ? byId(target) : (document.activeElement || document.body);
      const ev = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      e.dispatchEvent(ev);
      return ev;
    },
    mouse(button, target) {
      const e = target ? byId(target) : document.body;
      const ev = new window.MouseEvent('mousedown', { bubbles: true, cancelable: true, button });
      e.dispatchEvent(ev);
      return ev;
    },
    select(selectEl, value) {
      const s = byId(selectEl);
      s.value = value;
      s.dispatchEvent(new window.Event('change', { bubbles: true }));
    },
    send: (name, payload) => recorder.send(name, payload),
    // The configuration that the last SAVE sent.
    lastSaved() {
      const saves = recorder.callsOf('save_config');
      return saves.length ? saves[saves.length - 1].args.cfg : undefined;
    },
    close: () => window.close(),
  };
  return p;
}

module.exports = { openSettings, CONFIG, NETS, PAGE_URL };
