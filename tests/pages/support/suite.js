// One Chromium and one fake QUORIX server for a whole test file:
//
//   let h; let server;
//   useBrowserAndServer((browser, fake) => { h = browser; server = fake; });
//
// Both start before the file's first test and close after its last; opts go to
// startHarness (extra Chromium switches).
//
//   await waitUntil(() => server.requests('GET', '/api/x').length >= 2, 'the second poll');
// waits on the test's side (what the fake server has seen, say) however slow the
// machine; a wait that can never end fails, long after, naming the step.
'use strict';

const { before, after } = require('node:test');
const { startHarness, WAIT_LIMIT_MS } = require('./browser');
const { FakeQuorixServer } = require('./fake_server');

async function waitUntil(seen, step) {
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (!seen()) {
    if (Date.now() > deadline) throw new Error(`never got to: ${step} (waited ${WAIT_LIMIT_MS / 1000} s)`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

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

module.exports = { useBrowserAndServer, waitUntil };
