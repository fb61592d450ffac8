// The stored audio settings as the page loads them: whole percents clamped to
// each control's range, anything unreadable left at its default.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');

// [stored key, stored text (null: absent), variable, loaded value]
const ROWS = [
  ['quorix_mic_gain', null, 'micGainValue', 1],
  ['quorix_mic_gain', '85', 'micGainValue', 0.85],
  ['quorix_mic_gain', '200', 'micGainValue', 1.5],
  ['quorix_mic_gain', '-20', 'micGainValue', 0],
  ['quorix_mic_gain', 'loud', 'micGainValue', 1],
  ['quorix_mic_gain', '', 'micGainValue', 1],
  ['quorix_out_vol', '40', 'outVolume', 0.4],
  ['quorix_out_vol', '150', 'outVolume', 1],
  ['quorix_board_vol', '150', 'boardVolume', 1.3],
  ['quorix_board_vol', '120', 'boardVolume', 1.2],
  ['quorix_board_rx_vol', '0', 'boardReceiveVolume', 0],
  ['quorix_board_rx_vol', '101', 'boardReceiveVolume', 1],
  ['quorix_mic_ns', null, 'micNoiseSuppression', true],
  ['quorix_mic_ns', '1', 'micNoiseSuppression', true],
  ['quorix_mic_ns', '0', 'micNoiseSuppression', false],
  ['quorix_mic_ns', 'yes', 'micNoiseSuppression', false],
  ['quorix_mic_device', null, 'micDeviceId', ''],
  ['quorix_mic_device', 'usb-headset', 'micDeviceId', 'usb-headset'],
  ['quorix_out_device', 'desk-speakers', 'outDeviceId', 'desk-speakers'],
  ['quorix_out_device', 'default', 'outDeviceId', ''],
  ['quorix_mic_device_label', 'USB Headset', 'micDeviceLabel', 'USB Headset'],
  ['quorix_out_device_label', null, 'outDeviceLabel', ''],
  ['quorix_radio_fx', null, 'radioMix', 0],
  ['quorix_radio_fx', '125', 'radioMix', 1.25],
  ['quorix_radio_fx', '200', 'radioMix', 1.5],
  ['quorix_radio_fx', 'on', 'radioMix', 0],
];

test('a stored device means the one with its id, else the one with its name, else none', () => {
  const page = loadFragments(['00-prefs.js', '53-audio.js', '54-receive.js'], {});
  const devices = [
    { kind: 'audioinput', deviceId: 'default', label: 'Default - Headset' },
    { kind: 'audioinput', deviceId: 'a1', label: 'Headset' },
    { kind: 'audioinput', deviceId: 'a2', label: 'Webcam' },
    { kind: 'audiooutput', deviceId: 'o1', label: 'Headset' },
  ];
  // [label, id, name, device found]
  const rows = [
    ['by its id', 'a2', 'Headset', 'a2'],
    ['a new id: by its name', 'old-id', 'Webcam', 'a2'],
    ['another kind of the same name is not it', 'old-id', 'Speakers', null],
    ['not connected', 'old-id', 'USB Mic', null],
    ['no name kept: not found', 'old-id', '', null],
    ['no choice', '', 'Headset', null],
    ['the engine\'s default entry is no device of its own', 'default', '', null],
  ];
  for (const [label, id, name, want] of rows) {
    const found = page.run(`resolveDevice(${JSON.stringify(devices)}, 'audioinput', ${JSON.stringify(id)}, ${JSON.stringify(name)})`);
    assert.equal(found ? found.deviceId : null, want, label);
  }
});

test('stored audio settings load clamped to their ranges', () => {
  for (const [key, stored, name, want] of ROWS) {
    const page = loadFragments(['00-prefs.js', '53-audio.js', '54-receive.js'], {
      local: stored === null ? {} : { [key]: stored },
    });
    page.run('loadAudioPrefs()');
    assert.equal(page.run(name), want, `${key} = ${JSON.stringify(stored)}`);
  }
});
