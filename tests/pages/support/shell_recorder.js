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
// __shellRecorder.store, prefs_get answers a copy of it, trust_get, trust_set
// and trust_move keep secure text's key stores in __shellRecorder.trust (scope
// -> text; seeded by the `trust` option) as the program does (a save over a
// revision that is no longer stored is refused with what is), diag answers
// null, and any other command is refused as unknown. __shellRecorder.shell(cmd,
// args) is that behaviour alone, unrecorded. The plan {call: "name"} hands the
// call to window[name](cmd, args), a function the test exposed (another
// window's shell, say), whose promise answers it.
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
    shell: (cmd, args) => builtIn(cmd, args),
    send(name, payload) { for (const h of (handlers[name] || []).slice()) h(payload, name); },
    listening(name) { return (handlers[name] || []).length; },
  };
  // A stored text's revision: any digest of it does.
  const revision = (text) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
    return `${h.toString(16)}-${text.length}`;
  };
  const has = (scope) => Object.prototype.hasOwnProperty.call(trust, scope);
  const kept = (scope) => (has(scope) ? { text: trust[scope], rev: revision(trust[scope]) } : null);
  const builtIn = (cmd, args) => {
    if (cmd === 'pref_set') {
      store[args.key] = args.value;
      return null;
    }
    if (cmd === 'prefs_get') return Object.assign({}, store);
    if (cmd === 'trust_set') {
      if (!('base' in args)) throw new Error('invalid args `base` for command `trust_set`: command trust_set missing required key base');
      if ((has(args.scope) ? revision(trust[args.scope]) : null) !== args.base) return { saved: false, current: kept(args.scope) };
      trust[args.scope] = args.value;
      return { saved: true, rev: revision(args.value) };
    }
    if (cmd === 'trust_get') return kept(args.scope);
    if (cmd === 'trust_move') {
      if (!has(args.scope) && has(args.from)) {
        trust[args.scope] = trust[args.from];
        delete trust[args.from];
      }
      return kept(args.scope);
    }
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
    if (plan && plan.call) {
      return Promise.resolve(w[plan.call](cmd, copy)).then((v) => (v === undefined ? null : JSON.parse(JSON.stringify(v))));
    }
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
