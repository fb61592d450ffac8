// Runs the real program under a virtual X server and drives its windows over
// the DevTools protocol. Used by every end-to-end test.
//
//   const q = await startQuorix({ config: { server_origin: '...' } });
//   stopIfBroken(t, q);   // the test's steps stop once the program breaks
//   const main = await q.page((url) => url.endsWith('/setup.html'));
//   await q.waitForLog(/\[boot\] tray icon/);
//   assert.ok(await until(() => placed(), { on: q }), 'placed');
//   const code = await q.terminate();   // SIGTERM, resolves to the exit code
//   const again = await startQuorix({ appdata: q.appdata });   // the next start
//
// The binary comes from QUORIX_BIN (ctest passes it). Each run gets its own
// APPDATA folder, so configuration, log and web storage start empty, and its own
// virtual X server (with the window manager QUORIX_E2E_WM names, if any).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import puppeteer from 'puppeteer-core';
import fakeLivekit from '../pages/support/fake_livekit.js';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';
import { processTable, readProc, running, signalGroup, signalIfSame } from './processes.mjs';
import { PATIENCE, startXvfb } from './xvfb.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

export const BIN = process.env.QUORIX_BIN || path.resolve(HERE, '../../build/quorix');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- Waits that end when what they wait on is gone
//
// A wait names its step and what it relies on (`on`: a run of the program, a
// desktop, a page, or a list of them). Each of those has `lost`: once the
// program ended, the X server or window manager ended, a page of the program
// threw or its renderer crashed, or a window closed, every wait on it rejects
// at once, naming its step and that cause, instead of running out PATIENCE.

// Gone for good, once: `why` holds an Error naming the cause, and whoever
// watches it is told.
class Loss {
  why = null;
  #watchers = new Set();

  end(why) {
    if (this.why) return;
    this.why = why instanceof Error ? why : new Error(why);
    for (const w of this.#watchers) w(this.why);
    this.#watchers.clear();
  }

  // Calls `fn(why)` once this ends (at once if it has); returns a function
  // that stops watching.
  watch(fn) {
    if (this.why) {
      fn(this.why);
      return () => {};
    }
    this.#watchers.add(fn);
    return () => this.#watchers.delete(fn);
  }

  follow(other) {
    if (other) other.watch((why) => this.end(why));
  }
}

const lossesOf = (on, which = 'lost') => [on].flat().filter(Boolean).map((x) => (x instanceof Loss ? x : x[which] ?? x.lost)).filter(Boolean);
const knownLoss = (losses) => losses.find((l) => l.why)?.why;

// The first of `losses` to end, as a promise of its cause; stop() stops watching.
function firstLoss(losses) {
  let stops = [];
  const promise = new Promise((resolve) => { stops = losses.map((l) => l.watch(resolve)); });
  return { promise, stop: () => stops.forEach((s) => s()) };
}

const lostWhile = (step, why) => new Error(`${step} can no longer come: ${why.message}`, { cause: why });

// A function's text as a step's name.
const stepOf = (fn) => {
  const text = String(fn).replace(/\s+/g, ' ').trim();
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
};

// `ms`, or less if one of `losses` ends meanwhile.
async function pause(ms, losses) {
  const lost = firstLoss(losses);
  let timer;
  await Promise.race([new Promise((r) => { timer = setTimeout(r, ms); }), lost.promise]);
  clearTimeout(timer);
  lost.stop();
}

// Asks `check` every `every` ms until it answers truthy or `ms` have passed;
// resolves to its last answer either way, for the test's assertion to judge.
// Once one of `on` is lost it asks once more and then rejects, naming `step`
// (the check's text unless given) and the cause. `opts` may be just `ms`.
export async function until(check, opts = {}) {
  const { ms = PATIENCE, every = 50, on, step = stepOf(check) } = typeof opts === 'number' ? { ms: opts } : opts;
  const losses = lossesOf(on);
  const end = Date.now() + ms;
  for (;;) {
    // Taken before the last look, so that what came just before the loss still counts.
    const lost = knownLoss(losses);
    let got;
    try {
      got = await check();
    } catch (e) {
      const why = lost || knownLoss(losses);
      if (why) throw lostWhile(step, why);
      throw e;
    }
    if (got) return got;
    if (lost) throw lostWhile(step, lost);
    if (Date.now() > end) return got;
    await pause(every, losses);
  }
}

// `wait(signal)` raced against the losses of `on`: its value, or, once one of
// them ends first, a rejection naming `step` and the cause (the wait is called
// off through `signal`). A wait that fails because the DevTools `connection`
// closed under it (the program's end closes it before the test hears of the
// exit) is put down to the loss that follows.
async function against(step, on, wait, connection) {
  const losses = lossesOf(on);
  const known = knownLoss(losses);
  if (known) throw lostWhile(step, known);
  const abort = new AbortController();
  const lost = firstLoss(losses);
  const waiting = wait(abort.signal);
  try {
    return await Promise.race([waiting, lost.promise.then((why) => {
      abort.abort();
      waiting.catch(() => {});
      throw lostWhile(step, why);
    })]);
  } catch (e) {
    if (e.cause && losses.some((l) => l.why === e.cause)) throw e;
    let why = knownLoss(losses);
    if (!why && connection && !connection.connected) {
      const later = firstLoss(losses);
      let timer;
      why = await Promise.race([later.promise, new Promise((r) => { timer = setTimeout(r, PATIENCE); })]);
      clearTimeout(timer);
      later.stop();
    }
    if (why) throw lostWhile(step, why);
    throw e;
  } finally {
    lost.stop();
  }
}

// From here on, a subtest of `t` that starts once one of `things` (runs of the
// program, desktops) has broken fails at once, naming the cause, without
// running. A run breaks when its program ends without the test asking for it
// (terminate, waitForExit, kill, cleanup), when its desktop ends, or when one
// of its pages throws; the step running then fails on its own waits, which
// end on the loss. So a file whose program is gone stops instead of waiting
// out each remaining step.
export function stopIfBroken(t, ...things) {
  t.beforeEach(() => {
    const why = knownLoss(lossesOf(things, 'broken'));
    if (why) throw new Error(`not run: ${why.message}`, { cause: why });
  });
}

// ---- Processes (their own module, for the tests and tools without a display)

export { descendants, found, processTable, processTree, processesRunning, readProc, running, signalGroup, signalIfSame, stillRuns } from './processes.mjs';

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

// A virtual X server of the test's own, for programs that must outlive the one
// that started them; the longest a test waits for one event.
export { PATIENCE, startXvfb };

// The test tools that act on a display as other programs would (ctest passes them).
export const X11_POKE = process.env.QUORIX_X11_POKE || path.resolve(HERE, '../../build/tests/e2e/x11_poke');
export const XTEST_KEY = process.env.QUORIX_XTEST_KEY || path.resolve(HERE, '../../build/tests/e2e/xtest_key');

// A window of the program's display as the window manager has it (x11_poke
// describe): its states and types as lists of names, the rest as lists of
// numbers ({ outer: [x, y, w, h], viewable: [1], ... }).
export async function describeWindow(q, title) {
  const stdout = await new Promise((resolve, reject) => {
    execFile(X11_POKE, ['describe', title], { env: { ...process.env, ...q.display() } },
      (e, out, err) => (e ? reject(new Error(`x11_poke describe ${title}: ${err || e.message}`)) : resolve(out)));
  });
  const out = { state: [], type: [] };
  for (const line of stdout.split('\n').filter(Boolean)) {
    const [key, ...rest] = line.split(' ');
    if (key === 'state' || key === 'type') out[key].push(rest[0]);
    else out[key] = rest.map(Number);
  }
  return out;
}

// What the screen shows at a point of the program's display: the title of the
// highest window there (x11_poke top).
export async function topAt(q, x, y) {
  const stdout = await new Promise((resolve, reject) => {
    execFile(X11_POKE, ['top', String(x), String(y)], { env: { ...process.env, ...q.display() } },
      (e, out, err) => (e ? reject(new Error(`x11_poke top ${x} ${y}: ${err || e.message}`)) : resolve(out)));
  });
  return stdout.trim();
}

// Whether the window of that title holds the keyboard focus.
export function hasFocus(q, title) {
  return new Promise((resolve) => {
    execFile(X11_POKE, ['focused', title], { env: { ...process.env, ...q.display() } }, (e) => resolve(!e));
  });
}

// A stand-in game window on the program's display (x11_poke game): it says
// where it was clicked and whether it has the keyboard, and is made the active
// window and then fullscreen on request, as a borderless game is.
export async function startGame(q, title = 'Stand-in Game') {
  const child = spawn(X11_POKE, ['game', title], { env: { ...process.env, ...q.display() }, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const lines = () => out.split('\n').filter(Boolean);
  const game = {
    title,
    clicks: () => lines().filter((l) => l.startsWith('click ')).length,
    // The last geometry the window was told of, [x, y, w, h] on the screen.
    geometry: () => {
      const g = lines().filter((l) => l.startsWith('geometry ')).pop();
      return g ? g.split(' ').slice(1).map(Number) : null;
    },
    send: (command) => child.stdin.write(`${command}\n`),
    close: () => child.stdin.end(),
  };
  if (!(await until(() => out.includes('ready')))) {
    child.kill();
    throw new Error(`the stand-in game did not show: ${err}`);
  }
  return game;
}

// ---- The program's windows and the desktop's scale

// The side windows as the program's table (src/overlay/side_windows.cpp) has
// them, in its order: each row's title, and its label, which names its page.
export const SIDE = [
  { title: 'QUORIX Overlay', page: 'overlay' },
  { title: 'QUORIX Roster', page: 'roster' },
  { title: 'QUORIX Cam', page: 'cam' },
];
export const PREBUILT = `[boot] ${SIDE.map((w) => w.page).join(' + ')} prebuilt`;
// The configuration that shows each side window at its place of `places` (by
// page: { x, y, width, height }).
export const sideConfig = (places, visible = true) => ({
  overlay: { opacity: 85, geometry: { ...places.overlay, visible } },
  roster: { ...places.roster, visible },
  cam: { ...places.cam, visible },
});
// Every side window's rectangle as the X server has it, by page; null for a
// window that has no title yet.
export const clientRects = async (q) => Object.fromEntries(await Promise.all(
  SIDE.map(async ({ title, page }) => [page, (await describeWindow(q, title).catch(() => null))?.client ?? null])));

// The managed windows, by their titles, with their smallest sizes in logical
// pixels (main_window_spec and settings_window_spec in src/main/windows.cpp).
export const MANAGED = {
  main: { title: 'QUORIX // VRDL', minimum: [960, 640] },
  hotkeys: { title: 'QUORIX — Hotkeys', minimum: [680, 520] },
};
// What is wrong with a managed window under `scale` (nothing: an empty
// string): its frame not within the screen's available area, or its size
// below its minimum under that scale where the screen has room for it.
export async function heldToTheScreen(q, name, scale) {
  const { client, outer, workarea } = await describeWindow(q, MANAGED[name].title);
  const frame = [outer[2] - client[2], outer[3] - client[3]];
  const wrong = [];
  const [x, y, w, h] = outer;
  const [ax, ay, aw, ah] = workarea;
  if (x < ax || y < ay || x + w > ax + aw || y + h > ay + ah) wrong.push(`its frame ${outer} not within the screen's area ${workarea}`);
  // Whole logical pixels: the room less one where it is odd.
  const below = MANAGED[name].minimum.some((least, k) => client[k + 2] < Math.min(least * scale, workarea[k + 2] - frame[k] - 1));
  if (below) wrong.push(`${client.slice(2)}, below its minimum ${MANAGED[name].minimum} at ${scale} where the screen has room`);
  return wrong.length ? `${name}: ${wrong.join('; ')}` : '';
}

// Each managed window's inside on the X server is `want` (by name: its size
// [w, h], or [x, y, w, h] with its place), waited for; fails naming what the
// program said of those windows.
export async function managedAt(q, want, step) {
  const now = async () => Object.fromEntries(await Promise.all(Object.entries(want).map(async ([name, rect]) =>
    [name, (await describeWindow(q, MANAGED[name].title)).client.slice(4 - rect.length)])));
  await until(async () => isDeepStrictEqual(await now(), want), { on: q, step });
  const said = q.log().split('\n').filter((l) => /\[shell\] the (main|settings) window/.test(l)).slice(-16);
  assert.deepEqual(await now(), want, `${step}; the program said:\n${said.join('\n')}`);
}

// The operator's hand on a managed window, through the window manager where
// there is one (x11_poke): a move of its inside to x, y; a resize to w x h, or
// several in a row as a drag of the frame's edge makes them; a maximise or a
// restore.
const pokeManaged = (q, ...args) => new Promise((resolve, reject) => {
  execFile(X11_POKE, args.map(String), { env: { ...process.env, ...q.display() } },
    (e, out, err) => (e ? reject(new Error(`x11_poke ${args.join(' ')}: ${err || e.message}`)) : resolve(out)));
});
export const operator = {
  move: (q, name, x, y) => pokeManaged(q, 'move', MANAGED[name].title, x, y),
  resize: (q, name, ...sizes) => pokeManaged(q, 'resize', MANAGED[name].title, ...sizes.flat()),
  maximise: (q, name, on) => pokeManaged(q, 'maximise', MANAGED[name].title, on ? 'on' : 'off'),
};

// An XSETTINGS manager on the desktop, as the display settings of Xfce, MATE
// or Cinnamon run one: Xft/DPI (in 1024ths of a dot per inch) is the desktop's
// scale, read by Qt at start and whenever it changes.
export async function startXsettings(desktop, dpi) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-xsettings-'));
  const file = path.join(dir, 'xsettingsd.conf');
  fs.writeFileSync(file, `Xft/DPI ${dpi * 1024}\n`);
  const child = spawn('xsettingsd', ['-c', file], { env: { ...process.env, DISPLAY: desktop.DISPLAY }, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  child.on('error', (e) => { err += `${e.message} (scripts/deps.sh --test installs xsettingsd)`; });
  const loads = () => err.split('\n').filter((l) => l.includes('Loaded')).length;
  if (!(await until(() => err.includes('Took ownership'), { on: desktop, step: 'xsettingsd taking the settings' }))) {
    child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`xsettingsd did not take the settings of ${desktop.DISPLAY} within ${PATIENCE / 1000} s: ${err}`);
  }
  return {
    // The new scale is on the desktop once the manager has read it again.
    async set(next) {
      const before = loads();
      fs.writeFileSync(file, `Xft/DPI ${next * 1024}\n`);
      child.kill('SIGHUP');
      if (!(await until(() => loads() > before, { on: desktop, step: `xsettingsd reading Xft/DPI ${next}` }))) {
        throw new Error(`xsettingsd did not read Xft/DPI ${next} within ${PATIENCE / 1000} s: ${err}`);
      }
    },
    close() {
      child.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The window manager the window tests run under: none (a bare X server) or
// one of MANAGERS, which the test command runs those tests under too.
export const WM = process.env.QUORIX_E2E_WM || '';

// Each as a desktop starts it, with nothing else of a session: openbox
// (stacking, reparenting), xfwm4 (reparenting, compositing), i3 (tiling, a
// frame around each window), kwin_x11 (compositing; only where installed).
// The stand-in game floats, as a game window often does, so that it lies under
// every side window before it goes fullscreen too.
const I3_CONFIG = '# i3 config file (v4)\nfont pango:monospace 8\nfor_window [title="^Stand-in Game$"] floating enable\n';
export const MANAGERS = {
  openbox: { program: 'openbox', args: () => ['--sm-disable'] },
  // Its settings come from a settings daemon on a session bus of its own.
  xfwm4: { program: 'xfwm4', args: () => ['--sm-client-disable'], wrap: ['dbus-run-session', '--'], env: { NO_AT_BRIDGE: '1' } },
  i3: {
    program: 'i3',
    args: (dir) => {
      const config = path.join(dir, 'i3.config');
      fs.writeFileSync(config, I3_CONFIG);
      return ['-c', config];
    },
  },
  kwin: { program: 'kwin_x11', args: () => ['--replace'], env: { QT_QPA_PLATFORM: 'xcb', KWIN_COMPOSE: 'O2' } },
};

// Whether a manager's program is on this machine.
export function managerInstalled(wm) {
  const m = MANAGERS[wm];
  return !!m && (process.env.PATH || '').split(':').some((dir) => {
    try { fs.accessSync(path.join(dir, m.program), fs.constants.X_OK); return true; } catch { return false; }
  });
}

// The processes of a test desktop's session that still run, as found: those
// that carry its mark in their environment (a session bus hands its own to
// every service it starts, whatever group or parent they end up with) or are
// in the process group of the manager (our child). The group's number is ours
// only until the manager is reaped, so its members are noted in `members` up
// to then and known by those records after. Zombies have ended already.
function sessionProcesses(mark, manager, members) {
  const table = processTable();
  if (manager.exitCode === null && manager.signalCode === null) {
    for (const p of table) if (p.pgrp === manager.pid) members.set(p.pid, p);
  }
  return table
    .filter((p) => p.state !== 'Z' && (members.get(p.pid)?.start === p.start || readProc(p.pid, 'environ').split('\0').includes(mark)))
    .map((p) => ({ ...p, command: readProc(p.pid, 'cmdline').split('\0').join(' ').trim() }));
}

// The mount points at or below `dir`, deepest first.
function mountsUnder(dir) {
  const unescape = (p) => p.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean)
    .map((line) => unescape(line.split(' ')[4]))
    .filter((m) => m === dir || m.startsWith(`${dir}/`))
    .sort((a, b) => b.length - a.length);
}

const run = (file, args) => new Promise((resolve) => {
  execFile(file, args, (e, stdout, stderr) => resolve(e ? `${file}: ${(stderr || e.message).trim()}` : ''));
});

// A virtual X server with the window manager `wm` running on it, once the
// manager has taken the screen. `close()` ends the session's every process and
// the server, then removes its folder; it rejects, naming what was left, if
// any of that fails. `lost` ends when the server or the manager ends before
// that (a run on this desktop is lost with it); `serverPid` is the server's.
export async function startDesktop({ wm = WM, screen } = {}) {
  const x = await startXvfb({ screen });
  const lost = new Loss();
  let closing = null;
  x.ended.then((how) => { if (!closing) lost.end(`the X server ${x.DISPLAY} ended ${how}`); });
  const desktop = { DISPLAY: x.DISPLAY, serverPid: x.pid, lost, broken: lost };
  if (!wm) {
    desktop.close = () => closing || (closing = (async () => { x.close(); await x.ended; })());
    return desktop;
  }
  const m = MANAGERS[wm];
  if (!m) throw new Error(`unknown window manager ${wm}`);
  // The manager's own settings and state stay with this desktop, and so does
  // its runtime folder: without one GLib puts it in the cache folder.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `quorix-${wm}-`));
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const command = [...(m.wrap || []), m.program, ...m.args(home)];
  const env = {
    ...process.env,
    DISPLAY: x.DISPLAY,
    XDG_CONFIG_HOME: home,
    XDG_CACHE_HOME: home,
    XDG_DATA_HOME: home,
    XDG_RUNTIME_DIR: runtime,
    // Where gvfs is installed (every full desktop has it) a session bus would
    // start its daemons and a FUSE mount, which outlive the manager: GIO stays
    // on local files, and gvfs, if started anyway, mounts nothing.
    GIO_USE_VFS: 'local',
    GIO_USE_VOLUME_MONITOR: 'unix',
    GVFS_DISABLE_FUSE: '1',
    GSETTINGS_BACKEND: 'memory',
    // What the desktop started carries this, for close() to find.
    QUORIX_E2E_DESKTOP: home,
    ...(m.env || {}),
  };
  // Never the session bus of the desktop the tests run on.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const mark = `QUORIX_E2E_DESKTOP=${home}`;
  // A group of its own, so that the manager and anything it started (a bus) end together.
  const manager = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let err = '';
  manager.stderr.on('data', (d) => { err += d; });
  let ended = null;
  manager.once('exit', (code, signal) => {
    ended = `ended ${signal ? `by ${signal}` : `with code ${code}`}`;
    if (!closing) lost.end(`the window manager ${wm} on ${x.DISPLAY} ${ended}: ${err.slice(-2000)}`);
  });
  manager.once('error', (e) => { ended = e.message; });
  const members = new Map();
  const session = () => sessionProcesses(mark, manager, members);
  const gone = async (ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (!session().length) return true;
    return !session().length;
  };
  const close = () => closing || (closing = (async () => {
    const left = [];
    for (const sig of ['SIGTERM', 'SIGKILL']) {
      const procs = session();
      if (!procs.length) break;
      for (const p of procs) signalIfSame(p, sig);
      if (await gone(20000)) break;
      if (sig === 'SIGKILL') left.push(...session().map((p) => `process ${p.pid} (${p.command}) outlived SIGKILL`));
    }
    // A process the session left could hold this open, and the test's run with it.
    manager.stderr.destroy();
    x.close();
    const xEnded = await Promise.race([x.ended.then(() => true), sleep(20000).then(() => false)]);
    if (!xEnded) left.push(`Xvfb ${x.DISPLAY} did not end on SIGTERM`);
    // A FUSE daemon killed before it unmounted leaves its mount behind.
    for (const mount of mountsUnder(home)) {
      const why = (await run('fusermount3', ['-u', '-z', mount])) && (await run('fusermount', ['-u', '-z', mount])) && (await run('umount', ['-l', mount]));
      if (why) left.push(`mount ${mount} stays: ${why}`);
    }
    try {
      fs.rmSync(home, { recursive: true, force: true });
    } catch (e) {
      left.push(`${home} stays: ${e.message}`);
    }
    if (left.length) throw new Error(`the ${wm} desktop on ${x.DISPLAY} did not end cleanly:\n  ${left.join('\n  ')}\n${wm}'s output:\n${err.slice(-2000)}`);
  })());
  // A manager announces itself on the root window once it manages the screen.
  for (let end = Date.now() + PATIENCE; ; await sleep(50)) {
    const out = await new Promise((resolve) => {
      execFile('xprop', ['-display', x.DISPLAY, '-root', '_NET_SUPPORTING_WM_CHECK'], (e, stdout, stderr) => resolve(e ? `${e.message} ${stderr}` : stdout));
    });
    if (out.includes('window id')) break;
    if (ended || Date.now() > end) {
      await close().catch(() => {});
      throw new Error(`${wm} did not take the screen ${x.DISPLAY} (${ended || `still running after ${PATIENCE / 1000} s`}; xprop: ${out.trim()}): ${err}`);
    }
  }
  desktop.close = close;
  // A busy desktop, deterministically: the manager (and what it started)
  // stopped, so that whatever the program or the operator asks of it waits,
  // and handled in the order it came once it goes on. A close goes on first.
  let paused = false;
  desktop.pause = () => { paused = signalGroup(manager, 'SIGSTOP'); };
  desktop.resume = () => { if (paused) signalGroup(manager, 'SIGCONT'); paused = false; };
  const closeWhilePaused = desktop.close;
  desktop.close = () => { desktop.resume(); return closeWhilePaused(); };
  return desktop;
}

// Which page's timer runs first reach their count: a hidden page's 20 runs
// of a 20 ms timer, or a shown page's 200. A throttled hidden page gets one run
// a second, so the shown page would win; at full rate the hidden one wins by
// far. Under load both slow alike, so no wall-clock limit is needed.
export async function hiddenTimersKeepPace(hidden, shown) {
  const count = (page, n) => page.evaluate((n) => new Promise((resolve) => {
    let k = 0;
    const id = setInterval(() => { if (++k >= n) { clearInterval(id); resolve(); } }, 20);
  }), n);
  const h = count(hidden, 20).then(() => 'hidden');
  const s = count(shown, 200).then(() => 'shown');
  // The loser may still be counting when the program ends.
  h.catch(() => {});
  s.catch(() => {});
  return (await Promise.race([h, s])) === 'hidden';
}

// Ends every run (its cleanup) and desktop or X server (its close) given, each
// even when another fails, then rejects with what failed.
export async function endAll(...things) {
  // Every program first: runs may share a folder (a program started again on
  // its own data), and one run's cleanup must not remove it under another.
  await Promise.allSettled(things.filter((t) => t && t.end && t.cleanup).map((t) => t.end()));
  const results = await Promise.allSettled(things.filter(Boolean).map(async (t) => (t.cleanup ? t.cleanup() : t.close())));
  const failed = results.filter((r) => r.status === 'rejected').map((r) => r.reason);
  if (failed.length === 1) throw failed[0];
  if (failed.length) throw new AggregateError(failed, failed.map((e) => e.message).join('\n'));
}

// The page of a window's DevTools target, once its document is past loading.
// A hidden window of the program draws no frames, and puppeteer's waits poll on
// animation frames by default: in a hidden window such a wait checks once and
// never again. This page's waits poll on a timer instead, unless a test says
// otherwise.
// Its waits (waitForFunction, and evaluate, which may wait on the page's
// promise) run for PATIENCE unless a test says otherwise, and one that runs
// out names what it waited for and where. They end at once, naming their step
// and the cause, when the page is lost: its window closed, or `run` (the run
// of the program it belongs to) was lost. An uncaught error or unhandled
// rejection in the page, even one thrown before the test looked, or a crash
// of its renderer, breaks the run (so every wait on it ends), unless the test
// sets `page.mayThrow` (it stages page errors itself).
export async function windowPage(target, ms = PATIENCE, run = null) {
  const page = await target.page();
  if (!page.lost) await watchPage(page, target, run);
  await page.waitForFunction(() => document.readyState !== 'loading', { timeout: ms });
  return page;
}

async function watchPage(page, target, run) {
  page.lost = new Loss();
  page.mayThrow = false;
  page.lost.follow(run?.lost);
  const broke = (why) => (run?.fail ? run.fail(why) : page.lost.end(why));
  const browser = target.browser();
  browser.on('targetdestroyed', (t) => { if (t === target) page.lost.end(`the window of ${page.url()} closed`); });
  page.on('error', (e) => broke(`the renderer of ${page.url()} crashed (${e.message})`));

  page.setDefaultTimeout(PATIENCE);
  const waitForFunction = page.waitForFunction.bind(page);
  page.waitForFunction = (fn, opts = {}, ...args) => against(`${page.url()} waiting for ${stepOf(fn)}`, page,
    (signal) => waitForFunction(fn, { polling: 50, ...opts, signal }, ...args), browser).catch((e) => {
    if (e.name !== 'TimeoutError') throw e;
    throw new Error(`${page.url()} waited ${(opts.timeout ?? PATIENCE) / 1000} s in vain for ${stepOf(fn)}`, { cause: e });
  });
  const evaluate = page.evaluate.bind(page);
  page.evaluate = (fn, ...args) => against(`${page.url()} running ${stepOf(fn)}`, page, () => evaluate(fn, ...args), browser);

  // A session of the harness's own hears the page's uncaught errors; enabling
  // it also hands over those thrown before anyone looked.
  const session = await target.createCDPSession();
  session.on('Runtime.exceptionThrown', ({ exceptionDetails: d }) => {
    if (page.mayThrow) return;
    const what = d.exception?.description?.split('\n')[0] ?? JSON.stringify(d.exception?.value) ?? '';
    broke(`the page ${d.url || page.url()} threw: ${d.text} ${what}${d.lineNumber !== undefined ? ` (line ${d.lineNumber + 1})` : ''}`);
  });
  await session.send('Runtime.enable');
}

// `appdata` starts the program again on an earlier run's folder.
// `bin` runs another build of the program.
// `display` runs it on a desktop of the test's (startDesktop's, whose loss is
// then the run's too) or an X display named by itself, instead of a desktop of
// its own, whose window manager is `wm` (default QUORIX_E2E_WM) and screen
// `screen` ("WxHxD").
// `port` fixes the DevTools port (default: a free one).
//
// The run's `lost` ends when the program ends (however it ends), its desktop
// ends, or one of its pages breaks (see windowPage); `broken` ends with it when
// the test had not asked for the end (terminate, waitForExit, kill, cleanup).
export async function startQuorix({ config, env = {}, appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-')), bin = BIN, display, wm = WM, screen, port: fixedPort } = {}) {
  const shared = typeof display === 'object' ? display : null;
  const desktop = display ? null : await startDesktop({ wm, screen });
  const onDesktop = desktop || shared;
  display = onDesktop ? onDesktop.DISPLAY : display;
  const configDir = path.join(appdata, 'net.quorix.client');
  if (config !== undefined) {
    fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(configDir, 'quorix.json'), JSON.stringify(config, null, 2));
  }
  const port = fixedPort || await freePort();
  const child = spawn(bin, [], {
    env: {
      ...process.env,
      DISPLAY: display,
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
  const lost = new Loss();
  const broken = new Loss();
  let ending = false;
  lost.watch((why) => { if (!ending) broken.end(why); });
  lost.follow(onDesktop?.lost);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    // An X server that went first is the cause: the program cannot outlive it.
    if (onDesktop?.serverPid && !running(onDesktop.serverPid)) onDesktop.lost.end(`the X server ${display} ended`);
    const tail = output.split('\n').slice(-12).join('\n');
    lost.end(`the program (pid ${child.pid}) ${signal ? `was killed by ${signal}` : `ended with code ${code}`}\nits last output:\n${tail}`);
    resolve(code ?? signal);
  }));
  let exitCode;
  exited.then((c) => { exitCode = c; });
  const logTail = () => `\nlog:\n${q.log().slice(-3000)}\noutput:\n${output.slice(-3000)}`;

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
    lost,
    broken,
    // Breaks the run (its pages do, when they throw).
    fail: (why) => lost.end(why),

    async waitForLog(pattern, ms = PATIENCE) {
      const seen = () => {
        const text = q.log();
        return (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) && text;
      };
      const step = `the log line ${pattern}`;
      let text;
      try {
        text = await until(seen, { ms, on: q, step });
      } catch (e) {
        e.message += `\nlog:\n${q.log().slice(-3000)}`;
        throw e;
      }
      if (!text) throw new Error(`${step} did not come within ${ms / 1000} s${logTail()}`);
      return text;
    },

    async connect(ms = PATIENCE) {
      let last;
      q.browser = await until(async () => {
        try {
          return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
        } catch (e) {
          last = e;
          return null;
        }
      }, { ms, every: 100, on: q, step: 'the DevTools endpoint' });
      if (!q.browser) throw new Error(`no DevTools endpoint within ${ms / 1000} s: ${last?.message}\n${output.slice(-3000)}`);
      return q.browser;
    },

    // The page of the window whose current address satisfies `match`.
    async page(match, ms = PATIENCE) {
      const browser = q.browser || (await q.connect());
      const step = `a window whose page matches ${match}`;
      const target = await against(step, q,
        (signal) => browser.waitForTarget((t) => t.type() === 'page' && match(t.url()), { timeout: ms, signal }), browser).catch((e) => {
        if (e.name !== 'TimeoutError') throw e;
        const open = browser.targets().filter((t) => t.type() === 'page').map((t) => t.url());
        throw new Error(`no window's page matched ${match} within ${ms / 1000} s (pages: ${open.join(', ')})`, { cause: e });
      });
      return windowPage(target, ms, q);
    },

    programPid() {
      return child.pid;
    },

    // The program's X display, for other X clients of the test.
    display() {
      return { DISPLAY: display };
    },

    async terminate(ms = PATIENCE) {
      ending = true;
      if (q.browser) q.browser.disconnect();
      // Through the child, never by its number: one that ended was reaped,
      // and its number may be another process's by now.
      if (!child.kill('SIGTERM')) throw new Error(`the program (pid ${child.pid}) had ended before SIGTERM (${child.signalCode || `code ${child.exitCode}`})`);
      return q.waitForExit(ms);
    },

    async waitForExit(ms = PATIENCE) {
      ending = true;
      // Unreferenced, so a finished run does not wait out the timer.
      let timeout;
      const timer = new Promise((r) => { timeout = setTimeout(() => r('timeout'), ms); timeout.unref(); });
      const code = await Promise.race([exited, timer]);
      clearTimeout(timeout);
      if (code === 'timeout') {
        q.kill();
        throw new Error(`the program did not end within ${ms / 1000} s`);
      }
      return code;
    },

    // Last resort for a failed test: end the program's whole process group.
    kill() {
      ending = true;
      signalGroup(child, 'SIGKILL');
    },

    // Ends the program, if it still runs, and waits until it has: its folders
    // are written to until then.
    async end() {
      ending = true;
      if (exitCode === undefined) q.kill();
      await q.waitForExit();
    },

    // Ends the program and its desktop; rejects if the desktop did not end cleanly.
    async cleanup() {
      try {
        await q.end();
      } finally {
        try {
          if (desktop) await desktop.close();
        } finally {
          fs.rmSync(appdata, { recursive: true, force: true });
        }
      }
    },
  };
  return q;
}

// Speaks the web channel protocol by hand on whatever transport the page has,
// the way a hostile page would, and asks for app_version as a document of its
// own (named in the page interface's shape, or the program would drop the
// call). The answer comes back without that name. Serialisable: runs in the
// page.
export async function rawChannelProbe() {
  const t = window.qt && window.qt.webChannelTransport;
  if (!t) return { transport: false };
  const msgs = [];
  t.onmessage = (m) => { try { msgs.push(JSON.parse(m.data)); } catch { /* not ours */ } };
  // Generous: the page's answer can be slow on a loaded machine.
  const until = async (pred, ms = 60000) => {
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
    args: ['0123456789abcdef0123456789abcdef', 4242, 'invoke', JSON.stringify({ cmd: 'app_version', args: {} })],
  }));
  const answer = await until((m) => m.type === 1 && m.signal === reply && m.args && m.args[0] === '0123456789abcdef0123456789abcdef' && m.args[1] === 4242);
  return { transport: true, object: true, methods: obj.methods.map((m) => m[0]), answer: answer && answer.args.slice(1) };
}

// Calls deleteLater on the channel object by hand, as a hostile page could.
export async function rawDeleteChannel() {
  const t = window.qt && window.qt.webChannelTransport;
  if (!t) return false;
  const msgs = [];
  t.onmessage = (m) => { try { msgs.push(JSON.parse(m.data)); } catch { /* not ours */ } };
  t.send(JSON.stringify({ type: 3, id: 910 }));
  for (const end = Date.now() + 60000; Date.now() < end && !msgs.some((m) => m.type === 10 && m.id === 910);) await new Promise((r) => setTimeout(r, 20));
  const init = msgs.find((m) => m.type === 10 && m.id === 910);
  if (!init) return false;
  const del = (init.data.quorix.methods.find((e) => String(e[0]).startsWith('deleteLater')) || [])[1];
  t.send(JSON.stringify({ type: 6, object: 'quorix', method: del, args: [], id: 911 }));
  await new Promise((r) => setTimeout(r, 200));
  return true;
}

// The program against a stand-in server holding the nets world's accounts and
// nets; both end with the test `t`, whose steps stop if the program breaks.
export async function startOnNetsWorld(t) {
  const server = new fakeServer.FakeQuorixServer();
  const origin = await server.start();
  netsSession.netsWorld(server);
  const q = await startQuorix({ config: { server_origin: origin } });
  t.after(() => endAll(q, server));
  stopIfBroken(t, q);
  return q;
}

// The comms window opens its page before a test can attach: signs it in as
// `token` and loads it again with the fake media library and microphone in place.
export async function signInWithFakes(main, token = 'tok-a') {
  await main.evaluateOnNewDocument(fakeLivekit.fakeLivekitSource);
  await main.evaluateOnNewDocument(netsSession.installFakeMic);
  await main.evaluate((t) => localStorage.setItem('quorix_token', t), token);
  await main.reload({ waitUntil: 'load' });
  await main.waitForFunction(() => session.live && session.channelsLoaded && typeof window.__fakeLivekit === 'object');
}
