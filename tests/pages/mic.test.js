// The microphone in Chromium with its fake media devices (capture plays a known
// WAV: a 1 kHz tone) behind a getUserMedia wrapper that counts and can delay or
// refuse: one acquisition however many ask, release while pending, the saved
// device gone, refusals, a device dying under a held key, the microphone test,
// the device lists, and what the published track carries.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { netsWorld, netsTab } = require('./support/nets_session');
const { useBrowserAndServer } = require('./support/suite');

const TONE_HZ = 1000;

// 16-bit mono PCM, 48 kHz: two seconds of a 1 kHz sine at half scale (Chromium loops it).
function toneWav() {
  const rate = 48000;
  const n = rate * 2;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i += 1) buf.writeInt16LE(Math.round(16383 * Math.sin((2 * Math.PI * TONE_HZ * i) / rate)), 44 + i * 2);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-tone-'));
  // The browser reads it until it closes; the folder goes once the file's tests end.
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'tone.wav');
  fs.writeFileSync(file, buf);
  return file;
}

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
}, { args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${toneWav()}`] });

// Wraps the browser's own getUserMedia: every call's constraints, every stream
// handed out, and steering (delayMs, refuse: an error name). Counts the analysers
// made on the page's own context (the microphone test's monitor meter).
// __mic.hold() keeps the calls waiting, as an open permission prompt does, until
// __mic.release(); it answers once a call is waiting.
function countingMic() {
  const media = navigator.mediaDevices;
  const real = media.getUserMedia.bind(media);
  const state = { calls: [], streams: [], delayMs: 0, refuse: null, analysers: 0, gate: null };
  state.hold = () => new Promise((reached) => {
    let open;
    const opened = new Promise((r) => { open = r; });
    state.gate = { opened, open, reached };
  });
  state.release = () => {
    const gate = state.gate;
    state.gate = null;
    if (gate) gate.open();
  };
  window.__mic = state;
  media.getUserMedia = async (constraints) => {
    state.calls.push(JSON.parse(JSON.stringify(constraints)));
    if (state.delayMs) await new Promise((r) => setTimeout(r, state.delayMs));
    const gate = state.gate;
    if (gate) {
      gate.reached();
      await gate.opened;
    }
    if (state.refuse) {
      const err = new Error('refused');
      err.name = state.refuse;
      throw err;
    }
    const stream = await real(constraints);
    state.streams.push(stream);
    return stream;
  };
  const analyser = AudioContext.prototype.createAnalyser;
  AudioContext.prototype.createAnalyser = function counted() {
    if (typeof audioCtx !== 'undefined' && this === audioCtx) state.analysers += 1;
    return analyser.call(this);
  };
}

// One tab for the file, loaded anew per page a test asks for, parked between tests.
const loadTab = netsTab(() => ({ h, server }));

async function micPage(opts = {}) {
  netsWorld(server);
  return loadTab({ mic: countingMic, local: opts.local });
}

const calls = (page) => page.evaluate(() => __mic.calls);
const testCalls = (page) => page.evaluate(() => __mic.calls.filter((c) => c.audio && c.audio.echoCancellation === false).length);
const ended = (page, i) => page.evaluate((k) => __mic.streams[k].getTracks().every((t) => t.readyState === 'ended'), i);
const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => [
  t.querySelector('.toast-title').textContent, t.querySelector('.toast-body').textContent]));
const status = (page) => page.evaluate(() => ({
  line: document.getElementById('micStatus').textContent,
  cls: document.getElementById('micStatus').className,
  chip: document.getElementById('micText').textContent,
  dot: document.getElementById('micDot').className,
}));

test('every way of asking at once takes the device once; a release while the prompt is open wires nothing', async () => {
  let page = await micPage();
  await page.evaluate(async () => {
    __mic.delayMs = 300;
    const button = document.getElementById('micBtn');
    button.click();
    button.click();
    document.getElementById('pttBtn').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    await requestMic();
  });
  assert.equal((await calls(page)).length, 1);
  assert.deepEqual(await page.evaluate(() => [micGranted, !!micChain, document.getElementById('micBtn').hidden]), [true, true, true]);
  await page.park();

  page = await micPage();
  await page.evaluate(() => toggleTx('alpha'));
  const after = await page.evaluate(async () => {
    const prompt = __mic.hold();
    const asked = requestMic();
    await prompt;
    stopMicCapture();
    __mic.release();
    await asked;
    await new Promise((r) => setTimeout(r, 50));
    return [micGranted, micStream, micChain, localPubs.size, __fakeLivekit.log.filter((o) => o.op === 'publishTrack').length];
  });
  assert.deepEqual(after, [false, null, null, 0, 0]);
  assert.equal(await ended(page, 0), true, 'the capture that landed late was stopped');
  assert.equal((await status(page)).line, 'mic access required to transmit');
});

// Fake devices by name that cannot be opened: unplugged (they leave the device
// list too) or, with `busy`, held by another program (still listed);
// __showDevice plugs one back in and announces the change.
function unplugged(names, busy = false) {
  return `(() => {
    const media = navigator.mediaDevices;
    const gone = new Set(${JSON.stringify(names)});
    const list = media.enumerateDevices.bind(media);
    const idsGone = async () => new Set((await list()).filter((d) => gone.has(d.label)).map((d) => d.deviceId));
    if (!${busy}) media.enumerateDevices = async () => (await list()).filter((d) => !gone.has(d.label));
    const open = media.getUserMedia.bind(media);
    media.getUserMedia = async (c) => {
      const exact = c && c.audio && c.audio.deviceId && c.audio.deviceId.exact;
      if (exact && (await idsGone()).has(exact)) throw Object.assign(new Error('gone'), { name: ${busy} ? 'NotReadableError' : 'OverconstrainedError' });
      return open(c);
    };
    window.__showDevice = (name) => {
      gone.delete(name);
      media.dispatchEvent(new Event('devicechange'));
    };
  })();`;
}

test('a saved microphone and speaker are found by name when their ids changed, kept while unplugged, and taken again when back', async () => {
  // What a new start finds: the stored ids mean nothing any more.
  const stale = {
    quorix_mic_device: 'id-of-an-earlier-start', quorix_mic_device_label: 'Fake Audio Input 2',
    quorix_out_device: 'speaker-id-of-an-earlier-start', quorix_out_device_label: 'Fake Audio Output 2',
  };
  const idOf = (page, kind, name) => page.evaluate(async (k, n) => (await navigator.mediaDevices.enumerateDevices())
    .find((d) => d.kind === k && d.label === n).deviceId, kind, name);
  const chosen = (page) => page.evaluate(() => {
    const shown = (id) => document.getElementById(id).selectedOptions[0].textContent;
    return {
      prefs: ['quorix_mic_device', 'quorix_mic_device_label', 'quorix_out_device', 'quorix_out_device_label'].map((k) => prefRead(k)),
      mic: shown('micDevice'), speaker: shown('outDevice'),
      capture: micRawStream && micRawStream.getAudioTracks()[0].label,
    };
  });
  // The desktop engine routes a chosen speaker through the speaker element; on
  // the default speaker the context plays itself (no element: null).
  const engine = () => { delete AudioContext.prototype.setSinkId; };
  const sinkOf = async (page) => {
    const routed = await page.evaluate(() => { ensureMasterGain(ensureAudioCtx()); return !!speakerRoute; });
    if (!routed) return null;
    // The element takes its sinkId once the device is open, however long that takes.
    await page.waitForFunction(() => !speakerRoute || speakerRoute.el.sinkId !== '');
    return page.evaluate(() => (speakerRoute ? speakerRoute.el.sinkId : null));
  };

  netsWorld(server);
  let page = await loadTab({ mic: `(${countingMic})(); (${engine})();`, local: stale });
  await page.evaluate(() => requestMic());
  await page.evaluate(() => document.getElementById('audioBtn').click());
  await page.waitForFunction(() => document.getElementById('outDevice').selectedIndex > 0);
  assert.deepEqual(await chosen(page), {
    prefs: Object.values(stale), mic: 'Fake Audio Input 2', speaker: 'Fake Audio Output 2', capture: 'Fake Audio Input 2',
  }, 'found by name; nothing stored was rewritten');
  assert.equal(await sinkOf(page), await idOf(page, 'audiooutput', 'Fake Audio Output 2'));
  await page.park();

  // Both unplugged: the defaults stand in, the choice stays and says so.
  netsWorld(server);
  page = await loadTab({ mic: `(${countingMic})(); (${engine})(); ${unplugged(['Fake Audio Input 2', 'Fake Audio Output 2'])}`, local: stale });
  await page.evaluate(() => requestMic());
  await page.evaluate(() => document.getElementById('audioBtn').click());
  await page.waitForFunction(() => document.getElementById('outDevice').selectedIndex > 0);
  assert.deepEqual(await chosen(page), {
    prefs: Object.values(stale), mic: 'Fake Audio Input 2 (not connected)', speaker: 'Fake Audio Output 2 (not connected)',
    capture: 'Fake Default Audio Input',
  });
  assert.equal(await sinkOf(page), null, 'the default speaker meanwhile');
  assert.ok((await logTexts(page)).some((l) => l.includes('your microphone Fake Audio Input 2 is not connected — using the default microphone until it is')));

  // Plugged back in: both are taken again at once.
  await page.evaluate(() => { window.__showDevice('Fake Audio Input 2'); window.__showDevice('Fake Audio Output 2'); });
  await page.waitForFunction(() => micRawStream && micRawStream.getAudioTracks()[0].label === 'Fake Audio Input 2' && micGranted);
  assert.deepEqual(await chosen(page), {
    prefs: Object.values(stale), mic: 'Fake Audio Input 2', speaker: 'Fake Audio Output 2', capture: 'Fake Audio Input 2',
  });
  assert.equal(await sinkOf(page), await idOf(page, 'audiooutput', 'Fake Audio Output 2'));
  assert.ok((await logTexts(page)).some((l) => l.includes('your microphone Fake Audio Input 2 is connected again — back on it')));
  await page.park();

  // Held by another program: the default stands in, once, without trying again and again.
  netsWorld(server);
  page = await loadTab({ mic: `${unplugged(['Fake Audio Input 2'], true)} (${countingMic})();`, local: stale });
  await page.evaluate(async () => {
    await requestMic();
    await refreshAudioDevices();
    await refreshAudioDevices();
  });
  assert.deepEqual((await calls(page)).map((c) => !!c.audio.deviceId), [true, false], 'the chosen one, then the default');
  assert.equal((await chosen(page)).capture, 'Fake Default Audio Input');
  assert.ok((await logTexts(page)).some((l) => l.includes('your microphone Fake Audio Input 2 would not open (another program may hold it)')));
});

test('a refused microphone says so, leaves listening alone, and ENABLE MICROPHONE can try again', async () => {
  // [label, saved device, error name, requests made]
  const rows = [
    ['permission refused', null, 'NotAllowedError', 1],
    ['no device at all', null, 'NotFoundError', 1],
    ['a saved device not connected: the default, refused', 'headset', 'NotAllowedError', 1],
  ];
  for (const [label, saved, name, requests] of rows) {
    const page = await micPage({ local: saved ? { quorix_mic_device: saved } : {} });
    await page.evaluate(() => toggleListen('alpha'));
    await page.evaluate(async (n) => {
      __mic.refuse = n;
      await requestMic();
    }, name);
    assert.equal((await calls(page)).length, requests, label);
    assert.deepEqual(await status(page), {
      line: 'mic access denied — cannot transmit (listening still works)', cls: 'mic-status denied', chip: 'MIC DENIED', dot: 'dot bad',
    }, label);
    assert.deepEqual(await toasts(page), [['MICROPHONE BLOCKED', 'QUORIX could not open your microphone. If no prompt appeared, permission was refused earlier — allow the microphone for this site in your browser settings, then tap again.']], label);
    assert.ok((await logTexts(page)).some((l) => l.includes(`microphone request refused: ${name}`)), label);
    assert.deepEqual(await page.evaluate(() => [findNet('alpha').listening, rooms.has('alpha'), document.getElementById('micBtn').hidden,
      document.getElementById('micBtn').disabled]), [true, true, false, false], label);
    await page.evaluate(async () => {
      __mic.refuse = null;
      document.getElementById('micBtn').click();
      await micRequestInFlight;
    });
    assert.equal((await status(page)).chip, 'MIC GRANTED', `${label}: a second try`);
    await page.park();
  }
});

test('a microphone that dies under a held key is re-acquired, republished once, and the key is live again', async () => {
  // [label, how the device dies, the reason said]
  const rows = [
    ['the device ends', () => __mic.streams[0].getAudioTracks()[0].dispatchEvent(new Event('ended')), 'was disconnected'],
    ['the device stops without a word', () => __mic.streams[0].getAudioTracks()[0].stop(), 'stopped responding'],
  ];
  for (const [label, kill, reason] of rows) {
    const page = await micPage();
    await page.evaluate(async () => {
      await requestMic();
      await toggleTx('alpha');
      await window.QUORIX_APP.holdNets(['alpha']);
    });
    assert.deepEqual(await page.evaluate(() => __fakeLivekit.localMics('alpha')), [{ muted: false, enabled: true }], `${label}: live`);
    await page.evaluate(`(${kill})()`);
    await page.waitForFunction(() => __mic.calls.length === 2 && micGranted && !micRecovering);
    await page.waitForFunction(() => __fakeLivekit.localMics('alpha').length === 1 && __fakeLivekit.localMics('alpha')[0].enabled);
    const ops = await page.evaluate(() => __fakeLivekit.log.filter((o) => ['publishTrack', 'unpublishTrack'].includes(o.op)).map((o) => o.op));
    assert.deepEqual(ops, ['publishTrack', 'unpublishTrack', 'publishTrack'], label);
    assert.deepEqual(await page.evaluate(() => __fakeLivekit.localMics('alpha')), [{ muted: false, enabled: true }], `${label}: still keyed`);
    assert.equal(await ended(page, 0), true, `${label}: the dead capture is let go`);
    assert.deepEqual((await toasts(page)).find((t) => t[0] === 'MICROPHONE LOST'),
      ['MICROPHONE LOST', `Your microphone ${reason}. QUORIX is reconnecting it. You were not being heard.`], label);
    assert.ok((await logTexts(page)).some((l) => l.includes(`microphone ${reason} — reconnecting`)), label);
    assert.ok((await page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg))).includes(`mic device ${reason}; reacquiring`));
    assert.equal((await status(page)).chip, 'MIC GRANTED', label);
    await page.evaluate(() => window.QUORIX_APP.releaseNets(['alpha']));
    assert.deepEqual(await page.evaluate(() => __fakeLivekit.localMics('alpha')), [{ muted: true, enabled: false }], `${label}: released`);
    await page.park();
  }
});

// RMS and loudest frequency of a media track over about 300 ms, tapped with an
// analyser on a context of the test's own.
function tap(track) {
  const ctx = new AudioContext();
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  ctx.createMediaStreamSource(new MediaStream([track])).connect(analyser);
  return new Promise((resolve) => setTimeout(() => {
    const wave = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(wave);
    const spectrum = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(spectrum);
    const bin = spectrum.indexOf(Math.max(...spectrum));
    ctx.close();
    resolve({ rms: Math.sqrt(wave.reduce((s, v) => s + v * v, 0) / wave.length), hz: (bin * ctx.sampleRate) / analyser.fftSize });
  }, 300));
}

test('the published track carries silence while the gate is closed and the microphone while a key is held', async () => {
  const page = await micPage({ local: { quorix_mic_ns: '0' } });
  await page.evaluate(async () => {
    await requestMic();
    await toggleTx('alpha');
  });
  const listen = () => page.evaluate(`(${tap})(localTracks.get('alpha').mediaStreamTrack)`);
  assert.equal((await listen()).rms, 0, 'armed, nothing pressed');
  await page.evaluate(() => window.QUORIX_APP.holdNets(['alpha']));
  const held = await listen();
  assert.ok(held.rms > 0.05, `held: rms ${held.rms}`);
  assert.ok(Math.abs(held.hz - TONE_HZ) < 50, `held: the tone at ${held.hz} Hz`);
  await page.evaluate(() => window.QUORIX_APP.releaseNets(['alpha']));
  assert.equal((await listen()).rms, 0, 'released');
});

test('TEST MIC: two quick clicks make one capture and one monitor, a third stops it, and closing SETTINGS always ends it', async () => {
  const page = await micPage();
  const ui = () => page.evaluate(() => ({
    button: document.getElementById('micTestBtn').textContent,
    live: document.getElementById('micTestBtn').classList.contains('live'),
    hint: document.getElementById('audioHint').textContent,
    meter: document.getElementById('micMeter').style.width,
  }));
  assert.equal((await ui()).hint, 'Nothing here is transmitted. The test plays your own microphone back to you through the speaker selected above — wear headphones or it will echo.');
  await page.evaluate(() => {
    document.getElementById('audioBtn').click();
    __mic.delayMs = 200;
    document.getElementById('micTestBtn').click();
    document.getElementById('micTestBtn').click();
  });
  await page.waitForFunction(() => micTest && parseFloat(document.getElementById('micMeter').style.width) > 0);
  assert.equal(await testCalls(page), 1);
  assert.equal(await page.evaluate(() => __mic.analysers), 1);
  assert.deepEqual(await page.evaluate(() => [micGranted, __mic.calls[0].audio.autoGainControl]), [false, false], 'the test takes no published microphone');
  const running = await ui();
  assert.deepEqual([running.button, running.live, running.hint], ['■ STOP MIC TEST', true, 'Talk — you should hear yourself and see the bar move. Nothing is being transmitted.']);

  await page.evaluate(() => document.getElementById('micTestBtn').click());
  assert.equal(await ended(page, 0), true);
  assert.deepEqual(await ui(), {
    button: 'TEST MIC — HEAR YOURSELF', live: false, meter: '0%',
    hint: await page.evaluate(() => MIC_TEST_HINT),
  });

  // Closing the dialog while the test runs, and while its capture is still coming.
  await page.evaluate(() => { __mic.delayMs = 0; document.getElementById('micTestBtn').click(); });
  await page.waitForFunction(() => !!micTest);
  await page.evaluate(() => document.getElementById('audioCloseBtn').click());
  assert.deepEqual(await page.evaluate(() => [micTest, document.getElementById('audioOverlay').hidden]), [null, true]);
  assert.equal(await ended(page, 1), true);
  await page.evaluate(async () => {
    document.getElementById('audioBtn').click();
    const prompt = __mic.hold();
    document.getElementById('micTestBtn').click();
    await prompt;
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    __mic.release();
  });
  await page.waitForFunction(() => __mic.streams.length === 3 && !micTestStarting);
  assert.deepEqual(await page.evaluate(() => [micTest, __mic.analysers]), [null, 2]);
  assert.equal(await ended(page, 2), true, 'the late capture is released unheard');
});

test('SETTINGS lists the devices; a speaker is offered where the audio context or a media element can be routed', async () => {
  const outputs = ['Default', 'Fake Audio Output 1', 'Fake Audio Output 2'];
  // [label, engine, speaker options, speaker select disabled, media element routing]
  const rows = [
    ['an engine that routes the audio context', null, outputs, false, 'function'],
    ['media elements only (the desktop engine)', () => { delete AudioContext.prototype.setSinkId; }, outputs, false, 'function'],
    ['neither', () => { delete AudioContext.prototype.setSinkId; delete HTMLMediaElement.prototype.setSinkId; },
      ['Not selectable in this browser'], true, 'undefined'],
  ];
  for (const [label, engine, speakers, disabled, routing] of rows) {
    netsWorld(server);
    const page = await loadTab({
      mic: engine ? `(${countingMic})(); (${engine})();` : countingMic,
    });
    await page.evaluate(() => requestMic());
    await page.evaluate(() => document.getElementById('audioBtn').click());
    await page.waitForFunction(() => document.getElementById('micDevice').options.length > 1);
    const lists = await page.evaluate(() => ({
      mics: Array.from(document.getElementById('micDevice').options, (o) => o.textContent),
      speakers: Array.from(document.getElementById('outDevice').options, (o) => o.textContent),
      disabled: document.getElementById('outDevice').disabled,
      elementRouting: typeof HTMLMediaElement.prototype.setSinkId,
    }));
    // The engine's own "default" entries are the select's Default, listed once.
    assert.deepEqual(lists.mics, ['Default', 'Fake Audio Input 1', 'Fake Audio Input 2'], label);
    assert.deepEqual([lists.speakers, lists.disabled, lists.elementRouting], [speakers, disabled, routing], label);
    // WHAT'S NEW above SETTINGS takes the Escape; the backdrop closes SETTINGS.
    const shown = await page.evaluate(() => {
      const seen = [];
      const settings = document.getElementById('audioOverlay');
      showEl('whatsNewOverlay', true);
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      seen.push(!settings.hidden);
      showEl('whatsNewOverlay', false);
      settings.click();
      seen.push(!settings.hidden);
      return seen;
    });
    assert.deepEqual(shown, [true, false], label);
    await page.park();
  }
});

test('choosing a microphone or noise suppression re-acquires with the new setting; without a microphone only the test restarts', async () => {
  const page = await micPage();
  await page.evaluate(async () => {
    await requestMic();
    document.getElementById('audioBtn').click();
  });
  await page.waitForFunction(() => document.getElementById('micDevice').options.length > 2);
  await page.evaluate(async () => {
    const select = document.getElementById('micDevice');
    select.value = select.options[2].value;
    select.dispatchEvent(new Event('change'));
    await new Promise((r) => setTimeout(r, 0));
    await micRequestInFlight;
  });
  const picked = await page.evaluate(() => document.getElementById('micDevice').options[2].value);
  assert.deepEqual((await calls(page))[1].audio.deviceId, { exact: picked });
  assert.equal(await page.evaluate(() => prefRead('quorix_mic_device')), picked);
  assert.ok((await logTexts(page)).some((l) => l.includes('microphone switched')));

  await page.evaluate(async () => {
    const box = document.getElementById('micNoiseSup');
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    await new Promise((r) => setTimeout(r, 0));
    await micRequestInFlight;
  });
  await page.waitForFunction(() => !document.getElementById('micNoiseSup').disabled);
  assert.equal((await calls(page))[2].audio.noiseSuppression, false);
  assert.equal(await page.evaluate(() => prefRead('quorix_mic_ns')), '0');
  assert.ok((await logTexts(page)).some((l) => l.includes('noise suppression off')));

  // Without a held microphone, the switch restarts a running test and nothing else.
  await page.evaluate(async () => {
    stopMicCapture();
    micGranted = false;
    await startMicTest();
    const box = document.getElementById('micNoiseSup');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => __mic.calls.length === 5 && micTest);
  const last = await calls(page);
  assert.deepEqual([last[3].audio.echoCancellation, last[4].audio.echoCancellation, last[4].audio.noiseSuppression], [false, false, true]);
  assert.equal(await page.evaluate(() => micGranted), false);
});

test('a sign-out while the microphone is being switched takes no microphone again', async () => {
  const page = await micPage();
  await page.evaluate(async () => {
    await requestMic();
    await toggleTx('alpha');
    // The old publication's unpublish waits until the test lets it through.
    const lp = __fakeLivekit.room('alpha').localParticipant;
    const real = lp.unpublishTrack.bind(lp);
    const gate = new Promise((r) => { window.__letUnpublish = r; });
    lp.unpublishTrack = async (...args) => {
      await gate;
      return real(...args);
    };
    window.__switching = switchMicDevice('');
  });
  const before = (await calls(page)).length;
  await page.evaluate(async () => {
    signOut();
    window.__letUnpublish();
    await window.__switching;
  });
  assert.equal((await calls(page)).length, before, 'no capture was asked for after the sign-out');
  assert.deepEqual(await page.evaluate(() => [micGranted, micStream, micRawStream]), [false, null, null]);
  assert.ok(!(await logTexts(page)).some((l) => l.includes('microphone switched')));
});
