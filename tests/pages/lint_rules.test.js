// The page lint's rule for the comms fragments: a top-level let is assigned only
// in the fragment that declares it, apart from the listed writes that predate
// the rule, and a listed write that has gone is itself a finding.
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
