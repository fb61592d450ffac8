// Loads comms page script fragments into a bare node VM context, for logic that
// needs no DOM (or only the bits a test supplies), with a clock the test drives.
//
// How tests use it:
//   const { loadFragments } = require('./support/page_script');
//   const page = loadFragments(['00-prefs.js'], { globals: { __QUORIX_PREFS__: {...} } });
//   page.run('prefWrite("quorix_theme", "light")');
//   page.clock.advance(250);            // fires due timers in order
//   page.local.dump()                   // what local storage holds
//   page.sessionSteps                   // { signIn, signOut, account: Map } name -> step
// opts.edit: { 'name.js': (text) => text } changes a fragment's source before it
// runs, as a change to the file would.
// `window` inside the fragments is the context itself, as in a browser; storage is
// an in-memory Storage (blocked: true makes every access throw). Without the
// session fragment, the sections' sign-in, sign-out and account steps land in sessionSteps.

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SCRIPTS_DIR } = require('./paths');
const { Clock } = require('./clock');

class MemoryStorage {
  constructor(seed, blocked) {
    this.map = new Map(Object.entries(seed || {}));
    this.blocked = !!blocked;
  }
  check() { if (this.blocked) throw new Error('SecurityError: storage is blocked'); }
  getItem(k) { this.check(); return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.check(); this.map.set(k, String(v)); }
  removeItem(k) { this.check(); this.map.delete(k); }
  dump() { return Object.fromEntries(this.map); }
}

function loadFragments(names, opts = {}) {
  const clock = new Clock();
  const local = new MemoryStorage(opts.local, opts.blockStorage);
  const session = new MemoryStorage(opts.session, opts.blockStorage);
  const RealDate = Date;
  class ClockDate extends RealDate {
    constructor(...a) { super(...(a.length ? a : [clock.now])); }
    static now() { return clock.now; }
  }
  const sessionSteps = { signIn: new Map(), signOut: new Map(), account: new Map() };
  const context = vm.createContext({
    onSignIn: (name, run) => { sessionSteps.signIn.set(name, run); },
    onSignOut: (name, run) => { sessionSteps.signOut.set(name, run); },
    onAccountChange: (name, run) => { sessionSteps.account.set(name, run); },
    localStorage: local,
    sessionStorage: session,
    Date: ClockDate,
    console,
    TextEncoder,
    TextDecoder,
    AbortController,
    ...(opts.globals || {}),
  });
  clock.install(context);
  vm.runInContext('var window = globalThis;', context);
  for (const name of names) {
    const file = path.join(SCRIPTS_DIR, name);
    const edit = (opts.edit || {})[name];
    const text = fs.readFileSync(file, 'utf8');
    vm.runInContext(edit ? edit(text) : text, context, { filename: file });
  }
  return {
    context,
    sessionSteps,
    clock,
    local,
    session,
    run: (code) => vm.runInContext(code, context),
  };
}

module.exports = { loadFragments, MemoryStorage };
