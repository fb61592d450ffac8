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
// origin (default ""), shell (false leaves every global out: a plain browser),
// answers {cmd: plan}. An answer plan is {resolve: value}, {reject: "text"},
// {throws: "text"} (invoke throws synchronously), {hang: true} (never answers),
// optionally with delayMs. Without a plan the recorder behaves like the shell:
// pref_set stores into __shellRecorder.store, prefs_get answers a copy of it,
// diag answers null, and any other command is refused as unknown.
// The function is self-contained so puppeteer can serialise it.

function installShellRecorder(options, win) {
  const w = win || window;
  const opts = options || {};
  if (opts.shell === false) return;
  const answers = Object.assign({}, opts.answers || {});
  const store = Object.assign({}, opts.prefs || {});
  const calls = [];
  const recorder = {
    calls,
    store,
    answer(cmd, plan) { answers[cmd] = plan; },
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd); },
  };
  const builtIn = (cmd, args) => {
    if (cmd === 'pref_set') {
      store[args.key] = args.value;
      return null;
    }
    if (cmd === 'prefs_get') return Object.assign({}, store);
    if (cmd === 'diag') return null;
    throw new Error(`Command ${cmd} not found`);
  };
  w.__QUORIX_SHELL__ = true;
  w.__QUORIX_ORIGIN__ = opts.origin || '';
  if (opts.prefs !== undefined) w.__QUORIX_PREFS__ = JSON.parse(JSON.stringify(opts.prefs));
  w.__QUORIX_INVOKE__ = function (cmd, args) {
    const copy = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    calls.push({ cmd, args: copy });
    const plan = answers[cmd];
    if (plan && plan.throws !== undefined) throw new Error(plan.throws);
    const settle = () => {
      if (!plan) return builtIn(cmd, copy);
      if (plan.reject !== undefined) throw new Error(plan.reject);
      return plan.resolve === undefined ? null : plan.resolve;
    };
    return new Promise((resolve, reject) => {
      if (plan && plan.hang) return;
      const run = () => {
        try { resolve(settle()); } catch (e) { reject(e); }
      };
      if (plan && plan.delayMs) setTimeout(run, plan.delayMs);
      else run();
    });
  };
  w.__shellRecorder = recorder;
}

module.exports = { installShellRecorder };
