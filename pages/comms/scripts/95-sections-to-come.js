// Sections of the page that are not built yet. The sections above call these
// names directly; until a section lands, its names stand here doing nothing and
// answering what "nothing there yet" means to the caller. A section that lands
// deletes its names from this list (the page lint refuses a name declared twice),
// so this is the one place that says what is still missing.

// Soundboard net picker, repainted when the net list changes.
function renderBoard() {}

// Receive chain, squelch tail and duplicate suppression.
function buildRadioGraph() { return null; }
function teardownRadioGraph() {}
function revisitDupWinnersFor() {}
function armSquelch() {}
function disarmSquelch() { return false; }
function playSquelch() {}
function noteTransmitStart() {}
function noteTransmitStop() { return null; }
// The page's audio context and master volume; none yet, so the notice tone is silent.
function ensureAudioCtx() { return null; }
function ensureMasterGain() { return null; }

// Soundboard: the clip playing now, read by the transmit gate.
let soundboardPlaying = null;
function updateBoardButton() {}
function handleBoardMarkerData() {}
function forgetBoardRx() {}
function clearNetBoardRx() {}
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

// Net chat.
function renderNetChat() {}
function loadNetChatHistory() {}
function markNetChatUnloaded() {}
function handleNetChatData() {}
function clearNetChatState() {}

// Secure text.
function refetchThreads() {}
function renderThreadList() {}
function loadThreadMessages() {}
function loadAndRenderMessages() {}
function resetSecureTextCaches() {}
function setDefaultClassification() {}
function primeClassificationLevels() {}
function clearSecureTextResidue() {}

// Command override.
function disengageOverride() {}
function resetOverrideForSignOut() {}
function paintOverrideBtn() {}

// Microphone capture: releasing the device at LOG OUT. Until the capture section
// lands, the stand-in capture's stream is stopped here.
function stopMicCapture() {
  micGen += 1;
  stopStream(micRawStream);
  micRawStream = null;
  micStream = null;
  setMicStatus('mic access required to transmit', '', 'MIC NOT REQUESTED', 'idle');
  showEl('micBtn', true);
}
