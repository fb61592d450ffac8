// Sections of the page that are not built yet. The sections above call these
// names directly; until a section lands, its names stand here doing nothing and
// answering what "nothing there yet" means to the caller. A section that lands
// deletes its names from this list (the page lint refuses a name declared twice),
// so this is the one place that says what is still missing.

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

