// Stands in for the desktop shell as the comms page sees it: the bridge globals
// window.__QUORIX_SHELL__, __QUORIX_ORIGIN__, __QUORIX_INVOKE__ and the injected
// preference snapshot window.__QUORIX_PREFS__.
//
// How tests use it:
//   Chromium: await page.evaluateOnNewDocument(installShellRecorder, { prefs: {...} });
//   jsdom:    beforeParse(win) { installShellRecorder({ prefs: {...} }, win); }
//   then read window.__shellRecorder.calls ([{cmd, args}] in call order) and steer
//   answers with window.__shellRecorder.answer(cmd, plan) or the `answers` option.
//
// Options: prefs (the snapshot; leave it out for an older shell without one),
// origin (default ""; when set, fetches of "/..." go to it, as the bridge routes
// them to the server), shell (false leaves every global out: a plain browser),
// answers {cmd: plan}. An answer plan is {resolve: value}, {reject: "text"},
// {throws: "text"} (invoke throws synchronously), {hang: true} (never answers),
// {hold: true} (kept in __shellRecorder.held until the test answers it with
// held[i].resolve(v) or .reject(text)), optionally with delayMs. Without a plan
// the recorder behaves like the shell: pref_set stores into
// __shellRecorder.store, prefs_get answers a copy of it, trust_set and trust_get
// keep secure text's key stores in __shellRecorder.trust (scope -> text; seeded
// by the `trust` option), diag answers null, and any other command is refused
// as unknown.
// kit: true also installs the shell's own page interface, window.__QUORIX_KIT__
// (invoke through the same recorder, event.listen, window.hide), as every window
// of the program has it: __shellRecorder.send(name, payload) delivers an event,
// listening(name) counts its handlers, and window.hide() is recorded as the
// call "window.hide".
// The function is self-contained so puppeteer can serialise it.

function installShellRecorder(options, win) {
  const w = win || window;
  const opts = options || {};
  if (opts.shell === false) return;
  const answers = Object.assign({}, opts.answers || {});
  const store = Object.assign({}, opts.prefs || {});
  const trust = Object.assign({}, opts.trust || {});
  const calls = [];
  const handlers = {};
  const recorder = {
    calls,
    store,
    trust,
    held: [],
    answer(cmd, plan) { answers[cmd] = plan; },
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd); },
    send(name, payload) { for (const h of (handlers[name] || []).slice()) h(payload, name); },
    listening(name) { return (handlers[name] || []).length; },
  };
  const builtIn = (cmd, args) => {
    if (cmd === 'pref_set') {
      store[args.key] = args.value;
      return null;
    }
    if (cmd === 'prefs_get') return Object.assign({}, store);
    if (cmd === 'trust_set') {
      trust[args.scope] = args.value;
      return null;
    }
    if (cmd === 'trust_get') return Object.prototype.hasOwnProperty.call(trust, args.scope) ? trust[args.scope] : null;
    if (cmd === 'diag') return null;
    throw new Error(`Command ${cmd} not found`);
  };
  w.__QUORIX_SHELL__ = true;
  w.__QUORIX_ORIGIN__ = opts.origin || '';
  if (opts.origin && typeof w.fetch === 'function') {
    const nativeFetch = w.fetch.bind(w);
    w.fetch = (input, init) => nativeFetch(
      typeof input === 'string' && input.startsWith('/') ? opts.origin + input : input, init);
  }
  if (opts.prefs !== undefined) w.__QUORIX_PREFS__ = JSON.parse(JSON.stringify(opts.prefs));
  w.__QUORIX_INVOKE__ = function (cmd, args) {
    const copy = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    calls.push({ cmd, args: copy });
    const plan = answers[cmd];
    if (plan && plan.throws !== undefined) throw new Error(plan.throws);
    const settle = () => {
      if (!plan) return builtIn(cmd, copy);
      if (plan.reject !== undefined) throw new Error(plan.reject);
      // A fresh copy per answer, as each answer crosses the channel as JSON.
      return plan.resolve === undefined ? null : JSON.parse(JSON.stringify(plan.resolve));
    };
    return new Promise((resolve, reject) => {
      if (plan && plan.hang) return;
      if (plan && plan.hold) {
        recorder.held.push({ cmd, args: copy, resolve, reject });
        return;
      }
      const run = () => {
        try { resolve(settle()); } catch (e) { reject(e); }
      };
      if (plan && plan.delayMs) setTimeout(run, plan.delayMs);
      else run();
    });
  };
  if (opts.kit) {
    w.__QUORIX_KIT__ = {
      invoke: w.__QUORIX_INVOKE__,
      event: {
        listen(name, handler) {
          (handlers[name] = handlers[name] || []).push(handler);
          return Promise.resolve(() => {
            handlers[name] = (handlers[name] || []).filter((h) => h !== handler);
          });
        },
      },
      window: {
        hide() {
          calls.push({ cmd: 'window.hide', args: {} });
          return Promise.resolve(null);
        },
      },
    };
  }
  w.__shellRecorder = recorder;
}

module.exports = { installShellRecorder };
