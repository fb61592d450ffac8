// Whole-program figures for the shell, each beside the same figure for a bare
// Qt WebEngine program with the same windows, measured in the same run on one
// virtual X server. Prints only; asserts nothing.
//
//   node bench/shell_bench.mjs <quorix> <bare_webengine> <pages-dir>
//   IDLE_SECONDS (default 60) sets the idle window for the CPU figure.
//
// start-up: process start -> main page DOMContentLoaded, as the page reports it
// memory:   PSS of the process tree 10 s after that (/proc/*/smaps_rollup), so a
//           slow start on a busy machine is not counted as idle
// idle CPU: user + system time of the tree over the idle window after that
// REPEAT (default 1) runs each program that many times and keeps the lowest
// figures: on a shared machine other load only ever adds.
//
// Two set-ups: the first-run page with the hidden Hotkeys window; and the side
// windows, where the comms page runs with its 200 ms state feed and the overlay
// and roster are shown beside it (the bare program: the same windows and the
// same 200 ms timer). Both programs' pages talk to one local server that answers
// every API call with 404, so neither waits on a network.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

import { TICK, cpuTicks, pssKiB, sleep } from './bench_world.mjs';

const [quorix, bare, pagesDir] = process.argv.slice(2);
if (!quorix || !bare || !pagesDir) {
  console.error('usage: node bench/shell_bench.mjs <quorix> <bare_webengine> <pages-dir>');
  process.exit(2);
}
const IDLE = Number(process.env.IDLE_SECONDS || 60);
const REPEAT = Math.max(1, Number(process.env.REPEAT || 1));

function startXvfb() {
  return new Promise((resolve, reject) => {
    // -noreset: see bench_world.mjs.
    const x = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    x.stdio[3].on('data', (d) => resolve({ proc: x, display: `:${String(d).trim()}` }));
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

// The page build, and 404 for everything else, to any origin.
async function servePages(root) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, p);
    const headers = { 'Access-Control-Allow-Origin': '*' };
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

async function measure(name, argv, display, { page: mainPage = 'setup.html', config } = {}) {
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-bench-'));
  if (config) {
    fs.mkdirSync(path.join(appdata, 'net.quorix.client'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(appdata, 'net.quorix.client', 'quorix.json'), JSON.stringify(config));
  }
  const port = 20000 + Math.floor(Math.random() * 20000);
  const started = Date.now();
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, DISPLAY: display, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: 'ignore',
  });
  try {
    let browser;
    for (;;) {
      try { browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }); break; }
      catch { if (Date.now() - started > 60000) throw new Error(`${name}: no DevTools endpoint`); await sleep(50); }
    }
    const target = await browser.waitForTarget((t) => t.type() === 'page' && t.url().endsWith(`/${mainPage}`), { timeout: 60000 });
    const page = await target.page();
    await page.waitForFunction(() => performance.timing.domContentLoadedEventStart > 0, { timeout: 60000 });
    const dcl = await page.evaluate(() => performance.timing.domContentLoadedEventStart);
    browser.disconnect();
    await sleep(10000);
    const pss = pssKiB(child.pid);
    const cpu0 = cpuTicks(child.pid);
    await sleep(IDLE * 1000);
    const cpu = (cpuTicks(child.pid) - cpu0) / TICK;
    return { startup: dcl - started, pss, cpu };
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => { child.on('exit', r); setTimeout(r, 10000); });
    fs.rmSync(appdata, { recursive: true, force: true });
  }
}

const row = (label, a, c, unit, digits = 0) =>
  console.log(`${label.padEnd(34)} ${a.toFixed(digits).padStart(10)} ${c.toFixed(digits).padStart(10)} ${unit.padEnd(5)} ${(a / c).toFixed(2).padStart(6)}`);
const table = (title, q, b) => {
  console.log(`\n${title}`);
  console.log(`${'figure'.padEnd(34)} ${'quorix'.padStart(10)} ${'bare'.padStart(10)} ${''.padEnd(5)} ${'ratio'.padStart(6)}`);
  row('start-up to DOMContentLoaded', q.startup, b.startup, 'ms');
  row('PSS of the tree 10 s after that', q.pss / 1024, b.pss / 1024, 'MiB', 1);
  row(`CPU over ${IDLE} s idle`, q.cpu, b.cpu, 's', 2);
};

async function best(name, argv, display, opts) {
  let out = null;
  for (let i = 0; i < REPEAT; i++) {
    const r = await measure(name, argv, display, opts);
    out = out ? { startup: Math.min(out.startup, r.startup), pss: Math.min(out.pss, r.pss), cpu: Math.min(out.cpu, r.cpu) } : r;
  }
  return out;
}

const x = await startXvfb();
const site = await servePages(path.resolve(pagesDir));
try {
  const q = await best('quorix', [quorix], x.display);
  const b = await best('bare', [bare, pagesDir], x.display);
  table('first-run page, hidden Hotkeys and side windows', q, b);

  const sideConfig = {
    server_origin: site.origin,
    overlay: { opacity: 85, geometry: { x: 1460, y: 40, width: 320, height: 420, visible: true } },
    roster: { x: 1460, y: 480, width: 320, height: 420, visible: true },
  };
  const qs = await best('quorix', [quorix], x.display, { page: 'index.html', config: sideConfig });
  const bs = await best('bare', [bare, '--side-windows', site.origin], x.display, { page: 'index.html' });
  table('comms page with the overlay and roster shown (goal: CPU <= 1.5x, PSS <= 1.1x)', qs, bs);
} finally {
  await site.close();
  x.proc.kill('SIGTERM');
}
