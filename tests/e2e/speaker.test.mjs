// SPEAKER and MICROPHONE in the real program, on the engine's fake devices:
// the output devices are listed, the choice reaches whatever plays the page's
// whole sound, and both choices hold across a restart, whose devices may bear
// new ids (the diagnostic line prints both; matching by label is checked in the
// page tests). What plays the sound depends on the engine: an audio context that
// can pick its device (AudioContext.setSinkId, Chromium 110 on: Qt 6.6 on)
// plays on it itself; an older one plays into one stream that one speaker
// element plays on the chosen device. Each engine is held to its own way.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { endAll, startQuorix, until } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';

const APP = 'quorixapp://localhost';
const { FakeQuorixServer } = fakeServer;

// Runs in the page: which way this engine's page routes its sound, whether the
// engine should route it that way, and the device it plays on (an id; '' when
// the default or not yet routed).
function speakerPathOf() {
  const contextPicks = typeof AudioContext.prototype.setSinkId === 'function';
  const chromium = Number((/Chrome\/(\d+)/.exec(navigator.userAgent) || [])[1]);
  const ctx = audioCtx;
  const route = speakerRoute;
  const output = ctx && masterOutputs.get(ctx);
  let playsOn = '';
  let wholeOutput = false;
  if (contextPicks) {
    // No element of its own: the master gain plays into the context's output.
    playsOn = ctx && typeof ctx.sinkId === 'string' ? ctx.sinkId : '';
    wholeOutput = !route && !!ctx && output === ctx.destination;
  } else if (route) {
    playsOn = route.el.sinkId;
    wholeOutput = route.ctx === ctx && output === route.node && route.el.srcObject === route.node.stream;
  }
  return { path: contextPicks ? 'context' : 'element', asEngine: contextPicks === chromium >= 110, playsOn, wholeOutput };
}

test('SPEAKER lists the output devices in the program, and the page plays on the chosen one', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const q = await startQuorix({
    config: { server_origin: origin },
    env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' },
  });
  t.after(async () => {
    await endAll(q, server);
  });
  const main = await q.page((url) => url === `${APP}/index.html`);
  await main.evaluate(`window.speakerPathOf = ${speakerPathOf}`);
  const seen = await main.evaluate(async () => {
    // Device ids are shown only once the page may use a microphone (granted to our origin).
    (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((tr) => tr.stop());
    await refreshAudioDevices();
    const select = document.getElementById('outDevice');
    const options = Array.from(select.options, (o) => o.value).filter(Boolean);
    const chosen = options[options.length - 1];
    select.value = chosen;
    select.dispatchEvent(new Event('change'));
    const ctx = ensureAudioCtx();
    await ctx.resume();
    ensureMasterGain(ctx);
    // setSinkId settles once the device is open.
    for (const end = Date.now() + 60000; Date.now() < end && speakerPathOf().playsOn !== chosen;) await new Promise((r) => setTimeout(r, 20));
    const { path, asEngine, playsOn, wholeOutput } = speakerPathOf();
    return {
      path,
      asEngine,
      selectable: !select.disabled && options.length > 1,
      onChosen: playsOn === chosen,
      wholeOutput,
      playing: ctx.state === 'running' && (path === 'context' || (!!speakerRoute && !speakerRoute.el.paused)),
    };
  });
  t.diagnostic(`the page's sound is routed by the ${seen.path === 'context' ? 'audio context' : 'speaker element'}`);
  assert.deepEqual({ ...seen, path: undefined },
    { path: undefined, asEngine: true, selectable: true, onChosen: true, wholeOutput: true, playing: true });
});

test('the chosen SPEAKER and MICROPHONE are still chosen after a restart', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const env = { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' };
  const first = await startQuorix({ config: { server_origin: origin }, env });
  let again;
  t.after(async () => {
    await endAll(again, first, server);
  });
  const MIC = 'Fake Audio Input 2';
  const SPEAKER = 'Fake Audio Output 2';
  // What the page has chosen and uses: the selects, the capture, and the device
  // the page's sound plays on (the context's or the speaker element's) by name.
  const inUse = async (main) => {
    await main.evaluate(`window.speakerPathOf = ${speakerPathOf}`);
    return main.evaluate(async () => {
      await requestMic();
      await refreshAudioDevices();
      ensureMasterGain(ensureAudioCtx());
      const devices = await navigator.mediaDevices.enumerateDevices();
      const named = (id) => (devices.find((d) => d.kind === 'audiooutput' && d.deviceId === id) || {}).label;
      const shown = (id) => document.getElementById(id).selectedOptions[0].textContent;
      for (const end = Date.now() + 60000; Date.now() < end && !named(speakerPathOf().playsOn);) await new Promise((r) => setTimeout(r, 20));
      const { asEngine, playsOn, wholeOutput } = speakerPathOf();
      return {
        microphone: shown('micDevice'), speaker: shown('outDevice'),
        capture: micRawStream.getAudioTracks()[0].label, playsOn: named(playsOn), asEngine, wholeOutput,
        ids: devices.filter((d) => d.label === 'Fake Audio Input 2' || d.label === 'Fake Audio Output 2').map((d) => d.deviceId),
      };
    });
  };

  const main = await first.page((url) => url === `${APP}/index.html`);
  await main.evaluate(async (mic, speaker) => {
    await requestMic();
    await refreshAudioDevices();
    const pick = (id, name) => {
      const select = document.getElementById(id);
      select.value = Array.from(select.options).find((o) => o.textContent === name).value;
      select.dispatchEvent(new Event('change'));
    };
    pick('micDevice', mic);
    pick('outDevice', speaker);
    await new Promise((r) => setTimeout(r, 0));
    await micRequestInFlight;
  }, MIC, SPEAKER);
  const chosenFirst = await inUse(main);
  const expected = { microphone: MIC, speaker: SPEAKER, capture: MIC, playsOn: SPEAKER, asEngine: true, wholeOutput: true, ids: undefined };
  assert.deepEqual({ ...chosenFirst, ids: undefined }, expected);
  // The choice reaches quorix.json (through the shell's preference store), the speaker's name last, before the quit.
  const stored = () => JSON.parse(fs.readFileSync(path.join(first.configDir, 'quorix.json'), 'utf8')).prefs || {};
  await until(() => stored().quorix_out_device_label === SPEAKER, { on: first });
  const prefs = stored();
  assert.equal(await first.terminate(), 0);

  again = await startQuorix({ appdata: first.appdata, env });
  const main2 = await again.page((url) => url === `${APP}/index.html`);
  const chosenAgain = await inUse(main2);
  assert.deepEqual({ ...chosenAgain, ids: undefined }, expected);
  const kept = JSON.parse(fs.readFileSync(path.join(again.configDir, 'quorix.json'), 'utf8')).prefs;
  const choice = (p) => [p.quorix_mic_device, p.quorix_mic_device_label, p.quorix_out_device, p.quorix_out_device_label];
  assert.deepEqual(choice(kept), choice(prefs), 'nothing rewritten');
  assert.deepEqual(choice(kept).map(Boolean), [true, true, true, true]);
  t.diagnostic(`device ids ${chosenFirst.ids.join(' ')} then ${chosenAgain.ids.join(' ')}`);
  assert.equal(await again.terminate(), 0);
});
