// `cmake --install` into a prefix with a space and characters a desktop
// entry must quote, then the installed menu entry started the way a desktop
// starts it (GLib's `gio launch`): the real program comes up from it, and the
// uninstall script the install left takes the files away again.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { processesRunning, signalIfSame, startXvfb, until } from './harness.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const BUILD = process.env.QUORIX_BUILD_DIR || path.join(ROOT, 'build');
const VERSION = /project\(quorix VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];

test('the installed menu entry starts QUORIX from a prefix with a space and quoted characters', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-menu-'));
  const prefix = path.join(dir, `Program Files 'Q' "100%" a&b|c`);
  const exe = path.join(prefix, 'bin/quorix');
  const appdata = path.join(dir, 'appdata');
  const xvfb = await startXvfb();
  t.after(() => {
    for (const p of processesRunning(exe)) signalIfSame(p, 'SIGKILL');
    xvfb.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  execFileSync('cmake', ['--install', BUILD, '--prefix', prefix], { stdio: ['ignore', 'ignore', 'pipe'] });
  const entry = path.join(prefix, 'share/applications/net.quorix.client.desktop');
  execFileSync('desktop-file-validate', [entry]);

  // What a desktop session passes on to what it starts.
  // The program inherits gio's output: a pipe would keep this call waiting for it to end.
  execFileSync('gio', ['launch', entry], {
    env: { ...process.env, DISPLAY: xvfb.DISPLAY, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1' },
    stdio: 'ignore',
  });
  const log = () => { try { return fs.readFileSync(path.join(appdata, 'net.quorix.client/quorix.log'), 'utf8'); } catch { return ''; } };
  assert.ok(await until(() => log().includes(`[boot] QUORIX ${VERSION} starting`), { every: 100 }),
    `the program the entry started never logged its start:\n${log()}`);
  const [program] = processesRunning(exe);
  assert.ok(program, 'the installed program runs');
  // gio's child, not ours: by its record, in case it ended since.
  assert.ok(signalIfSame(program, 'SIGTERM'), 'the installed program still ran');
  assert.ok(await until(() => !processesRunning(exe).length, { every: 100 }), 'the program did not end on SIGTERM');

  const u = spawnSync('sh', [path.join(prefix, 'share/quorix/uninstall.sh')], { encoding: 'utf8' });
  assert.equal(u.status, 0, u.stderr);
  assert.equal(execFileSync('find', [prefix, '-type', 'f'], { encoding: 'utf8' }), '');
});
