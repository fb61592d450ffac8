// RESTART & UPDATE in the real program, through the real installer: an older
// build, installed in a folder of the test by its release installer, is told of
// a release by the server; the operator presses RESTART & UPDATE, the page
// writes its snapshot, the program verifies the signed release from its own
// update server, hands off to the installer and exits 0; the installer replaces
// the program in that folder and starts it, and the release puts the monitored
// nets back. Both installers come from scripts/release.sh with the test key.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { PATIENCE, endAll, freePort, processesRunning, signalIfSame, startQuorix, startXvfb, windowPage } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import fakeLivekit from '../pages/support/fake_livekit.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const ROOT = path.resolve(HERE, '../..');
const BUILD = process.env.QUORIX_BUILD_DIR || path.join(ROOT, 'build');
const OLD_BIN = process.env.QUORIX_OLD_BIN || path.join(BUILD, 'tests/e2e/quorix_update_e2e');
const RELEASE = process.env.QUORIX_RELEASE
  || /project\(quorix VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
const KEY = process.env.QUORIX_UPDATE_KEY || path.join(HERE, 'fixtures/update_e2e.key');
const APP = 'quorixapp://localhost';
const INSTALLER = `QUORIX_${RELEASE}_x64-setup.exe`;

const { FakeQuorixServer } = fakeServer;
const { fakeLivekitSource } = fakeLivekit;
const { netsWorld, installFakeMic } = netsSession;

const sh = (cmd, args, env = process.env) => execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A CA the older build trusts, and a certificate for 127.0.0.1 under it.
function makeCertificates(dir) {
  const f = (name) => path.join(dir, name);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  sh('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('ca.key'),
    '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=QUORIX e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  sh('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('server.key'),
    '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  sh('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')]);
  return { ca: f('ca.pem'), tls: { key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) } };
}

// A release made by the release script from this build; `program` and
// `version` package the older build instead of the program proper.
function release(out, baseUrl, { program, version } = {}) {
  const args = [path.join(ROOT, 'scripts/release.sh'), '--key', KEY, '--build', BUILD, '--base-url', baseUrl, '--out', out];
  if (program) args.push('--program', program, '--version', version);
  sh('bash', args);
  return JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
}

// The update server, on a free loopback port; it publishes nothing until told.
async function updateServer(tls) {
  const state = { manifest: null, package: null, requests: [] };
  const server = https.createServer(tls, (req, res) => {
    state.requests.push(req.url);
    if (req.url === '/updates/latest.json' && state.manifest) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(state.manifest));
    } else if (req.url === `/pkg/${INSTALLER}` && state.manifest) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(state.package);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.origin = `https://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return state;
}

// The program the installer started: found by its file, driven over the
// DevTools port it inherited from the older build.
async function relaunched(exe, port, configDir) {
  const programs = () => processesRunning(exe);
  const run = {
    browser: null,
    log: () => { try { return fs.readFileSync(path.join(configDir, 'quorix.log'), 'utf8'); } catch { return ''; } },
    async waitForLog(text, ms = PATIENCE) {
      const end = Date.now() + ms;
      while (!run.log().includes(text)) {
        if (Date.now() > end) throw new Error(`the log never showed ${text}:\n${run.log().slice(-3000)}`);
        await sleep(100);
      }
    },
    async page(match, ms = PATIENCE) {
      const end = Date.now() + ms;
      while (!run.browser) {
        try {
          run.browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
        } catch (e) {
          if (Date.now() > end) throw new Error(`the started release has no DevTools endpoint: ${e.message}\n${run.log()}`);
          await sleep(100);
        }
      }
      const target = await run.browser.waitForTarget((t) => t.type() === 'page' && match(t.url()), { timeout: ms });
      return windowPage(target, ms);
    },
    running: () => programs().length > 0,
    cleanup() {
      if (run.browser) run.browser.disconnect();
      // Its whole process group: the installer's, with the engine's helpers in it.
      for (const p of programs()) signalIfSame(p, 'SIGKILL', { group: true });
    },
  };
  return run;
}

// The comms page of a run, signed in with the fake media library and microphone.
// revive: brings the token back to life on the server once the page's own boot has
// met it dead and shown the sign-in card, so a token still on disk cannot sign
// in (and use up the snapshot) before the fake media library is in place.
async function signedIn(q, token, revive) {
  const main = await q.page((url) => url === `${APP}/index.html`);
  await main.evaluateOnNewDocument(fakeLivekitSource);
  await main.evaluateOnNewDocument(installFakeMic);
  if (revive) {
    await main.waitForFunction(() => typeof session === 'object' && !session.live
      && !document.getElementById('authScreen').hidden && !localStorage.getItem('quorix_token'), { timeout: PATIENCE });
    revive();
  }
  await main.evaluate((t) => localStorage.setItem('quorix_token', t), token);
  await main.reload({ waitUntil: 'load' });
  await main.waitForFunction(() => session.live && session.channelsLoaded && typeof window.__fakeLivekit === 'object');
  return main;
}

test('RESTART & UPDATE installs the signed release with its installer, which starts it, and the release puts the monitored nets back', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-update-e2e-'));
  const { ca, tls } = makeCertificates(dir);
  const updates = await updateServer(tls);
  const baseUrl = `${updates.origin}/pkg/`;
  const xvfb = await startXvfb();
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const { world, live } = netsWorld(server);
  const runs = [];
  t.after(async () => {
    try {
      await endAll(...runs, xvfb);
    } finally {
      await server.close();
      await updates.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  // Both releases from the release script; the older one is installed by hand.
  const older = release(path.join(dir, 'older'), baseUrl, { program: OLD_BIN, version: '0.0.1' });
  const newer = release(path.join(dir, 'newer'), baseUrl);
  assert.equal(newer.version, RELEASE);
  assert.equal(newer.platforms['linux-x86_64'].url, `${baseUrl}${INSTALLER}`);
  const prefix = path.join(dir, 'prefix');
  const exe = path.join(prefix, 'bin/quorix');
  const appdata = path.join(dir, 'appdata');
  sh(path.join(dir, 'older', 'QUORIX_0.0.1_x64-setup.exe'), ['--prefix', prefix], { ...process.env, APPDATA: appdata });
  assert.ok(fs.readFileSync(path.join(prefix, 'share/applications/net.quorix.client.desktop'), 'utf8').includes(`\nExec="${exe}"\n`),
    'the desktop entry starts the installed program');

  // The older build starts with nothing published, so its start-up install finds nothing.
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  // The engine takes its DevTools variable out of the environment; the switch
  // reaches the release the installer starts.
  const port = await freePort();
  const old = await startQuorix({
    port,
    bin: exe,
    appdata,
    display: xvfb.DISPLAY,
    config: { server_origin: origin },
    // The updater writes the installer under the temporary folder: the test's own.
    env: { QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${port}`, TMPDIR: tmp, QUORIX_E2E_UPDATE_ENDPOINT: `${updates.origin}/updates/latest.json`, QUORIX_E2E_UPDATE_CA: ca },
  });
  runs.push(old);
  await old.waitForLog('[boot] QUORIX 0.0.1 starting');
  const before = await signedIn(old, 'tok-a');
  await before.evaluate(async () => {
    await toggleListen('alpha');
    await toggleTx('bravo');
    // The release signs in by hand below, once its fake media library is in place.
    localStorage.removeItem('quorix_token');
  });

  // The server advertises the release; the operator takes it.
  updates.package = fs.readFileSync(path.join(dir, 'newer', INSTALLER));
  updates.manifest = newer;
  live.presence.clientVersion = RELEASE;
  await before.evaluate(() => refreshPresence());
  await before.waitForFunction((v) => document.getElementById('updateBtn').textContent === `UPDATE ${v}`, {}, RELEASE);
  const release_ = await relaunched(exe, old.port, old.configDir);
  runs.push(release_);
  await before.click('#updateGoBtn');
  // The old profile may still hold the token on disk; the release the installer
  // starts must find it dead, so that it shows the sign-in card and leaves the
  // snapshot for the run driven below.
  delete world.tokens['tok-a'];
  assert.equal(await old.waitForExit(), 0, 'the program ends with code 0 once the installer has it');
  assert.ok(updates.requests.includes(`/pkg/${INSTALLER}`));
  const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(old.log(), new RegExp(`\\[update\\] operator asked to restart and update to ${escaped(RELEASE)}\n`));
  assert.match(old.log(), /\[update\] handing off to the installer; it relaunches QUORIX when done\n/);

  // The installer replaces the program in the prefix, says so in the program's log, and starts it.
  updates.manifest = null;
  await release_.waitForLog(`[boot] QUORIX ${RELEASE} starting`);
  const log = release_.log();
  assert.match(log, new RegExp(`\\[install\\] QUORIX ${escaped(RELEASE)} is installed in ${escaped(prefix)}\n\\[install\\] starting ${escaped(exe)}\n`));
  assert.match(log, new RegExp(`\\[boot\\] QUORIX ${escaped(RELEASE)} starting`));
  assert.deepEqual(fs.readdirSync(prefix).filter((e) => e.startsWith('.')), [], 'no staging folder is left');
  // The engine drops its DevTools setting from the environment the installer
  // passes on, so the release it started cannot be driven. It shows the sign-in
  // card (the token was removed above) and so has not taken the snapshot yet:
  // end it and start the installed program again, as the operator would.
  release_.cleanup();
  for (const end = Date.now() + PATIENCE; release_.running() && Date.now() < end;) await sleep(100);
  assert.ok(!release_.running(), `the started release did not end within ${PATIENCE / 1000} s of SIGKILL`);
  const again = await startQuorix({ bin: exe, appdata, display: xvfb.DISPLAY });
  runs.push(again);
  const after = await signedIn(again, 'tok-a', () => { world.tokens['tok-a'] = 'a1'; });
  await after.waitForFunction(() => Array.from(document.querySelectorAll('#log .log-msg')).some((l) => l.textContent.includes('session restored')), { timeout: 90000 })
    .catch((err) => {
      // What the release said about its snapshot and its nets is the useful part of a failure.
      const said = again.log().split('\n').filter((l) => /snapshot|restore|\[page\]|\[update\]/.test(l)).slice(-40);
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
