// Zarezero Dod rules that need no media: preset texts, the permission reading,
// what a failed capture says and the multiview grid (the built page in jsdom),
// and freeze recovery on a clock the test drives (bare VM).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadComms } = require('./support/page_dom');
const { loadFragments } = require('./support/page_script');

test('preset summaries, tooltips and the capacity hint, idle and live', () => {
  const { window } = loadComms();
  const cases = [
    // [key, summary, hint while idle]
    ['high', '1080p30 @ 3 Mbps', '1080p30 @ 3 Mbps — about 13 watchers per stream with six streams live.'],
    ['standard', '1080p24 @ 1.5 Mbps', '1080p24 @ 1.5 Mbps — about 26 watchers per stream with six streams live.'],
    ['low', '720p15 @ 0.8 Mbps', '720p15 @ 0.8 Mbps — about 49 watchers per stream with six streams live (covers the whole org).'],
  ];
  for (const [key, summary, hint] of cases) {
    assert.equal(window.camPresetSummary(window.eval('CAM_PRESETS')[key]), summary, key);
    assert.equal(window.camPresetHint(key, false), hint, key);
    assert.equal(window.camPresetHint(key, true), `${hint} Changing now applies bitrate live; resolution on the next share.`, key);
  }
  window.setCamQuality('low');
  const doc = window.document;
  for (const row of ['camQuality', 'preflightQuality']) {
    const on = Array.from(doc.querySelectorAll(`#${row} [data-q].on`), (b) => b.dataset.q);
    assert.deepEqual(on, ['low'], row);
  }
  assert.equal(doc.querySelector('#preflightQuality [data-q="standard"]').title,
    'STANDARD — 1080p24 @ 1.5 Mbps, about 26 watchers per stream with six streams live');
  assert.equal(doc.getElementById('preflightQualityHint').textContent, cases[2][2]);
  assert.equal(window.localStorage.getItem('quorix_cam_quality'), 'low');
});

test('a stored preset that names none starts the page at HIGH', () => {
  const { window } = loadComms({ local: { quorix_cam_quality: 'ultra' } });
  assert.equal(window.camPreset().label, 'HIGH');
});

test('which permission pushes allow a screen share', () => {
  const { window } = loadComms();
  const cases = [
    ['no permissions', undefined, false],
    ['publishing not said', { canPublishSources: [] }, false],
    ['publishing off', { canPublish: false, canPublishSources: [3] }, false],
    ['every source (empty list)', { canPublish: true, canPublishSources: [] }, true],
    ['every source (no list)', { canPublish: true }, true],
    ['screen among the sources', { canPublish: true, canPublishSources: [2, 3] }, true],
    ['microphone only', { canPublish: true, canPublishSources: [2] }, false],
    ['the library\'s own name for the screen', { canPublish: true, canPublishSources: ['screen_share'] }, true],
  ];
  for (const [label, perm, want] of cases) assert.equal(window.permitsScreenShare(perm), want, label);
  // With the library's own mapping, its answer decides, not the number 3.
  window.LivekitClient = {
    Track: { Source: { ScreenShare: 'screen_share' }, sourceFromProto: (s) => (s === 7 ? 'screen_share' : 'other') },
  };
  assert.equal(window.permitsScreenShare({ canPublish: true, canPublishSources: [7] }), true, 'renumbered screen');
  assert.equal(window.permitsScreenShare({ canPublish: true, canPublishSources: [3] }), false, 'renumbered away');
});

test('what a capture that did not start says', () => {
  const { window } = loadComms();
  const err = (name, message) => Object.assign(new Error(message), name ? { name } : {});
  const late = { net: 'ALPHA NET', lateGrant: true };
  const cases = [
    ['the picker dismissed', err('NotAllowedError', 'Permission denied'), late, null],
    ['a shell picker cancelled', err('AbortError', 'aborted'), {}, null],
    ['no capture at all (never a cancel)', err('NotSupportedError', 'Permission denied'), late,
      'this build cannot capture a screen — Zarezero Dod needs a newer QUORIX on this machine'],
    ['nothing to capture', err('NotFoundError', 'none'), {}, 'no screen or window was available to capture'],
    ['refused on a net joined before the grant', err('', 'Insufficient permissions to publish'), late,
      'the server refused Zarezero Dod on ALPHA NET — you joined it before your Zarezero Dod grant, and a net keeps the permission it was joined with. Turn LISTEN off and on for ALPHA NET to pick the grant up, then share again'],
    ['refused, no late grant', err('', 'unauthorized'), { net: 'ALPHA NET', lateGrant: false },
      'the server did not grant Zarezero Dod — ask COMMAND'],
    ['anything else', err('', 'socket closed'), {}, 'Zarezero Dod could not start: socket closed'],
    ['no message', {}, {}, 'Zarezero Dod could not start: unknown error'],
  ];
  for (const [label, e, ctx, want] of cases) assert.equal(window.camShareFailureMessage(e, ctx), want, label);
});

test('multiview columns by the number of streams', () => {
  const { window } = loadComms();
  const cases = [[1, 1], [2, 2], [4, 2], [5, 3], [9, 3], [10, 4], [16, 4]];
  for (const [n, cols] of cases) assert.equal(window.gridColumnsFor(n), cols, `${n} streams`);
});

// Freeze recovery over the viewing section's table, with nothing drawn.
function recoveryWorld() {
  const lines = [];
  const page = loadFragments(['66-share-view.js', '69-share-recovery.js'], {
    globals: {
      prefRead: () => null,
      wire() {},
      addLog: (who, net, text) => lines.push(text),
      netTitle: (id) => id,
      errorText: (e) => (e && e.message) || String(e),
      document: { getElementById: () => null },
    },
  });
  const subs = [];
  // A share arriving on net "n": the subscription handle records what it is asked.
  const arrive = (identity) => {
    const pub = { setSubscribed: (on) => subs.push(`${identity}:${on}`) };
    const entry = { track: {}, el: null, pub, sfuPaused: false, flowing: true, offHealth: null };
    page.context.__entry = entry;
    page.run(`if (!screenShares.has('n')) screenShares.set('n', new Map()); screenShares.get('n').set(${JSON.stringify(identity)}, __entry);`);
    return entry;
  };
  // What the room does when our own re-subscribe lands: the share is new and the refresh is over.
  const comeBack = (identity) => {
    page.run(`clearShareRefreshWatchdog('n/${identity}'); camRefreshing.delete('n/${identity}');`);
    return arrive(identity);
  };
  const signal = (identity, patch) => page.run(`noteShareHealth('n', ${JSON.stringify(identity)}, ${JSON.stringify(patch)})`);
  return { page, lines, subs, arrive, comeBack, signal };
}

test('a pause that lifts within the grace sends nothing to the server', () => {
  const w = recoveryWorld();
  w.arrive('BRAVO');
  w.page.run("noteShareStreamState('n', 'BRAVO', 'paused')");
  w.page.clock.advance(9000);
  w.page.run("noteShareStreamState('n', 'BRAVO', 'active')");
  w.page.clock.advance(200000);
  assert.deepEqual(w.lines, [
    "BRAVO's Zarezero Dod was paused for YOU by the server — your connection could not carry it. Others may still be watching normally.",
    "BRAVO's Zarezero Dod is flowing again",
  ]);
  assert.deepEqual(w.subs, []);
});

test('a stall past the grace re-subscribes once; a second within the throttle only says so', () => {
  const w = recoveryWorld();
  w.arrive('BRAVO');
  w.signal('BRAVO', { flowing: false });
  w.page.clock.advance(9999);
  assert.deepEqual(w.subs, [], 'not before the grace');
  w.page.clock.advance(1);
  assert.deepEqual(w.subs, ['BRAVO:false'], 'dropped');
  w.page.clock.advance(249);
  assert.deepEqual(w.subs, ['BRAVO:false'], 'the gap');
  w.page.clock.advance(1);
  assert.deepEqual(w.subs, ['BRAVO:false', 'BRAVO:true'], 're-requested');
  w.comeBack('BRAVO');
  w.page.clock.advance(60000);
  w.signal('BRAVO', { flowing: false });
  w.page.clock.advance(10000);
  assert.deepEqual(w.subs, ['BRAVO:false', 'BRAVO:true'], 'no second automatic retry');
  assert.equal(w.lines.at(-1),
    "BRAVO's Zarezero Dod is still stalled — the automatic retry has already been used, press REFRESH on the tile to try again");
  // A paused stream whose track also reports mute stays a pause.
  w.signal('BRAVO', { flowing: true });
  w.signal('BRAVO', { sfuPaused: true });
  w.signal('BRAVO', { flowing: false });
  assert.equal(w.page.run("shareHealth(shareEntry('n', 'BRAVO'))"), 'paused');
});

test('a refresh that never brings the stream back ends at 12 s; a second REFRESH meanwhile is refused', () => {
  const w = recoveryWorld();
  w.arrive('CHARLIE');
  w.signal('CHARLIE', { flowing: false });
  w.page.clock.advance(10000);
  assert.equal(w.page.run("refreshShareSubscription('n', 'CHARLIE', false)"), false, 'in flight');
  const watchdog = "CHARLIE's Zarezero Dod did not come back after a refresh — they may have stopped sharing.";
  w.page.clock.advance(11999);
  assert.ok(!w.lines.includes(watchdog));
  w.page.clock.advance(1);
  assert.equal(w.lines.at(-1), watchdog);
  assert.equal(w.page.run("camRefreshing.has('n/CHARLIE')"), false, 'REFRESH usable again');
  assert.deepEqual(w.subs, ['CHARLIE:false', 'CHARLIE:true']);
});
