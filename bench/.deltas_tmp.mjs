import puppeteer from 'puppeteer-core';
import { sleep } from './bench_world.mjs';
import { withSignedInProgram } from './memory_watch.mjs';
const [bin] = process.argv.slice(2);
await withSignedInProgram({ bin }, async ({ q, port }) => {
  const b = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  const ov = await b.targets().find((t) => t.type() === 'page' && t.url().includes('/overlay.html')).page();
  await ov.evaluate(() => { window.__d = []; const t0 = Date.now(); for (const n of ['quorix://state-delta', 'quorix://state']) listen(n, (d) => window.__d.push([Date.now() - t0, n, JSON.stringify(d).slice(0, 300)])); window.__t0 = t0; });
  await sleep(5000);
  await q.page.evaluate(async () => { await QUORIX_APP.holdNets(['alpha']); await new Promise((r) => setTimeout(r, 2000)); await QUORIX_APP.releaseNets(['alpha']); });
  await sleep(35000);
  const d = await ov.evaluate(() => window.__d);
  for (const x of d) console.log(x.join(' '));
  b.disconnect();
});
