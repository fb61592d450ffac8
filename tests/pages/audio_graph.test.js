// The receive chain's builders rendered in Chromium's OfflineAudioContext (no
// audio device): the radio filter's levels and figures, the ear, the end-of-
// transmission marker's envelope, and the microphone test's monitor levelling.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./support/browser');

let h;
let page;
before(async () => {
  h = await startHarness();
  page = await h.open({ signInCard: false });
  // Rendering helpers in the page: seeded signals and one render of a stage.
  await page.evaluate(() => {
    const SR = 48000;
    const seeded = (seed) => () => {
      seed = (seed * 1664525 + 1013904223) >>> 0;
      return seed / 4294967296;
    };
    // Band-limited noise: random-phase sines every 5 Hz from 300 to 3400 Hz, unit RMS.
    const bandNoise = (n, seed) => {
      const rnd = seeded(seed);
      const out = new Float32Array(n);
      for (let f = 300; f <= 3400; f += 5) {
        const w = (2 * Math.PI * f) / SR;
        const p = rnd() * 2 * Math.PI;
        for (let i = 0; i < n; i += 1) out[i] += Math.sin(w * i + p);
      }
      const r = Math.sqrt(out.reduce((s, v) => s + v * v, 0) / n);
      for (let i = 0; i < n; i += 1) out[i] /= r;
      return out;
    };
    const whiteNoise = (n, seed) => {
      const rnd = seeded(seed);
      return Float32Array.from({ length: n }, () => rnd() * 2 - 1);
    };
    const bufferOf = (ctx, data) => {
      const buf = ctx.createBuffer(1, data.length, SR);
      buf.copyToChannel(data, 0);
      return buf;
    };
    // input -> stage at `mix` (then `tweak(stage)`) -> destination; the mono output.
    const renderStage = async (input, mix, tweak) => {
      const ctx = new OfflineAudioContext(1, input.length, SR);
      const src = ctx.createBufferSource();
      src.buffer = bufferOf(ctx, input);
      const stage = buildRadioStage(ctx);
      applyRadioMixTo(stage, mix);
      if (tweak) tweak(stage);
      src.connect(stage.input);
      stage.output.connect(ctx.destination);
      src.start();
      return (await ctx.startRendering()).getChannelData(0);
    };
    // RMS in dB past the first quarter second (filters settled).
    const levelDb = (a) => {
      let s = 0;
      for (let i = SR / 4; i < a.length; i += 1) s += a[i] * a[i];
      return 10 * Math.log10(s / (a.length - SR / 4));
    };
    window.__t = { SR, seeded, bandNoise, whiteNoise, bufferOf, renderStage, levelDb };
  });
});
after(() => h.close());

test('at OFF the stage passes the voice sample for sample, with the wet branch cut', async () => {
  const result = await page.evaluate(async () => {
    const input = __t.whiteNoise(__t.SR / 2, 11).map((v) => v * 0.5);
    const off = await __t.renderStage(input, 0);
    // Forcing the wet gain up shows whether the branch is still linked.
    const forced = await __t.renderStage(input, 0, (stage) => { stage.wet.gain.value = 1; });
    const equal = (a) => a.every((v, i) => v === input[i]);
    const onWet = await __t.renderStage(input, 0.05, (stage) => { stage.wet.gain.value = 1; });
    return { off: equal(off), forced: equal(forced), linkedAbove0: !equal(onWet) };
  });
  assert.deepEqual(result, { off: true, forced: true, linkedAbove0: true });
});

test('levels: the crossfade is flat to 0.1 dB from 0 to 100 %, and the harder range keeps the 100 % level', async () => {
  // The shaper is not linear, so the stage's level depends on the input's; the
  // input is set where the fully wet path matches the dry one (the makeup's
  // design point), and everything else is measured there.
  const r = await page.evaluate(async () => {
    const base = __t.bandNoise(__t.SR * 2, 7);
    const at = (db) => base.map((v) => v * 10 ** (db / 20));
    const gain = async (db, mix) => {
      const input = at(db);
      return __t.levelDb(await __t.renderStage(input, mix)) - __t.levelDb(input);
    };
    let lo = -40;
    let hi = -3;
    for (let k = 0; k < 14; k += 1) {
      const mid = (lo + hi) / 2;
      if ((await gain(mid, 1)) > 0) lo = mid;
      else hi = mid;
    }
    const level = (lo + hi) / 2;
    const input = at(level);
    let peak = 0;
    for (const v of input) peak = Math.max(peak, Math.abs(v));
    const out = {};
    for (const mix of [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5]) out[mix] = __t.levelDb(await __t.renderStage(input, mix)) - __t.levelDb(input);
    return { level, peak, out };
  });
  // A voice-like level: peaks between 0.2 and 0.9 of full scale.
  assert.ok(r.peak > 0.2 && r.peak < 0.9, `design point peaks at ${r.peak}`);
  assert.ok(Math.abs(r.out[1] - r.out[0]) <= 0.09, `fully wet ${r.out[1]} dB against dry`);
  for (const mix of [0.25, 0.5, 0.75, 1]) {
    assert.ok(Math.abs(r.out[mix] - r.out[0]) <= 0.1, `knob ${mix}: ${r.out[mix].toFixed(3)} dB`);
  }
  for (const mix of [1.25, 1.5]) {
    assert.ok(Math.abs(r.out[mix] - r.out[1]) <= 1, `knob ${mix}: ${(r.out[mix] - r.out[1]).toFixed(3)} dB from the 100 % level`);
  }
});

test('the knob sets the filter figures: exact up to 100 %, moving linearly through the harder range', async () => {
  const figures = await page.evaluate(() => {
    const ctx = new OfflineAudioContext(1, 128, 48000);
    const stage = buildRadioStage(ctx);
    const read = (mix) => {
      applyRadioMixTo(stage, mix);
      return [stage.dry.gain.value, stage.wet.gain.value, stage.highpass.frequency.value, stage.lowpass.frequency.value,
        stage.peak.gain.value, stage.peak.Q.value, stage.drive, stage.makeup.gain.value];
    };
    // Walking down again checks the shaper and link follow the knob both ways.
    return [0, 0.5, 1, 1.25, 1.5, 1.25, 0.5, 0].map((m) => [m, read(m)]);
  });
  // [knob, dry, wet, highpass, lowpass, peak dB, peak Q, drive, makeup]
  const want = [
    [0, 1, 0, 320, 3200, 6, 1.2, 8, 0.85],
    [0.5, 0.7071, 0.7071, 320, 3200, 6, 1.2, 8, 0.85],
    [1, 0, 1, 320, 3200, 6, 1.2, 8, 0.85],
    [1.25, 0, 1, 420, 2750, 8.5, 1.5, 17, 0.693],
    [1.5, 0, 1, 520, 2300, 11, 1.8, 26, 0.612],
  ];
  for (const [mix, values] of figures) {
    const row = want.find((w) => w[0] === mix);
    values.forEach((v, i) => assert.ok(Math.abs(v - row[i + 1]) < 1e-3, `knob ${mix}, figure ${i}: ${v} against ${row[i + 1]}`));
  }
  // The shaper's small-signal gain: about 1.22 at drive 8 and 3.2 at drive 26.
  const slopes = await page.evaluate(() => [8, 26].map((d) => {
    const c = radioCurve(d);
    return (c[513] - c[511]) / (4 / 1024);
  }));
  assert.ok(Math.abs(slopes[0] - 1.22) < 0.01 && Math.abs(slopes[1] - 3.2) < 0.05, String(slopes));
});

test('the ear: a net in the left ear is silent on the right, its marker too; centre plays both alike', async () => {
  const r = await page.evaluate(async () => {
    const run = async (pan) => {
      const n = __t.SR / 2;
      const ctx = new OfflineAudioContext(2, n, __t.SR);
      const src = ctx.createBufferSource();
      src.buffer = __t.bufferOf(ctx, __t.whiteNoise(n, 5).map((v) => v * 0.3));
      const graph = buildReceiveChain(ctx, src, pan, ensureMasterGain(ctx));
      applyRadioMixTo(graph, 1);
      buildMarker(ctx, graph.netGain, 'static', 0.32, 0.2);
      src.start();
      const out = await ctx.startRendering();
      const energy = (c) => out.getChannelData(c).reduce((s, v) => s + v * v, 0);
      return {
        zeros: [0, 1].map((c) => out.getChannelData(c).every((v) => v === 0)),
        same: out.getChannelData(0).every((v, i) => v === out.getChannelData(1)[i]),
        energy: [energy(0), energy(1)],
      };
    };
    return { left: await run(-1), right: await run(1), centre: await run(0) };
  });
  assert.deepEqual(r.left.zeros, [false, true]);
  // The right ear's left gain is cos(pi/2): not quite zero in floating point.
  assert.ok(r.right.energy[0] < r.right.energy[1] * 1e-20, JSON.stringify(r.right.energy));
  assert.equal(r.centre.same, true);
  assert.ok(r.centre.energy[0] > 0);
});

test('the marker: its envelope peaks at L after 8 ms, is at -80 dB at 150 ms, and nothing sounds after 170 ms', async () => {
  const r = await page.evaluate(async () => {
    const SR = __t.SR;
    const envelope = async (level) => {
      const ctx = new OfflineAudioContext(1, SR / 4, SR);
      const one = ctx.createConstantSource();
      const g = ctx.createGain();
      squelchEnvelope(g.gain, 0, level);
      one.connect(g);
      g.connect(ctx.destination);
      one.start();
      const o = (await ctx.startRendering()).getChannelData(0);
      let peakAt = 0;
      for (let i = 0; i < o.length; i += 1) if (o[i] > o[peakAt]) peakAt = i;
      return { peak: o[peakAt], peakMs: (peakAt / SR) * 1000, at150: o[Math.round(0.15 * SR)], at79: o[Math.round(0.079 * SR)] };
    };
    const tail = async (style) => {
      const ctx = new OfflineAudioContext(1, SR / 4, SR);
      const noise = __t.bufferOf(ctx, __t.whiteNoise(Math.ceil(SR * 0.3), 9));
      buildMarker(ctx, ctx.destination, style, markerLevel(style, 1), 0, noise);
      const o = (await ctx.startRendering()).getChannelData(0);
      let sounding = 0;
      let after170 = 0;
      for (let i = 0; i < o.length; i += 1) {
        if (i < 0.15 * SR) sounding = Math.max(sounding, Math.abs(o[i]));
        else if (i >= 0.17 * SR) after170 = Math.max(after170, Math.abs(o[i]));
      }
      const zeroFrom180 = o.slice(Math.round(0.18 * SR)).every((v) => v === 0);
      return { sounding, after170, zeroFrom180 };
    };
    return {
      full: await envelope(markerLevel('static', 1)),
      quarter: await envelope(markerLevel('static', 0.25)),
      beepLevel: markerLevel('beep', 1),
      static: await tail('static'),
      beep: await tail('beep'),
    };
  });
  assert.ok(Math.abs(r.full.peak - 0.32) < 1e-3 && Math.abs(r.full.peakMs - 8) <= 0.05, JSON.stringify(r.full));
  assert.ok(Math.abs(r.quarter.peak - 0.16) < 1e-3, 'at 25 % the tail peaks at 0.16');
  assert.ok(Math.abs(20 * Math.log10(r.full.at150) + 80) < 0.5, `${20 * Math.log10(r.full.at150)} dB at 150 ms`);
  // An exponential fall is halfway in decibels halfway through.
  const mid = Math.sqrt(0.32 * 0.0001);
  assert.ok(Math.abs(r.full.at79 / mid - 1) < 0.02, `${r.full.at79} at 79 ms, ${mid} for an exponential fall`);
  assert.ok(Math.abs(r.beepLevel - 0.32 * 0.12) < 1e-9);
  for (const style of ['static', 'beep']) {
    assert.ok(r[style].sounding > 0.01, `${style} sounds`);
    assert.ok(r[style].after170 < 1e-4, `${style}: ${r[style].after170} after 170 ms`);
    assert.equal(r[style].zeroFrom180, true, `${style}: silent from 180 ms`);
  }
});

test('the microphone test monitor is never louder than the unfiltered path, at any knob or level', async () => {
  const rows = await page.evaluate(async () => {
    const out = [];
    const SR = __t.SR;
    for (const mix of [0.25, 0.5, 1, 1.25, 1.5]) {
      // The frequency the filters raise most, found by sweep.
      const probe = buildRadioStage(new OfflineAudioContext(1, 128, SR));
      applyRadioMixTo(probe, mix);
      const f = Float32Array.from({ length: 400 }, (_, i) => 40 * 400 ** (i / 399));
      const mag = new Float32Array(400);
      const phase = new Float32Array(400);
      const product = new Float32Array(400).fill(1);
      for (const filter of [probe.highpass, probe.lowpass, probe.peak]) {
        filter.getFrequencyResponse(f, mag, phase);
        product.forEach((v, i) => { product[i] = v * mag[i]; });
      }
      const f0 = f[product.indexOf(Math.max(...product))];
      for (const [kind, amp] of [['tone', 0.01], ['tone', 0.5], ['tone', 1], ['noise', 0.9]]) {
        const ctx = new OfflineAudioContext(1, SR / 2, SR);
        let src;
        if (kind === 'tone') {
          src = ctx.createOscillator();
          src.frequency.value = f0;
        } else {
          src = ctx.createBufferSource();
          src.buffer = __t.bufferOf(ctx, __t.whiteNoise(SR / 2, 3));
        }
        const level = ctx.createGain();
        level.gain.value = amp;
        const stage = buildRadioStage(ctx);
        applyRadioMixTo(stage, mix);
        const monitor = ctx.createGain();
        compensateMonitor(monitor, stage);
        src.connect(level);
        level.connect(stage.input);
        stage.output.connect(monitor);
        monitor.connect(ctx.destination);
        src.start();
        const o = (await ctx.startRendering()).getChannelData(0);
        let peak = 0;
        for (let i = SR / 10; i < o.length; i += 1) peak = Math.max(peak, Math.abs(o[i]));
        out.push({ mix, kind, amp, ratio: peak / amp });
      }
    }
    return out;
  });
  for (const row of rows) assert.ok(row.ratio <= 1, JSON.stringify(row));
});

// The speaker choice with Chromium's fake devices. The desktop engine has
// setSinkId on media elements but not on the audio context: with the context's
// own taken away, the whole output goes through one stream played by one
// element, and that element and the library's elements take the device.
test('SPEAKER lists the output devices and every sound follows the choice, routed through the speaker element where the context cannot be', async () => {
  const fake = await startHarness({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  try {
    for (const contextSink of [false, true]) {
      const p = await fake.open({
        signInCard: false,
        init: contextSink ? undefined : () => { delete AudioContext.prototype.setSinkId; },
      });
      const seen = await p.evaluate(async () => {
        // Device ids are shown only once the page may use a microphone.
        (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());
        await refreshAudioDevices();
        const select = document.getElementById('outDevice');
        const options = Array.from(select.options, (o) => o.value).filter(Boolean);
        const chosen = options[options.length - 1];
        // A voice the library plays itself, as attachRemoteAudio keeps it.
        const libraryEl = document.createElement('audio');
        remoteAudioEls.set('alpha', new Map([['op-1', libraryEl]]));
        select.value = chosen;
        select.dispatchEvent(new Event('change'));
        const ctx = ensureAudioCtx();
        await ctx.resume();
        // A tone through the master gain, heard on the far side of the speaker route.
        const osc = ctx.createOscillator();
        osc.connect(ensureMasterGain(ctx));
        osc.start();
        const route = speakerRoute;
        let peak = 0;
        if (route) {
          const probe = new AudioContext();
          const analyser = probe.createAnalyser();
          probe.createMediaStreamSource(route.node.stream).connect(analyser);
          const data = new Float32Array(analyser.fftSize);
          // Until the tone is heard, however slow the machine (within one call's time).
          for (const end = Date.now() + 60000; peak < 0.1 && Date.now() < end;) {
            await new Promise((r) => setTimeout(r, 20));
            analyser.getFloatTimeDomainData(data);
            peak = Math.max(peak, ...data.map(Math.abs));
          }
          await probe.close();
        }
        // setSinkId settles when the device is open.
        const settled = () => libraryEl.sinkId === chosen && (!route || route.el.sinkId === chosen)
          && (route || ctx.sinkId === chosen);
        for (const end = Date.now() + 60000; !settled() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
        osc.stop();
        const result = {
          selectable: !select.disabled && options.length > 1,
          stored: outDeviceId === chosen,
          routed: !!route,
          contextSink: typeof ctx.setSinkId === 'function' ? ctx.sinkId === chosen : null,
          speakerEl: route ? route.el.sinkId === chosen && route.el.srcObject === route.node.stream && !route.el.paused : null,
          heard: route ? peak > 0.1 : null,
          library: libraryEl.sinkId === chosen,
        };
        remoteAudioEls.delete('alpha');
        return result;
      });
      assert.deepEqual(seen, contextSink
        ? { selectable: true, stored: true, routed: false, contextSink: true, speakerEl: null, heard: null, library: true }
        : { selectable: true, stored: true, routed: true, contextSink: null, speakerEl: true, heard: true, library: true },
      contextSink ? 'the context picks its own device' : 'the context cannot pick its device');
      await p.closeAll();
    }
  } finally {
    await fake.close();
  }
});

// On the desktop engine the speaker element is a second output stream: it plays
// only while a speaker other than the default is chosen.
test('on the default speaker the context plays itself; a chosen speaker moves its output onto the speaker element and back', async () => {
  const fake = await startHarness({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  try {
    const p = await fake.open({ signInCard: false, init: () => { delete AudioContext.prototype.setSinkId; } });
    const seen = await p.evaluate(async () => {
      (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());
      await refreshAudioDevices();
      const select = document.getElementById('outDevice');
      const chosen = Array.from(select.options, (o) => o.value).filter(Boolean).pop();
      const ctx = ensureAudioCtx();
      await ctx.resume();
      const osc = ctx.createOscillator();
      osc.connect(ensureMasterGain(ctx));
      osc.start();
      // The loudest sample a stream carries within `ms`, or at once once loud: a
      // tone looked for is waited on as long as one call may take; silence is
      // listened for over two seconds (a slow machine can only make it quieter).
      const peakOf = async (stream, ms) => {
        const probe = new AudioContext();
        const analyser = probe.createAnalyser();
        probe.createMediaStreamSource(stream).connect(analyser);
        const data = new Float32Array(analyser.fftSize);
        let peak = 0;
        for (const end = Date.now() + ms; peak < 0.1 && Date.now() < end;) {
          await new Promise((r) => setTimeout(r, 20));
          analyser.getFloatTimeDomainData(data);
          peak = Math.max(peak, ...data.map(Math.abs));
        }
        await probe.close();
        return peak;
      };
      const atDefault = speakerRoute;
      select.value = chosen;
      select.dispatchEvent(new Event('change'));
      const route = speakerRoute;
      const heardOnRoute = route ? await peakOf(route.node.stream, 60000) : 0;
      // setSinkId settles when the device is open.
      for (const end = Date.now() + 60000; route && route.el.sinkId !== chosen && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
      select.value = '';
      select.dispatchEvent(new Event('change'));
      const back = {
        route: speakerRoute,
        elementPaused: !!route && route.el.paused && route.el.srcObject === null,
        stillOnOldRoute: route ? await peakOf(route.node.stream, 2000) : 1,
      };
      osc.stop();
      return {
        atDefault,
        chosen: !!route && route.el.sinkId === chosen && heardOnRoute > 0.1,
        back: { route: back.route, elementPaused: back.elementPaused, oldRouteSilent: back.stillOnOldRoute < 0.01 },
      };
    });
    assert.deepEqual(seen, { atDefault: null, chosen: true, back: { route: null, elementPaused: true, oldRouteSilent: true } });
    await p.closeAll();
  } finally {
    await fake.close();
  }
});
