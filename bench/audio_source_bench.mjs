// What a media stream source node leaves behind in the engine's renderer once
// it is gone: the receive chain makes one per remote operator, so an evening
// of operators coming and going makes hundreds. Runs in the bare Qt WebEngine
// program (the same engine as the program) and prints figures; asserts nothing.
//
//   node bench/audio_source_bench.mjs <bare_webengine> [--nodes N] [--hold MS] [--ways a,b]
//
// Each way below makes N (default 200) sources one after the other in a
// running audio context, each connected for MS (default 60) ms and then let go the way the
// page lets a receive graph go; then the renderer is garbage collected and the
// growth of its anonymous memory is divided by N. The tone comes from a second
// audio context, as the fake media library makes it:
//   plain     a source on a new stream of one long-lived track, disconnected
//   webrtc    the same on the remote track of a loopback peer connection
//   stopped   on a clone of the track, the clone stopped once disconnected
//   element   a media element source on an element playing the track instead
//   unplayed  a source connected and disconnected before any audio went
//             through it (the floor)
//   elslot    no source per voice: four long-lived media elements, each with
//             its one media element source made once, take the voice on their
//             srcObject and give it back (the tone, then the remote track:
//             elslot-rtc)
//   swap      one source made once on a long-lived stream whose track is
//             swapped for each voice
//   rtcslot   one source made once on the receiving end of a loopback peer
//             connection; each voice is handed to its sender and taken back
//   chain     a source and a radio chain of the receive chain's shape (three
//             filters, a 2x oversampled shaper, six gains, a panner) per voice,
//             all let go
//   chainpool a source per voice into a chain made once and kept, cut from the
//             sink while free (what the receive chain does)
// Before the growth, the level each way gives (RMS through an analyser while
// the tone plays), so a way that is flat but silent shows as such.
import fs from 'node:fs';

import { commandLine, freePort, processTicks, sleep, startProgram, startXvfb } from './bench_world.mjs';

const { args, option } = commandLine();
const nodes = Number(option('--nodes') || 200);
const hold = Number(option('--hold') || 60);
const only = option('--ways');
const [bare] = args;
if (!bare || !(nodes > 0)) {
  console.error('usage: node bench/audio_source_bench.mjs <bare_webengine> [--nodes N] [--hold MS] [--ways a,b]');
  process.exit(2);
}
const WAYS = ['plain', 'webrtc', 'stopped', 'element', 'unplayed', 'elslot', 'elslot-rtc', 'swap', 'rtcslot', 'chain', 'chainpool'];
const SLOT_WAYS = ['elslot', 'elslot-rtc', 'swap', 'rtcslot'];
const RUN = only ? WAYS.filter((w) => only.split(',').includes(w)) : WAYS;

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
    window.slots = [];
    for (let i = 0; i < 4; i++) {
      const slotEl = new Audio();
      const src = ctx.createMediaElementSource(slotEl);
      src.connect(sink);
      window.slots.push({ el: slotEl, src });
    }
    window.swapStream = new MediaStream([window.tone.clone()]);
    window.swapSrc = ctx.createMediaStreamSource(window.swapStream);
    window.swapSrc.connect(sink);
    const sendEnd = new RTCPeerConnection({ iceServers: [] });
    const recvEnd = new RTCPeerConnection({ iceServers: [] });
    sendEnd.onicecandidate = (e) => e.candidate && recvEnd.addIceCandidate(e.candidate);
    recvEnd.onicecandidate = (e) => e.candidate && sendEnd.addIceCandidate(e.candidate);
    const received = recvEnd.addTransceiver('audio', { direction: 'recvonly' }).receiver.track;
    await recvEnd.setLocalDescription(await recvEnd.createOffer());
    await sendEnd.setRemoteDescription(recvEnd.localDescription);
    sendEnd.getTransceivers()[0].direction = 'sendonly';
    await sendEnd.setLocalDescription(await sendEnd.createAnswer());
    await recvEnd.setRemoteDescription(sendEnd.localDescription);
    const player = new Audio();
    player.srcObject = new MediaStream([received]);
    player.muted = true;
    player.play().catch(() => {});
    window.rtcSlot = { sender: sendEnd.getTransceivers()[0].sender, keep: [sendEnd, recvEnd, player] };
    window.rtcSlot.src = ctx.createMediaStreamSource(new MediaStream([received]));
    window.rtcSlot.src.connect(sink);
    // One voice onto a slot way; answers how to take it off again.
    window.slotVoice = (way, i) => {
      if (way === 'rtcslot') {
        const voice = window.tone.clone();
        const handed = window.rtcSlot.sender.replaceTrack(voice);
        return () => handed.then(() => window.rtcSlot.sender.replaceTrack(null)).then(() => voice.stop());
      }
      if (way === 'swap') {
        for (const t of window.swapStream.getAudioTracks()) { window.swapStream.removeTrack(t); t.stop(); }
        window.swapStream.addTrack(window.tone.clone());
        return () => {};
      }
      const slot = window.slots[i % window.slots.length];
      slot.el.srcObject = new MediaStream([way === 'elslot-rtc' ? window.remote : window.tone]);
      slot.el.play().catch(() => {});
      return () => { slot.el.pause(); slot.el.srcObject = null; };
    };
    // The receive chain's nodes, wired as the page wires them, ending on the sink.
    window.radioChain = () => {
      const c = {
        input: ctx.createGain(), dry: ctx.createGain(), highpass: ctx.createBiquadFilter(), lowpass: ctx.createBiquadFilter(),
        peak: ctx.createBiquadFilter(), shaper: ctx.createWaveShaper(), makeup: ctx.createGain(), wet: ctx.createGain(),
        output: ctx.createGain(), net: ctx.createGain(), panner: ctx.createStereoPanner(),
      };
      c.highpass.type = 'highpass';
      c.peak.type = 'peaking';
      c.shaper.curve = Float32Array.from({ length: 1024 }, (_, i) => Math.tanh(4 * ((2 * i) / 1024 - 1)));
      c.shaper.oversample = '2x';
      c.wet.gain.value = 1;
      c.input.connect(c.dry).connect(c.output);
      c.input.connect(c.highpass).connect(c.lowpass).connect(c.peak).connect(c.shaper).connect(c.makeup).connect(c.wet).connect(c.output);
      c.output.connect(c.net).connect(c.panner);
      return c;
    };
    window.spareChain = window.radioChain();
    await ctx.resume();
    return ctx.state;
  })();
}

// RMS each way gives after a voice has played through it for 1.5 s (a loopback
// connection needs some of that to fill its jitter buffer).
async function levels({ ways, slotWays }) {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const out = {};
  for (const way of ways) {
    const probe = ctx.createAnalyser();
    probe.fftSize = 2048;
    let src = null;
    let off = () => {};
    if (slotWays.includes(way)) {
      off = slotVoice(way, 0);
      src = { swap: swapSrc, rtcslot: rtcSlot.src }[way] || slots[0].src;
    } else if (way === 'element') {
      const el = new Audio();
      el.srcObject = new MediaStream([tone]);
      src = ctx.createMediaElementSource(el);
      el.play().catch(() => {});
      off = () => { src.disconnect(); el.pause(); el.srcObject = null; };
    } else if (way !== 'unplayed') {
      src = ctx.createMediaStreamSource(new MediaStream([way === 'webrtc' ? remote : tone]));
      off = () => src.disconnect();
    }
    if (!src) continue;
    src.connect(probe);
    await wait(1500);
    const buf = new Float32Array(probe.fftSize);
    probe.getFloatTimeDomainData(buf);
    let sum = 0;
    for (const v of buf) sum += v * v;
    out[way] = Math.sqrt(sum / buf.length);
    src.disconnect(probe);
    await off();
  }
  return out;
}

async function makeSources({ way, n, slot, hold }) {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < n; i++) {
    if (slot) {
      const off = slotVoice(way, i);
      await wait(hold);
      await off();
      continue;
    }
    if (way === 'chain' || way === 'chainpool') {
      const chain = way === 'chain' ? radioChain() : spareChain;
      const src = ctx.createMediaStreamSource(new MediaStream([tone]));
      src.connect(chain.input);
      chain.panner.connect(sink);
      await wait(hold);
      src.disconnect();
      chain.panner.disconnect();
      if (way === 'chain') for (const node of Object.values(chain)) node.disconnect();
      continue;
    }
    if (way === 'element') {
      const el = new Audio();
      el.srcObject = new MediaStream([tone]);
      const src = ctx.createMediaElementSource(el);
      el.play().catch(() => {});
      src.connect(sink);
      await wait(hold);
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
      await wait(hold);
      continue;
    }
    await wait(hold);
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
  console.log(`audio context ${state}; ${nodes} sources each way, ${hold} ms each; renderer anonymous PSS before and after, garbage collected`);
  const rms = await page.evaluate(levels, { ways: RUN, slotWays: SLOT_WAYS });
  console.log(`level (RMS of a full-scale tone) ${RUN.map((w) => `${w} ${rms[w] === undefined ? '-' : rms[w].toFixed(3)}`).join(', ')}`);
  for (const way of RUN) {
    await collect();
    const before = anonMiB(renderer);
    await page.evaluate(makeSources, { way, n: nodes, slot: SLOT_WAYS.includes(way), hold });
    await collect();
    const after = anonMiB(renderer);
    console.log(`${way.padEnd(9)} ${before.toFixed(1).padStart(6)} -> ${after.toFixed(1).padStart(6)} MiB  ${(((after - before) * 1024) / nodes).toFixed(1).padStart(6)} KiB per source`);
  }
} finally {
  await p.stop();
  await x.close();
}
