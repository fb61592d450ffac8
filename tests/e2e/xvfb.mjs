// A virtual X server of a test's own: the end-to-end harness starts one for
// each program it runs, and ctest runs the C++ gui tests on one through this
// file as a command:
//
//   node tests/e2e/xvfb.mjs [--screen WxHxD] -- PROGRAM [ARG...]
//
// runs PROGRAM with DISPLAY set to a new server, ends the server after it and
// exits with PROGRAM's status. Unlike xvfb-run -a, whose first free number from
// 99 up is what every other run looks at too (two runs at once can pick the
// same one, and a stale lock file steers them all), the number comes at random
// from a wide range and only a server that says it is ready counts.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The longest a test waits for one event (a paint, an answer, a window mapped,
// a log line) before it fails naming that step: what a machine at many times
// its CPUs' load still meets, and short of ctest's limit for a file, so that a
// test never fails by that limit without saying what it waited for. The
// end-to-end harness ends a wait sooner, naming the cause, once what it waits
// on is gone (the program, its X server, its page).
export const PATIENCE = 120000;

// Its number is drawn at random from a wide range, skipping any with a lock or
// socket (a killed server leaves both), so that servers of tests side by side
// rarely meet; one that finds its number taken exits, and another number is drawn.
export async function startXvfb({ screen = '1920x1200x24' } = {}) {
  let xvfb;
  let err = '';
  let display;
  for (let attempt = 1; !display; attempt++) {
    const n = 300 + Math.floor(Math.random() * 3000);
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    err = '';
    // -noreset: a server resets, refusing connections meanwhile, whenever its
    // last client leaves, as the first checks below do.
    xvfb = spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-noreset', '-screen', '0', screen, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    xvfb.stderr.on('data', (d) => { err += d; });
    // The number comes back once the server is ready; an exit first means it was taken meanwhile.
    display = await new Promise((resolve) => {
      let text = '';
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
      xvfb.once('exit', () => resolve(null));
    });
    if (!display && attempt >= 10) throw new Error(`no Xvfb would start: ${err}`);
  }
  // Programs started at once must find the server answering on its socket.
  const socket = `/tmp/.X11-unix/X${display.slice(1)}`;
  for (let end = Date.now() + PATIENCE; ; await new Promise((r) => setTimeout(r, 50))) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(socket, () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) break;
    if (xvfb.exitCode !== null || xvfb.signalCode !== null) throw new Error(`Xvfb on ${display} ended before it answered: ${err}`);
    if (Date.now() > end) throw new Error(`Xvfb on ${display} does not answer on ${socket} after ${PATIENCE / 1000} s: ${err}`);
  }
  const how = () => (xvfb.signalCode ? `by ${xvfb.signalCode}` : `with code ${xvfb.exitCode}`);
  const ended = new Promise((r) => {
    if (xvfb.exitCode !== null || xvfb.signalCode !== null) r(how());
    else xvfb.once('exit', () => r(how()));
  });
  return {
    DISPLAY: display,
    pid: xvfb.pid,
    close: () => { try { xvfb.kill('SIGTERM'); } catch { /* gone */ } },
    // Resolves once the server has ended, to how it ended ("by SIGTERM", "with code 1").
    ended,
  };
}

async function main(argv) {
  const dash = argv.indexOf('--');
  const opts = dash < 0 ? [] : argv.slice(0, dash);
  const command = dash < 0 ? argv : argv.slice(dash + 1);
  const at = opts.indexOf('--screen');
  const screen = at >= 0 ? opts[at + 1] : undefined;
  if (!command.length || (at >= 0 && !screen)) {
    console.error('usage: node tests/e2e/xvfb.mjs [--screen WxHxD] -- PROGRAM [ARG...]');
    return 2;
  }
  const x = await startXvfb({ screen });
  const child = spawn(command[0], command.slice(1), { stdio: 'inherit', env: { ...process.env, DISPLAY: x.DISPLAY } });
  // ctest ends a test that runs past its time with SIGTERM: pass it on, and
  // the server goes after the program.
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => child.kill(sig));
  const status = await new Promise((resolve) => {
    child.once('error', (e) => { console.error(`${command[0]}: ${e.message}`); resolve(127); });
    child.once('exit', (code, signal) => {
      // A program that dies prints no verdict of its own: say how it ended.
      if (signal) console.error(`${command[0]} ended by ${signal}`);
      resolve(code ?? 128 + (os.constants.signals[signal] || 0));
    });
  });
  x.close();
  await x.ended;
  return status;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
