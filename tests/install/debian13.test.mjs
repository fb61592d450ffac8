// scripts/debian13.sh stops before it locks, mounts or makes anything when the
// chroot folder is not one it made, or when the machine's apt sources name no
// Debian mirror; and a debootstrap that fails leaves no chroot and fails the
// run. debootstrap, mount, umount and chroot are stand-ins that note their
// calls and fail (debootstrap after leaving a part-made system in its target,
// as a failed download does), so a script that went on would show it here and
// do no harm. (`--root /` is refused by the same path and is left to a manual
// check: a script that went on there would end every process on the machine.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(HERE, '../../scripts/debian13.sh');
const MARKER = '.quorix-debian13-chroot';
const CODENAME = (/^VERSION_CODENAME=(.*)$/m.exec(fs.readFileSync('/etc/os-release', 'utf8'))?.[1] ?? '').replace(/"/g, '');
const ROOT_USER = process.getuid?.() === 0;

// A scratch world: stand-in tools first on PATH, apt sources of its own.
function world(t, sources) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-debian13-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bin = path.join(dir, 'bin');
  const calls = path.join(dir, 'calls');
  fs.mkdirSync(bin);
  for (const tool of ['debootstrap', 'mount', 'umount', 'chroot']) {
    // debootstrap's target is its next to last argument.
    const partly = tool === 'debootstrap' ? 'eval "target=\\${$(($# - 1))}"\nmkdir -p "$target/usr/bin" "$target/etc/apt" && : >"$target/usr/bin/apt-get"\n' : '';
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho "${tool} $*" >>"${calls}"\n${partly}exit 1\n`, { mode: 0o755 });
  }
  const parts = path.join(dir, 'sources.list.d');
  fs.mkdirSync(parts);
  for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(parts, name), text);
  fs.writeFileSync(path.join(dir, 'apt.conf'), `Dir::Etc::sourcelist "${dir}/sources.list";\nDir::Etc::sourceparts "${parts}";\n`);
  return {
    dir,
    parts,
    run: (root) => spawnSync('bash', [SCRIPT, '--root', root, '--', 'true'], {
      encoding: 'utf8',
      env: { PATH: `${bin}:${process.env.PATH}`, APT_CONFIG: path.join(dir, 'apt.conf'), HOME: dir },
    }),
    calls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : ''),
  };
}

const DEBIAN = { 'debian.sources': `Types: deb\nURIs: http://mirror.test/debian\nSuites: ${CODENAME}\nComponents: main\n` };

test('a folder the script did not make is refused before anything is locked or mounted', { skip: !ROOT_USER && 'needs root' }, (t) => {
  const w = world(t, DEBIAN);
  const system = path.join(w.dir, 'system');  // looks like a chroot: holds usr/bin/apt-get
  fs.mkdirSync(path.join(system, 'usr/bin'), { recursive: true });
  fs.writeFileSync(path.join(system, 'usr/bin/apt-get'), '#!/bin/sh\n', { mode: 0o755 });
  const empty = path.join(w.dir, 'empty');
  fs.mkdirSync(empty);
  for (const root of [system, empty]) {
    const r = w.run(root);
    assert.equal(r.status, 2, `${root}: ${r.stderr}`);
    assert.match(r.stderr, new RegExp(`refusing --root ${root}: it exists and this script did not make it`));
    assert.ok(r.stderr.includes(`touch ${root}/${MARKER}`), `says how to mark an older chroot: ${r.stderr}`);
    assert.equal(w.calls(), '', `${root}: no tool ran`);
    assert.equal(fs.existsSync(`${root}.lock`), false, `${root}: no lock taken`);
  }
});

test('the mirror comes from the apt sources, or the run stops naming the files it read', { skip: (!ROOT_USER && 'needs root') || (!CODENAME && 'no VERSION_CODENAME') }, (t) => {
  // Entries that are not this release's Debian main: another vendor's, a disabled one, another suite.
  const others = {
    'vendor.list': `# deb http://commented.test/debian ${CODENAME} main\ndeb [arch=amd64 signed-by=/k.gpg] https://vendor.test/linux/debian ${CODENAME} stable\n`,
    'off.sources': `Types: deb\nURIs: http://off.test/debian\nSuites: ${CODENAME}\nComponents: main\nEnabled: no\n\nTypes: deb\nURIs: http://node.test/node\nSuites: nodistro\nComponents: main\n`,
  };
  const none = world(t, others);
  const root = path.join(none.dir, 'chroot');
  const r = none.run(root);
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /no Debian mirror found/);
  for (const name of Object.keys(others)) assert.ok(r.stderr.includes(path.join(none.parts, name)), `names ${name}: ${r.stderr}`);
  assert.equal(none.calls(), '');
  assert.equal(fs.existsSync(`${root}.lock`), false);

  // With this release's entries beside them, the first Debian main one is the mirror
  // debootstrap is given, and the security entry is found without a note.
  const found = world(t, {
    ...others,
    'z.list': `deb [signed-by=/k.gpg]  http://mirror.test/debian ${CODENAME} contrib main\n` +
      `deb http://security.test/debian-security ${CODENAME}-security main\ndeb http://later.test/debian ${CODENAME} main\n`,
  });
  const made = path.join(found.dir, 'chroot');
  const m = found.run(made);
  assert.notEqual(m.status, 0, 'a failed debootstrap fails the run');
  assert.match(found.calls(), new RegExp(`^debootstrap .* trixie ${made}\\.partial http://mirror\\.test/debian\\n$`));
  assert.doesNotMatch(m.stderr, /security updates/);
  assert.equal(fs.existsSync(made), false, 'a failed debootstrap leaves no chroot');
  assert.ok(fs.existsSync(path.join(`${made}.partial`, 'usr/bin/apt-get')), 'the part-made system stays aside, unmarked');
});
