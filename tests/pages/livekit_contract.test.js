// The fake LiveKit client must speak the pinned library's names: its enums, event
// names and the operations the page calls are checked against the real library
// loaded in Chromium from the served tree.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./support/browser');
const { fakeLivekitMain } = require('./support/fake_livekit');

let h;
before(async () => { h = await startHarness(); });
after(() => h.close());

// Walks an object's prototype chain for a method name (own fields count too).
function describe(ns) {
  const enums = {};
  for (const name of ['RoomEvent', 'ParticipantEvent', 'TrackEvent', 'ConnectionState', 'DisconnectReason', 'DataPacket_Kind']) {
    enums[name] = ns[name];
  }
  enums['Track.Kind'] = ns.Track.Kind;
  enums['Track.Source'] = ns.Track.Source;
  enums['Track.StreamState'] = ns.Track.StreamState;
  const methods = (obj) => {
    const out = new Set(Object.keys(obj).filter((k) => typeof obj[k] === 'function'));
    for (let p = Object.getPrototypeOf(obj); p && p !== Object.prototype; p = Object.getPrototypeOf(p)) {
      for (const k of Object.getOwnPropertyNames(p)) {
        const d = Object.getOwnPropertyDescriptor(p, k);
        if (d && typeof d.value === 'function' && k !== 'constructor') out.add(k);
      }
    }
    return [...out];
  };
  const room = new ns.Room();
  const classes = Object.keys(ns).filter((k) => typeof ns[k] === 'function');
  const protoMethods = {};
  for (const k of classes) protoMethods[k] = methods(Object.create(ns[k].prototype));
  return {
    enums, classes, version: ns.version,
    room: methods(room), localParticipant: methods(room.localParticipant), protoMethods,
  };
}

test('the fake names only what the pinned library has, with the same values', async () => {
  const page = await h.open({ shell: false, livekit: 'real', path: '__blank.html' });
  await page.addScriptTag({ url: '/vendor/livekit-client.umd.js' });
  const real = await page.evaluate(`(${describe.toString()})(window.LivekitClient)`);
  const fake = await page.evaluate(`(${describe.toString()})((${fakeLivekitMain.toString()})().namespace)`);
  await page.closeAll();

  assert.equal(real.version, '2.22.1');
  assert.equal(fake.version, real.version);
  for (const [name, values] of Object.entries(fake.enums)) {
    for (const [key, value] of Object.entries(values)) {
      assert.equal(real.enums[name][key], value, `${name}.${key}`);
    }
  }
  for (const cls of fake.classes) assert.ok(real.classes.includes(cls), `class ${cls}`);
  for (const m of fake.room.filter((n) => !n.startsWith('_'))) assert.ok(real.room.includes(m), `Room#${m}`);
  for (const m of fake.localParticipant) {
    if (m.startsWith('_')) continue;
    assert.ok(real.localParticipant.includes(m), `LocalParticipant#${m}`);
  }
  const own = (m) => !m.startsWith('_');
  for (const cls of ['Track', 'LocalAudioTrack', 'RemoteAudioTrack', 'RemoteTrackPublication', 'RemoteParticipant']) {
    for (const m of fake.protoMethods[cls].filter(own)) {
      assert.ok(real.protoMethods[cls].includes(m), `${cls}#${m}`);
    }
  }
});

test('the fake covers every name the page relies on', () => {
  const { namespace: ns } = fakeLivekitMain();
  const events = ['ParticipantConnected', 'ParticipantDisconnected', 'TrackSubscribed', 'TrackUnsubscribed',
    'TrackStreamStateChanged', 'TrackUnmuted', 'TrackMuted', 'DataReceived', 'ActiveSpeakersChanged',
    'LocalTrackPublished', 'Reconnected', 'ParticipantPermissionsChanged', 'Disconnected'];
  for (const e of events) assert.equal(typeof ns.RoomEvent[e], 'string', `RoomEvent.${e}`);
  for (const s of ['Microphone', 'ScreenShare']) assert.equal(typeof ns.Track.Source[s], 'string', s);
  assert.equal(ns.DisconnectReason.DUPLICATE_IDENTITY, 2);
  for (const r of ['PARTICIPANT_REMOVED', 'ROOM_DELETED']) assert.equal(typeof ns.DisconnectReason[r], 'number', r);
  const room = new ns.Room();
  for (const m of ['connect', 'disconnect']) assert.equal(typeof room[m], 'function', m);
  for (const m of ['publishTrack', 'unpublishTrack', 'publishData', 'setScreenShareEnabled', 'getTrackPublication']) {
    assert.equal(typeof room.localParticipant[m], 'function', m);
  }
  assert.ok(room.remoteParticipants instanceof Map);
  assert.equal(typeof ns.LocalAudioTrack, 'function');
});
