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

// Zarezero Dod: publishing, viewing, watchers, directory, freeze recovery.
function updateShareButton() {}
function updateCamLiveButton() {}
function updateCamDirectoryButton() {}
function ownShareIsOn() { return false; }
function stopOwnShare() {}
function stopOwnShareOn() {}
function clearShareStarting() {}
function addRemoteShare() {}
function removeRemoteShare() {}
function releaseNetShares() {}
function noteShareStreamState() {}
function dropShareRetryStamps() {}
function liveRemoteShares() { return []; }
function camTagWho() { return []; }
function camIdentitiesOn() { return []; }
function camPreviewReady() { return false; }
function attachCamPreview() {}
function releaseCamPreviewsExcept() {}
function releaseRosterCamPreviews() {}
function openCamViewerOn() {}
function handleCamviewData() {}
function forgetCamWatcher() {}
function forgetNetCamWatchers() {}
function setOverlayCamWatch() {}
function camDirectoryOpen() { return false; }
function renderCamDirectory() {}

// Command override.
function disengageOverride() {}
function resetOverrideForSignOut() {}
function paintOverrideBtn() {}
