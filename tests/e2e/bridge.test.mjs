// The desktop bridge inside the real program: the comms page's relative requests
// reach the configured server from the application origin, the header gains its
// desktop buttons, and the reload keys never reload the comms window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { endAll, startQuorix, stopIfBroken } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';

const APP = 'quorixapp://localhost';
const { FakeQuorixServer } = fakeServer;

test('the bridge in the comms window of the real program', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  server.route('GET', '/api/health', () => ({ json: { ok: true } }));
  // Stored with a trailing slash, as an operator may have typed it.
  const q = await startQuorix({ config: { server_origin: `${origin}/` } });
  t.after(async () => {
    await endAll(q, server);
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/index.html`);

  await t.test("fetch('/api/health') reaches the server, sent from the application origin", async () => {
    assert.equal(await main.evaluate(() => window.__QUORIX_ORIGIN__), origin);
    const before = server.requests('GET', '/api/health').length;
    const answer = await main.evaluate(() => fetch('/api/health').then((r) => r.json()));
    assert.deepEqual(answer, { ok: true });
    const got = server.requests('GET', '/api/health').slice(before);
    assert.equal(got.length, 1);
    assert.equal(got[0].headers.origin, APP);
  });

  await t.test('the header carries OVERLAY SHOW UNLOCK and HOTKEYS before ACCOUNTS', async () => {
    const ids = await main.evaluate(() => {
      const row = document.getElementById('manageAccountsBtn').parentElement;
      return [...row.children].map((el) => el.id);
    });
    const at = ids.indexOf('quorixOverlayCluster');
    assert.deepEqual(ids.slice(at, at + 3), ['quorixOverlayCluster', 'quorixSettingsBtn', 'manageAccountsBtn']);
  });

  await t.test('Ctrl+R, Ctrl+Shift+R and F5 leave the comms window where it is', async () => {
    await main.evaluate(() => {
      window.__stillHere = true;
      window.__seen = [];
      document.addEventListener('keydown', (ev) => window.__seen.push([ev.key, ev.defaultPrevented]));
    });
    await main.keyboard.down('Control');
    await main.keyboard.press('KeyR');
    await main.keyboard.down('Shift');
    await main.keyboard.press('KeyR');
    await main.keyboard.up('Shift');
    await main.keyboard.up('Control');
    await main.keyboard.press('F5');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await main.evaluate(() => window.__stillHere), true, 'the page was reloaded');
    assert.deepEqual(await main.evaluate(() => window.__seen.filter(([k]) => k !== 'Control' && k !== 'Shift')),
      [['r', true], ['R', true], ['F5', true]]);
  });

  await t.test('SIGTERM quits with code 0', async () => {
    assert.equal(await q.terminate(), 0);
  });
});
