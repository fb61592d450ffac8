// What an evening of live changes of scale costs the running program: the
// desktop's Xft/DPI goes 96 → 120 → 144 → 192 → 96 ... through an XSETTINGS
// manager, as a laptop docked and undocked or a display setting changed over
// and over would, and each change is waited for until the program has followed
// it. Bare and under each window manager the window tests run under. Prints
// figures; asserts nothing.
//
//   node bench/live_scale_bench.mjs [--program build/quorix] [--changes N] [--wm LIST]
//     [--back-wait S] [--rest S]
//
// --changes N (or CHANGES; default 200) changes per desktop; --wm LIST the
// desktops, in order (default bare,openbox,xfwm4), each skipped where its
// manager is not installed; --back-wait S (default 5) how long the windows may
// take, once the program followed a return to 96, to be back at their own
// sizes and places before they count as not back; --rest S (default 10) how
// long the program's CPU at rest is measured, before the first change and
// after the last. x11_poke comes from the program's build folder; xev,
// xwininfo and xprop from x11-utils.
//
// The program starts as the side window tests start it, on a 1920 x 1080
// virtual X server of its own: signed in against the fake server with the fake
// media library, the overlay (interactive), roster and cam shown at their
// places and the Hotkeys window open. A change counts as followed once every
// side window has logged its new scale, every window's page draws at it over
// its whole X window, and the main and Hotkeys windows are no smaller than
// their minimum under it where the screen has room. Each change's figures run
// from its start to the next one's, so they include its wait and the
// benchmark's own looks over DevTools: the ConfigureNotify events each window's
// X window got (xev; the synthetic ones, which the program sends itself and a
// window manager sends, among them), the CPU time of the program and its
// engine processes (user and system), also less what the program uses at rest
// over as long, and, once it was followed, the RSS and PSS of all of them. At
// each return to 96 every window is checked against where it was before the
// first change: its size and its place on the X server. The first tenth of the
// changes (in whole cycles of the four scales) is printed beside the last.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import fakeServer from '../tests/pages/support/fake_server.js';
import netsSession from '../tests/pages/support/nets_session.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The harness takes the program and its X tool from the environment as it
// loads, so they are set before it is imported.
const programArg = process.argv.indexOf('--program');
const PROGRAM = path.resolve(programArg >= 0 ? process.argv[programArg + 1] : path.join(HERE, '../build/quorix'));
process.env.QUORIX_BIN = PROGRAM;
process.env.QUORIX_X11_POKE ||= path.join(path.dirname(PROGRAM), 'tests/e2e/x11_poke');
const {
  MANAGED, MANAGERS, PATIENCE, PREBUILT, SIDE, clientRects, describeWindow, endAll, heldToTheScreen, managerInstalled,
  sideConfig, signInWithFakes, startDesktop, startQuorix, startXsettings, until,
} = await import('../tests/e2e/harness.mjs');
const { TICK, commandLine, cpuTicks, memoryKiB, processTicks } = await import('./bench_world.mjs');

const { args, option, number } = commandLine();
option('--program');
const CHANGES = number('--changes', Number(process.env.CHANGES || 200));
const BACK_MS = number('--back-wait', 5) * 1000;
const REST_MS = number('--rest', 10) * 1000;
const DESKTOPS = (option('--wm') ?? 'bare,openbox,xfwm4').split(',').filter(Boolean);
if (args.length || !(Number.isInteger(CHANGES) && CHANGES > 0) || !(BACK_MS >= 0) || !(REST_MS > 0) || DESKTOPS.some((d) => d !== 'bare' && !MANAGERS[d])) {
  console.error('usage: node bench/live_scale_bench.mjs [--program build/quorix] [--changes N] [--wm bare,openbox,xfwm4] [--back-wait S] [--rest S]');
  process.exit(2);
}
if (!fs.existsSync(PROGRAM)) {
  console.error(`no program at ${PROGRAM} (build it, or name it with --program)`);
  process.exit(2);
}

const APP = 'quorixapp://localhost';
const CYCLE = [96, 120, 144, 192];
const SCREEN = '1920x1080x24';
// The side window tests' places, in logical pixels: at 1.25 and more the cam
// no longer fits the screen and is shown moved onto it.
const PLACES = {
  overlay: { x: 200, y: 150, width: 320, height: 420 },
  roster: { x: 700, y: 150, width: 300, height: 400 },
  cam: { x: 1100, y: 150, width: 480, height: 300 },
};
const PLACED = Object.fromEntries(Object.entries(PLACES).map(([page, { x, y, width, height }]) => [page, [x, y, width, height]]));
// Every window of the program by its name in the figures: its title and the page it shows.
const WINDOWS = [
  { name: 'main', title: MANAGED.main.title, page: 'index' },
  { name: 'hotkeys', title: MANAGED.hotkeys.title, page: 'settings' },
  ...SIDE.map(({ title, page }) => ({ name: page, title, page })),
];

const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;
const run = (file, argv, env) => new Promise((resolve, reject) => {
  execFile(file, argv, { env: { ...process.env, ...env } }, (e, out, err) => (e ? reject(new Error(`${file} ${argv.join(' ')}: ${err || e.message}`)) : resolve(out)));
});

// What this run started and has not ended yet; an interrupted run ends it
// before it exits (in place of bench_world's handler, which exits at once and
// knows nothing of the harness's desktops).
const live = new Set();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.removeAllListeners(signal);
  process.on(signal, () => {
    console.error(`${signal}: ending what this run started`);
    endAll(...live).catch((e) => console.error(e.message)).finally(() => process.exit(130));
  });
}
const started = (thing) => {
  live.add(thing);
  return thing;
};
const ended = async (thing) => {
  if (!thing) return;
  live.delete(thing);
  await endAll(thing);
};

// CPU ticks of the program tree by part: the program's own process, the
// engine's GPU process, and its renderers and the rest.
const PARTS = ['program', 'gpu', 'renderers+'];
function ticksByPart(root) {
  const out = Object.fromEntries(PARTS.map((p) => [p, 0]));
  for (const p of processTicks(root)) out[p.kind === 'program' ? 'program' : p.kind === 'gpu-process' ? 'gpu' : 'renderers+'] += p.cpu;
  return out;
}

// The X window of each title (as x11_poke finds it, by _NET_WM_NAME), from xwininfo's tree.
async function windowIds(display) {
  const tree = await run('xwininfo', ['-root', '-tree'], { DISPLAY: display });
  const ids = {};
  for (const { name, title } of WINDOWS) {
    const hits = tree.split('\n').map((l) => /^\s*(0x[0-9a-f]+) "(.*)":/.exec(l)).filter((m) => m && m[2] === title);
    if (hits.length !== 1) throw new Error(`${hits.length} X windows titled ${title} on ${display} (want one):\n${tree}`);
    ids[name] = hits[0][1];
  }
  return ids;
}

// Counts the ConfigureNotify events of each window (xev on it, its structure
// events): count(name) so far. Ready once each xev has heard a property change
// that was made on its window for it.
async function countConfigures(display, ids) {
  const watchers = {};
  for (const [name, id] of Object.entries(ids)) {
    const child = spawn('xev', ['-display', display, '-id', id, '-event', 'structure', '-event', 'property'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const w = { child, configures: 0, synthetic: 0, marked: false, err: '', exited: null, tail: '' };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      const text = w.tail + d;
      const lines = text.split('\n');
      w.tail = lines.pop();
      for (const line of lines) {
        if (line.startsWith('ConfigureNotify event')) {
          w.configures += 1;
          if (line.includes('synthetic YES')) w.synthetic += 1;
        } else if (line.includes('atom 0x') && line.includes('QUORIX_BENCH_MARK')) w.marked = true;
      }
    });
    child.stderr.on('data', (d) => { w.err += d; });
    child.on('exit', (code, signal) => { w.exited = signal || `code ${code}`; });
    watchers[name] = w;
  }
  const counter = {
    count: (name) => watchers[name].configures,
    // Those a client sent rather than the server: the program itself, or a
    // window manager that moved a frame.
    synthetic: (name) => watchers[name].synthetic,
    // A watcher that ended no longer counts: the figures would be short.
    lost: () => Object.entries(watchers).filter(([, w]) => w.exited).map(([name, w]) => `xev on the ${name} window ended (${w.exited}): ${w.err.trim()}`),
    close: async () => {
      await Promise.all(Object.values(watchers).map((w) => (w.exited ? null : new Promise((r) => { w.child.once('exit', r); w.child.kill(); }))));
    },
  };
  try {
    for (const [name, id] of Object.entries(ids)) {
      await run('xprop', ['-display', display, '-id', id, '-f', 'QUORIX_BENCH_MARK', '8s', '-set', 'QUORIX_BENCH_MARK', 'counting']);
      const ready = await until(() => watchers[name].marked || watchers[name].exited, { ms: PATIENCE, step: `xev hearing the ${name} window` });
      if (!ready || watchers[name].exited) {
        throw new Error(`xev did not hear the mark set on the ${name} window (${id}) within ${PATIENCE / 1000} s: ${counter.lost().join('; ') || watchers[name].err}`);
      }
    }
  } catch (e) {
    await counter.close();
    throw e;
  }
  return started(counter);
}

// The windows' rectangles on the X server, by name: the side windows' and
// the managed windows' client areas.
async function rects(q) {
  const side = await clientRects(q);
  const managed = await Promise.all(['main', 'hotkeys'].map(async (n) => [n, (await describeWindow(q, MANAGED[n].title)).client]));
  return { ...side, ...Object.fromEntries(managed) };
}

// What has not yet followed `scale` (nothing: an empty list): a side window
// that has not logged it since `from` (an offset in the program's output;
// null: nothing to log, as at the start), a page not drawn at it over its
// whole X window, a managed window below its minimum under it.
async function notFollowed(q, pages, scale, from) {
  if (from !== null) {
    const said = q.output().slice(from);
    const missing = SIDE.filter(({ page }) => !said.includes(`[shell] the scale of the ${page} window is now ${scale};`))
      .map(({ page }) => `the ${page} window logged no scale ${scale}`);
    if (missing.length) return missing;
  }
  const wrong = [];
  for (const { name, title, page } of WINDOWS) {
    const [dpr, width, height] = await pages[page].evaluate(() => [devicePixelRatio, innerWidth, innerHeight]);
    const client = (await describeWindow(q, title)).client;
    if (dpr !== scale) wrong.push(`the ${name} page draws at ${dpr}`);
    else if (Math.abs(width * dpr - client[2]) > 2 || Math.abs(height * dpr - client[3]) > 2) {
      wrong.push(`the ${name} page is ${width}x${height} at ${dpr} in an X window of ${client[2]}x${client[3]}`);
    }
  }
  for (const name of ['main', 'hotkeys']) {
    const held = await heldToTheScreen(q, name, scale);
    if (held) wrong.push(held);
  }
  return wrong;
}

// Each window not where it was before the first change (`own`): whether its
// size or its place on the X server differs, and what it is instead.
const offOwn = (now, own) => Object.keys(own).flatMap((name) => {
  const [a, b] = [now[name] ?? [], own[name]];
  const size = a[2] !== b[2] || a[3] !== b[3];
  const place = a[0] !== b[0] || a[1] !== b[1];
  return size || place ? [{ name, size, place, text: `${name} at ${a} (own ${b})` }] : [];
});

async function evening(desktopName) {
  const wm = desktopName === 'bare' ? '' : desktopName;
  const server = started(new FakeQuorixServer());
  const origin = await server.start();
  netsWorld(server);
  let desktop;
  let xsettings;
  let q;
  let counter;
  const log = [];
  // The program's CPU at rest (cores) before the first change and after the last.
  let restBefore = null;
  let restAfter = null;
  try {
    desktop = started(await startDesktop({ wm, screen: SCREEN }));
    xsettings = started(await startXsettings(desktop, 96));
    q = started(await startQuorix({ display: desktop, config: { server_origin: origin, ...sideConfig(PLACES) } }));
    const pages = {};
    pages.index = await q.page((url) => url === `${APP}/index.html`);
    await q.waitForLog(PREBUILT);
    await signInWithFakes(pages.index);
    await pages.index.evaluate(() => __QUORIX_INVOKE__('set_overlay_interactive', { interactive: true }));
    await pages.index.evaluate(() => __QUORIX_INVOKE__('open_settings'));
    for (const { page } of WINDOWS.slice(1)) pages[page] = await q.page((url) => url === `${APP}/${page}.html`);
    const atStart = await until(async () => (await notFollowed(q, pages, 1, null)).length === 0, { on: q, step: 'every window drawn at 1' });
    const placed = await until(async () => isDeepStrictEqual(await clientRects(q), PLACED), { on: q, step: 'the side windows at their places' });
    if (!atStart || !placed) {
      const wrong = [...(await notFollowed(q, pages, 1, null)), ...(placed ? [] : [`side windows at ${JSON.stringify(await clientRects(q))}`])];
      throw new Error(`before the first change, within ${PATIENCE / 1000} s: ${wrong.join('; ')}`);
    }
    const own = await rects(q);
    const pid = q.programPid();
    counter = await countConfigures(desktop.DISPLAY, await windowIds(desktop.DISPLAY));

    const counts = () => {
      const parts = ticksByPart(pid);
      return {
        cpu: Object.values(parts).reduce((sum, t) => sum + t, 0),
        parts,
        configures: Object.fromEntries(WINDOWS.map(({ name }) => [name, counter.count(name)])),
        synthetic: Object.fromEntries(WINDOWS.map(({ name }) => [name, counter.synthetic(name)])),
      };
    };
    // Measured over a fixed time, with nothing of the benchmark's own asking anything of the program.
    const rest = async () => {
      const c0 = cpuTicks(pid);
      await new Promise((r) => setTimeout(r, REST_MS));
      return (cpuTicks(pid) - c0) / TICK / (REST_MS / 1000);
    };
    restBefore = await rest();
    let from = { ...counts(), at: Date.now() };
    for (let i = 0; i < CHANGES; i++) {
      const dpi = CYCLE[(i + 1) % CYCLE.length];
      const scale = dpi / 96;
      const outputAt = q.output().length;
      const t0 = Date.now();
      await xsettings.set(dpi);
      let wrong = [];
      const followed = await until(async () => {
        wrong = await notFollowed(q, pages, scale, outputAt);
        return wrong.length === 0;
      }, { ms: PATIENCE, every: 100, on: q, step: `change ${i + 1}: the program following Xft/DPI ${dpi}` });
      if (!followed) throw new Error(`change ${i + 1}: the program did not follow Xft/DPI ${dpi} (scale ${scale}) within ${PATIENCE / 1000} s: ${wrong.join('; ')}`);
      const followMs = Date.now() - t0;
      let back = null;
      if (dpi === 96) {
        let now = await rects(q);
        const late = offOwn(now, own).length > 0;
        if (late) {
          await until(async () => offOwn((now = await rects(q)), own).length === 0,
            { ms: BACK_MS, every: 100, on: q, step: `change ${i + 1}: every window back at its own size and place` });
        }
        back = { late, off: offOwn(now, own) };
      }
      const lost = counter.lost();
      if (lost.length) throw new Error(`change ${i + 1}: ${lost.join('; ')}`);
      const memory = memoryKiB(pid);
      // The change runs until the next one starts: what followed it late counts too.
      const to = { ...counts(), at: Date.now() };
      log.push({
        dpi, followMs, back, ...memory,
        cpuMs: ((to.cpu - from.cpu) / TICK) * 1000,
        ms: to.at - from.at,
        partMs: Object.fromEntries(PARTS.map((p) => [p, ((to.parts[p] - from.parts[p]) / TICK) * 1000])),
        configures: Object.fromEntries(WINDOWS.map(({ name }) => [name, to.configures[name] - from.configures[name]])),
        synthetic: Object.fromEntries(WINDOWS.map(({ name }) => [name, to.synthetic[name] - from.synthetic[name]])),
      });
      from = to;
      if ((i + 1) % Math.max(1, Math.round(CHANGES / 10)) === 0) process.stderr.write(`${desktopName}: ${i + 1} of ${CHANGES} changes\n`);
    }
    restAfter = await rest();
    return { log, rest: [restBefore, restAfter] };
  } catch (e) {
    return { log, rest: [restBefore, restAfter], error: e };
  } finally {
    if (q) await q.terminate().catch(() => {});
    for (const thing of [counter, xsettings, q, desktop, server]) await ended(thing).catch((e) => console.error(e.message));
  }
}

const mean = (list) => list.reduce((s, v) => s + v, 0) / list.length;
const median = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const MiB = (kib) => kib / 1024;

// The first and last tenth, in whole cycles of the scales so that both hold
// the same changes (at least one cycle, at most half the changes).
function report(log, rest) {
  const k = Math.max(1, Math.min(Math.floor(log.length / 2), Math.max(CYCLE.length, Math.round(log.length / 10 / CYCLE.length) * CYCLE.length)));
  const early = log.slice(0, k);
  const late = log.slice(-k);
  const row = (label, f, digits = 1) => {
    const [a, b] = Array.isArray(f) ? f : [early, late].map((part) => f(part));
    const cell = (v) => (v === null ? '-' : v.toFixed(digits)).padStart(10);
    const change = a === null || b === null ? '' : `${b - a >= 0 ? '+' : ''}${(b - a).toFixed(digits)}`.padStart(10);
    console.log(`  ${label.padEnd(42)}${cell(a)}${cell(b)}${change}`);
  };
  console.log(`  ${''.padEnd(42)}${`first ${k}`.padStart(10)}${`last ${k}`.padStart(10)}${'change'.padStart(10)}`);
  for (const { name } of WINDOWS) row(`ConfigureNotify/change, ${name}`, (part) => mean(part.map((c) => c.configures[name])));
  row('CPU ms/change (program tree)', (part) => mean(part.map((c) => c.cpuMs)), 0);
  for (const p of PARTS) row(`  ${p}`, (part) => mean(part.map((c) => c.partMs[p])), 0);
  row('  above the CPU at rest before', (part) => mean(part.map((c) => c.cpuMs - rest[0] * c.ms)), 0);
  row('change ms (start to next start)', (part) => mean(part.map((c) => c.ms)), 0);
  row('follow ms/change (median)', (part) => median(part.map((c) => c.followMs)), 0);
  row('CPU at rest, % of a core (before|after)', rest.map((r) => (r === null ? null : r * 100)), 0);
  row('RSS MiB (program tree, sum)', (part) => MiB(mean(part.map((c) => c.rss))));
  row('PSS MiB (program tree)', (part) => MiB(mean(part.map((c) => c.pss))));
  const returns = (part) => part.filter((c) => c.back);
  row('returns to 96', (part) => returns(part).length, 0);
  row('  a window\'s size not back', (part) => returns(part).filter((c) => c.back.off.some((o) => o.size)).length, 0);
  row('  a window\'s place not back', (part) => returns(part).filter((c) => c.back.off.some((o) => o.place)).length, 0);
  row('  back only after following', (part) => returns(part).filter((c) => c.back.late && !c.back.off.length).length, 0);
  const all = returns(log);
  const off = all.filter((c) => c.back.off.length);
  console.log(`  ${log.length} changes: ${all.length} returns to 96, ${off.length} with a window not back within ${BACK_MS / 1000} s, `
    + `${all.filter((c) => c.back.late && !c.back.off.length).length} back only after the program had followed`);
  if (off.length) {
    const count = {};
    for (const c of off) {
      for (const o of c.back.off) {
        for (const what of ['size', 'place']) if (o[what]) count[`${o.name} ${what}`] = (count[`${o.name} ${what}`] || 0) + 1;
      }
    }
    console.log(`  not back: ${Object.entries(count).map(([n, c]) => `${n} ${c}x`).join(', ')}; `
      + `first (change ${log.indexOf(off[0]) + 1}): ${off[0].back.off.map((o) => o.text).join('; ')}; `
      + `last (change ${log.indexOf(off.at(-1)) + 1}): ${off.at(-1).back.off.map((o) => o.text).join('; ')}`);
  }
  const total = (name, key) => log.reduce((sum, c) => sum + c[key][name], 0);
  console.log(`  ConfigureNotify over the evening (of them synthetic: sent by a client, the program or a window manager): ${WINDOWS.map(({ name }) => `${name} ${total(name, 'configures')} (${total(name, 'synthetic')})`).join(', ')}`);
  // Memory depends on the scale it is read at: compared at returns to 96 only.
  const at96 = log.filter((c) => c.dpi === 96);
  if (at96.length) {
    const tenths = [...new Set(Array.from({ length: 10 }, (_, t) => log.slice(0, Math.ceil(((t + 1) * log.length) / 10)).filter((c) => c.dpi === 96).at(-1))
      .filter(Boolean))];
    console.log(`  at the last return to 96 in each tenth: PSS ${tenths.map((c) => MiB(c.pss).toFixed(0)).join(' ')} MiB; `
      + `RSS ${tenths.map((c) => MiB(c.rss).toFixed(0)).join(' ')} MiB`);
  }
  console.log(`  whole evening: CPU ${(log.reduce((s, c) => s + c.cpuMs, 0) / 1000).toFixed(1)} s`
    + `${at96.length ? `; at the first and last return to 96 PSS ${MiB(at96[0].pss).toFixed(1)} → ${MiB(at96.at(-1).pss).toFixed(1)} MiB, `
      + `RSS ${MiB(at96[0].rss).toFixed(1)} → ${MiB(at96.at(-1).rss).toFixed(1)} MiB` : ''}`);
}

console.log(`live changes of scale: Xft/DPI ${[...CYCLE, 96].join(' → ')} ..., ${CHANGES} changes per desktop, screen ${SCREEN.replace(/x24$/, '')}; `
  + `signed in, overlay (interactive), roster, cam and Hotkeys shown; ${os.cpus().length} CPUs, load ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
let failed = false;
for (const name of DESKTOPS) {
  if (name !== 'bare' && !managerInstalled(name)) {
    console.log(`\n${name}: not installed, skipped`);
    continue;
  }
  const t0 = Date.now();
  const { log, rest, error } = await evening(name);
  console.log(`\n${name}: ${log.length} of ${CHANGES} changes in ${((Date.now() - t0) / 1000).toFixed(0)} s; load ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  if (error) {
    failed = true;
    console.log(`  stopped: ${error.message}`);
  }
  if (log.length) report(log, rest);
}
process.exit(failed ? 1 : 0);
