// The comms page's polls on the page clock (support/clock.js), moved on by the test.
//
//   const page = await openNets(h, server, { init: pageClock('intervals of a second or more') });
//   await advance(page, 10000);        // every timer due in the next 10 s ticks, in order,
//                                      // and the polls it started have answered and painted
//   init: fakeNotifications('granted') // window.Notification with that permission,
//                                      // recording into __notifications and __permissionAsked

'use strict';

// Runs in the page: every poll it has in flight (the pending step's status check
// too), every settle it started, then a frame.
async function quietInPage() {
  for (let i = 0; i < 20; i += 1) {
    const work = [...session.flights.values(), ...session.settles.values()];
    if (!work.length) break;
    await Promise.allSettled(work);
  }
  await new Promise((r) => requestAnimationFrame(() => r()));
}

async function quiet(page) {
  await page.evaluate(quietInPage);
}

// Moves the page's clock on in one-second steps, letting each step's polls answer
// and paint. The steps run in the page in one call: on a loaded machine every
// round trip to the page costs a scheduling wait of its own.
async function advance(page, ms) {
  await page.evaluate(async (total, quietSource) => {
    // eslint-disable-next-line no-eval
    const settle = (0, eval)(`(${quietSource})`);
    for (let t = 0; t < total; t += 1000) {
      __clock.advance(Math.min(1000, total - t));
      await settle();
    }
  }, ms, String(quietInPage));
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

module.exports = { quiet, advance, fakeNotifications };
