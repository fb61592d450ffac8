// First run in the real program: the setup page takes the server address as an
// operator types it, the program keeps its normal form, and the main window
// goes on to the comms page, which then talks to that server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { endAll, startQuorix, stopIfBroken } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';

const APP = 'quorixapp://localhost';
const { FakeQuorixServer } = fakeServer;

test('setting the server up on first run', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  server.route('GET', '/api/health', () => ({ json: { ok: true } }));
  const q = await startQuorix();
  t.after(async () => {
    await endAll(q, server);
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/setup.html`);
  const stored = () => JSON.parse(fs.readFileSync(path.join(q.configDir, 'quorix.json'), 'utf8'));

  await t.test('a typed address with blanks and trailing slashes is stored in its normal form', async () => {
    await main.type('#origin', `   ${origin}//  `);
    await main.click('#go');
    await main.waitForFunction((want) => location.href === want, {}, `${APP}/index.html`);
    assert.equal(stored().server_origin, origin);
    // The setup page checked the server before anything was stored.
    assert.ok(server.requests('GET', '/api/health').some((r) => r.headers.origin === APP), 'the server was checked');
  });

  await t.test("the comms page's fetch('/api/health') reaches that server from the application origin", async () => {
    await main.waitForFunction(() => typeof window.__QUORIX_INVOKE__ === 'function' && document.readyState === 'complete');
    const before = server.log.length;
    const answer = await main.evaluate(() => fetch('/api/health').then((r) => r.json()));
    assert.deepEqual(answer, { ok: true });
    const got = server.log.slice(before).filter((r) => r.method === 'GET' && r.path === '/api/health');
    assert.deepEqual(got.map((r) => r.headers.origin), [APP]);
  });

  await t.test('Ctrl+R does not reload the comms window', async () => {
    await main.evaluate(() => { window.__stillHere = true; });
    await main.keyboard.down('Control');
    await main.keyboard.press('KeyR');
    await main.keyboard.up('Control');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await main.evaluate(() => window.__stillHere), true, 'the page was reloaded');
    assert.equal(main.url(), `${APP}/index.html`);
  });
});
