// SPEAKER in the real program, on the engine's fake devices: the output
// devices are listed, and the choice reaches the one element that plays the
// page's whole sound (this engine's audio context cannot pick a device).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startQuorix } from './harness.mjs';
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
