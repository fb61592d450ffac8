// Secure text's kept keys in the real program: a group of 500 members with long
// callsigns is kept in the program's own key store and holds across a restart,
// so a key the server swaps in between the two runs is refused, not taken as a
// first sight.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PATIENCE, endAll, signInWithFakes, startQuorix } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import chatRoutes from '../pages/support/chat_routes.js';
import netsSession from '../pages/support/nets_session.js';
import secureKeys from '../pages/support/secure_keys.js';

const APP = 'quorixapp://localhost';
const MEMBERS = 500;
const { FakeQuorixServer } = fakeServer;
const { installSecureRoutes } = chatRoutes;
const { netsWorld } = netsSession;
const { makeIdentity, makeMember, wrapFor, seal, newChannelKey, fingerprint } = secureKeys;

// One step is 500 key requests to the server, a few at a time, each a fetch,
// a fingerprint and a keep: on a machine busy enough to stretch every request it
// is given twice the usual wait (a program that ends still stops it at once).
const ROSTER_PATIENCE = 2 * PATIENCE;

const callsignOf = (i) => `LONG-CALLSIGN-MEMBER-${String(i).padStart(3, '0')}`;

// Signed in as BRAVO, unlocked, on the secure channel, its whole roster checked.
async function openChannel(q, bravo) {
  const main = await q.page((url) => url === `${APP}/index.html`);
  await signInWithFakes(main, 'tok-b');
  await main.evaluate(async (bundle, pass) => {
    await unlockIdentity(pass, bundle);
    resetSecureTextCaches();
    await refetchThreads();
    switchView('text');
  }, bravo.bundle, bravo.passphrase);
  await main.waitForFunction((n) => document.querySelectorAll('#clearedRoster .cleared-row').length === n + 1
    && !document.querySelector('#clearedRoster .cleared-fp[title="no key seen yet"]'), { timeout: ROSTER_PATIENCE, polling: 200 }, MEMBERS);
  return main;
}

test('500 members\' kept keys hold across a restart of the program', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const { world } = netsWorld(server);
  const bravo = await makeIdentity('bravo passphrase');
  world.accounts[1].keyBundle = bravo.bundle;
  const members = [];
  for (let i = 0; i < MEMBERS; i += 1) {
    const member = await makeMember();
    members.push(member);
    world.accounts.push({ id: `m${i}`, callsign: callsignOf(i), status: 'approved', role: 'member', keyBundle: { publicKey: JSON.stringify(member.publicJwk) } });
  }
  const sec = installSecureRoutes(server, world);
  const rawKey = newChannelKey();
  sec.channels.push({
    id: 'big', name: 'WHOLE GROUP', level: 'ORG INTERNAL', high: false,
    cleared: ['BRAVO', ...members.map((_, i) => callsignOf(i))],
    keys: { BRAVO: await wrapFor(rawKey, members[0], bravo) },
    messages: [{ id: 'm1', who: callsignOf(0), created_at: '2030-05-04T10:00:00Z', ...(await seal(rawKey, 'all stations')) }],
  });

  // Each start has a desktop of its own, which only its cleanup ends.
  const first = await startQuorix({ config: { server_origin: origin } });
  let again = null;
  t.after(async () => {
    await endAll(again, first, server);
  });
  let q = first;
  let main = await openChannel(q, bravo);
  assert.equal(await main.$eval('#messages .msg .msg-bubble', (n) => n.textContent), 'all stations');
  await main.waitForFunction(() => session.trust.members.size === 500 && !session.trust.saving && session.trust.saveTimer === null
    && session.trust.saveError === null);
  const files = fs.readdirSync(path.join(q.configDir, 'trust')).filter((n) => n.endsWith('.json'));
  assert.equal(files.length, 1);
  const stored = JSON.parse(fs.readFileSync(path.join(q.configDir, 'trust', files[0]), 'utf8'));
  assert.equal(Object.keys(stored.members).length, MEMBERS);
  assert.equal(stored.members[callsignOf(MEMBERS - 1)], fingerprint(members[MEMBERS - 1].publicJwk).hex);
  assert.equal(await q.terminate(), 0);

  // Between the runs the server hands out a key of its own for the last member.
  const swapped = await makeMember();
  world.accounts.find((a) => a.callsign === callsignOf(MEMBERS - 1)).keyBundle = { publicKey: JSON.stringify(swapped.publicJwk) };
  again = await startQuorix({ appdata: first.appdata });
  q = again;
  main = await openChannel(q, bravo);
  assert.equal(await main.evaluate(() => session.trust.members.size), MEMBERS, 'every member\'s key read back');
  assert.deepEqual(await main.$$eval('#messages .secure-warn', (w) => w.map((n) => n.firstChild.textContent)),
    [`${callsignOf(MEMBERS - 1)}'s secure key changed — messages from them are not shown until you accept the new key`]);
  assert.equal(await main.$eval('#messages .msg .msg-bubble', (n) => n.textContent), 'all stations');
});
