// scratch: experiments in one page of a signed-in program
import puppeteer from 'puppeteer-core';
import { sleep } from './bench_world.mjs';
import { nameRenderers, sample, withSignedInProgram, loadText } from './memory_watch.mjs';
const [bin, spec] = process.argv.slice(2);
const exps = JSON.parse(spec); // [{page, setup, step, every, seconds}]
await withSignedInProgram({ bin }, async ({ q, port }) => {
  const names = await nameRenderers(port, q.pid);
  q.disconnect();
  const mem = () => { const m = {}; for (const p of sample(q.pid)) m[names.get(p.pid) || p.kind] = (m[names.get(p.pid) || p.kind] || 0) + p.own / 1024; return m; };
  const fmt = (m) => ['index', 'overlay', 'roster', 'browser', 'gpu'].map((k) => `${k} ${(m[k] || 0).toFixed(1)}`).join(' ');
  const gcAll = async () => {
    const b = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    for (const t of b.targets()) {
      if (t.type() !== 'page') continue;
      const c = await t.createCDPSession();
      await c.send('HeapProfiler.collectGarbage'); await c.send('HeapProfiler.collectGarbage');
      await c.detach();
    }
    b.disconnect();
    await sleep(3000);
    const b3 = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const parts = [];
    for (const t of b3.targets()) {
      if (t.type() !== 'page' || !/index|overlay|roster/.test(t.url())) continue;
      const c = await t.createCDPSession();
      const d = await c.send('Memory.getDOMCounters'); const h = await c.send('Runtime.getHeapUsage');
      parts.push(`${t.url().replace(/.*\//, '')} nodes ${d.nodes} listeners ${d.jsEventListeners} heap ${(h.usedSize / 1024).toFixed(0)} KiB`);
      await c.detach();
    }
    b3.disconnect();
    console.log('   counters: ' + parts.join('; '));
  };
  await sleep(30000);
  for (const e of exps) {
    await gcAll();
    const m0 = mem();
    const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const t = browser.targets().find((t) => t.type() === 'page' && t.url().includes(`/${e.page}.html`));
    const cdp = await t.createCDPSession();
    const r = await cdp.send('Runtime.evaluate', { expression: `(() => { ${e.setup || ''}; let n = 0; window.__probeStop = false; const tick = async () => { if (window.__probeStop) return; n++; window.__probeN = n; try { await (async () => { ${e.step} })(); } catch (err) { window.__probeErr = String(err); } setTimeout(tick, ${e.every}); }; tick(); return 'ok'; })()`, awaitPromise: true, returnByValue: true });
    await cdp.detach(); browser.disconnect();
    console.log(`== ${e.name} (${r.result.value || JSON.stringify(r)}) load ${loadText()}\n   start ${fmt(m0)}`);
    const t0 = Date.now();
    while (Date.now() - t0 < e.seconds * 1000) { await sleep(15000); console.log(`   +${Math.round((Date.now() - t0) / 1000)}s ${fmt(mem())}`); }
    const b2 = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const t2 = b2.targets().find((t) => t.type() === 'page' && t.url().includes(`/${e.page}.html`));
    const c2 = await t2.createCDPSession();
    const r2 = await c2.send('Runtime.evaluate', { expression: 'window.__probeStop = true; JSON.stringify([window.__probeN, window.__probeErr])', returnByValue: true });
    await c2.detach(); b2.disconnect();
    await sleep(3000);
    await gcAll();
    const m1 = mem();
    const n = JSON.parse(r2.result.value)[0];
    console.log(`   steps ${r2.result.value}; per step: ${['index', 'overlay', 'roster', 'browser'].map((k) => `${k} ${(((m1[k] || 0) - (m0[k] || 0)) * 1024 / n).toFixed(1)} KiB`).join(', ')}`);
    await sleep(10000);
  }
});
