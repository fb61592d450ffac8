// What the speaker element adds to the output delay. Where the engine cannot
// route the audio context itself (Chromium 102, the desktop engine), the comms
// page plays its whole output through one MediaStreamAudioDestinationNode and
// one media element. This measures the stream hop on one clock: a step from
// the page's own context goes out through its speaker route's stream and comes
// back into the same context through a MediaStreamAudioSourceNode (the same
// track sink the element reads), and an AudioWorklet notes the frame it
// arrives at. The element's own output buffer then plays like the context's
// would (baseLatency + outputLatency, printed beside). The page's script
// policy allows no worklet from a blob, so the route is built as the page
// builds it on an empty page of the same engine. Prints figures; asserts
// nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/speaker_route_bench.mjs
//   CLICKS (default 40) steps per run.
import { launchBrowser, serveBuild } from '../tests/pages/support/browser.js';

const CLICKS = Number(process.env.CLICKS || 40);

function measure(clicks) {
  return (async () => {
    const ctx = new AudioContext();
    await ctx.resume();
    // The speaker route as the page makes it: master gain -> stream -> one element.
    const master = ctx.createGain();
    const node = ctx.createMediaStreamDestination();
    master.connect(node);
    const el = document.createElement('audio');
    el.srcObject = node.stream;
    await el.play();
    const detector = `registerProcessor('edge', class extends AudioWorkletProcessor {
      constructor() { super(); this.from = Infinity; this.port.onmessage = (e) => { this.from = e.data; }; }
      process(inputs) {
        const ch = inputs[0] && inputs[0][0];
        // Only from the step's own start: a late tail of the last one is not it.
        if (ch) for (let i = 0; i < ch.length; i += 1) {
          if (currentFrame + i >= this.from && ch[i] > 0.5) { this.from = Infinity; this.port.postMessage(currentFrame + i); break; }
        }
        return true;
      }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([detector], { type: 'text/javascript' })));
    const edge = new AudioWorkletNode(ctx, 'edge');
    ctx.createMediaStreamSource(node.stream).connect(edge);
    const sink = ctx.createGain();
    sink.gain.value = 0;
    edge.connect(sink).connect(ctx.destination);
    const delays = [];
    for (let n = 0; n < clicks; n += 1) {
      const step = ctx.createConstantSource();
      step.offset.value = 1;
      step.connect(master);
      const at = Math.ceil((ctx.currentTime + 0.1) * ctx.sampleRate);
      const arrived = new Promise((resolve) => { edge.port.onmessage = (e) => resolve(e.data); });
      edge.port.postMessage(at);
      step.start(at / ctx.sampleRate);
      step.stop(at / ctx.sampleRate + 0.05);
      const frame = await Promise.race([arrived, new Promise((r) => setTimeout(() => r(null), 2000))]);
      if (frame !== null) delays.push(((frame - at) / ctx.sampleRate) * 1000);
      await new Promise((r) => setTimeout(r, 150));
    }
    delays.sort((a, b) => a - b);
    const pick = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
    return {
      clicks: delays.length,
      median: pick(0.5),
      p90: pick(0.9),
      max: delays[delays.length - 1],
      contextOutput: (ctx.baseLatency + (ctx.outputLatency || 0)) * 1000,
    };
  })();
}

const site = await serveBuild();
const chrome = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
try {
  const page = await chrome.browser.newPage();
  await page.goto(`${site.origin}/__blank.html`, { waitUntil: 'load' });
  const r = await page.evaluate(measure, CLICKS);
  const ms = (v) => `${v.toFixed(1)} ms`;
  console.log(`speaker route: the stream hop adds ${ms(r.median)} median, ${ms(r.p90)} p90, ${ms(r.max)} max over ${r.clicks} steps`);
  console.log(`  (the context's own output: ${ms(r.contextOutput)} baseLatency + outputLatency)`);
} finally {
  await chrome.close();
  await site.close();
}
