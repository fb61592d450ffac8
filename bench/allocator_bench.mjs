// What glibc's malloc settings do to the engine's memory over an evening,
// without any of our pages: two bare Qt WebEngine programs side by side doing
// the same work, one allocating as the program does (two heaps per process, a
// fixed mmap threshold) and one with glibc's defaults (BARE_GLIBC_MALLOC).
// Prints figures; asserts nothing.
//
//   node bench/allocator_bench.mjs <bare_webengine> [--minutes M] [--every S] [--from MIN]
//     [--voices MAX] [--talk MIN-MAX] [--gap MIN-MAX] [--rtc] [--keep] [--seed N] [--collect]
//     [--out FILE] [--display N] [--port P]
//
// Both run `bare_webengine --talk` (a clock page and two empty side windows
// shown), each on a virtual X server of its own, and for M minutes (default
// 12) operators come and go on its page: 1 to MAX voices (default 4) talk for
// MIN-MAX seconds (default 2-6), then none for MIN-MAX seconds (default 0-1),
// and so on; every change makes and closes the page's audio contexts, tones,
// media elements and radio chains. --rtc also carries each voice through a
// loopback peer connection of its own, made and closed with it; --keep keeps
// the page's two audio contexts open all along, as the comms page keeps its
// own, so that only the voices come and go. Both sides draw the same counts
// and spells (seed N). The work runs inside the pages
// with DevTools let go; --collect has every page collect its garbage before
// each sample, so that what is left is what the engine keeps rather than the
// pages' garbage not yet collected.
//
// Every S seconds (default 60), per side: each process's PSS (the renderers
// named by their window), the total and its anonymous and shared-memory part,
// and the CPU each used since the last sample; at the end, per side, the growth
// per hour of that part after minute MIN (default 1), of the whole program and
// of each process, the level at the end, the CPU over the same minutes, and the
// glibc malloc heaps (64 MiB each) each process has mapped. Both sides start
// without the user's own malloc variables.
import fs from 'node:fs';
import os from 'node:os';

import { TICK, commandLine, freePort, processTicks, startProgram, startXvfb } from './bench_world.mjs';
import {
  collectGarbage, loadText, nameRenderers, printer, reportGrowth, sample, watchMemory,
} from './memory_watch.mjs';

const { args, option, number: num, range } = commandLine();
const minutes = num('--minutes', 12);
const every = num('--every', 60);
const from = num('--from', 1);
const work = {
  voices: num('--voices', 4),
  talk: range('--talk', '2-6'),
  gap: range('--gap', '0-1'),
  rtc: option('--rtc', false) === true,
  keep: option('--keep', false) === true,
  seed: num('--seed', 1),
};
const collect = option('--collect', false) === true;
const outFile = option('--out');
const displayBase = option('--display');
const portBase = option('--port');
const [bare] = args;
const numbers = [minutes, every, from, work.voices, ...work.talk, ...work.gap, work.seed];
if (!bare || !numbers.every((n) => Number.isFinite(n) && n >= 0) || !(minutes > 0 && every > 0 && work.voices >= 1)) {
  console.error('usage: node bench/allocator_bench.mjs <bare_webengine> [--minutes M] [--every S] [--from MIN] '
    + '[--voices MAX] [--talk MIN-MAX] [--gap MIN-MAX] [--rtc] [--keep] [--seed N] [--collect] [--out FILE] [--display N] [--port P]');
  process.exit(2);
}
const out = printer(outFile);

// The user's own settings would hold on both sides alike and hide the difference.
const MALLOC_VARS = ['GLIBC_TUNABLES', 'MALLOC_ARENA_MAX', 'MALLOC_MMAP_THRESHOLD_', 'MALLOC_TRIM_THRESHOLD_', 'MALLOC_TOP_PAD_'];
const cleared = Object.fromEntries(MALLOC_VARS.map((v) => [v, undefined]));
const SIDES = [
  { label: 'tuned', env: cleared },
  { label: 'glibc defaults', env: { ...cleared, BARE_GLIBC_MALLOC: '1' } },
];

// In the page: voices coming and going until window.__comingStop(), drawn from
// a seeded generator so both sides do the same.
function comingAndGoing(o) {
  let seed = o.seed >>> 0;
  const random = () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const between = ([lo, hi]) => (lo + random() * (hi - lo)) * 1000;
  const counts = { spells: 0, voices: 0 };
  const errors = [];
  let stopped = false;
  window.__coming = { counts, errors };
  window.__comingStop = () => { stopped = true; };
  (async () => {
    while (!stopped) {
      try {
        const n = 1 + Math.floor(random() * o.voices);
        await window.voices(n, { rtc: o.rtc, keep: o.keep });
        counts.spells += 1;
        counts.voices += n;
        await wait(between(o.talk));
        await window.voices(0, { keep: o.keep });
        await wait(between(o.gap));
      } catch (e) {
        if (errors.length < 20) errors.push(String((e && e.stack) || e));
        await wait(1000);
      }
    }
    await window.voices(0);
  })();
}

// glibc's malloc heaps a process has mapped: each heap of an arena other than
// the main one is a 64 MiB-aligned reservation of 64 MiB without a file, its
// used part read-write and the rest inaccessible.
const HEAP = 64 * 1024 * 1024;
function mallocHeaps(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  } catch {
    return NaN;
  }
  const regions = text.split('\n').filter(Boolean).map((line) => {
    const [span, perms, , , inode, file] = line.split(/\s+/);
    const [start, end] = span.split('-').map((h) => BigInt(`0x${h}`));
    return { start, end, perms, anon: inode === '0' && !file };
  });
  let heaps = 0;
  for (let i = 0; i < regions.length; i++) {
    const r = regions[i];
    if (!r.anon || !r.perms.startsWith('rw') || r.start % BigInt(HEAP)) continue;
    let end = r.end;
    for (let j = i + 1; j < regions.length && regions[j].anon && regions[j].start === end && end - r.start < BigInt(HEAP); j++) {
      end = regions[j].end;
    }
    if (end - r.start === BigInt(HEAP)) heaps += 1;
  }
  return heaps;
}

// The malloc settings a process was started with, as /proc shows them (glibc
// cuts GLIBC_TUNABLES at its first ':' as it reads it).
function mallocEnv(pid) {
  try {
    const vars = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    const set = vars.filter((v) => MALLOC_VARS.some((name) => v.startsWith(`${name}=`)));
    return set.length ? set.join(' ') : 'none';
  } catch {
    return '?';
  }
}

const pageName = (url) => (url.endsWith('/floor.html') ? 'floor' : 'side');
// What a process is called in the tables: as watchMemory names it.
const label = (names, p) => `${names.get(p.pid) || p.kind.replace(/^utility /, '')}:${p.pid}`;

// A side started, its renderers named, on the list before anything can fail.
async function startSide(side, i, list) {
  const s = { ...side, ticks: [] };
  s.x = await startXvfb(displayBase === undefined ? undefined : Number(displayBase) + i);
  list.push(s);
  s.port = portBase === undefined ? await freePort() : Number(portBase) + i;
  s.p = await startProgram('floor', { bin: bare, display: s.x.display, port: s.port, server: null, pages: null, env: side.env });
  await s.p.connect();
  s.p.disconnect();
  s.names = await nameRenderers(s.port, s.p.pid, pageName);
}

// CPU (% of one core) each process used between two readings of processTicks,
// named as in the tables.
function cpuBetween(root, names, before, after, seconds) {
  const kinds = new Map(sample(root).map((p) => [p.pid, p.kind]));
  return after.map((a) => {
    const b = before.find((o) => o.pid === a.pid);
    return { name: label(names, { pid: a.pid, kind: kinds.get(a.pid) || a.kind }), cpu: (100 * (a.cpu - (b ? b.cpu : 0))) / TICK / seconds };
  });
}

const sides = [];
try {
  for (const [i, side] of SIDES.entries()) await startSide(side, i, sides);
  for (const s of sides) {
    await s.p.connect();
    await s.p.ask(comingAndGoing, work);
    s.p.disconnect();
  }
  out(`bare_webengine --talk, two side by side for ${minutes} min: 1-${work.voices} voices for ${work.talk.join('-')} s, `
    + `then none for ${work.gap.join('-')} s${work.rtc ? ', each voice through a loopback peer connection of its own' : ''}`
    + `, audio contexts ${work.keep ? 'kept open' : 'made and closed with the voices'} (seed ${work.seed})`);
  out(`started ${new Date().toISOString()}, ${os.cpus().length} CPUs, load ${loadText()}; PSS in MiB every ${every} s`
    + `${collect ? ', each after a garbage collection in every page' : ''}, CPU in % of one core since the last sample`);
  for (const s of sides) {
    const renderer = sample(s.p.pid).find((q) => s.names.get(q.pid) === 'floor');
    out(`${s.label}: program ${s.p.pid} malloc environment ${mallocEnv(s.p.pid)}; `
      + `floor renderer ${renderer ? `${renderer.pid} ${mallocEnv(renderer.pid)}` : 'not found'}`);
  }
  const watches = sides.map((s) => {
    const say = (text) => out(`${s.label.padEnd(14)} ${text}`);
    const probe = () => {
      const now = { at: Date.now(), list: processTicks(s.p.pid) };
      const last = s.ticks[s.ticks.length - 1];
      s.ticks.push(now);
      if (!last) return 'cpu -';
      const used = cpuBetween(s.p.pid, s.names, last.list, now.list, (now.at - last.at) / 1000);
      const whole = used.reduce((sum, o) => sum + o.cpu, 0);
      const floor = used.filter((o) => o.name.startsWith('floor:')).reduce((sum, o) => sum + o.cpu, 0);
      return `cpu ${whole.toFixed(1)} floor ${floor.toFixed(1)}`;
    };
    const before = collect ? () => collectGarbage(s.port) : undefined;
    return watchMemory({ pid: s.p.pid, minutes, every, names: s.names, out: say, before, probe });
  });
  const rows = await Promise.all(watches);

  const results = sides.map((s, k) => {
    out(`\n${s.label}:`);
    const growth = reportGrowth(rows[k], { from, out });
    const end = rows[k][rows[k].length - 1];
    // CPU from the sample at minute `from` to the last.
    const first = s.ticks[Math.min(s.ticks.length - 1, Math.round((from * 60) / every))];
    const last = s.ticks[s.ticks.length - 1];
    const cpu = cpuBetween(s.p.pid, s.names, first.list, last.list, Math.max(1, (last.at - first.at) / 1000));
    out(`CPU after minute ${from}, % of one core: whole program ${cpu.reduce((sum, o) => sum + o.cpu, 0).toFixed(1)}; `
      + cpu.filter((o) => o.cpu >= 0.05).sort((a, b) => b.cpu - a.cpu).map((o) => `${o.name} ${o.cpu.toFixed(1)}`).join(', '));
    out(`malloc heaps mapped at the end: ${end.procs.map((p) => `${p.name} ${mallocHeaps(p.pid)}`).join(', ')}`);
    const floor = end.procs.filter((p) => p.name.startsWith('floor:'));
    return {
      label: s.label, growth, end, cpu,
      floorGrowth: growth ? [...growth.procs].filter(([name]) => name.startsWith('floor:')).reduce((sum, [, v]) => sum + v, 0) : NaN,
      floorLevel: floor.reduce((sum, p) => sum + p.own, 0),
      floorCpu: cpu.filter((o) => o.name.startsWith('floor:')).reduce((sum, o) => sum + o.cpu, 0),
      wholeCpu: cpu.reduce((sum, o) => sum + o.cpu, 0),
    };
  });

  const spells = [];
  for (const s of sides) {
    await s.p.connect();
    const { counts, errors } = await s.p.ask(() => {
      window.__comingStop();
      return window.__coming;
    });
    s.p.disconnect();
    spells.push(`${s.label}: ${counts.spells} spells, ${counts.voices} voices; errors: ${errors.length ? errors.join(' || ') : 'none'}`);
  }
  const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '-');
  out(`\n${'side'.padEnd(15)} ${'anon+shm MiB/h'.padStart(14)} ${'floor MiB/h'.padStart(11)} ${'at the end'.padStart(10)} `
    + `${'floor'.padStart(6)} ${'CPU %'.padStart(6)} ${'floor'.padStart(6)}`);
  for (const r of results) {
    out(`${r.label.padEnd(15)} ${f(r.growth ? r.growth.own : NaN).padStart(14)} ${f(r.floorGrowth).padStart(11)} `
      + `${f(r.end.own).padStart(10)} ${f(r.floorLevel).padStart(6)} ${f(r.wholeCpu).padStart(6)} ${f(r.floorCpu).padStart(6)}`);
  }
  out(`(growth after minute ${from}, least squares; the level and the floor renderer's in MiB of anonymous and shared memory; `
    + `CPU over the same minutes)`);
  out(`work done: ${spells.join('; ')}; load at the end ${loadText()}`);
} finally {
  for (const s of sides) {
    if (s.p) await s.p.stop();
    await s.x.close();
  }
}
