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

const SOCKETS = '/tmp/.X11-unix';

// The servers' sockets' folder, made as the system makes it at boot (mode
// 1777) where it is missing: on a fresh /tmp (a new container or chroot)
// servers started together race to make it, and one that loses cannot listen.
function makeSocketFolder() {
  try {
    fs.mkdirSync(SOCKETS, { mode: 0o1777 });
    fs.chmodSync(SOCKETS, 0o1777);  // past the umask
  } catch (e) {
    if (e.code !== 'EEXIST') throw new Error(`cannot make ${SOCKETS} for the X servers: ${e.message}`);
  }
}

// Every server this process started and has not seen end: ended on every way
// out, an error or process.exit included, so that nothing of a test is left
// running to keep its file from ending.
const started = new Set();
process.on('exit', () => {
  for (const x of started) try { x.kill('SIGTERM'); } catch { /* gone */ }
});

const answers = (socket) => new Promise((resolve) => {
  const c = net.connect(socket, () => { c.end(); resolve(true); });
  c.on('error', () => resolve(false));
});

// Its number is drawn at random from a wide range, skipping any with a lock or
// socket (a killed server leaves both), so that servers of tests side by side
// rarely meet. A server that finds its number taken exits, and one that cannot
// listen on its socket is ended: either way another number is drawn, and after
// ten the start fails naming the last server's own words.
export async function startXvfb({ screen = '1920x1200x24' } = {}) {
  makeSocketFolder();
  for (let attempt = 1; ; attempt++) {
    const n = 300 + Math.floor(Math.random() * 3000);
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`${SOCKETS}/X${n}`)) continue;
    // -noreset: a server resets, refusing connections meanwhile, whenever its
    // last client leaves, as the check below does.
    const xvfb = spawn('Xvfb', [`:${n}`, '-displayfd', '3', '-noreset', '-screen', '0', screen, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    started.add(xvfb);
    let err = '';
    xvfb.stderr.on('data', (d) => { err += d; });
    const how = () => (xvfb.signalCode ? `by ${xvfb.signalCode}` : `with code ${xvfb.exitCode}`);
    const ended = new Promise((r) => {
      xvfb.once('exit', () => { started.delete(xvfb); r(how()); });
      xvfb.once('error', (e) => { started.delete(xvfb); r(e.message); });
    });
    // The server writes its number once it listens and is ready; an end first
    // means the number was taken meanwhile (or there is no Xvfb).
    const display = await Promise.race([ended.then(() => null), new Promise((resolve) => {
      let text = '';
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
    })]);
    // Programs started at once must find it answering on its socket, which it
    // made before it wrote its number: a server that says it is ready without
    // one (it could not make the socket's folder, say) never will.
    const socket = display && `${SOCKETS}/X${display.slice(1)}`;
    if (display && await answers(socket)) {
      return {
        DISPLAY: display,
        pid: xvfb.pid,
        close: () => { try { xvfb.kill('SIGTERM'); } catch { /* gone */ } },
        // Resolves once the server has ended, to how it ended ("by SIGTERM", "with code 1").
        ended,
      };
    }
    xvfb.kill('SIGTERM');
    const gone = await ended;
    const why = display
      ? `Xvfb on ${display} said it was ready but does not listen on ${socket} (ended ${gone}): ${err.trim()}`
      : `Xvfb on :${n} ended ${gone} before it was ready: ${err.trim()}`;
    if (attempt >= 10) throw new Error(`no Xvfb would start in ${attempt} tries; the last: ${why}`);
  }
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
  // ctest ends a test that runs past its time with SIGTERM: it is passed on
  // to the program, and the server goes after it; before there is a program,
  // the server goes at once.
  let child = null;
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(sig, () => (child ? child.kill(sig) : process.exit(128 + os.constants.signals[sig])));
  }
  let x;
  try {
    x = await startXvfb({ screen });
  } catch (e) {
    console.error(`${command[0]} not run: ${e.message}`);
    return 1;
  }
  child = spawn(command[0], command.slice(1), { stdio: 'inherit', env: { ...process.env, DISPLAY: x.DISPLAY } });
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
