// What receiving costs: the comms page playing 8 remote voices at once (one per
// net, fake remote tracks carrying tones), through the receive graphs with the
// radio filter off and at 100 %, beside the same page with the library's own
// playback only. Chromium's CPU time per process type over a fixed window, each
// configuration in a fresh browser. Prints figures; asserts nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/receive_bench.mjs
//   WINDOW_SECONDS (default 30) sets the measuring window; NETS (default 8);
//   ROUNDS (default 2): the configurations run interleaved this many times, so
//   a change in the machine's load hits all of them alike. PAGES names another
//   page build to measure (default build/pages).
import { launchBrowser, serveBuild } from '../tests/pages/support/browser.js';
import { installFakeLivekit } from '../tests/pages/support/fake_livekit.js';

const WINDOW = Number(process.env.WINDOW_SECONDS || 30);
const NETS = Number(process.env.NETS || 8);
const ROUNDS = Number(process.env.ROUNDS || 2);
const SETTLE_MS = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// [label, receive graphs on, radio filter percent]
const CONFIGS = [
  ['library playback only', false, 0],
  ['receive graphs, filter off', true, 0],
  ['receive graphs, filter 100 %', true, 100],
];

// In the page: NETS nets, each with one remote voice attached through the
// page's own subscription path. The tones come from a separate context, as a
// remote track's audio comes from outside the page's.
function receive(nets, graphs, pct) {
  if (!graphs) window.buildRadioGraph = () => null;
  radioMix = pct / 100;
  channels = buildNetRecords(Array.from({ length: nets }, (_, i) => ({ id: `net${i}`, name: `NET ${i}` })), [], () => 0);
  const tones = new AudioContext();
  for (let i = 0; i < nets; i += 1) {
    const osc = tones.createOscillator();
    osc.frequency.value = 300 + 70 * i;
    const dest = tones.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    const track = new LivekitClient.RemoteAudioTrack(dest.stream.getAudioTracks()[0], 'microphone');
    remoteAudioEls.set(`net${i}`, new Map());
    attachRemoteAudio(`net${i}`, track, `OP${i}`);
  }
  return { graphs: Array.from(audioGraphs.values()).reduce((n, m) => n + m.size, 0), elements: document.querySelectorAll('audio').length, state: audioCtx ? audioCtx.state : 'none' };
}

async function cpuByType(session) {
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  const by = {};
  for (const p of processInfo) by[p.type] = (by[p.type] || 0) + p.cpuTime;
  return by;
}

async function measure(site, [label, graphs, pct]) {
  const chrome = await launchBrowser();
  try {
    const page = await chrome.browser.newPage();
    await installFakeLivekit(page);
    await page.goto(`${site.origin}/index.html`, { waitUntil: 'load' });
    const setup = await page.evaluate(receive, NETS, graphs, pct);
    await sleep(SETTLE_MS);
    const session = await chrome.browser.target().createCDPSession();
    const before = await cpuByType(session);
    const t0 = Date.now();
    await sleep(WINDOW * 1000);
    const after = await cpuByType(session);
    const seconds = (Date.now() - t0) / 1000;
    const share = {};
    for (const type of Object.keys(after)) share[type] = (100 * ((after[type] || 0) - (before[type] || 0))) / seconds;
    return { label, setup, share };
  } finally {
    await chrome.close();
  }
}

const site = await serveBuild(process.env.PAGES || undefined);
const rounds = [];
try {
  for (let r = 0; r < ROUNDS; r += 1) {
    const rows = [];
    for (const config of CONFIGS) rows.push(await measure(site, config));
    rounds.push(rows);
  }
} finally {
  await site.close();
}
console.log(`${NETS} remote voices, ${WINDOW} s window, ${ROUNDS} round(s); CPU as % of one core`);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
rounds.forEach((rows, r) => {
  const base = rows[0].share.renderer || 0;
  for (const { label, setup, share } of rows) {
    const renderer = share.renderer || 0;
    const audio = share['audio.mojom.AudioService'] || 0;
    const all = Object.values(share).reduce((a, b) => a + b, 0);
    console.log(`round ${r + 1}  ${label.padEnd(30)} renderer ${renderer.toFixed(1).padStart(5)} %  (${(renderer / base).toFixed(2)}x)  `
      + `audio service ${audio.toFixed(1)} %  all processes ${all.toFixed(1)} %  [graphs ${setup.graphs}, elements ${setup.elements}, context ${setup.state}]`);
  }
});
CONFIGS.forEach(([label], i) => {
  const renderer = mean(rounds.map((rows) => rows[i].share.renderer || 0));
  const ratio = mean(rounds.map((rows) => (rows[i].share.renderer || 0) / (rows[0].share.renderer || 1)));
  const all = mean(rounds.map((rows) => Object.values(rows[i].share).reduce((a, b) => a + b, 0)));
  console.log(`mean     ${label.padEnd(30)} renderer ${renderer.toFixed(1).padStart(5)} %  (${ratio.toFixed(2)}x)  all processes ${all.toFixed(1)} %`);
});
