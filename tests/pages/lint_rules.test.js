// The page lint's rules for the comms fragments: a top-level let is assigned only
// in the fragment that declares it, and a fragment uses no later fragment's name,
// apart from the listed cases that predate each rule; a listed case that has gone
// is itself a finding.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const HOME = { file: '/pages/comms/scripts/10-home.js', text: 'let count = 0;\nlet mode = "a";\nfunction bump() { count += 1; }\n' };
const rule = (name) => `\`${name}\` is a top-level let of 10-home.js: assign it there (a function of that fragment) `
  + 'or keep the state in the session object, not from another fragment (quorix/own-fragment-let)';

test('a top-level let is written only in its own fragment, or where the shrinking list still says so', async () => {
  const { foreignLetWrites } = await import('../../tools/lint_pages.mjs');
  // [label, the other fragment's text, allowed writes, findings as "line: message"]
  const rows = [
    ['reads, property writes and a shadowing local are not writes',
      'function f(count) { count = 2; const o = { mode }; o.mode = 1; return mode; }\n', [], []],
    ['a plain assignment', 'function f() { mode = "b"; }\n', [], [[1, rule('mode')]]],
    ['an update and a compound assignment', 'function f() {\n  count++;\n  count *= 2;\n}\n', [], [[2, rule('count')], [3, rule('count')]]],
    ['a destructuring assignment', 'function f() { [count] = [1]; }\n', [], [[1, rule('count')]]],
    ['a write the list allows', 'function f() { mode = "b"; }\n', [['10-home.js', 'mode', '20-away.js']], []],
    ['a listed write that has gone', 'function f() { return mode; }\n', [['10-home.js', 'mode', '20-away.js']],
      [[1, 'FOREIGN_LET_WRITES lists "10-home.js mode 20-away.js", which no longer happens: take it off the list (quorix/own-fragment-let)', '10-home.js']]],
  ];
  for (const [label, text, allowed, want] of rows) {
    const got = foreignLetWrites([HOME, { file: '/pages/comms/scripts/20-away.js', text }], allowed)
      .map((f) => f.replace(/^.*?pages\/comms\/scripts\//, ''));
    const expected = want.map(([line, message, file]) => `${file || '20-away.js'}:${line}: ${message}`);
    assert.deepEqual(got, expected, label);
  }
});

// The rule that freezes the fragments' coupling: a fragment uses only names of
// itself and the fragments before it, apart from the uses the shrinking list keeps.
const LATE = { file: '/pages/comms/scripts/30-late.js', text: 'function later() {}\nlet lateCount = 0;\nclass Late {}\n' };
const later = (name) => `\`${name}\` is declared further down, in 30-late.js: a fragment uses only what it or the fragments `
  + 'before it declare. Move the name down to this fragment or an earlier one, or let 30-late.js register with a hook '
  + 'declared up here (as sections do with onSignIn) (quorix/no-later-name)';

test('a fragment uses no name of a later fragment, unless the shrinking list still keeps that use', async () => {
  const { laterNameUses } = await import('../../tools/lint_pages.mjs');
  const MID = 'function mid() { return 1; }\n';
  // [label, 10-early.js's text, 20-mid.js's text, allowed uses, findings as [file, line, message]]
  const rows = [
    ['its own names, earlier names, a shadowing local and a property are not uses',
      'function early(later) { return later + own(); }\nfunction own() { return { lateCount: 1 }.lateCount; }\n',
      'function m() { return early(1) + own(); }\n', {}, []],
    ['a call in a function that only runs once the page has loaded',
      'function early() {\n  return later();\n}\n', MID, {}, [['10-early.js', 2, later('later')]]],
    ['a use at top level, a write and a class',
      'const kind = typeof later;\nfunction early() { lateCount = 2; return new Late(); }\n', MID, {},
      [['10-early.js', 1, later('later')], ['10-early.js', 2, later('lateCount')], ['10-early.js', 2, later('Late')]]],
    ['a kept use covers every reference of that fragment to that name',
      'function early() { later(); later(); }\n', MID, { '10-early.js': ['later'] }, []],
    ['a use kept for one fragment does not cover another',
      'function early() { later(); }\n', 'function mid() { later(); }\n', { '10-early.js': ['later'] },
      [['20-mid.js', 1, later('later')]]],
    ['a kept use that has gone is reported at its fragment',
      'function early() { return 1; }\n', MID, { '20-mid.js': ['later'] },
      [['20-mid.js', 1, 'LATER_NAME_USES lists `later` for 20-mid.js, which no longer uses it from a later fragment: '
        + 'take it off the list (quorix/no-later-name)']]],
  ];
  for (const [label, early, mid, allowed, want] of rows) {
    const got = laterNameUses([
      { file: '/pages/comms/scripts/10-early.js', text: early },
      { file: '/pages/comms/scripts/20-mid.js', text: mid },
      LATE,
    ], allowed).map((f) => f.replace(/^.*?pages\/comms\/scripts\//, ''));
    assert.deepEqual(got, want.map(([file, line, message]) => `${file}:${line}: ${message}`), label);
  }
});
