// The release installer and the uninstall script it leaves, on a small program
// tree: stand-in programs that note when they start, packed by the release
// script itself (signed with the end-to-end tests' key). No display needed.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { found, signalGroup, signalIfSame } from '../e2e/processes.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const KEY = path.join(ROOT, 'tests/e2e/fixtures/update_e2e.key');
const ENTRY = 'share/applications/net.quorix.client.desktop';
const UNINSTALL = 'share/quorix/uninstall.sh';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const literally = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A stand-in program: appends "<name> <failed version> <reason>" to $STUB_LOG.
const stub = (name) => `#!/bin/sh\nprintf '%s %s %s\\n' ${name} "\${QUORIX_INSTALL_FAILED:-}" "\${QUORIX_INSTALL_FAILED_REASON:-}" >>"$STUB_LOG"\n`;

// A stand-in that stays, as the program runs all evening: it notes its process
// id in $STUB_LOG, then becomes sleep, which holds only what it was handed.
const staying = '#!/bin/sh\nprintf \'%s\\n\' $$ >>"$STUB_LOG"\nexec sleep 600\n';

// The tree `cmake --install` lays out, with a stand-in program and a crest too
// large for the file-size limit the write-failure case sets.
function tree(dir, name, program = stub(name)) {
  const put = (rel, body, mode = 0o644) => {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), body, { mode });
  };
  put('bin/quorix', program, 0o755);
  put(ENTRY, '[Desktop Entry]\n');
  put(UNINSTALL, '#!/bin/sh\n', 0o755);
  put('share/icons/hicolor/256x256/apps/net.quorix.client.png', crypto.randomBytes(200 * 1024));
  return dir;
}

function release(dir, version, name, program) {
  const out = path.join(dir, `release-${version}`);
  execFileSync('bash', [path.join(ROOT, 'scripts/release.sh'), '--key', KEY, '--tree', tree(path.join(dir, `tree-${version}`), name, program),
    '--version', version, '--base-url', 'https://updates.test/pkg/', '--out', out], { stdio: ['ignore', 'ignore', 'pipe'] });
  return path.join(out, `QUORIX_${version}_x64-setup.exe`);
}

// A scratch world: a home, a configuration folder for the log, the stand-ins' notes.
function world(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-installer-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const w = {
    dir,
    home,
    env: { PATH: process.env.PATH, HOME: home, APPDATA: path.join(dir, 'appdata'), STUB_LOG: path.join(dir, 'started') },
    log: () => { try { return fs.readFileSync(path.join(dir, 'appdata/net.quorix.client/quorix.log'), 'utf8'); } catch { return ''; } },
    started: () => { try { return fs.readFileSync(w.env.STUB_LOG, 'utf8'); } catch { return ''; } },
    run: (installer, args, extra = {}) => spawnSync(installer, args, { env: { ...w.env, ...extra }, encoding: 'utf8', cwd: dir }),
    async waitFor(what, ms = 30000) {
      for (const end = Date.now() + ms; !what();) {
        if (Date.now() > end) throw new Error(`waited in vain; log:\n${w.log()}`);
        await sleep(50);
      }
    },
  };
  return w;
}

const passive = (prefix, pid, extra = {}) => ({
  QUORIX_INSTALLED_PROGRAM: path.join(prefix, 'bin/quorix'), QUORIX_PROGRAM_PID: String(pid), ...extra,
});
// The process id of a program that has ended.
const endedPid = () => spawnSync('true').pid;

// The Exec value as the Desktop Entry specification reads it: the string
// escapes first, then the quoting, then the field codes (only %% here).
function parseExec(value) {
  const unescaped = value.replace(/\\([\\snrt])/g, (_, c) => ({ s: ' ', n: '\n', r: '\r', t: '\t', '\\': '\\' })[c]);
  const args = [];
  for (let i = 0; i < unescaped.length;) {
    if (unescaped[i] === ' ') { i++; continue; }
    let arg = '';
    if (unescaped[i] === '"') {
      for (i++; unescaped[i] !== '"'; i++) {
        assert.ok(i < unescaped.length, `unterminated quote in ${value}`);
        if (unescaped[i] === '\\') {
          i++;
          assert.ok('"`$\\'.includes(unescaped[i]), `\\${unescaped[i]} may not stand in quotes: ${value}`);
        }
        arg += unescaped[i];
      }
      i++;
    } else {
      for (; i < unescaped.length && unescaped[i] !== ' '; i++) {
        assert.ok(!' \t\n"\'\\><~|&;$*?#()`'.includes(unescaped[i]), `reserved ${unescaped[i]} outside quotes: ${value}`);
        arg += unescaped[i];
      }
    }
    assert.doesNotMatch(arg.replace(/%%/g, ''), /%/, `a field code in ${value}`);
    args.push(arg.replace(/%%/g, '%'));
  }
  return args;
}

test('the menu entry starts the installed program from any prefix, and uninstall takes exactly what was installed', async (t) => {
  const w = world(t);
  const installer = release(w.dir, '9.9.9', 'new');
  for (const name of ['with space', "it's", 'say "x"', 'back\\slash', '100%', 'this&that', 'pipe|d', ` all'"\\%&| $\`;#~*?()<> `]) {
    await t.test(name, async () => {
      fs.rmSync(w.env.STUB_LOG, { force: true });
      const prefix = path.join(w.dir, name);
      const r = w.run(installer, [`--prefix=${prefix}`]);
      assert.equal(r.status, 0, r.stderr);
      const file = path.join(prefix, ENTRY);
      execFileSync('desktop-file-validate', [file]);
      const exec = /^Exec=(.*)$/m.exec(fs.readFileSync(file, 'utf8'))[1];
      assert.deepEqual(parseExec(exec).filter((a) => a !== 'env'), [path.join(prefix, 'bin/quorix')], exec);
      // As a desktop starts it.
      execFileSync('gio', ['launch', file], { env: w.env });
      await w.waitFor(() => w.started() === 'new  \n');

      const u = spawnSync('sh', [path.join(prefix, UNINSTALL)], { encoding: 'utf8' });
      assert.equal(u.status, 0, u.stderr);
      const left = execFileSync('find', [prefix, '-type', 'f'], { encoding: 'utf8' });
      assert.equal(left, '');
    });
  }
});

test('--prefix reads ~ and ~/ as the home folder, and refuses what it cannot install to before making anything', (t) => {
  const w = world(t);
  const installer = release(w.dir, '9.9.9', 'new');
  for (const [arg, where] of [['--prefix=~/apps', 'apps'], ['--prefix=~', '.']]) {
    const r = w.run(installer, [arg]);
    assert.equal(r.status, 0, r.stderr);
    assert.ok(fs.existsSync(path.join(w.home, where, 'bin/quorix')), arg);
  }
  const refused = [
    ['~bob/apps', 64, /--prefix ~bob\/apps: give the folder in full/],
    // The Desktop Entry specification allows no '=' in the program's path.
    ['a=b', 1, /holds '=', which a desktop entry cannot start a program from/],
    ['line\nbreak', 1, /the prefix holds a control character/],
  ];
  for (const [folder, status, said] of refused) {
    const r = w.run(installer, [`--prefix=${folder}`]);
    assert.equal(r.status, status, folder);
    assert.match(r.stderr, said);
  }
  assert.deepEqual(fs.readdirSync(w.dir).filter((e) => /^(~|a=b|line)/.test(e)), []);
});

test('the update installer waits for the program it was handed, and installs nothing while it runs', async (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  assert.equal(w.run(release(w.dir, '9.9.8', 'old'), ['--prefix', prefix]).status, 0);
  const installer = release(w.dir, '9.9.9', 'new');
  // A program that runs from the installed path as the real one does: its
  // process names that file.
  const program = path.join(prefix, 'bin/quorix');
  fs.copyFileSync(fs.realpathSync('/bin/sleep'), program);
  const original = fs.readFileSync(program);
  const running = () => {
    const p = spawn(program, ['600'], { stdio: 'ignore' });
    t.after(() => p.kill('SIGKILL'));
    return p;
  };

  await t.test('one that never ends: nothing is installed or started', () => {
    const p = running();
    const r = w.run(installer, ['--passive'], passive(prefix, p.pid, { QUORIX_INSTALL_WAIT: '1' }));
    assert.equal(r.status, 1);
    assert.match(w.log(), new RegExp(`\\[install\\] QUORIX 9\\.9\\.9 was not installed: the running QUORIX \\(process ${p.pid}\\) did not end within 1 s; it keeps running unchanged\n$`));
    assert.deepEqual(fs.readFileSync(program), original);
    assert.equal(w.started(), '');
    assert.equal(p.exitCode, null, 'the program still runs');
    p.kill('SIGKILL');
  });

  await t.test('one that ends: the new version goes in after it and starts', async () => {
    const p = running();
    const installing = spawn(installer, ['--passive'], { env: { ...w.env, ...passive(prefix, p.pid) }, stdio: 'ignore' });
    const code = new Promise((r) => installing.on('exit', r));
    await w.waitFor(() => w.log().includes(`[install] waiting for QUORIX (process ${p.pid}) to end\n`));
    assert.deepEqual(fs.readFileSync(program), original, 'nothing is replaced while it runs');
    p.kill('SIGTERM');
    assert.equal(await code, 0);
    await w.waitFor(() => w.started() === 'new  \n');
  });
});

// As the updater starts the installer: with descriptors 0-2 only, whatever
// this test was handed itself.
const asTheUpdaterStarts = (installer, args) => ['bash', ['-c',
  'for fd in /proc/$$/fd/*; do n=${fd##*/}; [ "$n" -le 2 ] || eval "exec $n>&-"; done; exec "$0" "$@"', installer, ...args]];

test('the version an update starts holds only standard input, output and error, so a manual install into its prefix goes ahead', async (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  assert.equal(w.run(release(w.dir, '9.9.8', 'old'), ['--prefix', prefix]).status, 0);
  const [shell, args] = asTheUpdaterStarts(release(w.dir, '9.9.9', 'new', staying), ['--passive']);
  const r = spawnSync(shell, args, { env: { ...w.env, ...passive(prefix, endedPid()) }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  await w.waitFor(() => /^\d+\n$/.test(w.started()));
  const pid = Number(w.started());
  // The installer's child, not ours: by its record, in case it ended since.
  const started = found(pid);
  t.after(() => { if (started) signalIfSame(started, 'SIGKILL'); });
  // Once it is sleep, its descriptors are what it was handed.
  await w.waitFor(() => fs.readFileSync(`/proc/${pid}/comm`, 'utf8') === 'sleep\n');

  await t.test('it holds standard input, output and error, nothing of the installer', () => {
    const held = fs.readdirSync(`/proc/${pid}/fd`).sort();
    const what = held.map((fd) => `${fd} -> ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`).join(', ');
    assert.deepEqual(held, ['0', '1', '2'], what);
  });

  await t.test('a manual install into the same prefix does not wait for another installer', async () => {
    const manual = spawn(release(w.dir, '9.9.10', 'newer'), ['--prefix', prefix], { env: w.env, stdio: 'ignore', detached: true });
    // Its whole group: a waiting installer's flock too.
    t.after(() => signalGroup(manual, 'SIGKILL'));
    let code = null;
    manual.on('exit', (c) => { code = c; });
    const waiting = () => w.log().includes(`[install] another QUORIX installer is at work in ${prefix}; waiting for it\n`);
    await w.waitFor(() => code !== null || waiting());
    assert.ok(!waiting(), 'the manual install waited on the lock of the running version');
    assert.equal(code, 0);
    assert.match(fs.readFileSync(path.join(prefix, 'bin/quorix'), 'utf8'), /newer/);
    assert.equal(fs.readFileSync(`/proc/${pid}/comm`, 'utf8'), 'sleep\n', 'the updated version still runs');
  });
});

test('a failed update install starts the version still there and tells it the real cause', async (t) => {
  const w = world(t);
  const installer = release(w.dir, '9.9.9', 'new');
  const older = release(w.dir, '9.9.8', 'old');
  const damaged = path.join(w.dir, 'damaged-setup.exe');
  const whole = fs.readFileSync(installer);
  fs.writeFileSync(damaged, whole.subarray(0, whole.length - 4096), { mode: 0o755 });
  const cases = [
    // A write that fails, as on a full disk: the file-size limit makes tar's
    // writes fail (SIGXFSZ ignored, so they fail rather than kill it).
    { label: 'a write failure', file: installer, limit: 64, cause: 'its program cannot be unpacked in PREFIX: File too large' },
    { label: 'a damaged installer', file: damaged, cause: 'its program archive is damaged \\(download the installer again\\)' },
  ];
  for (const c of cases) {
    await t.test(c.label, async () => {
      fs.rmSync(w.env.STUB_LOG, { force: true });
      const prefix = path.join(w.dir, c.label);
      assert.equal(w.run(older, ['--prefix', prefix]).status, 0);
      const before = fs.readFileSync(path.join(prefix, 'bin/quorix'));
      const limited = c.limit ? `trap '' XFSZ; ulimit -f ${c.limit}; ` : '';
      const r = spawnSync('sh', ['-c', `${limited}exec "$0" --passive`, c.file],
        { env: { ...w.env, ...passive(prefix, endedPid()) }, encoding: 'utf8' });
      assert.equal(r.status, 1, r.stderr);
      const cause = c.cause.replace('PREFIX', literally(prefix));
      assert.match(w.log(), new RegExp(`\\[install\\] QUORIX 9\\.9\\.9 was not installed: ${cause}\n\\[install\\] starting ${literally(prefix)}/bin/quorix\n$`));
      assert.doesNotMatch(w.log(), /damaged download\?/);
      // The old version runs again and is told which version failed, and why.
      await w.waitFor(() => w.started() !== '');
      assert.match(w.started(), new RegExp(`^old 9\\.9\\.9 ${cause}\n$`));
      assert.deepEqual(fs.readFileSync(path.join(prefix, 'bin/quorix')), before);
      assert.deepEqual(fs.readdirSync(prefix).filter((e) => e.startsWith('.quorix-install.')), []);
    });
  }
});

test('a second installer on the same prefix waits for the first instead of sweeping its staging folder', async (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  fs.mkdirSync(prefix);
  const installer = release(w.dir, '9.9.9', 'new');
  // The first installer, mid-way: it holds the prefix and has a staging folder in it.
  const staging = path.join(prefix, '.quorix-install.first');
  const first = spawn('flock', [prefix, 'sh', '-c', 'mkdir "$0" && exec sleep 600', staging], { stdio: 'ignore', detached: true });
  // Its whole group: the lock is held by the command flock runs, too.
  const end = () => signalGroup(first, 'SIGKILL');
  t.after(end);
  await w.waitFor(() => fs.existsSync(staging));
  const second = spawn(installer, ['--prefix', prefix], { env: w.env, stdio: 'ignore' });
  const code = new Promise((r) => second.on('exit', r));
  await w.waitFor(() => w.log().includes(`[install] another QUORIX installer is at work in ${prefix}; waiting for it\n`));
  assert.ok(fs.existsSync(staging), 'the first installer keeps its staging folder');
  assert.ok(!fs.existsSync(path.join(prefix, 'bin/quorix')));
  end();
  assert.equal(await code, 0);
  assert.ok(fs.existsSync(path.join(prefix, 'bin/quorix')));
  // Once the first has gone, its folder is a leftover like any other.
  assert.deepEqual(fs.readdirSync(prefix).filter((e) => e.startsWith('.quorix-install.')), []);
});

test('uninstall removes the recorded files when share/ is a link into another tree, and nothing of that tree', (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  const other = path.join(w.dir, 'other');
  // Another tree with a program of its own, whose share/ the prefix borrows.
  fs.mkdirSync(path.join(other, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(other, 'share/applications'), { recursive: true });
  fs.writeFileSync(path.join(other, 'bin/quorix'), 'not ours');
  fs.writeFileSync(path.join(other, 'share/applications/someone-else.desktop'), '[Desktop Entry]\n');
  fs.mkdirSync(prefix);
  fs.symlinkSync(path.join(other, 'share'), path.join(prefix, 'share'));
  assert.equal(w.run(release(w.dir, '9.9.9', 'new'), ['--prefix', prefix]).status, 0);

  const u = spawnSync('sh', [path.join(prefix, UNINSTALL)], { encoding: 'utf8' });
  assert.equal(u.status, 0, u.stderr);
  assert.ok(!fs.existsSync(path.join(prefix, 'bin/quorix')));
  assert.equal(fs.readFileSync(path.join(other, 'bin/quorix'), 'utf8'), 'not ours');
  assert.deepEqual(execFileSync('find', [other, '-type', 'f'], { encoding: 'utf8' }).trim().split('\n').sort(),
    [path.join(other, 'bin/quorix'), path.join(other, 'share/applications/someone-else.desktop')].sort());
});

test('uninstall leaves what a folder replaced by a link after the install leads to, and says so', (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  const other = path.join(w.dir, 'other');
  assert.equal(w.run(release(w.dir, '9.9.9', 'new'), ['--prefix', prefix]).status, 0);
  // Someone else's tree, with files by the names the install wrote.
  const theirs = [ENTRY, 'share/icons/hicolor/256x256/apps/net.quorix.client.png'];
  for (const rel of theirs) {
    fs.mkdirSync(path.dirname(path.join(other, rel)), { recursive: true });
    fs.writeFileSync(path.join(other, rel), 'not ours');
  }
  // share/applications and share/icons swapped for links into it.
  for (const folder of ['share/applications', 'share/icons']) {
    fs.rmSync(path.join(prefix, folder), { recursive: true });
    fs.symlinkSync(path.join(other, folder), path.join(prefix, folder));
  }

  const u = spawnSync('sh', [path.join(prefix, UNINSTALL)], { encoding: 'utf8' });
  assert.equal(u.status, 1, 'what was left is reported as a failure');
  for (const rel of theirs) {
    assert.equal(fs.readFileSync(path.join(other, rel), 'utf8'), 'not ours', rel);
    assert.match(u.stderr, new RegExp(`left ${literally(path.join(prefix, rel))}: it now leads to ${literally(path.join(other, rel))}, not to where QUORIX was installed`));
  }
  // What is still where the install wrote it goes.
  assert.ok(!fs.existsSync(path.join(prefix, 'bin/quorix')));
  assert.ok(!fs.existsSync(path.join(prefix, UNINSTALL)));
});

test('uninstall takes the program from a folder whose linked name ends in a newline, not from its look-alike', (t) => {
  const w = world(t);
  const prefix = path.join(w.dir, 'prefix');
  // bin/ leads to a folder whose name ends in a newline; beside it, one named
  // the same without it, holding someone else's program.
  const real = path.join(w.dir, 'programs\n');
  const lookAlike = path.join(w.dir, 'programs');
  fs.mkdirSync(real);
  fs.mkdirSync(lookAlike);
  fs.writeFileSync(path.join(lookAlike, 'quorix'), 'not ours');
  fs.mkdirSync(prefix);
  fs.symlinkSync(real, path.join(prefix, 'bin'));
  assert.equal(w.run(release(w.dir, '9.9.9', 'new'), ['--prefix', prefix]).status, 0);
  assert.ok(fs.existsSync(path.join(real, 'quorix')), 'installed through the link');

  const u = spawnSync('sh', [path.join(prefix, UNINSTALL)], { encoding: 'utf8' });
  assert.equal(u.status, 0, u.stderr);
  assert.ok(!fs.existsSync(path.join(real, 'quorix')), 'the installed program is gone');
  assert.equal(fs.readFileSync(path.join(lookAlike, 'quorix'), 'utf8'), 'not ours');
});
