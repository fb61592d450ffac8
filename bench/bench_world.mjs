// What the whole-program benchmarks share: virtual X servers, the figures of a
// process tree, and the program or the bare Qt WebEngine program started with a
// fresh profile, its comms page signed in against the fake server with the fake
// media library, three nets joined and TX armed.
//
//   const x = await startXvfb(display?);                 // { display, close() }
//   const p = await startProgram('quorix' | 'bare', { bin, display, port, server, pages });
//   await p.signIn();   p.page (puppeteer)   p.disconnect()   await p.stop()
//   pssKiB(p.pid), cpuTicks(p.pid) / TICK
//
// Both programs load the same page build and talk to the same fake server. The
// program runs its own bridge; the bare program gets the page tests' stand-in
// for the shell globals, which answers nothing over any channel.
import { execFile, execSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

import { processTree } from '../tests/e2e/harness.mjs';

const require = createRequire(import.meta.url);
const { fakeLivekitSource } = require('../tests/pages/support/fake_livekit.js');
const { installShellRecorder } = require('../tests/pages/support/shell_recorder.js');
const { installAccountRoutes, installNetRoutes, installLiveRoutes, FakeQuorixServer } =
  require('../tests/pages/support/fake_server.js');
const { CHANNELS } = require('../tests/pages/support/nets_session.js');
const { serveBuild } = require('../tests/pages/support/browser.js');

export { FakeQuorixServer, serveBuild };
export const TICK = Number(execSync('getconf CLK_TCK').toString().trim());
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A bench script's command line: option(name) takes `name value` out of it (or,
// with hasValue false, a bare flag as true); number(name, fallback) takes a
// number and range(name, 'LO-HI') a pair (a single value is both ends); what
// is left is positional.
export function commandLine(argv = process.argv.slice(2)) {
  const args = argv.slice();
  const option = (name, hasValue = true) => {
    const i = args.indexOf(name);
    if (i < 0) return undefined;
    const v = hasValue ? args[i + 1] : true;
    args.splice(i, hasValue ? 2 : 1);
    return v;
  };
  const number = (name, fallback) => {
    const v = option(name);
    return v === undefined ? fallback : Number(v);
  };
  const range = (name, fallback) => {
    const v = option(name);
    const [lo, hi = lo] = (v === undefined ? fallback : v).split('-').map(Number);
    return [lo, hi];
  };
  return { args, option, number, range };
}
// What this run started, ended with it even when it is interrupted.
const children = new Set();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
    process.exit(130);
  });
}
const note = (text) => { if (process.env.BENCH_VERBOSE) process.stderr.write(`${text}\n`); };

// The push-to-talk key and the net it keys; the three nets joined with TX armed.
export const KEYCODE = 191; // F13
export const KEY_NET = 'alpha';
export const JOINED = ['alpha', 'bravo', 'ops'];

// RSS and PSS (KiB) of `root` and every process below it.
export function memoryKiB(root) {
  const sum = { rss: 0, pss: 0 };
  for (const p of processTree(root)) {
    let text;
    try { text = fs.readFileSync(`/proc/${p.pid}/smaps_rollup`, 'utf8'); } catch { continue; /* gone */ }
    sum.rss += Number(/^Rss:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
    sum.pss += Number(/^Pss:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
  }
  return sum;
}

export const pssKiB = (root) => memoryKiB(root).pss;

export const cpuTicks = (root) => processTree(root).reduce((s, p) => s + p.cpu, 0);

// Each process of the tree with its parent, its CPU ticks and what it is: Chromium's
// --type (renderer, gpu-process, utility, zygote) or, for the root, 'program'.
export function processTicks(root) {
  return processTree(root).map((p) => {
    let kind = p.pid === root ? 'program' : '?';
    try {
      const argv = fs.readFileSync(`/proc/${p.pid}/cmdline`, 'utf8').split('\0');
      const type = argv.find((a) => a.startsWith('--type='));
      const sub = argv.find((a) => a.startsWith('--utility-sub-type='));
      if (type) kind = type.slice(7) + (sub ? ` ${sub.slice(19).replace(/^.*\./, '')}` : '');
    } catch { /* gone */ }
    return { pid: p.pid, ppid: p.ppid, kind, cpu: p.cpu };
  });
}

// Each thread of the tree with its CPU ticks, named by its process (as
// processTicks names it, with the pid) and its own name (Linux keeps 15 bytes).
export function threadTicks(root) {
  const out = [];
  for (const p of processTicks(root)) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${p.pid}/task`); } catch { continue; }
    for (const t of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${p.pid}/task/${t}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.push({ tid: Number(t), process: `${p.kind} ${p.pid}`, name, cpu: Number(f[11]) + Number(f[12]) });
      } catch { /* gone */ }
    }
  }
  return out;
}

// A virtual X server: on display `number` when given, else on a free one.
export function startXvfb(number) {
  return new Promise((resolve, reject) => {
    const fixed = number !== undefined && number !== null;
    const args = fixed ? [`:${number}`] : ['-displayfd', '3'];
    // -noreset: a server resets whenever its last client leaves, and the next
    // program to start meanwhile finds no display.
    const x = spawn('Xvfb', [...args, '-noreset', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.add(x);
    x.on('exit', () => children.delete(x));
    const close = () => new Promise((r) => { x.on('exit', r); x.kill('SIGTERM'); setTimeout(r, 5000); });
    x.on('exit', () => reject(new Error(`Xvfb ${fixed ? `:${number} ` : ''}ended`)));
    if (!fixed) {
      x.stdio[3].on('data', (d) => resolve({ display: `:${String(d).trim()}`, close }));
      return;
    }
    // A fixed display is up once its socket answers.
    const socket = `/tmp/.X11-unix/X${number}`;
    const started = Date.now();
    const poll = () => {
      const c = net.connect(socket);
      c.on('connect', () => { c.destroy(); resolve({ display: `:${number}`, close }); });
      c.on('error', () => {
        if (Date.now() - started > 10000) reject(new Error(`Xvfb :${number} did not start`));
        else setTimeout(poll, 50);
      });
    };
    poll();
  });
}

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

// A fake server with the two benchmark operators (ALPHA of COMMAND, BRAVO a member),
// the given nets and the live routes; its request log is bounded.
export async function startBenchServer({ channels, presence } = {}) {
  const server = new FakeQuorixServer();
  await server.start();
  const world = installAccountRoutes(server, {
    accounts: [
      { id: 'a1', callsign: 'ALPHA', discord_username: 'alpha', status: 'approved', role: 'command' },
      { id: 'b2', callsign: 'BRAVO', discord_username: 'bravo', status: 'approved', role: 'member' },
    ],
    tokens: { 'tok-a': 'a1', 'tok-b': 'b2' },
  });
  const nets = installNetRoutes(server, world, { channels: channels || CHANNELS() });
  const live = installLiveRoutes(server, world, nets, presence ? { presence } : undefined);
  boundRequestLog(server);
  return { server, world, nets, live };
}

// Keeps the server's request log short: a long run would grow it for ever.
// Once per server.
export function boundRequestLog(server) {
  const push = server.log.push.bind(server.log);
  server.log.push = (...e) => { if (server.log.length > 1000) server.log.length = 0; return push(...e); };
}

// Six nets (command > ops; alpha; bravo > bravo-1, bravo-2) and two operators.
export async function startWorld() {
  return (await startBenchServer()).server;
}

// The microphone: a tone the bench can silence once the nets are up, so the
// stand-in's own audio does not run through the figures at rest.
function benchMic() {
  if (!navigator.mediaDevices) return;
  navigator.mediaDevices.getUserMedia = async () => {
    const ctx = new AudioContext();
    window.__benchMicCtxs = (window.__benchMicCtxs || []).concat(ctx);
    const osc = ctx.createOscillator();
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    return dest.stream;
  };
}

// Wall-clock stamps (performance.timeOrigin + performance.now(), the same clock as
// CLOCK_REALTIME) of each entry to holdNets and releaseNets, of each local media
// track's enabled flag turning on or off, and of the moment a track turned on is
// also carried (`live`: the page's audio context, which renders the microphone
// chain, running too), installed before the page's scripts: the page assigns
// window.QUORIX_APP once, and the setter wraps it. `rested` counts the holds
// that found the audio context suspended.
function pttStamps() {
  const wall = () => performance.timeOrigin + performance.now();
  const s = { hold: [], release: [], on: [], off: [], live: [] };
  window.__pttStamps = s;
  window.__pttRested = 0;
  // The page's context is a top-level `let` of its script: read by name when asked.
  const context = () => (typeof audioCtx === 'undefined' ? null : audioCtx);
  // Running means the state says so and no resume is still unanswered (the
  // engine may switch the state before the first render).
  let resuming = 0;
  let waiting = [];
  const settled = () => {
    const ctx = context();
    if (!ctx || (ctx.state === 'running' && !resuming)) {
      for (const fn of waiting) fn();
      waiting = [];
    }
  };
  const resume = AudioContext.prototype.resume;
  AudioContext.prototype.resume = function () {
    if (this !== context()) return resume.call(this);
    resuming += 1;
    const asked = resume.call(this);
    const done = () => { resuming -= 1; settled(); };
    asked.then(done, done);
    return asked;
  };
  const whenRunning = () => {
    waiting.push(() => s.live.push(wall()));
    const ctx = context();
    if (ctx && !ctx.__benchWatched) {
      ctx.__benchWatched = true;
      ctx.addEventListener('statechange', settled);
    }
    settled();
  };
  const d = Object.getOwnPropertyDescriptor(MediaStreamTrack.prototype, 'enabled');
  Object.defineProperty(MediaStreamTrack.prototype, 'enabled', {
    configurable: true,
    enumerable: d.enumerable,
    get: d.get,
    set(v) {
      const was = d.get.call(this);
      d.set.call(this, v);
      if (!was && v) {
        s.on.push(wall());
        whenRunning();
      } else if (was && !v) {
        s.off.push(wall());
      }
    },
  });
  let app;
  Object.defineProperty(window, 'QUORIX_APP', {
    configurable: true,
    enumerable: true,
    get() { return app; },
    set(v) {
      app = v;
      if (!v) return;
      const hold = v.holdNets;
      const release = v.releaseNets;
      v.holdNets = function (ids) {
        s.hold.push(wall());
        const ctx = context();
        if (ctx && ctx.state !== 'running') window.__pttRested += 1;
        return hold.call(this, ids);
      };
      v.releaseNets = function (ids) {
        s.release.push(wall());
        // A resting round stands for presses far apart: the page rests its
        // context half a minute after a release; the bench does so after one
        // second, so every press of the round finds it suspended.
        if (window.__benchQuietSpell) {
          setTimeout(() => {
            const ctx = context();
            if (ctx && ctx.state === 'running') ctx.suspend();
          }, 1000);
        }
        return release.call(this, ids);
      };
    },
  });
}

// The page's load while busy: twenty operators on the net the roster shows,
// the speakers changing every 100 ms, and four of them taking turns to transmit,
// so a transmission starts or ends (and the log gains a line) every 100 ms.
function busyLoad(net) {
  window.__benchQuietSpell = false;
  const kit = window.__fakeLivekit;
  const ids = Array.from({ length: 20 }, (_, i) => `peer-${i + 1}`);
  for (const id of ids) if (!kit.room(net).remoteParticipants.has(id)) kit.addParticipant(net, id, id.toUpperCase());
  const talkers = ids.slice(0, 4);
  for (const id of talkers) {
    const p = kit.room(net).remoteParticipants.get(id);
    if (!p.getTrackPublication('microphone')) kit.publishAudio(net, id, { muted: true, freq: 300 + 40 * talkers.indexOf(id) });
  }
  let tick = 0;
  clearInterval(window.__benchBusy);
  window.__benchBusy = setInterval(() => {
    tick += 1;
    kit.setActiveSpeakers(net, [ids[tick % 20], ids[(tick * 7) % 20]]);
    const who = talkers[(tick >> 1) % 4];
    kit.setMuted(net, who, 'microphone', tick % 2 === 0);
  }, 100);
}

function quiet() {
  window.__benchQuietSpell = false;
  clearInterval(window.__benchBusy);
  window.__benchBusy = null;
  const kit = window.__fakeLivekit;
  for (const name of kit.rooms()) {
    for (const p of kit.room(name).remoteParticipants.values()) {
      const pub = p.getTrackPublication('microphone');
      if (pub && !pub._muted) kit.setMuted(name, p.identity, 'microphone', true);
    }
    kit.setActiveSpeakers(name, []);
  }
}

// Rest: no remote operator left on any net (a remote microphone, even muted,
// keeps a receive graph and so the audio context running). Runs in the page,
// so it stands alone.
function alone() {
  window.__benchQuietSpell = true;
  clearInterval(window.__benchBusy);
  window.__benchBusy = null;
  const kit = window.__fakeLivekit;
  for (const name of kit.rooms()) {
    kit.setActiveSpeakers(name, []);
    for (const id of Array.from(kit.room(name).remoteParticipants.keys())) kit.removeParticipant(name, id);
  }
}

// Asks the page until `fn` holds, from outside: puppeteer's own waiting runs on
// animation frames, which a page that paints nothing may not have.
async function poll(p, fn, arg, ms = 600000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await p.ask(fn, arg)) return;
    } catch (e) {
      if (!/context|destroyed|navigat/i.test(e.message)) throw e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await sleep(250);
  }
}

// kind 'quorix': the program with a fresh APPDATA holding its configuration;
// kind 'bare': bare_webengine --side-windows on the page build; kind 'floor':
// bare_webengine --talk, a page that repaints a clock and plays as many voices
// as `p.voices(n)` asks (none at first). All with the overlay and roster shown,
// fresh profiles (XDG folders in a temporary folder); `env` sets variables in
// its environment (one set to undefined is left out).
// The events that could wake the program's side-window stacking, on a display
// over `seconds` (from anyone: the program's own raises included).
const X11_POKE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../build/tests/e2e/x11_poke');
export function watchStacking(display, seconds) {
  return new Promise((resolve) => {
    execFile(X11_POKE, ['watch', String(seconds)], { env: { ...process.env, DISPLAY: display } }, (e, out) => {
      const m = /stacking_events (\d+)/.exec(out || '');
      resolve(e || !m ? NaN : Number(m[1]));
    });
  });
}

// What the program's log says its side-window stacking did over the run:
// { raises, events, checks }, or null from a program without it.
export function stackingOfLog(log) {
  const m = /side windows kept on top: (\d+) raises after (\d+) stacking events \((\d+) checks\)/.exec(log || '');
  return m ? { raises: Number(m[1]), events: Number(m[2]), checks: Number(m[3]) } : null;
}

export async function startProgram(kind, { bin, display, port, server, pages, key = true, env: extra = {} }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `quorix-bench-${kind}-`));
  const env = {
    ...process.env, ...extra, DISPLAY: display, APPDATA: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config'),
    QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  let argv;
  if (kind === 'quorix') {
    const config = {
      server_origin: server.origin,
      overlay: { opacity: 85, geometry: { x: 1460, y: 40, width: 320, height: 420, visible: true } },
      roster: { x: 1460, y: 480, width: 320, height: 420, visible: true },
      bindings: key ? [{ id: 'ptt', accelerator: 'F13', target: { kind: 'net', id: KEY_NET } }] : [],
    };
    fs.mkdirSync(path.join(home, 'net.quorix.client'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, 'net.quorix.client', 'quorix.json'), JSON.stringify(config));
    argv = [bin];
  } else if (kind === 'floor') {
    argv = [bin, '--talk'];
  } else {
    argv = [bin, '--side-windows', pages.origin, ...(key ? [String(KEYCODE), KEY_NET] : [])];
  }
  const child = spawn(argv[0], argv.slice(1), { env, stdio: 'ignore' });
  children.add(child);
  let exited = false;
  child.on('exit', () => { exited = true; children.delete(child); });

  const p = {
    kind, display, pid: child.pid, page: null, browser: null,
    async connect() {
      const started = Date.now();
      for (;;) {
        try {
          p.browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null, protocolTimeout: 600000 });
          break;
        } catch {
          if (exited || Date.now() - started > 180000) throw new Error(`${kind}: no DevTools endpoint`);
          await sleep(100);
        }
      }
      const ending = kind === 'floor' ? '/floor.html' : '/index.html';
      const target = await p.browser.waitForTarget((t) => t.type() === 'page' && t.url().endsWith(ending), { timeout: 180000 });
      p.page = await target.page();
      return p.page;
    },
    disconnect() {
      if (p.browser) p.browser.disconnect();
      p.browser = null;
      p.page = null;
    },
    // Signed in as ALPHA, the three nets joined with TX armed, ALPHA NET shown in
    // the roster, the stand-in microphone silenced, no field focused.
    async signIn({ stamps = false } = {}) {
      const page = p.page || (await p.connect());
      if (stamps) await page.evaluateOnNewDocument(pttStamps);
      if (kind === 'bare') await page.evaluateOnNewDocument(installShellRecorder, { origin: server.origin, prefs: {} });
      await page.evaluateOnNewDocument(fakeLivekitSource);
      await page.evaluateOnNewDocument(benchMic);
      await poll(p, () => document.readyState !== 'loading');
      await p.ask(() => localStorage.setItem('quorix_token', 'tok-a'));
      note(`${kind}: signing in`);
      await page.reload({ waitUntil: 'load', timeout: 120000 });
      await poll(p, () => typeof session !== 'undefined' && session.live && session.channelsLoaded
        && typeof window.__fakeLivekit === 'object');
      note(`${kind}: signed in, joining`);
      // Started here and watched from outside: a long evaluation can lose its
      // answer on a loaded machine.
      await p.ask((joined) => {
        if (window.__benchJoin) return;
        window.__benchJoin = (async () => {
          await requestMic();
          for (const id of joined) {
            if (!(await toggleTx(id))) throw new Error(`TX on ${id} failed`);
          }
          selectChannel(joined[0]);
        })().then(() => 'ok', (e) => String(e && e.message));
        window.__benchJoin.then((v) => { window.__benchJoined = v; });
      }, JOINED);
      await poll(p, () => window.__benchJoined);
      const joined = await p.ask(() => window.__benchJoined);
      if (joined !== 'ok') throw new Error(`${kind}: ${joined}`);
      await poll(p, (ids) => ids.every((id) => {
        const m = __fakeLivekit.localMics(id);
        return m.length === 1 && m[0].muted;
      }), JOINED);
      note(`${kind}: joined`);
      await p.ask(() => {
        for (const ctx of window.__benchMicCtxs || []) ctx.suspend();
        if (document.activeElement) document.activeElement.blur();
      });
    },
    // An evaluation whose answer never comes back (seen on a loaded machine) is
    // asked again on a fresh DevTools connection; what is asked this way is
    // safe to run twice.
    async ask(fn, arg) {
      for (let attempt = 1; ; attempt++) {
        let timer;
        const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no answer')), 60000); });
        try {
          return await Promise.race([p.page.evaluate(fn, arg), late]);
        } catch (e) {
          if (attempt >= 3 || e.message !== 'no answer') throw e;
          note(`${kind}: no answer from the page, reconnecting`);
          p.disconnect();
          await p.connect();
        } finally {
          clearTimeout(timer);
        }
      }
    },
    busy: (on) => p.ask(on ? busyLoad : quiet, KEY_NET),
    // The floor's voices: connected only for the call, as DevTools costs the
    // page work of its own.
    async voices(n) {
      if (!p.page) await p.connect();
      const state = await p.ask((k) => window.voices(k), n);
      p.disconnect();
      if (n && state !== 'running') throw new Error(`floor: its audio context is ${state}, not running`);
    },
    alone: () => p.ask(alone),
    async stop() {
      p.disconnect();
      if (!exited) {
        child.kill('SIGTERM');
        await new Promise((r) => { child.on('exit', r); setTimeout(r, 10000); });
        if (!exited) child.kill('SIGKILL');
      }
      try { p.log = fs.readFileSync(path.join(home, 'net.quorix.client', 'quorix.log'), 'utf8'); } catch { p.log = ''; }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return p;
}

// p50 and p99 of a list, nearest rank.
// The middle of the finite values (the mean of the two middle ones for an even count); NaN for none.
export function median(list) {
  const s = list.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

export function pct(list, p) {
  const s = list.slice().sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
