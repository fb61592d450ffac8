// Runs the real program under a virtual X server and drives its windows over
// the DevTools protocol. Used by every end-to-end test.
//
//   const q = await startQuorix({ config: { server_origin: '...' } });
//   const main = await q.page((url) => url.endsWith('/setup.html'));
//   await q.waitForLog(/\[boot\] tray icon/);
//   const code = await q.terminate();   // SIGTERM, resolves to the exit code
//   const again = await startQuorix({ appdata: q.appdata });   // the next start
//
// The binary comes from QUORIX_BIN (ctest passes it). Each run gets its own
// APPDATA folder, so configuration, log and web storage start empty.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import fakeLivekit from '../pages/support/fake_livekit.js';
import netsSession from '../pages/support/nets_session.js';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

export const BIN = process.env.QUORIX_BIN || path.resolve(HERE, '../../build/quorix');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A loopback web server for pages of another origin: routes map a path to HTML.
export async function serveLoopback(routes) {
  const server = http.createServer((req, res) => {
    const body = routes[new URL(req.url, 'http://x').pathname];
    res.writeHead(body === undefined ? 404 : 200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(body ?? 'not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push({ pid: Number(entry), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* the process ended meanwhile */ }
  }
  return out;
}

// A virtual X server of the test's own, for programs that must outlive the one
// that started them (xvfb-run ends its server with its program).
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  xvfb.stderr.on('data', (d) => { err += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', () => reject(new Error(`Xvfb ended: ${err}`)));
  });
  // Programs started at once must find the server answering on its socket.
  const socket = `/tmp/.X11-unix/X${display.slice(1)}`;
  for (let end = Date.now() + 10000; ; await new Promise((r) => setTimeout(r, 50))) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(socket, () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) break;
    if (Date.now() > end) throw new Error(`Xvfb on ${display} does not answer on ${socket}: ${err}`);
  }
  return { DISPLAY: display, close: () => { try { xvfb.kill('SIGTERM'); } catch { /* gone */ } } };
}

// `appdata` starts the program again on an earlier run's folder.
// `bin` runs another build of the program (the linked name decides the process name).
// `display` runs it straight on that X display instead of under xvfb-run.
// `port` fixes the DevTools port (default: a free one).
export async function startQuorix({ config, env = {}, appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-')), bin = BIN, display, port: fixedPort } = {}) {
  const configDir = path.join(appdata, 'net.quorix.client');
  if (config !== undefined) {
    fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(configDir, 'quorix.json'), JSON.stringify(config, null, 2));
  }
  const port = fixedPort || await freePort();
  const [cmd, args] = display ? [bin, []] : ['xvfb-run', ['-a', '-s', '-screen 0 1920x1200x24', bin]];
  const child = spawn(cmd, args, {
    env: {
      ...process.env,
      ...(display ? { DISPLAY: display } : {}),
      APPDATA: appdata,
      // Chromium refuses to run as root inside its sandbox; tests run as root.
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  let exitCode;
  exited.then((c) => { exitCode = c; });

  const q = {
    appdata,
    configDir,
    port,
    output: () => output,
    log: () => {
      try { return fs.readFileSync(path.join(configDir, 'quorix.log'), 'utf8'); } catch { return ''; }
    },
    exited,
    browser: null,

    async waitForLog(pattern, ms = 20000) {
      const end = Date.now() + ms;
      for (;;) {
        const text = q.log();
        if (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) return text;
        if (Date.now() > end || exitCode !== undefined) {
          throw new Error(`log never showed ${pattern}; log:\n${text}\noutput:\n${output.slice(-3000)}`);
        }
        await sleep(50);
      }
    },

    async connect(ms = 30000) {
      const end = Date.now() + ms;
      for (;;) {
        try {
          q.browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
          return q.browser;
        } catch (e) {
          if (Date.now() > end || exitCode !== undefined) throw new Error(`no DevTools endpoint: ${e.message}\n${output.slice(-3000)}`);
          await sleep(100);
        }
      }
    },

    // The page of the window whose current address satisfies `match`.
    async page(match, ms = 20000) {
      const browser = q.browser || (await q.connect());
      const target = await browser.waitForTarget((t) => t.type() === 'page' && match(t.url()), { timeout: ms });
      const page = await target.page();
      await page.waitForFunction(() => document.readyState !== 'loading', { timeout: ms });
      return page;
    },

    // The program itself, below xvfb-run.
    programPid() {
      if (display) return child.pid;
      // Linux keeps the first 15 bytes of a process name.
      const found = childrenOf(child.pid).find((c) => c.comm === path.basename(bin).slice(0, 15));
      if (!found) throw new Error('the program is not running');
      return found.pid;
    },

    // The X display xvfb-run gave the program, for other X clients of the test.
    display() {
      const env = fs.readFileSync(`/proc/${q.programPid()}/environ`, 'utf8').split('\0');
      const get = (name) => (env.find((e) => e.startsWith(`${name}=`)) || '').slice(name.length + 1);
      return { DISPLAY: get('DISPLAY'), XAUTHORITY: get('XAUTHORITY') };
    },

    async terminate(ms = 20000) {
      if (q.browser) q.browser.disconnect();
      process.kill(q.programPid(), 'SIGTERM');
      return q.waitForExit(ms);
    },

    async waitForExit(ms = 20000) {
      // Unreferenced, so a finished run does not wait out the timer.
      let timeout;
      const timer = new Promise((r) => { timeout = setTimeout(() => r('timeout'), ms); timeout.unref(); });
      const code = await Promise.race([exited, timer]);
      clearTimeout(timeout);
      if (code === 'timeout') {
        q.kill();
        throw new Error('the program did not end');
      }
      return code;
    },

    // Last resort for a failed test: end the whole xvfb-run group.
    kill() {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    },

    cleanup() {
      if (exitCode === undefined) q.kill();
      fs.rmSync(appdata, { recursive: true, force: true });
    },
  };
  return q;
}

// Speaks the web channel protocol by hand on whatever transport the page has,
// the way a hostile page would, and asks for app_version. Serialisable: runs in
// the page.
export async function rawChannelProbe() {
  const t = window.qt && window.qt.webChannelTransport;
  if (!t) return { transport: false };
  const msgs = [];
  t.onmessage = (m) => { try { msgs.push(JSON.parse(m.data)); } catch { /* not ours */ } };
  const until = async (pred, ms = 3000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const m = msgs.find(pred);
      if (m) return m;
      await new Promise((r) => setTimeout(r, 20));
    }
    return null;
  };
  t.send(JSON.stringify({ type: 3, id: 900 }));
  const init = await until((m) => m.type === 10 && m.id === 900);
  if (!init || !init.data || !init.data.quorix) return { transport: true, object: false };
  const obj = init.data.quorix;
  const index = (list, name) => (list.find((e) => e[0] === name || String(e[0]).startsWith(name + '(')) || [])[1];
  const call = index(obj.methods, 'call');
  const reply = index(obj.signals, 'reply');
  t.send(JSON.stringify({ type: 7, object: 'quorix', signal: reply }));
  t.send(JSON.stringify({
    type: 6, object: 'quorix', method: call, id: 901,
    args: [4242, 'invoke', JSON.stringify({ cmd: 'app_version', args: {} })],
  }));
  const answer = await until((m) => m.type === 1 && m.signal === reply && m.args && m.args[0] === 4242);
  return { transport: true, object: true, methods: obj.methods.map((m) => m[0]), answer: answer && answer.args };
}

// Calls deleteLater on the channel object by hand, as a hostile page could.
export async function rawDeleteChannel() {
  const t = window.qt && window.qt.webChannelTransport;
  if (!t) return false;
  const msgs = [];
  t.onmessage = (m) => { try { msgs.push(JSON.parse(m.data)); } catch { /* not ours */ } };
  t.send(JSON.stringify({ type: 3, id: 910 }));
  for (let i = 0; i < 150 && !msgs.some((m) => m.type === 10 && m.id === 910); i++) await new Promise((r) => setTimeout(r, 20));
  const init = msgs.find((m) => m.type === 10 && m.id === 910);
  if (!init) return false;
  const del = (init.data.quorix.methods.find((e) => String(e[0]).startsWith('deleteLater')) || [])[1];
  t.send(JSON.stringify({ type: 6, object: 'quorix', method: del, args: [], id: 911 }));
  await new Promise((r) => setTimeout(r, 200));
  return true;
}

// The comms window opens its page before a test can attach: signs it in as
// `token` and loads it again with the fake media library and microphone in place.
export async function signInWithFakes(main, token = 'tok-a') {
  await main.evaluateOnNewDocument(fakeLivekit.fakeLivekitSource);
  await main.evaluateOnNewDocument(netsSession.installFakeMic);
  await main.evaluate((t) => localStorage.setItem('quorix_token', t), token);
  await main.reload({ waitUntil: 'load' });
  await main.waitForFunction(() => session.live && session.channelsLoaded && typeof window.__fakeLivekit === 'object', { timeout: 20000 });
}
