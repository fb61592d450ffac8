// Release versions and the plans made from them: the compare, the session
// restore plan and the WHAT'S NEW plan, as pure functions of their arguments.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');

const page = loadFragments(['71-versions.js']);
// Answers cross from the page's realm as JSON, so they compare as plain values.
const call = (fn, ...args) => {
  const text = page.run(`JSON.stringify(${fn}(...${JSON.stringify(args)}))`);
  return text === undefined ? undefined : JSON.parse(text);
};

test('versions compare as three numbers, and anything unreadable is no answer', () => {
  const rows = [
    ['numbers, not text', '2.4.10', '2.4.9', 1],
    ['older', '2.4.9', '2.4.10', -1],
    ['equal', '2.4.9', '2.4.9', 0],
    ['major outranks the rest', '3.0.0', '2.99.99', 1],
    ['a pre-release suffix is ignored', '2.4.9-rc.1', '2.4.9', 0],
    ['a build suffix is ignored', '2.4.9+abc', '2.4.9-beta', 0],
    ['white space around is trimmed', ' 2.4.10\n', '2.4.9', 1],
    ['leading zeros are numbers', '2.04.9', '2.4.9', 0],
    ['runs longer than a double holds', '1.0.9007199254740993', '1.0.9007199254740992', 1],
    ['a word', 'latest', '2.4.9', null],
    ['two parts', '1.2', '1.1.0', null],
    ['four parts', '1.2.3.4', '1.2.3', null],
    ['a leading v', 'v1.2.3', '1.2.3', null],
    ['a suffix without its separator', '1.2.3rc', '1.2.3', null],
    ['not text', 123, '1.2.3', null],
    ['null on the right', '1.2.3', null, null],
    ['empty', '', '', null],
  ];
  for (const [label, a, b, want] of rows) assert.equal(call('compareAppVersions', a, b), want, label);
});

test('the restore plan: whose station, age, the rename window, the build, and what is kept', () => {
  const now = 10_000_000;
  const me = { server: 'https://comms.example', callsign: 'ALPHA' };
  const good = {
    at: now - 5000, fromVersion: '2.4.2', ...me,
    monitored: ['alpha', 'bravo'], tx: ['alpha'], active: 'bravo', view: 'text', openMic: true, override: true,
  };
  const restored = { restore: true, monitored: ['alpha', 'bravo'], tx: ['alpha'], active: 'bravo', view: 'text', openMic: true, override: true };
  const no = (reason) => ({ restore: false, reason });
  const rows = [
    ['an update snapshot on a newer build', good, '2.4.3', restored],
    ['another operator signs in first', { ...good, callsign: 'BRAVO' }, '2.4.3', no('other-operator')],
    ['the same callsign on another server', { ...good, server: 'https://elsewhere.example' }, '2.4.3', no('other-operator')],
    ['a snapshot that names nobody', { ...good, server: undefined, callsign: undefined }, '2.4.3', no('other-operator')],
    ['a callsign that is no text', { ...good, callsign: 7 }, '2.4.3', no('other-operator')],
    ['a rename snapshot of the old callsign', { ...good, reason: 'rename', callsign: 'ALPHA-OLD' }, '2.4.2', no('other-operator')],
    ['not an object', 'text', '2.4.3', no('none')],
    ['a list', [good], '2.4.3', no('none')],
    ['null', null, '2.4.3', no('none')],
    ['no time', { ...good, at: undefined }, '2.4.3', no('malformed')],
    ['a time that is not a number', { ...good, at: 'soon' }, '2.4.3', no('malformed')],
    ['an infinite time', { ...good, at: 'Infinity' }, '2.4.3', no('malformed')],
    ['numeric text is a time', { ...good, at: String(now - 5000) }, '2.4.3', restored],
    ['written in the future', { ...good, at: now + 1 }, '2.4.3', no('stale')],
    ['exactly 15 minutes old', { ...good, at: now - 900000 }, '2.4.3', restored],
    ['16 minutes old', { ...good, at: now - 960000 }, '2.4.3', no('stale')],
    ['the same build: an ordinary relaunch', good, '2.4.2', no('same-version')],
    ['no running build (a browser)', good, null, no('no-version')],
    ['no build in the snapshot', { ...good, fromVersion: null }, '2.4.3', no('no-version')],
    ['a rename 30 s ago on the same build', { ...good, reason: 'rename', at: now - 30000 }, '2.4.2', restored],
    ['a rename in a browser', { ...good, reason: 'rename', at: now - 30000, fromVersion: null }, null, restored],
    ['a rename 61 s ago', { ...good, reason: 'rename', at: now - 61000 }, '2.4.2', no('stale')],
    ['lists filtered to non-empty texts, a list that is none is empty',
      { ...good, monitored: ['alpha', '', 7, null, 'bravo'], tx: 'alpha' }, '2.4.3', { ...restored, tx: [] }],
    ['only true counts for open mic and override, only "text" for the view, only text for the active net',
      { ...good, openMic: 'yes', override: 1, view: 'TEXT', active: 5 }, '2.4.3',
      { ...restored, openMic: false, override: false, view: 'voice', active: null }],
  ];
  for (const [label, snapshot, running, want] of rows) {
    assert.deepEqual(call('planSessionRestore', snapshot, now, running, me), want, label);
  }
});

test('a snapshot of the release before snapshots named anyone comes back once, to the stored session resumed on a new build', () => {
  const now = 10_000_000;
  const resumed = { server: 'https://comms.example', callsign: 'ALPHA', resumed: true };
  const signedIn = { ...resumed, resumed: false };
  const older = { at: now - 5000, fromVersion: '2.4.2', monitored: ['alpha'], tx: ['alpha'], active: 'alpha', view: 'voice' };
  const restored = { restore: true, monitored: ['alpha'], tx: ['alpha'], active: 'alpha', view: 'voice', openMic: false, override: false };
  const no = (reason) => ({ restore: false, reason });
  const rows = [
    // label, snapshot, running build, who signs in first
    ['the stored session resumed on the new build', older, '2.4.3', resumed, restored],
    ['any other first sign-in (Discord, a link, a new operator)', older, '2.4.3', signedIn, no('other-operator')],
    ['nobody said how the session came', older, '2.4.3', { server: resumed.server, callsign: 'ALPHA' }, no('other-operator')],
    ['resumed, but the build did not change', older, '2.4.2', resumed, no('same-version')],
    ['resumed, but without a running build', older, null, resumed, no('no-version')],
    ['resumed, 16 minutes later', { ...older, at: now - 960000 }, '2.4.3', resumed, no('stale')],
    ['a rename snapshot resumed on the same build', { ...older, reason: 'rename' }, '2.4.2', resumed, no('same-version')],
    ['half a stamp is a stamp: it names nobody', { ...older, server: resumed.server }, '2.4.3', resumed, no('other-operator')],
    ['stamped for another operator, resumed', { ...older, server: resumed.server, callsign: 'BRAVO' }, '2.4.3', resumed, no('other-operator')],
  ];
  for (const [label, snapshot, running, who, want] of rows) {
    assert.deepEqual(call('planSessionRestore', snapshot, now, running, who), want, label);
  }
});

test('the snapshot for the program\'s store: whole when it fits, else TX nets, the active net, then the rest, within the limit', () => {
  const id = (n) => `net-${String(n).padStart(3, '0')}-${'x'.repeat(26)}`;  // 34 bytes each
  const ids = (from, to) => Array.from({ length: to - from }, (_, i) => id(from + i));
  const base = { at: 1234, fromVersion: '2.4.9', active: null, view: 'voice', openMic: false, override: false };
  const bytes = (text) => Buffer.byteLength(text, 'utf8');
  const many = ids(0, 120);
  const rows = [
    ['a small one is kept whole', { ...base, monitored: ['a', 'b'], tx: ['b'], active: 'a' }, 4096, 0, 0],
    ['120 long ids: the TX nets and the active net come first, then the others in order',
      { ...base, monitored: many, tx: [id(100), id(5)], active: id(119) }, 4096, 16, 0],
    ['multi-byte ids count by their UTF-8 bytes', { ...base, monitored: Array.from({ length: 40 }, (_, i) => `ß${i}`.repeat(30)), tx: [] }, 2048, 22, 0],
    ['a TX arming that cannot fit with its net keeps the net listening if that fits',
      { ...base, monitored: ['a'.repeat(60)], tx: ['a'.repeat(60)] }, 200, 0, 1],
    ['nothing fits beside the fields: no nets, no active net', { ...base, monitored: ['n'.repeat(300)], tx: [], active: 'n'.repeat(300) }, 150, 1, 0],
  ];
  for (const [label, snapshot, max, leftNets, leftTx] of rows) {
    const got = call('fitSessionSnapshot', snapshot, max);
    const kept = JSON.parse(got.text);
    assert.ok(bytes(got.text) <= max, `${label}: ${bytes(got.text)} bytes`);
    assert.deepEqual([got.leftNets, got.leftTx], [leftNets, leftTx], label);
    for (const key of Object.keys(base)) if (key !== 'active' || leftNets === 0) assert.deepEqual(kept[key], snapshot[key], `${label}: ${key}`);
    const order = (list) => list.slice().sort((x, y) => snapshot.monitored.indexOf(x) - snapshot.monitored.indexOf(y));
    assert.deepEqual(kept.monitored, order(kept.monitored), `${label}: the nets keep their order`);
    if (leftNets + leftTx === 0) assert.equal(got.text, JSON.stringify(snapshot), label);
  }
  // The case the store refused: every TX net and the active net kept, the first others after them.
  const got = JSON.parse(call('fitSessionSnapshot', { ...base, monitored: many, tx: [id(100), id(5)], active: id(119) }, 4096).text);
  assert.deepEqual(got.tx, [id(100), id(5)]);
  assert.equal(got.active, id(119));
  assert.deepEqual(got.monitored, [...ids(0, 103), id(119)]);
});

test('the WHAT\'S NEW plan: what this build has, once, newest first, at most five', () => {
  const rel = (version, extra = {}) => ({ version, highlights: [], fixes: [], ...extra });
  const six = { releases: ['2.4.5', '2.4.4', '2.4.3', '2.4.2', '2.4.1', '2.4.0'].map((v) => rel(v)) };
  const seven = { releases: ['1.0.7', '1.0.6', '1.0.5', '1.0.4', '1.0.3', '1.0.2', '1.0.1'].map((v) => rel(v)) };
  const versions = (plan) => (plan ? [plan.newest, plan.releases.map((r) => r.version)] : null);
  const rows = [
    ['behind the file: what is at or below this build among the first five, capped',
      six, null, '2.4.3', ['2.4.3', ['2.4.3', '2.4.2', '2.4.1']]],
    ['marker equal to the running build', six, '2.4.3', '2.4.3', null],
    ['marker older than the running build', six, '2.4.2', '2.4.3', ['2.4.3', ['2.4.3', '2.4.2', '2.4.1']]],
    ['a garbage marker suppresses it', six, 'garbage', '2.4.3', null],
    ['a blank marker is none', six, '  ', '2.4.3', ['2.4.3', ['2.4.3', '2.4.2', '2.4.1']]],
    ['seven releases show five', seven, null, '1.0.7', ['1.0.7', ['1.0.7', '1.0.6', '1.0.5', '1.0.4', '1.0.3']]],
    ['so far behind the file rolled past', six, null, '2.3.0', null],
    ['a browser: uncapped', six, '2.4.3', null, ['2.4.5', ['2.4.5', '2.4.4', '2.4.3', '2.4.2', '2.4.1']]],
    ['blank and missing versions are skipped',
      { releases: [rel('  '), { highlights: ['x'] }, 'text', null, rel('1.0.1'), rel('1.0.0')] }, null, '1.0.1',
      ['1.0.1', ['1.0.1', '1.0.0']]],
    ['a version that cannot be compared is dropped under a build and never becomes the seen mark',
      { releases: [rel('next'), rel('1.0.0')] }, null, '1.0.0', ['1.0.0', ['1.0.0']]],
    ['no releases list', { releases: {} }, null, '1.0.0', null],
    ['nothing usable', { releases: [rel('')] }, null, '1.0.0', null],
    ['not an object', 'notes', null, '1.0.0', null],
  ];
  for (const [label, data, marker, running, want] of rows) {
    assert.deepEqual(versions(call('planWhatsNew', data, marker, running)), want, label);
  }
});
