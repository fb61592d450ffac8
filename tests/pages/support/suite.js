// One Chromium and one fake QUORIX server for a whole test file:
//
//   let h; let server;
//   useBrowserAndServer((browser, fake) => { h = browser; server = fake; });
//
// Both start before the file's first test and close after its last; opts go to
// startHarness (extra Chromium switches).
'use strict';

const { before, after } = require('node:test');
const { startHarness } = require('./browser');
const { FakeQuorixServer } = require('./fake_server');

function useBrowserAndServer(receive, opts) {
  let h;
  let server;
  before(async () => {
    h = await startHarness(opts);
    server = new FakeQuorixServer();
    await server.start();
    receive(h, server);
  });
  after(async () => {
    await server?.close();
    await h?.close();
  });
}

module.exports = { useBrowserAndServer };
