// The comms page's timers on a clock the test drives, for the polls.
//
//   const page = await openNets(h, server, { init: manualTimers });
//   await advance(page, 10000);        // every timer due in the next 10 s ticks, in order,
//                                      // and the polls it started have answered and painted
//   await page.evaluate(() => __timers.periods())   // the repeating timers armed
//   init: fakeNotifications('granted') // window.Notification with that permission,
//                                      // recording into __notifications and __permissionAsked
//   init: holdRequestTimers            // request time limits run only when the test says:
//                                      // __requestTimers.pending(), __requestTimers.expire(ms)
//
// Only repeating timers of a second or more are held back (the page's clock and
// polls, the pending step's check); shorter ones (the fake media's canvases) and
// every setTimeout run as usual.

'use strict';

const { painted } = require('./comms_session');

function manualTimers() {
  const realSet = window.setInterval.bind(window);
  const realClear = window.clearInterval.bind(window);
  const BASE = 1e6;
  const timers = [];
  let now = 0;
  window.setInterval = (fn, ms, ...args) => {
    if (typeof ms !== 'number' || ms < 1000) return realSet(fn, ms, ...args);
    timers.push({ fn, ms, next: now + ms, args, live: true });
    return BASE + timers.length;
  };
  window.clearInterval = (id) => {
    if (typeof id === 'number' && id > BASE) {
      const t = timers[id - BASE - 1];
      if (t) t.live = false;
    } else {
      realClear(id);
    }
  };
  window.__timers = {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.live && t.next <= end).sort((a, b) => a.next - b.next)[0];
        if (!due) break;
        now = due.next;
        due.next += due.ms;
        due.fn(...due.args);
      }
      now = end;
    },
    periods() { return timers.filter((t) => t.live).map((t) => t.ms); },
  };
}

// Every poll the page has in flight (the pending step's status check too),
// every settle it started, then a frame.
async function quiet(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 20; i += 1) {
      const work = [...session.flights.values(), ...session.settles.values()];
      if (!work.length) break;
      await Promise.allSettled(work);
    }
  });
  await painted(page);
}

// Moves the page's clock on in one-second steps, letting each step's polls answer.
async function advance(page, ms) {
  for (let t = 0; t < ms; t += 1000) {
    await page.evaluate((step) => __timers.advance(step), Math.min(1000, ms - t));
    await quiet(page);
  }
}

// The time limits the page sets on its requests, held instead of running
// (init: holdRequestTimers): __requestTimers.pending() lists the limits of the requests still out,
// expire(ms) runs the ones of that length as if the time had passed.
function holdRequestTimers() {
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  const held = new Map();
  let next = 1;
  window.setTimeout = (fn, ms, ...args) => {
    if (!/timedFetch/.test(String(new Error().stack))) return realSet(fn, ms, ...args);
    const id = -(next++);
    held.set(id, { fn, ms });
    return id;
  };
  window.clearTimeout = (id) => {
    if (!held.delete(id)) realClear(id);
  };
  window.__requestTimers = {
    pending: () => Array.from(held.values(), (t) => t.ms),
    expire(ms) {
      for (const [id, t] of Array.from(held)) {
        if (t.ms !== ms) continue;
        held.delete(id);
        t.fn();
      }
    },
  };
}

function fakeNotifications(permission) {
  return `(() => {
    window.__notifications = [];
    window.__permissionAsked = 0;
    class FakeNotification {
      constructor(title, options) { window.__notifications.push({ title, body: options && options.body, tag: options && options.tag }); }
      static async requestPermission() { window.__permissionAsked += 1; return FakeNotification.permission; }
    }
    FakeNotification.permission = ${JSON.stringify(permission)};
    window.Notification = FakeNotification;
  })();`;
}

module.exports = { manualTimers, quiet, advance, fakeNotifications, holdRequestTimers };
