// Sections of the page that are not built yet. The sections above call these
// names directly; until a section lands, its names stand here doing nothing and
// answering what "nothing there yet" means to the caller. A section that lands
// deletes its names from this list (the page lint refuses a name declared twice),
// so this is the one place that says what is still missing.

// Soundboard net picker, repainted when the net list changes.
function renderBoard() {}

// Soundboard: the clip playing now, read by the transmit gate.
let soundboardPlaying = null;
function updateBoardButton() {}
function handleBoardMarkerData() {}
function forgetBoardRx() {}
function clearNetBoardRx() {}
// The factor on a sender's voice while their clip plays; no markers yet, so none.
function boardRxScale() { return 1; }
// Moves a playing clip onto a rebuilt microphone chain; no clip can play yet.
function reattachBoardClip() {}
function stopSoundboardForSignOut() {}
function clearAllBoardRx() {}

// Update notice, session restore and what's new.
function loadShellVersion() { return Promise.resolve(null); }
function noteAdvertisedVersion() {}
function noteUpdateAvailable() {}
function updateFailed() {}
function captureSessionSnapshot() { return null; }
function maybeRestoreSession() {}
function maybeShowWhatsNew() {}
// Answers whether it took the page over (it reloads it); nothing to take over yet.
function reloadUnderNewCallsign() { return false; }

// Command override.
function disengageOverride() {}
function resetOverrideForSignOut() {}
function paintOverrideBtn() {}
