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
import os from 'node:os';

import { commandLine } from './bench_world.mjs';
import {
  loadText, nameRenderers, printer, pingEvery, probeCounters, reportGrowth, watchMemory, withSignedInProgram,
} from './memory_watch.mjs';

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

const out = printer(outFile);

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

await withSignedInProgram({ bin: quorix, display: displayBase, port: portBase }, async ({ q, port, live, chat }) => {
  const names = await nameRenderers(port, q.pid);
  const parts = PARTS.filter((p) => !skip.includes(p));
  await q.ask(soakCycle, { parts, pooled: !fresh });
  q.disconnect();
  const stopPings = parts.includes('pings') ? pingEvery(30, { live, chat }) : () => {};
  try {
    out(`soak: ${minutes} min of the cycle (${parts.join(', ')}); PSS in MiB per process of the program, each minute`);
    out(`started ${new Date().toISOString()}, ${os.cpus().length} CPUs, load ${loadText()}`);
    const soakCounters = (page) => (page === 'index' ? `JSON.stringify({ cycles: window.__soakCycles,
      audio: document.querySelectorAll('audio').length, errors: (window.__soakErrors || []).length })` : null);
    const rows = await watchMemory({
      pid: q.pid, minutes, names, out, probe: probe ? () => probeCounters(port, soakCounters) : undefined,
    });
    // After minute 10 (or, for a short run, after minute 2).
    reportGrowth(rows, { from: minutes > 11 ? 10 : 2, out });
    out(`goal: at most 20 MiB/h after minute 10; load at the end ${loadText()}`);
    try {
      await q.connect();
      const state = await q.ask(() => ({ cycles: window.__soakCycles, errors: window.__soakErrors }));
      out(`cycles run: ${state.cycles}; errors: ${state.errors.length ? state.errors.join(' || ') : 'none'}`);
    } catch (e) {
      out(`cycles run: not read (${e.message})`);
    }
  } finally {
    stopPings();
  }
});
