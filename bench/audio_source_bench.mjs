// What a media stream source node leaves behind in the engine's renderer once
// it is gone: the receive chain makes one per remote operator, so an evening
// of operators coming and going makes hundreds. Runs in the bare Qt WebEngine
// program (the same engine as the program) and prints figures; asserts nothing.
//
//   node bench/audio_source_bench.mjs <bare_webengine> [--nodes N]
//
// Each way below makes N (default 200) sources one after the other in a
// running audio context, each connected for 60 ms and then let go the way the
// page lets a receive graph go; then the renderer is garbage collected and the
// growth of its anonymous memory is divided by N. The tone comes from a second
// audio context, as the fake media library makes it:
//   plain     a source on a new stream of one long-lived track, disconnected
//   webrtc    the same on the remote track of a loopback peer connection
//   stopped   on a clone of the track, the clone stopped once disconnected
//   element   a media element source on an element playing the track instead
//   unplayed  a source connected and disconnected before any audio went
//             through it (the floor)
import fs from 'node:fs';

import { commandLine, freePort, processTicks, sleep, startProgram, startXvfb } from './bench_world.mjs';

const { args, option } = commandLine();
const nodes = Number(option('--nodes') || 200);
const [bare] = args;
if (!bare || !(nodes > 0)) {
  console.error('usage: node bench/audio_source_bench.mjs <bare_webengine> [--nodes N]');
  process.exit(2);
}
const WAYS = ['plain', 'webrtc', 'stopped', 'element', 'unplayed'];

const anonMiB = (pid) => {
  const m = /^Pss_Anon:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
};

function setUp() {
  window.ctx = new AudioContext();
  const gen = new AudioContext();
  const osc = gen.createOscillator();
  const dest = gen.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  window.tone = dest.stream.getAudioTracks()[0];
  window.sink = ctx.createGain();
  window.sink.gain.value = 0.0001;
  window.sink.connect(ctx.destination);
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const remote = new Promise((resolve) => { b.ontrack = (e) => resolve(e.track); });
  a.addTrack(window.tone, new MediaStream([window.tone]));
  return (async () => {
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    window.remote = await remote;
    // A remote track carries audio only while something plays it.
    const el = new Audio();
    el.srcObject = new MediaStream([window.remote]);
    el.muted = true;
    el.play().catch(() => {});
    window.keep = [a, b, el];
    await ctx.resume();
    return ctx.state;
  })();
}

async function makeSources({ way, n }) {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < n; i++) {
    if (way === 'element') {
      const el = new Audio();
      el.srcObject = new MediaStream([tone]);
      const src = ctx.createMediaElementSource(el);
      el.play().catch(() => {});
      src.connect(sink);
      await wait(60);
      src.disconnect();
      el.pause();
      el.srcObject = null;
      continue;
    }
    const track = way === 'webrtc' ? remote : way === 'stopped' ? tone.clone() : tone;
    const src = ctx.createMediaStreamSource(new MediaStream([track]));
    src.connect(sink);
    if (way === 'unplayed') {
      src.disconnect();
      await wait(60);
      continue;
    }
    await wait(60);
    src.disconnect();
    if (way === 'stopped') track.stop();
  }
}

const x = await startXvfb();
const p = await startProgram('floor', { bin: bare, display: x.display, port: await freePort(), server: null, pages: null });
try {
  const page = await p.connect();
  const cdp = await page.target().createCDPSession();
  const state = await page.evaluate(setUp);
  // The renderer: the program's child with the most anonymous memory.
  let renderer = null;
  for (const q of processTicks(p.pid)) {
    if (q.pid !== p.pid && (!renderer || anonMiB(q.pid) > anonMiB(renderer))) renderer = q.pid;
  }
  const collect = async () => {
    for (let k = 0; k < 3; k++) {
      await cdp.send('HeapProfiler.collectGarbage');
      await sleep(1500);
    }
  };
  console.log(`audio context ${state}; ${nodes} sources each way, 60 ms each; renderer anonymous PSS before and after, garbage collected`);
  for (const way of WAYS) {
    await collect();
    const before = anonMiB(renderer);
    await page.evaluate(makeSources, { way, n: nodes });
    await collect();
    const after = anonMiB(renderer);
    console.log(`${way.padEnd(9)} ${before.toFixed(1).padStart(6)} -> ${after.toFixed(1).padStart(6)} MiB  ${(((after - before) * 1024) / nodes).toFixed(1).padStart(6)} KiB per source`);
  }
} finally {
  await p.stop();
  await x.close();
}
