// Receiving in Chromium against the fake server and the fake LiveKit: the end-
// of-transmission marker on remote mute and unmute, one audible copy of a
// speaker heard on two nets, the library's playback whenever a graph is not
// heard, chains given back and taken again, and the audio context resting when nothing is received.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { netsWorld, netsTab } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew (fresh storage) for each page a test asks for.
const loadTab = netsTab(() => ({ h, server }));

// Counts the markers the page builds on its context (a static tail is one buffer
// source, a beep two oscillators).
function countMarkers() {
  window.__made = { sources: 0, oscillators: 0 };
  const ctx = audioCtx;
  const source = ctx.createBufferSource.bind(ctx);
  const osc = ctx.createOscillator.bind(ctx);
  ctx.createBufferSource = () => { __made.sources += 1; return source(); };
  ctx.createOscillator = () => { __made.oscillators += 1; return osc(); };
}

function setKnob(pct) {
  const slider = document.getElementById('radioFx');
  slider.value = String(pct);
  slider.dispatchEvent(new Event('input'));
}

// Joined to the nets with remote audio from the given identities, graphs heard.
async function receiving(nets, who) {
  netsWorld(server);
  const page = await loadTab();
  await page.evaluate(async (ids, people) => {
    for (const id of ids) await toggleListen(id);
    for (const id of ids) {
      for (const p of people) {
        __fakeLivekit.addParticipant(id, p);
        __fakeLivekit.publishAudio(id, p);
      }
    }
  }, nets, who);
  await page.waitForFunction(() => audioCtx && audioCtx.state === 'running');
  await page.evaluate(countMarkers);
  return page;
}

const made = (page) => page.evaluate(() => Object.assign({}, __made));
const mute = (page, net, who, muted) => page.evaluate((n, p, m) => __fakeLivekit.setMuted(n, p, 'microphone', m), net, who, muted);
const press = async (page, net, who) => {
  await mute(page, net, who, false);
  await mute(page, net, who, true);
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

test('markers: one per press and release, none on a pause in speech, none inside the cooldown, none with the filter off', async () => {
  const page = await receiving(['alpha'], ['BRAVO']);
  // The cooldown is read on the page's clock; driven here, so a slow machine's
  // press cannot outlast it.
  await page.evaluate(() => {
    let now = Date.now();
    Date.now = () => now;
    window.__advance = (ms) => { now += ms; };
  });
  const pause = (ms) => page.evaluate((d) => __advance(d), ms);
  await page.evaluate(setKnob, 100);
  // A mute without an unmute the page heard (a join, a replayed state) plays nothing.
  await mute(page, 'alpha', 'BRAVO', true);
  assert.deepEqual(await made(page), { sources: 0, oscillators: 0 }, 'no marker without a heard press');
  await mute(page, 'alpha', 'BRAVO', false);
  for (const speakers of [['BRAVO'], [], ['BRAVO'], []]) await page.evaluate((s) => __fakeLivekit.setActiveSpeakers('alpha', s), speakers);
  assert.equal((await made(page)).sources, 0, 'pauses in speech play nothing');
  await mute(page, 'alpha', 'BRAVO', true);
  assert.equal((await made(page)).sources, 1, 'the release plays one marker');
  await press(page, 'alpha', 'BRAVO');
  assert.equal((await made(page)).sources, 1, 'a second release inside 300 ms plays none');
  await pause(350);
  await press(page, 'alpha', 'BRAVO');
  assert.equal((await made(page)).sources, 2, 'after the cooldown it plays again');
  await pause(350);
  await page.evaluate(setKnob, 0);
  await press(page, 'alpha', 'BRAVO');
  assert.deepEqual(await made(page), { sources: 2, oscillators: 0 }, 'filter off: no marker');

  // The roger beep: chosen, it previews at once even with the filter off.
  await page.evaluate(() => {
    const select = document.getElementById('squelchStyle');
    select.value = 'beep';
    select.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => __made.oscillators === 2);
  assert.equal(await page.evaluate(() => prefRead('quorix_squelch_style')), 'beep');
  await page.evaluate(setKnob, 25);
  await press(page, 'alpha', 'BRAVO');
  assert.deepEqual(await made(page), { sources: 2, oscillators: 4 }, 'one beep for the release');
  const log = await page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
  assert.ok(log.some((l) => l.includes('end-of-transmission marker set to roger beep')));
});

test('a speaker on two nets is heard once; the marker follows the audible copy; RX VOL 0 hands the voice over', async () => {
  const page = await receiving(['alpha', 'bravo'], ['ECHO']);
  await page.evaluate(setKnob, 100);
  const gains = () => page.evaluate(() => ['alpha', 'bravo'].map((n) => graphFor(n, 'ECHO').netGain.gain.value));
  const near = (got, want) => assert.deepEqual(got.map((v) => Math.round(v * 100) / 100), want);
  await mute(page, 'alpha', 'ECHO', false);
  await mute(page, 'bravo', 'ECHO', false);
  near(await gains(), [0.7, 0]);
  // The operator turns the audible net down: the voice moves at once.
  await page.evaluate(() => {
    const slider = document.querySelector('#channels .channel[data-id="alpha"] .ch-vol-range');
    slider.value = '0';
    slider.dispatchEvent(new Event('input'));
  });
  near(await gains(), [0, 0.7]);
  await mute(page, 'alpha', 'ECHO', true);
  assert.equal((await made(page)).sources, 0, 'still on the air on bravo: no marker');
  await mute(page, 'bravo', 'ECHO', true);
  assert.equal((await made(page)).sources, 1, 'one marker at the end');
});

test('wherever a graph is not heard, the library plays the voice at net volume times speaker volume', async () => {
  // [label, what breaks, before the voice arrives]
  const rows = [
    ['a graph that throws while it is built', () => { audioCtx.createStereoPanner = () => { throw new Error('no panner'); }; }],
    ['a context the engine holds suspended', async () => {
      audioCtx.resume = () => new Promise(() => {});
      await audioCtx.suspend();
    }],
  ];
  for (const [label, breakIt] of rows) {
    const page = await receiving(['alpha'], ['BRAVO']);
    await page.evaluate(async (b) => {
      await eval(`(${b})`)();
      outVolume = 0.5;
      __fakeLivekit.addParticipant('alpha', 'CHARLIE');
      __fakeLivekit.publishAudio('alpha', 'CHARLIE');
    }, breakIt.toString());
    // The voice's element is made, and the library has taken it over, once the track is in.
    await page.waitForFunction(() => {
      const el = (remoteAudioEls.get('alpha') || new Map()).get('CHARLIE');
      return !!el && !el.muted;
    });
    const heard = await page.evaluate(() => {
      const el = remoteAudioEls.get('alpha').get('CHARLIE');
      return { muted: el.muted, volume: el.volume, track: remoteAudioTracks.get('alpha').get('CHARLIE').volume };
    });
    assert.deepEqual(heard, { muted: false, volume: 0.35, track: 0.35 }, label);
  }
  // Once the context is heard again, the library copy goes quiet.
  const page = await receiving(['alpha'], ['BRAVO']);
  await page.evaluate(async () => {
    window.__resume = audioCtx.resume.bind(audioCtx);
    audioCtx.resume = () => new Promise(() => {});
    await audioCtx.suspend();
  });
  await page.waitForFunction(() => !remoteAudioEls.get('alpha').get('BRAVO').muted);
  const el = () => page.evaluate(() => [remoteAudioEls.get('alpha').get('BRAVO').muted, remoteAudioTracks.get('alpha').get('BRAVO').volume]);
  assert.deepEqual(await el(), [false, 0.7], 'suspended: the library plays');
  // The operator's next click lets the context run again.
  await page.evaluate(() => {
    audioCtx.resume = __resume;
    document.body.click();
  });
  await page.waitForFunction(() => audioCtx.state === 'running');
  await page.waitForFunction(() => remoteAudioEls.get('alpha').get('BRAVO').muted);
  assert.deepEqual(await el(), [true, 0], 'running again: only the graph plays');
});

test('a voice that leaves gives its chain back: the next voice is heard through it, and only its source node is made', async () => {
  const page = await receiving(['alpha'], ['BRAVO']);
  const result = await page.evaluate(async () => {
    const kit = __fakeLivekit;
    const ctx = audioCtx;
    const made = {};
    for (const name of ['createGain', 'createBiquadFilter', 'createWaveShaper', 'createStereoPanner', 'createMediaStreamSource']) {
      const real = ctx[name].bind(ctx);
      ctx[name] = (...a) => { made[name] = (made[name] || 0) + 1; return real(...a); };
    }
    const first = graphFor('alpha', 'BRAVO');
    const calls = [];
    // The panner stays with the chain; each voice brings its own source.
    const watch = (graph, names) => {
      for (const name of names) {
        const node = graph[name];
        const disconnect = node.disconnect.bind(node);
        const connect = node.connect.bind(node);
        node.disconnect = (...a) => { calls.push(`${name} off`); return disconnect(...a); };
        node.connect = (to, ...a) => { calls.push(`${name} to ${to === ensureMasterGain(ctx) ? 'master' : 'chain'}`); return connect(to, ...a); };
      }
    };
    watch(first, ['source', 'panner']);
    kit.removeParticipant('alpha', 'BRAVO');
    const gone = graphFor('alpha', 'BRAVO') === null;
    const rounds = [];
    for (const who of ['CHARLIE', 'DELTA', 'ECHO']) {
      kit.addParticipant('alpha', who);
      kit.publishAudio('alpha', who);
      const graph = graphFor('alpha', who);
      rounds.push(graph === first);
      if (graph) watch(graph, ['source']);
      kit.removeParticipant('alpha', who);
    }
    return { gone, calls, rounds, made };
  });
  assert.equal(result.gone, true);
  assert.deepEqual(result.rounds, [true, true, true], 'each next voice took the chain given back');
  assert.deepEqual(result.made, { createMediaStreamSource: 3 }, 'one source node per voice, nothing else');
  assert.deepEqual(result.calls, [
    'source off', 'panner off',
    ...Array(3).fill(['panner to master', 'source off', 'panner off']).flat(),
  ], 'cut from its source and the master when given back, on the master again when taken');
});

test('a chain that will not come apart is let go whole, every node disconnected, and the next voice gets a new one', async () => {
  const page = await receiving(['alpha'], ['BRAVO']);
  const result = await page.evaluate(() => {
    const graph = graphFor('alpha', 'BRAVO');
    const done = [];
    for (const name of GRAPH_NODES) {
      const node = graph[name];
      const real = node.disconnect.bind(node);
      node.disconnect = (...a) => {
        done.push(name);
        if (name === 'panner' || name === 'lowpass') throw new Error('stuck');
        return real(...a);
      };
    }
    __fakeLivekit.removeParticipant('alpha', 'BRAVO');
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.publishAudio('alpha', 'CHARLIE');
    return {
      done, left: graphFor('alpha', 'BRAVO') === null, fresh: graphFor('alpha', 'CHARLIE') !== graph,
      nodes: Object.keys(graph).filter((k) => graph[k] instanceof AudioNode).length,
    };
  });
  assert.equal(result.nodes, 12);
  assert.deepEqual([...new Set(result.done)].sort(), [
    'dry', 'highpass', 'input', 'lowpass', 'makeup', 'netGain', 'output', 'panner', 'peak', 'shaper', 'source', 'wet']);
  assert.equal(result.left, true);
  assert.equal(result.fresh, true);
});

test('the audio context rests while nothing is received or keyed (armed TX included), runs while a voice or an open gate needs it, and nothing animates', async () => {
  netsWorld(server);
  const page = await loadTab();
  const state = () => page.evaluate(() => (audioCtx ? audioCtx.state : 'none'));
  const rests = () => page.waitForFunction(() => audioCtx && audioCtx.state === 'suspended');
  const runs = () => page.waitForFunction(() => audioCtx && audioCtx.state === 'running');
  assert.equal(await state(), 'none', 'nothing made before it is needed');
  await page.evaluate(() => requestMic());
  await rests();
  // A voice on a net.
  await page.evaluate(async () => {
    await toggleListen('alpha');
    __fakeLivekit.addParticipant('alpha', 'BRAVO');
    __fakeLivekit.publishAudio('alpha', 'BRAVO');
  });
  await runs();
  await page.evaluate(() => __fakeLivekit.removeParticipant('alpha', 'BRAVO'));
  await rests();
  // A microphone published with TX armed is rest: nothing asks the context to run.
  const resumesAsked = await page.evaluate(async () => {
    let asked = 0;
    const real = audioCtx.resume.bind(audioCtx);
    audioCtx.resume = () => { asked += 1; return real(); };
    await toggleTx('alpha');
    await applyTrackStates();
    delete audioCtx.resume;
    return asked;
  });
  assert.equal(resumesAsked, 0, 'armed TX asked for no resume');
  assert.equal(await state(), 'suspended');
  // A key down opens the gate: the context runs, and outlives the release (past
  // the short idle) while TX stays armed, so the next press of an exchange finds
  // it running; leaving the net lets it rest.
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha']));
  assert.equal(await state(), 'running', 'running once the press is on air');
  await page.evaluate(() => window.QUORIX_APP.releaseNets(['alpha']));
  await page.evaluate(() => new Promise((r) => setTimeout(r, AUDIO_IDLE_SUSPEND_MS + 500)));
  assert.equal(await state(), 'running', 'still running after the release while TX is armed');
  await page.evaluate(() => toggleListen('alpha'));
  await rests();
  // At rest, with SETTINGS open, the page asks for no frames.
  const frames = await page.evaluate(async () => {
    document.getElementById('audioBtn').click();
    await new Promise((r) => setTimeout(r, 200));
    let asked = 0;
    const real = window.requestAnimationFrame;
    window.requestAnimationFrame = (fn) => { asked += 1; return real(fn); };
    // A presence poll that brings nothing new is part of rest.
    await refreshPresence();
    await new Promise((r) => setTimeout(r, 1000));
    window.requestAnimationFrame = real;
    return asked;
  });
  assert.equal(frames, 0);
  assert.equal(await state(), 'suspended');
});
