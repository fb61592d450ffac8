// The signed-in program at rest and while remote operators talk, beside the
// floor: a bare Qt WebEngine program that does the least the operator must
// hear and see, with as many windows shown. Prints figures; asserts nothing.
//
//   node bench/talk_bench.mjs <quorix> <bare_webengine> [--display N] [--port P]
//   ROUNDS (default 2), WINDOW_SECONDS (default 30), TRACE_SECONDS (default 5),
//   PHASES (default 1,2,3,4,5: the phases below, by number)
//
// Each round starts both with fresh profiles, each on a virtual X server of its
// own (they swap servers every round), signs the program in against the fake
// server with the fake media library (three nets joined, TX armed, ALPHA NET
// shown, overlay and roster shown) and then walks both through the phases at
// the same time:
//   at rest (the floor: a page repainting a clock each second); at rest with
//   the page's audio context suspended; one remote operator talking on the
//   shown net (the floor: one voice, bare_webengine --talk: an oscillator kept
//   flowing through a muted media element and played through the radio chain,
//   a speaking dot and a level bar flipped four times a second, the clock);
//   the same with the page's audio context held suspended (so the page's
//   receive graphs render nothing, and what is left is the fake media library's
//   synthesised voice, the library's own playback and the page's handling of
//   speaker events); one on each of the three joined nets (the floor: three
//   voices).
// An operator talking is an unmuted remote microphone (a tone) and speaker
// events four times a second, as a media server sends them. In each phase,
// with DevTools let go: both programs' whole-tree CPU over the window at once,
// their CPU per process and per thread and both PSS; then, connected: a
// Chromium trace of each counting the frames each window's renderer draws, the
// DevTools round trip into the comms page, and how soon a key typed into net
// chat is drawn. At the end of the round, how long the suspended audio context
// takes to resume. Ratios are taken within a round, then their median.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  TICK, commandLine, cpuTicks, freePort, median, pct, processTicks, pssKiB, serveBuild, sleep, stackingOfLog, startProgram, startWorld, startXvfb,
  threadTicks, watchStacking, JOINED,
} from './bench_world.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const { args, option } = commandLine();
const displayBase = option('--display');
const portBase = option('--port');
const [quorix, bare] = args;
if (!quorix || !bare) {
  console.error('usage: node bench/talk_bench.mjs <quorix> <bare_webengine> [--display N] [--port P]');
  process.exit(2);
}
const ROUNDS = Math.max(1, Number(process.env.ROUNDS || 2));
const WINDOW = Number(process.env.WINDOW_SECONDS || 30);
const TRACE = Number(process.env.TRACE_SECONDS || 5);
const SETTLE_MS = 5000;
const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');

// In the page: `nets[i]` gets a remote operator TALKER-i+1 with an unmuted
// microphone and speaker events every 250 ms; no nets silences them all.
function talk(nets) {
  const kit = window.__fakeLivekit;
  clearInterval(window.__benchTalk);
  window.__benchTalk = null;
  for (const name of kit.rooms()) {
    for (const p of kit.room(name).remoteParticipants.values()) {
      const pub = p.getTrackPublication('microphone');
      if (pub && !pub._muted) kit.setMuted(name, p.identity, 'microphone', true);
    }
    kit.setActiveSpeakers(name, []);
  }
  if (!nets.length) return;
  nets.forEach((net, i) => {
    const id = `talker-${i + 1}`;
    if (!kit.room(net).remoteParticipants.has(id)) kit.addParticipant(net, id, id.toUpperCase());
    const p = kit.room(net).remoteParticipants.get(id);
    if (!p.getTrackPublication('microphone')) kit.publishAudio(net, id, { muted: false, freq: 300 + 60 * i });
    else kit.setMuted(net, id, 'microphone', false);
  });
  window.__benchTalk = setInterval(() => {
    nets.forEach((net, i) => kit.setActiveSpeakers(net, [`talker-${i + 1}`]));
  }, 250);
}

// [label, nets talking, audio context suspended, the floor's voices]
const ALL_PHASES = [
  ['at rest', [], false, 0],
  ['at rest, audio context suspended', [], true, 0],
  ['one operator talking on the shown net', [JOINED[0]], false, 1],
  ['one talking, audio context suspended', [JOINED[0]], true, 1],
  ['three operators talking on three nets', JOINED, false, 3],
];
// PHASES (default all): which of them to run, by number from 1.
const PHASES = process.env.PHASES
  ? ALL_PHASES.filter((_, i) => process.env.PHASES.split(',').map(Number).includes(i + 1)) : ALL_PHASES;

async function ports() {
  return portBase === undefined ? [await freePort(), await freePort()] : [Number(portBase), Number(portBase) + 1];
}

// Frames each renderer drew over `seconds`, by the window its page shows.
async function framesPerWindow(p, seconds) {
  const file = path.join(os.tmpdir(), `quorix-talk-trace-${process.pid}-${p.kind}.json`);
  const targets = new Map();
  for (const t of p.browser.targets()) {
    if (t.type() === 'page') targets.set(t._targetId, path.basename(new URL(t.url()).pathname) || t.url());
  }
  await p.page.tracing.start({ path: file, categories: ['disabled-by-default-devtools.timeline.frame', 'devtools.timeline'] });
  await sleep(seconds * 1000);
  await p.page.tracing.stop();
  const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
  fs.rmSync(file, { force: true });
  // A renderer is named by the page of any frame it reports.
  const names = new Map();
  const frameName = (frame) => targets.get(frame) || null;
  for (const e of events) {
    const d = e.args && e.args.data;
    if (!d) continue;
    if (e.name === 'TracingStartedInBrowser' && Array.isArray(d.frames)) {
      for (const f of d.frames) if (f.processId && f.url) names.set(f.processId, path.basename(new URL(f.url).pathname));
    } else if (d.frame && frameName(d.frame) && !names.has(e.pid)) {
      names.set(e.pid, frameName(d.frame));
    }
  }
  const drawn = new Map();
  for (const e of events) {
    if (e.name !== 'DrawFrame') continue;
    const key = names.get(e.pid) || `renderer ${e.pid}`;
    drawn.set(key, (drawn.get(key) || 0) + 1);
  }
  return Object.fromEntries([...drawn].map(([k, n]) => [k, n / seconds]));
}

// DevTools round trips into the comms page: 40 evaluations, 100 ms apart.
async function roundTrips(p) {
  const ms = [];
  for (let i = 0; i < 40; i++) {
    const t0 = performance.now();
    await p.page.evaluate(() => 0);
    ms.push(performance.now() - t0);
    await sleep(100);
  }
  return ms;
}

// Keys typed into net chat, 20 of them 150 ms apart: from each key's event in
// the page to its second animation frame after it, by when the frame showing
// the character has been drawn.
async function chatKeys(p) {
  await p.page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    input.disabled = false;
    input.focus();
    window.__benchKeys = [];
    if (window.__benchKeyWatch) return;
    window.__benchKeyWatch = true;
    input.addEventListener('input', (ev) => {
      const t0 = ev.timeStamp;
      requestAnimationFrame(() => requestAnimationFrame(() => window.__benchKeys.push(performance.now() - t0)));
    });
  });
  for (let i = 0; i < 20; i++) {
    await p.page.keyboard.press('KeyA');
    await sleep(150);
  }
  await sleep(500);
  return p.page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    input.value = '';
    input.blur();
    return window.__benchKeys;
  });
}

const server = await startWorld();
const site = await serveBuild(path.resolve(HERE, '../build/pages'));
const x = [];
const rounds = [];
try {
  for (let i = 0; i < 2; i++) x.push(await startXvfb(displayBase === undefined ? undefined : Number(displayBase) + i));
  for (let r = 0; r < ROUNDS; r++) {
    const [pq, pc] = await ports();
    const [dq, dc] = r % 2 ? [x[1], x[0]] : [x[0], x[1]];
    const q = await startProgram('quorix', { bin: quorix, display: dq.display, port: pq, server, pages: site, key: false });
    const c = await startProgram('floor', { bin: bare, display: dc.display, port: pc, server, pages: site, key: false });
    const round = { phases: [] };
    try {
      await q.signIn();
      for (const [label, nets, suspended, voices] of PHASES) {
        await q.ask(talk, nets);
        // Held suspended: with a voice to render the page would resume it itself.
        await q.ask((off) => {
          if (!audioCtx) return;
          if (off) {
            audioCtx.resume = () => Promise.resolve();
            audioCtx.suspend();
          } else {
            delete audioCtx.resume;
            settleAudioCtx();
          }
        }, suspended);
        q.disconnect();
        await c.voices(voices);
        await sleep(SETTLE_MS);
        const before = [processTicks(q.pid), processTicks(c.pid)];
        const threadsBefore = [threadTicks(q.pid), threadTicks(c.pid)];
        const c0 = [cpuTicks(q.pid), cpuTicks(c.pid)];
        const stackWatch = watchStacking(dq.display, WINDOW);
        await sleep(WINDOW * 1000);
        const cpu = [(cpuTicks(q.pid) - c0[0]) / TICK, (cpuTicks(c.pid) - c0[1]) / TICK];
        const stackEvents = await stackWatch;
        const after = [processTicks(q.pid), processTicks(c.pid)];
        const threadsAfter = [threadTicks(q.pid), threadTicks(c.pid)];
        const pss = [pssKiB(q.pid), pssKiB(c.pid)];
        const perProcess = after.map((list, k) => list.map((a) => {
          const b = before[k].find((o) => o.pid === a.pid);
          return { kind: a.kind, pid: a.pid, cpu: (a.cpu - (b ? b.cpu : 0)) / TICK };
        }).sort((a, b) => b.cpu - a.cpu));
        // By process and thread name (audio threads one by one, so each audio
        // context's and each player's can be told apart): a thread that came in
        // the window counts all it used.
        const perThread = threadsAfter.map((list, k) => {
          const byThread = new Map();
          for (const t of list) {
            const b = threadsBefore[k].find((o) => o.tid === t.tid);
            const key = `${t.process} ${t.name}${/audio/i.test(t.name) ? `/${t.tid}` : ''}`;
            byThread.set(key, (byThread.get(key) || 0) + (t.cpu - (b ? b.cpu : 0)) / TICK);
          }
          return [...byThread].map(([name, used]) => ({ name, cpu: used })).sort((a, b) => b.cpu - a.cpu);
        });
        const loadAvg = load();
        await Promise.all([q.connect(), c.connect()]);
        // As it was through the window (a resume asked for at its start has answered by now).
        const context = await q.ask(() => (audioCtx ? audioCtx.state : 'none'));
        const frames = await Promise.all([framesPerWindow(q, TRACE), framesPerWindow(c, TRACE)]);
        c.disconnect();
        const trips = await roundTrips(q);
        const keys = await chatKeys(q);
        round.phases.push({ label, cpu, pss, perProcess, perThread, frames, trips, keys, context, loadAvg, stackEvents });
        process.stderr.write(`round ${r + 1}/${ROUNDS} ${label}: CPU ${cpu[0].toFixed(2)} s / floor ${cpu[1].toFixed(2)} s, load ${loadAvg}\n`);
      }
      await q.ask(talk, []);
      // How long a suspended context takes to run again, five times; a resume
      // that has not come back in 5 s counts as 5 s, and a failure loses only
      // this figure.
      round.resume = await q.ask(async () => {
        const out = [];
        const within = (p) => Promise.race([p, new Promise((res) => setTimeout(res, 5000))]);
        for (let i = 0; i < 5 && audioCtx; i++) {
          await within(audioCtx.suspend());
          await new Promise((res) => setTimeout(res, 500));
          const t0 = performance.now();
          await within(audioCtx.resume());
          out.push(performance.now() - t0);
        }
        settleAudioCtx();
        return out;
      }).catch((e) => {
        process.stderr.write(`audio context resume not measured: ${e.message}\n`);
        return [];
      });
    } finally {
      await q.stop();
      await c.stop();
      round.stacking = stackingOfLog(q.log);
    }
    rounds.push(round);
  }

  const pad = (s, n) => String(s).padEnd(n);
  const num = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');
  const fps = (frames, page) => frames[page] || 0;
  console.log(`\nsigned in, 3 of 6 nets joined with TX armed, overlay and roster shown, 3 windows shown on both sides`);
  console.log(`the floor: a clock page at rest, with 1 or 3 voices through the radio chain while 1 or 3 operators talk`);
  console.log(`${ROUNDS} round(s), ${WINDOW} s per window; CPU in % of one core, medians over rounds; fps: frames the comms page and the floor's page draw a second`);
  console.log(`${pad('phase', 40)} ${'program'.padStart(8)} ${'floor'.padStart(7)} ${'x floor'.padStart(8)} ${'fps'.padStart(5)} ${'floor'.padStart(6)} ${'RT p50'.padStart(7)} ${'RT p99'.padStart(7)} ${'key p50'.padStart(8)} ${'key p99'.padStart(8)}  load average`);
  PHASES.forEach(([label], i) => {
    const ph = rounds.map((rd) => rd.phases[i]);
    const prog = median(ph.map((p) => (100 * p.cpu[0]) / WINDOW));
    const floor = median(ph.map((p) => (100 * p.cpu[1]) / WINDOW));
    const xFloor = median(ph.map((p) => p.cpu[0] / p.cpu[1]));
    const trips = ph.flatMap((p) => p.trips);
    const keys = ph.flatMap((p) => p.keys);
    console.log(`${pad(label, 40)} ${num(prog, 1).padStart(8)} ${num(floor, 1).padStart(7)} ${num(xFloor).padStart(8)} `
      + `${num(median(ph.map((p) => fps(p.frames[0], 'index.html'))), 1).padStart(5)} ${num(median(ph.map((p) => fps(p.frames[1], 'floor.html'))), 1).padStart(6)} `
      + `${num(pct(trips, 50), 1).padStart(7)} ${num(pct(trips, 99), 1).padStart(7)} `
      + `${num(pct(keys, 50), 1).padStart(8)} ${num(pct(keys, 99), 1).padStart(8)}  ${ph.map((p) => p.loadAvg).join(' / ')}`);
  });
  const pss = rounds.map((rd) => rd.phases[0].pss);
  console.log(`PSS ${PHASES[0][0]}: program ${num(median(pss.map((p) => p[0] / 1024)), 0)} MiB, floor ${num(median(pss.map((p) => p[1] / 1024)), 0)} MiB, `
    + `ratio ${num(median(pss.map((p) => p[0] / p[1])))}`);
  console.log('goals: every phase <= 1.5x its floor (rest: the clock; one talking: one voice; three: three voices), PSS <= 1.15x the floor,'
    + ' RT p99 < 50 ms, a chat key drawn within one frame (16.7 ms) of its time at rest');

  // The side windows' stacking wakes only for these events; talking moves no window.
  console.log('stacking events on the program\'s display per window, by phase (each round): '
    + PHASES.map(([label], i) => `${label}: ${rounds.map((rd) => rd.phases[i].stackEvents).join('/')}`).join('; '));
  console.log(`side-window stacking over each whole run (start-up and sign-in included): ${rounds.map((rd) => (rd.stacking
    ? `${rd.stacking.raises} raises, ${rd.stacking.checks} checks, ${rd.stacking.events} events` : 'not in the log')).join('; ')}`);

  const last = rounds[rounds.length - 1];
  console.log(`\nround ${rounds.length}, per phase: frames per second by window (renderer DrawFrame), then CPU % per process and the busiest threads`);
  const side = (p, k) => {
    const frames = Object.entries(p.frames[k]).map(([name, v]) => `${name} ${v.toFixed(1)}`).join(', ') || 'none';
    console.log(`  ${k ? 'floor  ' : 'program'} frames/s ${frames}`);
    console.log(`    ${p.perProcess[k].filter((o) => o.cpu > 0).map((o) => `${o.kind} ${num((100 * o.cpu) / WINDOW, 1)}`).join(', ')}`);
    console.log(`    threads: ${p.perThread[k].slice(0, 12).map((o) => `${o.name} ${num((100 * o.cpu) / WINDOW, 1)}`).join(', ')}`);
  };
  for (const p of last.phases) {
    console.log(`${p.label} [audio context ${p.context}]:`);
    side(p, 0);
    side(p, 1);
  }
  const resume = rounds.flatMap((rd) => rd.resume || []);
  console.log(`\naudio context resume: p50 ${num(pct(resume, 50), 1)} ms, max ${num(Math.max(...resume), 1)} ms (${resume.length} resumes)`);
  console.log(`load average at the end: ${load()} on ${os.cpus().length} CPUs`);
} finally {
  for (const d of x) await d.close();
  await site.close();
  await server.close();
}
