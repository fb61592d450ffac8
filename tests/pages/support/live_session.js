// The comms page's polls on the page clock (support/clock.js), moved on by the test.
//
//   const page = await openNets(h, server, { init: pageClock('intervals of a second or more') });
//   await advance(page, 10000);        // every timer due in the next 10 s ticks, in order,
//                                      // and the polls it started have answered and painted
//   init: fakeNotifications('granted') // window.Notification with that permission,
//                                      // recording into __notifications and __permissionAsked

'use strict';

const { painted } = require('./comms_session');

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
    await page.evaluate((step) => __clock.advance(step), Math.min(1000, ms - t));
    await quiet(page);
  }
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
