// The desktop bridge over the built comms page in Chromium, against the fake
// server: the check-in tells the hotkey dispatcher whether an operator is signed
// in, as the page itself has it, through a real sign-in, a pending account and
// LOG OUT.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { installAccountRoutes } = require('./support/fake_server');
const { settled, answerModal } = require('./support/comms_session');
const { useBrowserAndServer } = require('./support/suite');
const { initScript } = require('./support/bridge_env');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const DISCORD_ANSWERS = {
  discord_redirect_uri: { resolve: 'http://127.0.0.1:47821/callback' },
  discord_login: { resolve: 'CODE-1' },
};

function world() {
  server.log.length = 0;
  server.routes = [];
  installAccountRoutes(server, {
    accounts: [
      { id: 'a1', callsign: 'ALPHA', discord_username: 'alpha', status: 'approved', role: 'member' },
      { id: 'p2', callsign: 'PAPA', discord_username: 'papa', status: 'pending', role: 'member' },
    ],
    tokens: { 'tok-p': 'p2' },
    discordAccount: 'a1',
  });
}

// The main window as the shell builds it: its page interface (the recorder's),
// then the bridge, before any script of the page. One tab for the file.
let tab = null;
async function openMain(local = {}) {
  const opts = { local, viewport: { width: 1400, height: 900 } };
  if (tab) await tab.reopen(opts);
  else {
    tab = await h.open({
      ...opts, origin: server.origin, kit: true, answers: DISCORD_ANSWERS, init: initScript(server.origin, {}),
    });
  }
  await settled(tab);
  return tab;
}
afterEach(() => tab?.park());

// The signed-in flag of every check-in so far.
const pings = (page) => page.evaluate(() => __shellRecorder.callsOf('webview_ping').map((c) => c.args.signedIn));

// What the next `count` check-ins say (the bridge checks in once a second).
async function nextCheckIns(page, count) {
  const from = (await pings(page)).length;
  await page.waitForFunction((want) => __shellRecorder.callsOf('webview_ping').length >= want, {}, from + count);
  return (await pings(page)).slice(from, from + count);
}

test('the check-in follows a real sign-in and LOG OUT on the comms page', async () => {
  world();
  const page = await openMain();
  assert.deepEqual(await nextCheckIns(page, 1), [false], 'the sign-in card: nobody');

  await page.click('#discordLoginBtn');
  await page.waitForFunction(() => session.live);
  assert.deepEqual(await nextCheckIns(page, 2), [true, true], 'signed in');

  await page.click('#logoutBtn');
  await answerModal(page, true);
  await page.waitForFunction(() => !document.getElementById('authScreen').hidden);
  assert.deepEqual(await nextCheckIns(page, 2), [false, false], 'logged out');
  assert.deepEqual(page.pageErrors, []);
});

test('an account still awaiting clearance is not signed in for the hotkeys', async () => {
  world();
  const page = await openMain({ quorix_token: 'tok-p' });
  await page.waitForFunction(() => !document.getElementById('authStepPending').hidden);
  assert.equal(await page.evaluate(() => !!session.user), true, 'the page knows the account');
  assert.deepEqual(await nextCheckIns(page, 2), [false, false]);
});
