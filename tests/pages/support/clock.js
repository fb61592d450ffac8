// The one clock page tests drive: the timers of the code under test go on it
// instead of on real time, and run only when the test moves it on.
//
// Code the test loads itself gets the clock's functions as its timers:
//   const clock = new Clock();
//   clock.install(context);           // a VM context or a jsdom window: its setTimeout,
//                                      // clearTimeout, setInterval, clearInterval (and,
//                                      // with { date: true }, Date.now) are the clock's
//   clock.advance(250);               // fires the timers due in the next 250 ms, in order
//   clock.timers.size                 // timers still armed
//   clock.delays(), clock.periods()   // the delays of the timeouts armed, the periods of the intervals
//
// The comms page in Chromium gets one with pageClock(rules...) as its init script:
// the timers the rules pick go on `window.__clock` (the same class), every other
// timer runs on real time, since the media library, the page's paints and the
// fakes need it. The page's time of day is the clock's (Date.now, and a Date made
// without arguments): it starts at the real time the page loaded and moves only
// when the test moves the clock, so an age the page works out (a watcher gone
// stale, a throttle's window) or the time it shows never depends on how long the
// machine took between the test's steps.
//   const page = await openComms(h, server, { init: pageClock('intervals of a second or more') });
//   await page.evaluate(() => __clock.advance(4000));   // the polls due in 4 s run, in order
//   await page.evaluate(() => __clock.delays())          // the timeouts it holds, by delay
//   await page.evaluate(() => __clock.take(() => handle()));   // the timers handle() arms, whatever the rules
// The rules are named in PAGE_RULES below; a test with a rule of its own adds it there.

'use strict';

class Clock {
  constructor(start = 1_000_000) {
    this.now = start;
    this.timers = new Map();
    // Far above the ids a browser hands out, so a page's own timers and the clock's never share one.
    this.seq = 1_000_000_000;
  }

  setTimeout(fn, ms, ...args) {
    const id = ++this.seq;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { id, at: this.now + delay, delay, fn: () => fn(...args) });
    return id;
  }

  clearTimeout(id) { this.timers.delete(id); }

  setInterval(fn, ms, ...args) {
    const id = ++this.seq;
    const period = Math.max(1, Number(ms) || 0);
    const arm = (from) => this.timers.set(id, { id, at: from + period, period, fn: () => { arm(this.now); fn(...args); } });
    arm(this.now);
    return id;
  }

  clearInterval(id) { this.timers.delete(id); }

  has(id) { return this.timers.has(id); }

  // Fires every timer due by now + ms, earliest first (equal times in the order armed),
  // with `now` at each timer's own time while it runs.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let due = null;
      for (const t of this.timers.values()) {
        if (t.at <= end && (!due || t.at < due.at || (t.at === due.at && t.id < due.id))) due = t;
      }
      if (!due) break;
      if (due.period === undefined) this.timers.delete(due.id);
      this.now = due.at;
      due.fn();
    }
    this.now = end;
  }

  // The delays the waiting timeouts were armed with, and the periods of the intervals.
  delays() { return [...this.timers.values()].filter((t) => t.period === undefined).map((t) => t.delay); }
  periods() { return [...this.timers.values()].filter((t) => t.period !== undefined).map((t) => t.period); }

  // Makes this clock the timers of `target` (a VM context or a window).
  install(target, { date = false } = {}) {
    target.setTimeout = (fn, ms, ...args) => this.setTimeout(fn, ms, ...args);
    target.clearTimeout = (id) => this.clearTimeout(id);
    target.setInterval = (fn, ms, ...args) => this.setInterval(fn, ms, ...args);
    target.clearInterval = (id) => this.clearInterval(id);
    if (date) target.Date.now = () => this.now;
    return this;
  }
}

// Which of the comms page's timers a page clock takes, by what a test drives.
// Each is page code run at the time the timer is armed: kind is 'timeout' or
// 'interval', ms its delay or period.
const PAGE_RULES = {
  // The page's clock, its polls and the pending step's check.
  'intervals of a second or more': (kind, ms) => kind === 'interval' && ms >= 1000,
  // The time limit of every request (timedFetch's own timer, and the one a
  // secure message list asked of its worker runs under).
  'request limits': (kind) => kind === 'timeout' && /\b(timedFetch|askSecureList)\b/.test(String(new Error().stack)),
  // The start-up check's next try.
  'start-up retries': (kind, ms) => {
    // Looked up at each call: the constant is not declared when the rule is installed.
    try { return kind === 'timeout' && ms === BOOT_RETRY_MS; } catch (_) { return false; }
  },
  // How long LOG OUT waits for joins still connecting.
  'logout join wait': (kind) => kind === 'timeout' && /\bwaitForJoins\b/.test(String(new Error().stack)),
  // How long a toast stays up.
  'toast life': (kind) => kind === 'timeout' && /\bshowToast\b/.test(String(new Error().stack)),
  // How long the transmit gate waits on the media library before moving on.
  'transmit gate deadlines': (kind) => kind === 'timeout' && /\bwithinDeadline\b/.test(String(new Error().stack)),
  // Nothing but what __clock.take(fn) catches.
  none: () => false,
};

// Installs a Clock in the page as `window.__clock`, taking the timers any of the rules picks.
function installPageClock(ClockClass, rules) {
  const RealDate = Date;
  const clock = new ClockClass(RealDate.now());
  RealDate.now = () => clock.now;
  window.Date = new Proxy(RealDate, {
    construct: (target, args, made) => Reflect.construct(target, args.length ? args : [clock.now], made),
    apply: () => new RealDate(clock.now).toString(),
  });
  const real = {
    setTimeout: window.setTimeout.bind(window),
    clearTimeout: window.clearTimeout.bind(window),
    setInterval: window.setInterval.bind(window),
    clearInterval: window.clearInterval.bind(window),
  };
  let taking = 0;
  // A plain loop: the rules that read the stack find the page's caller a few frames up.
  const takes = (kind, ms) => {
    if (taking > 0) return true;
    for (const rule of rules) if (rule(kind, typeof ms === 'number' ? ms : Number(ms) || 0)) return true;
    return false;
  };
  window.setTimeout = (fn, ms, ...args) => (takes('timeout', ms) ? clock.setTimeout(fn, ms, ...args) : real.setTimeout(fn, ms, ...args));
  window.setInterval = (fn, ms, ...args) => (takes('interval', ms) ? clock.setInterval(fn, ms, ...args) : real.setInterval(fn, ms, ...args));
  window.clearTimeout = (id) => (clock.has(id) ? clock.clearTimeout(id) : real.clearTimeout(id));
  window.clearInterval = (id) => (clock.has(id) ? clock.clearInterval(id) : real.clearInterval(id));
  // Every timer `fn` arms while it runs goes on the clock; answers what fn answers.
  clock.take = (fn) => {
    taking += 1;
    try { return fn(); } finally { taking -= 1; }
  };
  window.__clock = clock;
}

// The init script that gives the comms page one clock, taking the timers of the
// rules named (of PAGE_RULES).
function pageClock(...ruleNames) {
  const rules = ruleNames.map((name) => {
    if (!PAGE_RULES[name]) throw new Error(`no page clock rule "${name}"; the rules: ${Object.keys(PAGE_RULES).join(', ')}`);
    return String(PAGE_RULES[name]);
  });
  return `(${installPageClock})(${Clock}, [${rules.join(', ')}]);`;
}

module.exports = { Clock, pageClock, PAGE_RULES };
