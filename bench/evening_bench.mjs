// An ordinary evening on a net: the program's memory while operators stay on
// ALPHA NET and talk one at a time, come and go, and the local operator now and
// then presses push-to-talk. Prints figures; asserts nothing.
//
//   node bench/evening_bench.mjs <quorix> [--minutes M] [--every S] [--from MIN]
//     [--operators N] [--talk MIN-MAX] [--gap MIN-MAX] [--churn-every S] [--churn N]
//     [--press-every S] [--press S] [--chat-every S] [--ping-every S]
//     [--only PARTS] [--collect] [--out FILE] [--display N] [--port P] [--probe]
//
// The program signs in against the fake server with the fake media library
// (three nets joined, TX armed, overlay and roster shown), N remote operators
// (default 20) join ALPHA NET, and for M minutes (default 60):
//   talk    one operator at a time talks (unmuted, speaker events four times a
//           second) for MIN-MAX seconds (default 2-6), then MIN-MAX seconds of
//           quiet (default 0-0.5): about 600 transmissions an hour
//   churn   every S seconds (default 300) N operators (default 2) leave and as
//           many new ones join
//   press   every S seconds (default 60) push-to-talk held on ALPHA NET for S
//           seconds (default 2)
//   chat    every S seconds (default 45) a line from one of the operators
//   ping    every S seconds (default 300) a ping from BRAVO
// --only talk,press,... runs only those parts (`--only none`: the background,
// nobody doing anything). Time can be compressed to see a part's cost per
// event in minutes: `--only press --press-every 4` is 900 presses an hour.
// The evening runs inside the page with DevTools let go (a connected client
// keeps buffers of its own); --probe reads each page's DOM counters and JS
// heap at each sample over a bare DevTools session. --collect has every page
// collect its garbage before each sample, so that the figures show what the
// pages keep rather than garbage not yet collected (which moves a side
// window's figure by megabytes either way in a run of minutes).
//
// Every S seconds (default 60): the PSS of each process of the program, the
// renderers named by their page, and the total; at the end the growth per hour
// after minute MIN (default 10, or 2 for a run of 11 minutes or less) of the
// total and of each process's anonymous and shared-memory part, the events
// run, and the growth per event of each part that ran alone.
import os from 'node:os';

import { commandLine } from './bench_world.mjs';
import {
  collectGarbage, loadText, printer, nameRenderers, pingEvery, probeCounters, reportGrowth, watchMemory, withSignedInProgram,
} from './memory_watch.mjs';

const { args, option, number: num, range } = commandLine();
const minutes = num('--minutes', 60);
const every = num('--every', 60);
const from = num('--from', minutes > 11 ? 10 : 2);
const knobs = {
  net: 'alpha',
  operators: num('--operators', 20),
  talk: range('--talk', '2-6'),
  gap: range('--gap', '0-0.5'),
  churnEvery: num('--churn-every', 300),
  churn: num('--churn', 2),
  pressEvery: num('--press-every', 60),
  press: num('--press', 2),
  chatEvery: num('--chat-every', 45),
};
const pingSeconds = num('--ping-every', 300);
const PARTS = ['talk', 'churn', 'press', 'chat', 'ping'];
const only = option('--only');
knobs.parts = only === undefined ? PARTS : only.split(',').filter((p) => p && p !== 'none');
const outFile = option('--out');
const display = option('--display');
const port = option('--port');
const probe = option('--probe', false) === true;
const collect = option('--collect', false) === true;
const [quorix] = args;
const bad = knobs.parts.find((p) => !PARTS.includes(p));
const numbers = [minutes, every, from, knobs.operators, ...knobs.talk, ...knobs.gap, knobs.churnEvery, knobs.churn,
  knobs.pressEvery, knobs.press, knobs.chatEvery, pingSeconds];
if (!quorix || bad || !numbers.every((n) => Number.isFinite(n) && n >= 0) || !(minutes > 0 && every > 0)) {
  if (bad) console.error(`--only: no part named ${bad} (parts: ${PARTS.join(', ')})`);
  console.error('usage: node bench/evening_bench.mjs <quorix> [--minutes M] [--every S] [--from MIN] [--operators N] '
    + '[--talk MIN-MAX] [--gap MIN-MAX] [--churn-every S] [--churn N] [--press-every S] [--press S] '
    + '[--chat-every S] [--ping-every S] [--only PARTS] [--collect] [--out FILE] [--display N] [--port P] [--probe]');
  process.exit(2);
}

const out = printer(outFile);

// The evening, in the page; runs until window.__eveningStop(). Each part is a
// loop of its own that waits for its last step, so a slow machine stretches
// the evening instead of piling work.
function evening(o) {
  const kit = window.__fakeLivekit;
  const on = (part) => o.parts.includes(part);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const between = ([lo, hi]) => (lo + Math.random() * (hi - lo)) * 1000;
  const counts = { talks: 0, joins: 0, leaves: 0, presses: 0, chats: 0 };
  const errors = [];
  let stopped = false;
  let serial = 0;
  let talking = null;
  const present = [];
  window.__evening = { counts, errors };
  const pick = (list) => list[Math.floor(Math.random() * list.length)];
  const join = () => {
    serial += 1;
    const id = `op-${serial}`;
    kit.addParticipant(o.net, id, `OP ${serial}`);
    kit.publishAudio(o.net, id, { muted: true, freq: 300 + (serial % 7) * 40, pooled: true });
    present.push(id);
  };
  // The fake library leaves a remote track running when its participant
  // leaves; the media library ends it, and so does this.
  const leave = (id) => {
    const pub = kit.room(o.net).remoteParticipants.get(id).getTrackPublication('microphone');
    kit.removeParticipant(o.net, id);
    present.splice(present.indexOf(id), 1);
    const media = pub && pub.track && pub.track.mediaStreamTrack;
    if (media) (media.stopTone || media.stop).call(media);
  };
  const loop = (part, step) => (async () => {
    while (!stopped && on(part)) {
      try {
        await step();
      } catch (e) {
        if (errors.length < 20) errors.push(`${part}: ${String(e && e.stack || e)}`);
        await wait(1000);
      }
    }
  })();
  // The stand-in library records every call it gets: its record is no part
  // of the page, and is kept short.
  const trim = setInterval(() => kit.clearLog(), 10000);
  window.__eveningStop = () => {
    stopped = true;
    clearInterval(trim);
  };
  for (let i = 0; i < o.operators; i++) join();
  loop('talk', async () => {
    const id = pick(present);
    if (!id) return wait(1000);
    talking = id;
    kit.setMuted(o.net, id, 'microphone', false);
    counts.talks += 1;
    const beat = setInterval(() => kit.setActiveSpeakers(o.net, [id]), 250);
    await wait(between(o.talk));
    clearInterval(beat);
    kit.setActiveSpeakers(o.net, []);
    if (present.includes(id)) kit.setMuted(o.net, id, 'microphone', true);
    talking = null;
    await wait(between(o.gap));
  });
  loop('churn', async () => {
    await wait(o.churnEvery * 1000);
    for (let i = 0; i < o.churn; i++) {
      const id = pick(present.filter((p) => p !== talking));
      if (id) {
        leave(id);
        counts.leaves += 1;
      }
      join();
      counts.joins += 1;
    }
  });
  loop('press', async () => {
    await wait(Math.max(0, o.pressEvery - o.press) * 1000);
    await window.QUORIX_APP.holdNets([o.net]);
    counts.presses += 1;
    await wait(o.press * 1000);
    await window.QUORIX_APP.releaseNets([o.net]);
  });
  loop('chat', async () => {
    await wait(o.chatEvery * 1000);
    const id = pick(present);
    counts.chats += 1;
    if (id) kit.sendData(o.net, id, { id: `evening-${counts.chats}`, body: `line ${counts.chats} from ${id}` }, 'netchat');
  });
}

await withSignedInProgram({ bin: quorix, display, port }, async ({ q, port: debug, live, chat }) => {
  const names = await nameRenderers(debug, q.pid);
  await q.ask(evening, knobs);
  q.disconnect();
  const { parts } = knobs;
  const stopPings = parts.includes('ping') ? pingEvery(pingSeconds, { live, chat }) : () => {};
  try {
    out(`evening: ${minutes} min (${parts.join(', ') || 'nothing'}); ${knobs.operators} operators on ALPHA NET, `
      + `talk ${knobs.talk.join('-')} s, gap ${knobs.gap.join('-')} s, churn ${knobs.churn} every ${knobs.churnEvery} s, `
      + `press ${knobs.press} s every ${knobs.pressEvery} s, chat every ${knobs.chatEvery} s, ping every ${pingSeconds} s`);
    out(`started ${new Date().toISOString()}, ${os.cpus().length} CPUs, load ${loadText()}; PSS in MiB every ${every} s`
      + `${collect ? ', each after a garbage collection in every page' : ''}`);
    const counters = (page) => (page === 'index' ? 'JSON.stringify(window.__evening.counts)' : null);
    const rows = await watchMemory({
      pid: q.pid, minutes, every, names, out,
      before: collect ? () => collectGarbage(debug) : undefined,
      probe: probe ? () => probeCounters(debug, counters) : undefined,
    });
    const growth = reportGrowth(rows, { from, out });
    await q.connect();
    const { counts, errors } = await q.ask(() => window.__evening);
    const perHour = (n) => (n / minutes) * 60;
    out(`events: ${Object.entries(counts).map(([k, n]) => `${k} ${n} (${perHour(n).toFixed(0)}/h)`).join(', ')}; `
      + `errors: ${errors.length ? errors.join(' || ') : 'none'}`);
    // A part that ran alone: its growth per event, the background included
    // (measure it with --only none).
    const alone = { press: ['presses', 'press'], churn: ['joins', 'join and leave'], talk: ['talks', 'transmission'] }[
      parts.length === 1 ? parts[0] : ''];
    if (growth && alone && counts[alone[0]]) {
      const per = (mib) => `${((mib * 1024) / perHour(counts[alone[0]])).toFixed(0)} KiB`;
      out(`per ${alone[1]}: whole program ${per(growth.own)}; `
        + `${[...growth.procs].map(([name, mib]) => `${name} ${per(mib)}`).join(', ')}`);
    }
    out(`goal: whole program at most 15 MiB/h after minute 10, overlay and roster at most 2 MiB/h each, `
      + `a press at most 50 KiB, a join at most 100 KiB; load at the end ${loadText()}`);
  } finally {
    stopPings();
  }
});
