// RESTART & UPDATE in the real program: an older build is told of a release by
// the server, the operator presses RESTART & UPDATE, the page writes its
// snapshot, the program verifies the signed release from its own update server,
// hands off to its installer and exits 0; the release (the program proper) then
// starts on the same profile and puts the monitored nets back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { test } from 'node:test';

import { startQuorix } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import fakeLivekit from '../pages/support/fake_livekit.js';
import netsSession from '../pages/support/nets_session.js';

const ROOT = path.resolve(import.meta.dirname, '../..');
const OLD_BIN = process.env.QUORIX_OLD_BIN || path.join(ROOT, 'build/tests/e2e/quorix_update_e2e');
const RELEASE = process.env.QUORIX_RELEASE
  || /project\(quorix VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
const PORT = Number(process.env.QUORIX_UPDATE_PORT || 47390);
const DIR = process.env.QUORIX_UPDATE_DIR || path.join(ROOT, 'build/tests/e2e/update_e2e');
const KEY = process.env.QUORIX_UPDATE_KEY || path.join(import.meta.dirname, 'fixtures/update_e2e.key');
const APP = 'quorixapp://localhost';
const INSTALLER = `QUORIX_${RELEASE}_x64-setup.exe`;

const { FakeQuorixServer } = fakeServer;
const { fakeLivekitSource } = fakeLivekit;
const { netsWorld, installFakeMic } = netsSession;

const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A CA at the path the older build trusts, and a certificate for 127.0.0.1 under it.
function makeCertificates() {
  fs.mkdirSync(DIR, { recursive: true });
  const f = (name) => path.join(DIR, name);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  sh('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=QUORIX e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  sh('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('server.key'),
    '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  sh('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')]);
  return { key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) };
}

// The "installer": records that it was started, and how.
function signedInstaller(marker) {
  const file = path.join(DIR, INSTALLER);
  fs.writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n`);
  sh('minisign', ['-S', '-s', KEY, '-m', file, '-x', `${file}.minisig`, '-t', `timestamp:1700000000\tfile:${INSTALLER}\thashed`]);
  return { body: fs.readFileSync(file), signature: fs.readFileSync(`${file}.minisig`).toString('base64') };
}

async function updateServer(tls, installer) {
  const state = { published: false, requests: [] };
  const url = `https://127.0.0.1:${PORT}/pkg/${INSTALLER}`;
  const server = https.createServer(tls, (req, res) => {
    state.requests.push(req.url);
    if (req.url === '/updates/latest.json' && state.published) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ version: RELEASE, notes: 'e2e', platforms: { 'linux-x86_64': { url, signature: installer.signature } } }));
    } else if (req.url === `/pkg/${INSTALLER}` && state.published) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(installer.body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(PORT, '127.0.0.1', resolve));
  state.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return state;
}

// The comms page of a run, signed in with the fake media library and microphone.
async function signedIn(q, token) {
  const main = await q.page((url) => url === `${APP}/index.html`, 60000);
  await main.evaluateOnNewDocument(fakeLivekitSource);
  await main.evaluateOnNewDocument(installFakeMic);
  await main.evaluate((t) => localStorage.setItem('quorix_token', t), token);
  await main.reload({ waitUntil: 'load' });
  await main.waitForFunction(() => sessionLive && channelsLoaded && typeof window.__fakeLivekit === 'object', { timeout: 30000 });
  return main;
}

test('RESTART & UPDATE hands off to the signed release, and the release puts the monitored nets back', async (t) => {
  const marker = path.join(DIR, 'installer-ran');
  fs.rmSync(marker, { force: true });
  const updates = await updateServer(makeCertificates(), signedInstaller(marker));
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const { live } = netsWorld(server);
  const runs = [];
  t.after(async () => {
    for (const q of runs) q.cleanup();
    await server.close();
    await updates.close();
  });

  // The older build starts with nothing published, so its start-up install finds nothing.
  const tmp = path.join(DIR, 'tmp');
  fs.rmSync(tmp, { recursive: true, force: true });
  fs.mkdirSync(tmp, { recursive: true });
  // The updater writes the installer under the temporary folder: the test's own.
  const old = await startQuorix({ bin: OLD_BIN, config: { server_origin: origin }, env: { TMPDIR: tmp } });
  runs.push(old);
  await old.waitForLog('[boot] QUORIX 0.0.1 starting', 60000);
  const before = await signedIn(old, 'tok-a');
  await before.evaluate(async () => {
    await toggleListen('alpha');
    await toggleTx('bravo');
    // The release signs in by hand below, once its fake media library is in place.
    localStorage.removeItem('quorix_token');
  });

  // The server advertises the release; the operator takes it.
  updates.published = true;
  live.presence.clientVersion = RELEASE;
  await before.evaluate(() => refreshPresence());
  await before.waitForFunction((v) => document.getElementById('updateBtn').textContent === `UPDATE ${v}`, {}, RELEASE);
  await before.click('#updateGoBtn');
  assert.equal(await old.waitForExit(60000), 0, 'the program ends with code 0 once the installer has it');
  assert.equal(fs.readFileSync(marker, 'utf8'), '--passive\n', 'the verified installer was started');
  assert.ok(updates.requests.includes(`/pkg/${INSTALLER}`));
  const log = old.log();
  assert.match(log, new RegExp(`\\[update\\] operator asked to restart and update to ${RELEASE.replace(/\./g, '\\.')}\n`));
  assert.match(log, /\[update\] handing off to the installer; it relaunches QUORIX when done\n/);

  // The release starts on the same profile.
  updates.published = false;
  const release = await startQuorix({ appdata: old.appdata });
  runs.push(release);
  const after = await signedIn(release, 'tok-a');
  await after.waitForFunction(() => Array.from(document.querySelectorAll('#log .log-msg')).some((l) => l.textContent.includes('session restored')), { timeout: 90000 })
    .catch((err) => {
      // What the release said about its snapshot and its nets is the useful part of a failure.
      const said = release.log().split('\n').filter((l) => /snapshot|restore|\[page\]|\[update\]/.test(l)).slice(-40);
      throw new Error(`${err.message}; the release's log:\n${said.join('\n')}`);
    });
  assert.deepEqual(await after.evaluate(() => ({
    version: shellAppVersion,
    nets: ['alpha', 'bravo'].map((id) => [id, findNet(id).listening, findNet(id).tx, rooms.has(id)]),
    line: Array.from(document.querySelectorAll('#log .log-msg'), (l) => l.textContent).find((l) => l.includes('session restored')),
    snapshot: localStorage.getItem('quorix_session_snapshot'),
  })), {
    version: RELEASE,
    nets: [['alpha', true, false, true], ['bravo', true, true, true]],
    line: 'SYSTEM: session restored after the update — 2 net(s) rejoined',
    snapshot: null,
  });
});
