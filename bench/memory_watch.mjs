// What the long-running benchmarks (soak_bench.mjs, evening_bench.mjs) share:
// the memory of each process of the program, sampled at an interval, each
// renderer named by the page it draws, and the growth per hour of each process
// and of the whole program at the end.
//
//   await withSignedInProgram({ bin, display, port }, async ({ q, port, live, chat }) => { ... });
//   const stopPings = pingEvery(seconds, { live, chat });
//   const names = await nameRenderers(port, pid);  // pid -> 'index' | 'overlay' | ...
//   const rows = await watchMemory({ pid, minutes, every, names, out, probe });
//   reportGrowth(rows, { from, out });
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

import {
  freePort, processTicks, serveBuild, sleep, startBenchServer, startProgram, startXvfb,
} from './bench_world.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { installChatRoutes } = require('../tests/pages/support/chat_routes.js');

// PSS and the part of it that is anonymous or shared memory (KiB): file pages
// of the libraries come and go as the machine needs memory, the rest is the
// program's own.
export function pssOf(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => {
      const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text);
      return m ? Number(m[1]) : 0;
    };
    return { pss: field('Pss'), own: field('Pss_Anon') + field('Pss_Shmem') };
  } catch {
    return { pss: 0, own: 0 };
  }
}

// Each process of the program with its kind and PSS (KiB). Renderers are
// forked by the zygote and keep its command line: a zygote's child is one.
export function sample(root) {
  const list = processTicks(root);
  const kinds = new Map(list.map((p) => [p.pid, p.kind]));
  return list.map((p) => {
    let kind = p.pid === root ? 'browser' : p.kind.replace('gpu-process', 'gpu');
    if (kind === 'zygote' && kinds.get(p.ppid) === 'zygote') kind = 'renderer';
    return { pid: p.pid, kind, ...pssOf(p.pid) };
  });
}

const TAG_MIB = 64;

// Which renderer draws which page: each page in turn holds TAG_MIB of touched
// memory for a moment, and the renderer that grows by most of it is the one.
// Answers a Map pid -> page name (by default the page's file name without
// .html; `pageName(url)` names it otherwise).
const fileName = (url) => path.basename(new URL(url).pathname, '.html') || url;
export async function nameRenderers(port, root, pageName = fileName) {
  const names = new Map();
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  const renderers = () => new Map(sample(root).filter((p) => p.kind === 'renderer').map((p) => [p.pid, p.own]));
  try {
    for (const target of browser.targets()) {
      if (target.type() !== 'page') continue;
      const page = pageName(target.url());
      const cdp = await target.createCDPSession();
      try {
        const before = renderers();
        await cdp.send('Runtime.evaluate', { expression: `window.__benchTag = new Uint8Array(${TAG_MIB} << 20).fill(1); 0` });
        let best = null;
        for (const [pid, own] of renderers()) {
          const grew = own - (before.get(pid) || own);
          if (grew > (TAG_MIB * 1024) / 2 && (!best || grew > best.grew)) best = { pid, grew };
        }
        if (best) names.set(best.pid, names.has(best.pid) ? `${names.get(best.pid)}+${page}` : page);
        await cdp.send('Runtime.evaluate', { expression: 'window.__benchTag = null; 0' });
        await cdp.send('HeapProfiler.collectGarbage');
      } finally {
        await cdp.detach();
      }
    }
  } finally {
    browser.disconnect();
  }
  return names;
}

// A bare DevTools session on each page: DOM counters (garbage not yet
// collected included) and the JS heap in use, plus what `extra(page)` names
// as an expression to read (JSON text) from that page.
export async function probeCounters(port, extra = () => null) {
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  const parts = [];
  try {
    for (const target of browser.targets()) {
      if (target.type() !== 'page') continue;
      const page = path.basename(new URL(target.url()).pathname, '.html');
      const cdp = await target.createCDPSession();
      try {
        const dom = await cdp.send('Memory.getDOMCounters');
        const heap = await cdp.send('Runtime.getHeapUsage');
        let text = `${page} docs ${dom.documents} nodes ${dom.nodes} listeners ${dom.jsEventListeners} heap ${(heap.usedSize / 1048576).toFixed(1)}/${(heap.totalSize / 1048576).toFixed(1)}`;
        const expression = extra(page);
        if (expression) {
          const r = await cdp.send('Runtime.evaluate', { expression, returnByValue: true });
          text += ` ${r.result.value}`;
        }
        parts.push(text);
      } finally {
        await cdp.detach();
      }
    }
  } finally {
    browser.disconnect();
  }
  return parts.join('; ');
}

// A full garbage collection in every page, over a bare DevTools session: what
// a sample then shows is what the pages keep, without the garbage not yet
// collected, which comes and goes by megabytes.
export async function collectGarbage(port) {
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  try {
    for (const target of browser.targets()) {
      if (target.type() !== 'page') continue;
      const cdp = await target.createCDPSession();
      try {
        await cdp.send('HeapProfiler.collectGarbage');
      } finally {
        await cdp.detach();
      }
    }
  } finally {
    browser.disconnect();
  }
}

// Least-squares slope of y over x.
export function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  let num = 0;
  let den = 0;
  for (const [x, y] of points) {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  }
  return den ? num / den : NaN;
}

// A line printed, and with `file` also kept there (the whole table so far).
export function printer(file) {
  const lines = [];
  return (text) => {
    console.log(text);
    lines.push(text);
    if (file) fs.writeFileSync(file, `${lines.join('\n')}\n`);
  };
}

export const loadText = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');

// Samples the program every `every` seconds for `minutes` and prints a line per
// sample: the total PSS, its anonymous and shared-memory part, and each
// process's PSS. `before()` (optional) runs before each sample (a collection),
// `probe()` (optional) answers text added to each line. Answers the rows:
// { minute, total, own, procs: [{ pid, name, pss, own }] } in MiB.
export async function watchMemory({ pid, minutes, every = 60, names = new Map(), out, before, probe }) {
  const start = Date.now();
  const rows = [];
  let header = null;
  const label = (p) => `${names.get(p.pid) || p.kind.replace(/^utility /, '')}:${p.pid}`;
  for (let i = 0; i * every <= minutes * 60; i++) {
    const due = start + i * every * 1000;
    if (Date.now() < due) await sleep(due - Date.now());
    if (before) {
      try {
        await before();
      } catch (e) {
        out(`# before the sample: ${e.message}`);
      }
    }
    const procs = sample(pid).filter((p) => p.pss > 0).map((p) => ({ pid: p.pid, name: label(p), pss: p.pss / 1024, own: p.own / 1024 }));
    const row = {
      minute: (i * every) / 60,
      total: procs.reduce((s, p) => s + p.pss, 0),
      own: procs.reduce((s, p) => s + p.own, 0),
      procs,
    };
    rows.push(row);
    const list = procs.map((p) => p.name).join(' ');
    if (list !== header) {
      header = list;
      out(`# processes: ${list}`);
    }
    let extra = '';
    if (probe) {
      try {
        extra = `  | ${await probe()}`;
      } catch (e) {
        extra = `  | probe failed: ${e.message}`;
      }
    }
    const cols = procs.map((p) => `${p.name}=${p.pss.toFixed(1)}`).join(' ');
    out(`min ${row.minute.toFixed(1).padStart(5)}  total ${row.total.toFixed(1).padStart(7)}  anon+shm ${row.own.toFixed(1).padStart(7)}  ${cols}${extra}`);
  }
  return rows;
}

// Growth per hour after minute `from`, least squares: of the total PSS, of its
// anonymous and shared-memory part, and of each process's anonymous and
// shared-memory part. Answers { pss, own, procs: Map name -> MiB/h }.
export function reportGrowth(rows, { from, out }) {
  const after = rows.filter((r) => r.minute >= from);
  if (after.length < 3) {
    out(`growth: too short a run to see it after minute ${from}`);
    return null;
  }
  const first = after[0];
  const last = after[after.length - 1];
  const span = (last.minute - first.minute) / 60;
  const perHour = (pick) => slope(after.map((r) => [r.minute, pick(r)])) * 60;
  const result = { pss: perHour((r) => r.total), own: perHour((r) => r.own), procs: new Map() };
  out(`PSS growth after minute ${from}: ${result.pss.toFixed(1)} MiB/h (least squares), `
    + `${((last.total - first.total) / span).toFixed(1)} MiB/h (minute ${from} to ${last.minute}: ${first.total.toFixed(1)} -> ${last.total.toFixed(1)} MiB)`);
  out(`anon+shm PSS growth after minute ${from}: ${result.own.toFixed(1)} MiB/h (least squares), `
    + `${((last.own - first.own) / span).toFixed(1)} MiB/h (minute ${from} to ${last.minute}: ${first.own.toFixed(1)} -> ${last.own.toFixed(1)} MiB)`);
  // Per process, over the samples it was there for.
  const names = [...new Set(after.flatMap((r) => r.procs.map((p) => p.name)))];
  const parts = [];
  for (const name of names) {
    const points = [];
    for (const r of after) {
      const p = r.procs.find((q) => q.name === name);
      if (p) points.push([r.minute, p.own]);
    }
    if (points.length < 3) continue;
    const fit = slope(points) * 60;
    result.procs.set(name, fit);
    parts.push(`${name} ${fit.toFixed(1)}`);
  }
  out(`anon+shm growth per process, MiB/h: ${parts.join(', ')}`);
  return result;
}

// The program signed in against the fake server (with chat), on an X server of
// its own, for `body({ q, port, live, chat })`; everything is ended after it.
export async function withSignedInProgram({ bin, display, port }, body) {
  const { server, world, live } = await startBenchServer();
  const chat = installChatRoutes(server, world);
  const site = await serveBuild(path.resolve(HERE, '../build/pages'));
  const x = await startXvfb(display === undefined ? undefined : Number(display));
  const debug = port === undefined ? await freePort() : Number(port);
  const q = await startProgram('quorix', { bin, display: x.display, port: debug, server, pages: site, key: false });
  try {
    await q.signIn();
    return await body({ q, port: debug, live, chat });
  } finally {
    await q.stop();
    await x.close();
    await site.close();
    await server.close();
  }
}

// A ping from BRAVO every `seconds`, with the server's inbox and chat kept
// short; answers the function that stops it.
export function pingEvery(seconds, { live, chat }) {
  const timer = setInterval(() => {
    live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO', body: 'radio check' });
    const inbox = live.notifications.get('ALPHA');
    if (inbox && inbox.length > 50) inbox.length = 50;
    for (const list of chat.messages.values()) if (list.length > 200) list.splice(0, list.length - 200);
  }, seconds * 1000);
  return () => clearInterval(timer);
}
