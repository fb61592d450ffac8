import puppeteer from 'puppeteer-core';
import { sleep } from './bench_world.mjs';
import { withSignedInProgram } from './memory_watch.mjs';
const [bin] = process.argv.slice(2);
await withSignedInProgram({ bin }, async ({ q, port }) => {
  await q.page.evaluate(() => {
    const k = window.__QUORIX_KIT__; window.__ipc = [];
    const t0 = Date.now();
    const inv = k.invoke; k.invoke = function (cmd, args) { window.__ipc.push([Date.now() - t0, 'invoke', cmd, JSON.stringify(args).slice(0, 120)]); return inv.apply(this, arguments); };
    const ev = k.event; const em = ev.emit; ev.emit = function (n, p) { window.__ipc.push([Date.now() - t0, 'emit', n, JSON.stringify(p).slice(0, 80)]); return em.apply(this, arguments); };
    const et = ev.emitTo; ev.emitTo = function (l, n, p) { window.__ipc.push([Date.now() - t0, 'emitTo', l, n, JSON.stringify(p).slice(0, 80)]); return et.apply(this, arguments); };
  });
  await sleep(3000);
  await q.page.evaluate(() => { window.__ipc.push(['--- press']); });
  await q.page.evaluate(async () => { await QUORIX_APP.holdNets(['alpha']); await new Promise((r) => setTimeout(r, 2000)); await QUORIX_APP.releaseNets(['alpha']); });
  await sleep(4000);
  await q.page.evaluate(() => { window.__ipc.push(['--- remote talk']); const k = __fakeLivekit; k.addParticipant('alpha', 'zed', 'ZED'); k.publishAudio('alpha', 'zed', { muted: true, pooled: true }); });
  await sleep(3000);
  await q.page.evaluate(async () => { window.__ipc.push(['--- talk starts']); const k = __fakeLivekit; k.setMuted('alpha', 'zed', 'microphone', false); const b = setInterval(() => k.setActiveSpeakers('alpha', ['zed']), 250); await new Promise((r) => setTimeout(r, 2000)); clearInterval(b); k.setActiveSpeakers('alpha', []); k.setMuted('alpha', 'zed', 'microphone', true); });
  await sleep(4000);
  for (const x of await q.page.evaluate(() => window.__ipc)) console.log(x.join(' '));
});
