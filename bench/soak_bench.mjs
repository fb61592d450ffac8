// A long evening in the program: its memory, minute by minute, while the
// ordinary things happen over and over. Prints figures; asserts nothing.
//
//   node bench/soak_bench.mjs <quorix> [--minutes M] [--out FILE] [--display N] [--port P]
//     [--skip PARTS] [--probe] [--fresh-tones]
//
// The program signs in against the fake server with the fake media library
// (three nets joined, TX armed, overlay and roster shown) and then runs a
// cycle of about 30 seconds until M minutes (default 60) have passed:
//   talkers  a fresh remote operator joins ALPHA NET, talks (unmuted, speaker
//            events four times a second) and leaves; another does on BRAVO NET
//   ptt      push-to-talk held on ALPHA NET for two seconds
//   chat     a line arrives from the talker, and one is sent
//   pings    the server hands over a ping notification
//   joins    BRAVO-1 is joined and left
//   windows  the overlay hidden and shown, the roster toggled twice, the cam
//            window shown and hidden
// --skip talkers,windows,... leaves those parts out (to tell which one grows).
// Each talker's voice is a clone of one of seven tone generators, ended when
// the talker leaves; --fresh-tones gives each talker a generator of its own
// (the fake library's default), which adds the generators' own cost.
// The cycle runs inside the page, so DevTools is let go for the whole soak:
// a connected client keeps buffers of its own in the program. With --probe,
// each minute a bare DevTools session (no domains enabled) also reads the
// comms page's DOM counters and JS heap.
//
// Every minute: the PSS of each process of the program (from
// /proc/PID/smaps_rollup), the total, and the total of its anonymous and
// shared-memory part (on a machine short of memory the libraries' file pages
// are dropped and read again, which moves PSS by tens of MiB either way); at
// the end, the growth per hour of both totals after the first ten minutes
// (least squares over the minutes, and from minute 10 to the end; after
// minute 2 for a run of 11 minutes or less). --out FILE writes the table
// there too.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

import {
  commandLine, freePort, processTicks, serveBuild, sleep, startBenchServer, startProgram, startXvfb,
} from './bench_world.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { installChatRoutes } = require('../tests/pages/support/chat_routes.js');

const { args, option } = commandLine();
const minutes = Number(option('--minutes') || 60);
const outFile = option('--out');
const displayBase = option('--display');
const portBase = option('--port');
const skip = (option('--skip') || '').split(',').filter(Boolean);
const probe = option('--probe', false) === true;
const fresh = option('--fresh-tones', false) === true;
const [quorix] = args;
if (!quorix || !(minutes > 0)) {
  console.error('usage: node bench/soak_bench.mjs <quorix> [--minutes M] [--out FILE] [--display N] [--port P] [--skip PARTS] [--probe]');
  process.exit(2);
}
const PARTS = ['talkers', 'ptt', 'chat', 'pings', 'joins', 'windows'];
for (const s of skip) {
  if (!PARTS.includes(s)) {
    console.error(`--skip: no part named ${s} (parts: ${PARTS.join(', ')})`);
    process.exit(2);
  }
}

const lines = [];
const out = (text) => {
  console.log(text);
  lines.push(text);
  if (outFile) fs.writeFileSync(outFile, `${lines.join('\n')}\n`);
};

// The cycle, in the page; runs until window.__soakStop(). Each step waits for
// the one before, so a slow machine stretches the cycle instead of piling work.
function soakCycle({ parts, pooled }) {
  const kit = window.__fakeLivekit;
  const on = (part) => parts.includes(part);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const invoke = (name, a) => (typeof window.__QUORIX_INVOKE__ === 'function'
    ? window.__QUORIX_INVOKE__(name, a).catch(() => {}) : Promise.resolve());
  let stopped = false;
  let serial = 0;
  window.__soakCycles = 0;
  window.__soakErrors = [];
  window.__soakStop = () => { stopped = true; };
  // A remote operator who comes, talks for `ms` and goes. The fake library
  // leaves a remote track (and the oscillator behind it) running when its
  // participant leaves; the media library ends it, and so does this.
  const talker = async (net, ms) => {
    serial += 1;
    const id = `talker-${serial}`;
    kit.addParticipant(net, id, `TALKER ${serial}`);
    kit.publishAudio(net, id, { muted: false, freq: 300 + (serial % 7) * 40, pooled });
    const pub = kit.room(net).remoteParticipants.get(id).getTrackPublication('microphone');
    const beat = setInterval(() => kit.setActiveSpeakers(net, [id]), 250);
    if (on('chat')) kit.sendData(net, id, { id: `soak-${serial}`, body: `line ${serial} from ${id}` }, 'netchat');
    await wait(ms);
    clearInterval(beat);
    kit.setActiveSpeakers(net, []);
    kit.setMuted(net, id, 'microphone', true);
    await wait(500);
    kit.removeParticipant(net, id);
    const media = pub && pub.track && pub.track.mediaStreamTrack;
    if (media) (media.stopTone || media.stop).call(media);
  };
  const step = async () => {
    const jobs = [];
    if (on('talkers')) jobs.push(talker('alpha', 4000), wait(1000).then(() => talker('bravo', 3000)));
    if (on('ptt')) {
      jobs.push((async () => {
        await wait(6000);
        await window.QUORIX_APP.holdNets(['alpha']);
        await wait(2000);
        await window.QUORIX_APP.releaseNets(['alpha']);
      })());
    }
    await Promise.all(jobs);
    if (on('chat')) {
      const input = document.getElementById('netChatInput');
      if (input && activeChannel === 'alpha') {
        input.value = `soak ${window.__soakCycles}`;
        await sendNetChat();
      }
    }
    if (on('joins')) {
      await toggleListen('bravo-1');
      await wait(3000);
      await toggleListen('bravo-1');
    }
    if (on('windows')) {
      await invoke('set_overlay_visible', { visible: false });
      await wait(1500);
      await invoke('set_overlay_visible', { visible: true });
      await invoke('toggle_roster', {});
      await wait(1500);
      await invoke('toggle_roster', {});
      await invoke('set_cam_visible', { visible: true });
      await wait(3000);
      await invoke('set_cam_visible', { visible: false });
    }
    await wait(4000);
  };
  (async () => {
    while (!stopped) {
      try {
        await step();
      } catch (e) {
        if (window.__soakErrors.length < 20) window.__soakErrors.push(String(e && e.stack || e));
      }
      window.__soakCycles += 1;
    }
  })();
}

// PSS and the part of it that is anonymous or shared memory (KiB): file pages
// of the libraries come and go as the machine needs memory, the rest is the
// program's own.
function pssOf(pid) {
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
function sample(root) {
  const list = processTicks(root);
  const kinds = new Map(list.map((p) => [p.pid, p.kind]));
  return list.map((p) => {
    let kind = p.pid === root ? 'browser' : p.kind.replace('gpu-process', 'gpu');
    if (kind === 'zygote' && kinds.get(p.ppid) === 'zygote') kind = 'renderer';
    return { pid: p.pid, kind, ...pssOf(p.pid) };
  });
}

// A bare DevTools session on each page: DOM counters (garbage not yet
// collected included) and the JS heap in use; for the comms page also the
// cycles run, its audio elements and the cycle's errors.
async function probeCounters(port) {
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
        let text = `${page} docs ${dom.documents} nodes ${dom.nodes} listeners ${dom.jsEventListeners} heap ${(heap.usedSize / 1048576).toFixed(1)}`;
        if (page === 'index') {
          const r = await cdp.send('Runtime.evaluate', {
            expression: `JSON.stringify({ cycles: window.__soakCycles, audio: document.querySelectorAll('audio').length,
              errors: (window.__soakErrors || []).length })`,
            returnByValue: true,
          });
          const v = JSON.parse(r.result.value);
          text += ` audio ${v.audio} cycles ${v.cycles} errors ${v.errors}`;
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

// Least-squares slope of y over x.
function slope(points) {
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

const { server, world, live } = await startBenchServer();
const chat = installChatRoutes(server, world);

const site = await serveBuild(path.resolve(HERE, '../build/pages'));
const x = await startXvfb(displayBase === undefined ? undefined : Number(displayBase));
const port = portBase === undefined ? await freePort() : Number(portBase);
const q = await startProgram('quorix', { bin: quorix, display: x.display, port, server, pages: site, key: false });
let pingTimer = null;
try {
  await q.signIn();
  const parts = PARTS.filter((p) => !skip.includes(p));
  await q.ask(soakCycle, { parts, pooled: !fresh });
  q.disconnect();
  if (parts.includes('pings')) {
    pingTimer = setInterval(() => {
      live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO', body: 'radio check' });
      const inbox = live.notifications.get('ALPHA');
      if (inbox && inbox.length > 50) inbox.length = 50;
      for (const list of chat.messages.values()) if (list.length > 200) list.splice(0, list.length - 200);
    }, 30000);
  }

  out(`soak: ${minutes} min of the cycle (${parts.join(', ')}); PSS in MiB per process of the program, each minute`);
  out(`started ${new Date().toISOString()}, ${os.cpus().length} CPUs, load ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  const start = Date.now();
  const totals = [];
  let header = null;
  const name = (p) => `${p.kind.replace(/^utility /, '')}:${p.pid}`;
  for (let minute = 0; minute <= minutes; minute++) {
    const due = start + minute * 60000;
    if (Date.now() < due) await sleep(due - Date.now());
    const procs = sample(q.pid).filter((p) => p.pss > 0);
    const total = procs.reduce((s, p) => s + p.pss, 0);
    const own = procs.reduce((s, p) => s + p.own, 0);
    totals.push([minute, total / 1024, own / 1024]);
    const cols = procs.map((p) => `${name(p)}=${(p.pss / 1024).toFixed(1)}`).join(' ');
    const names = procs.map(name).join(' ');
    if (names !== header) {
      header = names;
      out(`# processes: ${names}`);
    }
    let extra = '';
    if (probe) {
      try {
        extra = `  | ${await probeCounters(port)}`;
      } catch (e) {
        extra = `  | probe failed: ${e.message}`;
      }
    }
    out(`min ${String(minute).padStart(3)}  total ${(total / 1024).toFixed(1).padStart(7)}  anon+shm ${(own / 1024).toFixed(1).padStart(7)}  ${cols}${extra}`);
  }
  // After minute 10 (or, for a short run, after minute 2).
  const from = minutes > 11 ? 10 : 2;
  const after = totals.filter(([m]) => m >= from);
  if (after.length >= 2) {
    const span = (after[after.length - 1][0] - after[0][0]) / 60;
    for (const [label, k] of [['PSS', 1], ['anon+shm PSS', 2]]) {
      const fit = slope(after.map((t) => [t[0], t[k]])) * 60;
      const first = after[0][k];
      const last = after[after.length - 1][k];
      out(`${label} growth after minute ${from}: ${fit.toFixed(1)} MiB/h (least squares), `
        + `${((last - first) / span).toFixed(1)} MiB/h (minute ${from} to ${after[after.length - 1][0]}: ${first.toFixed(1)} -> ${last.toFixed(1)} MiB)`);
    }
  } else {
    out('growth: run at least 4 minutes to see it');
  }
  out(`goal: at most 20 MiB/h after minute 10; load at the end ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  try {
    await q.connect();
    const state = await q.ask(() => ({ cycles: window.__soakCycles, errors: window.__soakErrors }));
    out(`cycles run: ${state.cycles}; errors: ${state.errors.length ? state.errors.join(' || ') : 'none'}`);
  } catch (e) {
    out(`cycles run: not read (${e.message})`);
  }
} finally {
  clearInterval(pingTimer);
  await q.stop();
  await x.close();
  await site.close();
  await server.close();
}
