// Escaping, the generic modal and toasts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');
const { Clock } = require('./support/clock');
const { loadComms } = require('./support/page_dom');

test('esc makes any value safe in text and in quoted attributes', () => {
  const page = loadFragments(['20-utils.js']);
  const esc = page.context.esc;
  const rows = [
    ['ampersand first, so nothing is escaped twice', '&<', '&amp;&lt;'],
    ['all five characters', `<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    ['an entity stays visible as typed', '&amp;', '&amp;amp;'],
    ['null', null, ''],
    ['undefined', undefined, ''],
    ['a number', 42, '42'],
    ['plain text unchanged', 'ALPHA-1 ü', 'ALPHA-1 ü'],
  ];
  for (const [label, input, expected] of rows) assert.equal(esc(input), expected, label);
});

// The built page in jsdom with a clock the test drives: one for the whole file
// (loading it is most of a test's time). Each test leaves the dialog answered and
// the toasts gone, so what one leaves behind is what the next must cope with.
let shared = null;
function comms() {
  if (shared) return shared;
  const clock = new Clock();
  const dom = loadComms({
    beforeScripts(w) {
      clock.install(w);
    },
  });
  const w = dom.window;
  const $ = (id) => w.document.getElementById(id);
  const key = (el, k) => el.dispatchEvent(new w.KeyboardEvent('keydown', { key: k, bubbles: true }));
  shared = { w, $, clock, key };
  return shared;
}

test('modal answers, by form and by way of answering', async () => {
  const rows = [
    ['prompt, OK with an empty field answers the empty text', (w) => w.customPrompt('T', ''), ({ $ }) => $('modalOk').click(), ''],
    ['prompt, typed text by Enter', (w) => w.customPrompt('T', 'x'), ({ $, key }) => { $('modalInput').value = 'BRAVO'; key($('modalInput'), 'Enter'); }, 'BRAVO'],
    ['prompt cancelled answers null', (w) => w.customPrompt('T', 'x'), ({ $ }) => $('modalCancel').click(), null],
    ['prompt, Escape answers null', (w) => w.customPrompt('T', 'x'), ({ $, key }) => key($('modalInput'), 'Escape'), null],
    ['confirm, confirmed', (w) => w.customConfirm('T', 'B'), ({ $ }) => $('modalOk').click(), true],
    ['confirm cancelled answers false', (w) => w.customConfirm('T', 'B'), ({ $ }) => $('modalCancel').click(), false],
    ['alert answers nothing', (w) => w.customAlert('T', 'B'), ({ $ }) => $('modalOk').click(), undefined],
    ['choices answer the selected value', (w) => w.showModal({ choices: [{ value: 'a' }, { value: 'b', label: 'Bee' }], choiceValue: 'b' }),
      ({ $ }) => $('modalOk').click(), 'b'],
    ['choices cancelled answer null', (w) => w.showModal({ choices: [{ value: 'a' }] }), ({ $, key }) => key($('modalSelect'), 'Escape'), null],
  ];
  for (const [label, open, act, expected] of rows) {
    const c = comms();
    const answer = open(c.w);
    assert.equal(c.$('modalOverlay').hidden, false, label);
    act(c);
    assert.equal(await answer, expected, label);
    assert.equal(c.$('modalOverlay').hidden, true, label);
  }
});

test('modal fields: texts as plain text, button looks, limits that do not leak between requests', async () => {
  const { w, $ } = comms();
  const first = w.showModal({ title: '<b>T</b>', body: 'line one\n\n<i>two</i>', withInput: true, password: true, maxLength: 140, okLabel: 'GO', danger: true });
  assert.equal($('modalTitle').textContent, '<b>T</b>');
  assert.equal($('modalTitle').children.length, 0);
  assert.equal($('modalBody').textContent, 'line one\n\n<i>two</i>');
  assert.equal($('modalInput').type, 'password');
  assert.equal($('modalInput').maxLength, 140);
  assert.equal($('modalOk').textContent, 'GO');
  assert.ok($('modalOk').classList.contains('primary') && $('modalOk').classList.contains('danger'));
  $('modalInput').value = 'hunter2';
  $('modalOk').click();
  assert.equal(await first, 'hunter2');
  // Nothing typed stays behind, and the field is text again.
  assert.equal($('modalInput').value, '');
  assert.equal($('modalInput').type, 'text');

  const second = w.customPrompt('again');
  assert.equal($('modalInput').hasAttribute('maxlength'), false);
  assert.equal($('modalOk').classList.contains('danger'), false);
  assert.equal($('modalBody').hidden, true);
  assert.equal($('modalCancel').hidden, false);
  $('modalCancel').click();
  await second;

  const alert = w.customAlert('A', 'B');
  assert.equal($('modalCancel').hidden, true);
  $('modalOk').click();
  await alert;
});

test('the help line follows the selected choice', async () => {
  const { w, $ } = comms();
  const answer = w.showModal({ choices: [{ value: 'a', help: 'about a' }, { value: 'b' }] });
  assert.equal($('modalHelp').textContent, 'about a');
  assert.equal($('modalHelp').hidden, false);
  $('modalSelect').value = 'b';
  $('modalSelect').dispatchEvent(new w.Event('change'));
  assert.equal($('modalHelp').hidden, true);
  $('modalOk').click();
  assert.equal(await answer, 'b');
});

test('a second request waits for the first, and a scrim click answers nothing', async () => {
  const { w, $ } = comms();
  const first = w.customConfirm('first', '');
  const second = w.customPrompt('second', 'two');
  assert.equal($('modalTitle').textContent, 'first');
  $('modalOverlay').click();
  assert.equal($('modalOverlay').hidden, false);
  $('modalOk').click();
  assert.equal(await first, true);
  await new Promise((r) => setImmediate(r));
  assert.equal($('modalTitle').textContent, 'second');
  assert.equal($('modalInput').value, 'two');
  $('modalOk').click();
  assert.equal(await second, 'two');
  assert.equal($('modalOverlay').hidden, true);
});

test('the field takes the focus 20 ms after opening', async () => {
  const { w, $, clock } = comms();
  w.document.activeElement.blur();
  const answer = w.customPrompt('T', 'abc');
  clock.advance(19);
  assert.notEqual(w.document.activeElement, $('modalInput'));
  clock.advance(1);
  assert.equal(w.document.activeElement, $('modalInput'));
  $('modalCancel').click();
  await answer;
});

test('toasts: plain text, newest last, close mark never runs the action, expiry after 30 s', () => {
  const { w, $, clock } = comms();
  const clicks = [];
  w.showToast('<b>HEAD</b>', '<img src=x onerror=alert(1)>', () => clicks.push('first'));
  w.showToast('SECOND', 'body two', () => clicks.push('second'));
  w.showToast('THIRD', 'inert');
  const toasts = () => [...$('toasts').children].map((t) => t.querySelector('.toast-title').textContent);
  assert.deepEqual(toasts(), ['<b>HEAD</b>', 'SECOND', 'THIRD']);
  assert.equal($('toasts').querySelector('img'), null);

  $('toasts').children[0].querySelector('.toast-close').click();
  assert.deepEqual(clicks, []);
  assert.deepEqual(toasts(), ['SECOND', 'THIRD']);

  $('toasts').children[0].querySelector('.toast-body').click();
  assert.deepEqual(clicks, ['second']);
  assert.deepEqual(toasts(), ['THIRD']);

  $('toasts').children[0].click();   // no action: stays
  assert.deepEqual(toasts(), ['THIRD']);

  clock.advance(29999);
  assert.deepEqual(toasts(), ['THIRD']);
  clock.advance(1);
  assert.deepEqual(toasts(), []);
});
