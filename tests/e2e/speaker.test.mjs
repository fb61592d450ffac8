// SPEAKER and MICROPHONE in the real program, on the engine's fake devices:
// the output devices are listed, the choice reaches the one element that plays
// the page's whole sound (this engine's audio context cannot pick a device),
// and both choices hold across a restart, whose devices may bear new ids (the
// diagnostic line prints both; matching by label is checked in the page tests).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startQuorix, until } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';

const APP = 'quorixapp://localhost';
const { FakeQuorixServer } = fakeServer;

test('SPEAKER lists the output devices in the program, and the speaker element plays the page on the chosen one', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const q = await startQuorix({
    config: { server_origin: origin },
    env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' },
  });
  t.after(async () => {
    q.cleanup();
    await server.close();
  });
  const main = await q.page((url) => url === `${APP}/index.html`, 60000);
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
    const route = speakerRoute;
    for (let i = 0; i < 500 && route && route.el.sinkId !== chosen; i += 1) await new Promise((r) => setTimeout(r, 20));
    return {
      contextPicks: typeof AudioContext.prototype.setSinkId === 'function',
      selectable: !select.disabled && options.length > 1,
      routed: !!route,
      speakerEl: !!route && route.el.sinkId === chosen && route.el.srcObject === route.node.stream && !route.el.paused,
    };
  });
  assert.deepEqual(seen, { contextPicks: false, selectable: true, routed: true, speakerEl: true });
});

test('the chosen SPEAKER and MICROPHONE are still chosen after a restart', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const env = { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' };
  const first = await startQuorix({ config: { server_origin: origin }, env });
  let again;
  t.after(async () => {
    again?.cleanup();
    first.cleanup();
    await server.close();
  });
  const MIC = 'Fake Audio Input 2';
  const SPEAKER = 'Fake Audio Output 2';
  // What the page has chosen and uses: the selects, the capture, and the speaker element's device by name.
  const inUse = (main) => main.evaluate(async () => {
    await requestMic();
    await refreshAudioDevices();
    ensureMasterGain(ensureAudioCtx());
    const devices = await navigator.mediaDevices.enumerateDevices();
    const named = (id) => (devices.find((d) => d.kind === 'audiooutput' && d.deviceId === id) || {}).label;
    const shown = (id) => document.getElementById(id).selectedOptions[0].textContent;
    for (let i = 0; i < 250 && !named(speakerRoute.el.sinkId); i += 1) await new Promise((r) => setTimeout(r, 20));
    return {
      microphone: shown('micDevice'), speaker: shown('outDevice'),
      capture: micRawStream.getAudioTracks()[0].label, playsOn: named(speakerRoute.el.sinkId),
      ids: devices.filter((d) => d.label === 'Fake Audio Input 2' || d.label === 'Fake Audio Output 2').map((d) => d.deviceId),
    };
  });

  const main = await first.page((url) => url === `${APP}/index.html`, 60000);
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
  assert.deepEqual({ ...chosenFirst, ids: undefined }, { microphone: MIC, speaker: SPEAKER, capture: MIC, playsOn: SPEAKER, ids: undefined });
  // The choice reaches quorix.json (through the shell's preference store), the speaker's name last, before the quit.
  const stored = () => JSON.parse(fs.readFileSync(path.join(first.configDir, 'quorix.json'), 'utf8')).prefs || {};
  await until(() => stored().quorix_out_device_label === SPEAKER);
  const prefs = stored();
  assert.equal(await first.terminate(), 0);

  again = await startQuorix({ appdata: first.appdata, env });
  const main2 = await again.page((url) => url === `${APP}/index.html`, 60000);
  const chosenAgain = await inUse(main2);
  assert.deepEqual({ ...chosenAgain, ids: undefined }, { microphone: MIC, speaker: SPEAKER, capture: MIC, playsOn: SPEAKER, ids: undefined });
  const kept = JSON.parse(fs.readFileSync(path.join(again.configDir, 'quorix.json'), 'utf8')).prefs;
  const choice = (p) => [p.quorix_mic_device, p.quorix_mic_device_label, p.quorix_out_device, p.quorix_out_device_label];
  assert.deepEqual(choice(kept), choice(prefs), 'nothing rewritten');
  assert.deepEqual(choice(kept).map(Boolean), [true, true, true, true]);
  t.diagnostic(`device ids ${chosenFirst.ids.join(' ')} then ${chosenAgain.ids.join(' ')}`);
  assert.equal(await again.terminate(), 0);
});
