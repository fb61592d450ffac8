// Blocked site data: the page still starts, signed out, and a sign-in the server
// grants lives in memory.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadComms } = require('./support/page_dom');
const { FakeQuorixServer, installAccountRoutes } = require('./support/fake_server');
const { waitUntil } = require('./support/suite');

test('with storage blocked the page starts signed out and a desktop sign-in still works', async () => {
  const server = new FakeQuorixServer();
  await server.start();
  const world = installAccountRoutes(server, {
    accounts: [{ id: 'b2', callsign: 'BRAVO', discord_username: 'bravo', status: 'approved', role: 'member', is_admin: false }],
    discordAccount: 'b2',
  });
  try {
    const dom = loadComms({
      blockStorage: true,
      shell: { origin: server.origin, answers: { discord_redirect_uri: { resolve: 'http://127.0.0.1:47821/callback' }, discord_login: { resolve: 'C' } } },
      beforeScripts(w) {
        // jsdom has no fetch; Node's reaches the fake server the way the bridge would route.
        // The page's abort signal is jsdom's, which Node's fetch need not take (the undici
        // of Debian 13's Node takes only its own): one of Node's follows it.
        w.fetch = (input, init = {}) => {
          const { signal, ...rest } = init;
          const follow = new AbortController();
          if (signal && signal.aborted) follow.abort(signal.reason);
          else if (signal) signal.addEventListener('abort', () => follow.abort(signal.reason), { once: true });
          return fetch(String(input).startsWith('/') ? server.origin + input : input, { ...rest, signal: follow.signal });
        };
      },
    });
    const w = dom.window;
    const until = (fn) => waitUntil(fn, String(fn));
    await until(() => !w.document.getElementById('authScreen').hidden);
    assert.equal(w.eval('getCallsign()'), 'UNKNOWN');
    assert.equal(w.eval('session.token'), null);
    assert.equal(w.document.getElementById('authModeLabel').textContent, 'OPERATOR SIGN-IN');

    await w.eval('startDiscordLogin()');
    assert.equal(w.eval('session.live && getCallsign()'), 'BRAVO');
    assert.equal(world.tokens[w.eval('session.token')], 'b2', 'the session lives in memory');
    assert.equal(w.document.getElementById('authError').textContent, '');
    w.eval('signOut()');
    assert.equal(w.eval('session.token'), null);
  } finally {
    await server.close();
  }
});
