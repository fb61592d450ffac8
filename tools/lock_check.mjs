// Whether node_modules holds what package-lock.json pins. A tree installed from
// an older lock keeps working on a new Node against libraries the lock no longer
// names, and on an older Node fails deep inside one of them (a require of an ES
// module, say); the page tools say so first, so the cause has a name.
//
//   lockDrift(root)  ->  [{ name, locked, installed }]   (installed null: missing)
//   warnLockDrift(root, tool)   prints one warning line to stderr when there is drift

import fs from 'node:fs';
import path from 'node:path';

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Top-level packages only: a nested copy follows its parent, so a stale tree
// shows at the top. An optional package the platform skipped is not drift.
export function lockDrift(root) {
  const lock = readJson(path.join(root, 'package-lock.json'));
  if (!lock || !lock.packages) return [];
  const drift = [];
  for (const [key, entry] of Object.entries(lock.packages)) {
    if (!key.startsWith('node_modules/') || key.includes('/node_modules/') || entry.link) continue;
    const name = key.slice('node_modules/'.length);
    const pkg = readJson(path.join(root, key, 'package.json'));
    const installed = pkg ? pkg.version : null;
    if (installed === null && entry.optional) continue;
    if (installed !== entry.version) drift.push({ name, locked: entry.version, installed });
  }
  // The project's own dependencies first: they are the names a reader knows.
  const own = lock.packages[''] || {};
  const direct = new Set(Object.keys({ ...own.dependencies, ...own.devDependencies }));
  return [...drift.filter((d) => direct.has(d.name)), ...drift.filter((d) => !direct.has(d.name))];
}

export function warnLockDrift(root, tool) {
  const drift = lockDrift(root);
  if (!drift.length) return drift;
  const shown = drift.slice(0, 4).map(({ name, locked, installed }) =>
    `${name} ${installed === null ? 'missing' : installed + ' installed'}, ${locked} locked`);
  if (drift.length > shown.length) shown.push(`${drift.length - shown.length} more`);
  console.error(`${tool}: node_modules does not match package-lock.json (${shown.join('; ')}); ` +
    'run npm ci (scripts/deps.sh does) to test against the pinned versions');
  return drift;
}
