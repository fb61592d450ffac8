// The page tools' check that node_modules holds what package-lock.json pins.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A project folder with a lock and an installed tree, each { name: version }.
function project(locked, installed, extra = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-lock-'));
  const packages = {
    '': { name: 'p', devDependencies: { jsdom: '26.1.0' } },
    ...Object.fromEntries(Object.entries(locked).map(([n, v]) => [`node_modules/${n}`, { version: v }])),
    ...extra,
  };
  fs.writeFileSync(path.join(root, 'package-lock.json'), JSON.stringify({ lockfileVersion: 3, packages }));
  for (const [n, v] of Object.entries(installed)) {
    fs.mkdirSync(path.join(root, 'node_modules', n), { recursive: true });
    fs.writeFileSync(path.join(root, 'node_modules', n, 'package.json'), JSON.stringify({ name: n, version: v }));
  }
  return root;
}

test('drift: versions that differ and packages missing, the project\'s own first; skipped optionals and nested copies are not drift', async () => {
  const { lockDrift } = await import('../../tools/lock_check.mjs');
  const rows = [
    ['a tree installed from the lock', { jsdom: '26.1.0', '@scope/x': '1.0.0' }, { jsdom: '26.1.0', '@scope/x': '1.0.0' }, {}, []],
    ['a tree from an older lock', { 'a-dep': '3.2.0', jsdom: '26.1.0' }, { 'a-dep': '5.1.11', jsdom: '29.1.1' }, {},
      [{ name: 'jsdom', locked: '26.1.0', installed: '29.1.1' }, { name: 'a-dep', locked: '3.2.0', installed: '5.1.11' }]],
    ['a locked package never installed', { jsdom: '26.1.0', '@scope/x': '1.0.0' }, { jsdom: '26.1.0' }, {},
      [{ name: '@scope/x', locked: '1.0.0', installed: null }]],
    ['an optional package the platform skipped, a nested copy', { jsdom: '26.1.0' }, { jsdom: '26.1.0' },
      { 'node_modules/fsevents': { version: '2.3.3', optional: true }, 'node_modules/jsdom/node_modules/tough': { version: '5.0.0' } }, []],
  ];
  for (const [label, locked, installed, extra, want] of rows) {
    const root = project(locked, installed, extra);
    try {
      assert.deepEqual(lockDrift(root), want, label);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
});
