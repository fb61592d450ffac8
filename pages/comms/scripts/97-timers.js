// The page's repeating timers, armed once at load whether or not anyone is signed
// in: each skips its work until an approved operator is in (and on the pending
// step, whose own 8 s check is the sign-in section's). Timers of equal period are
// armed, and tick, in this order. The secure text timers, the microphone device
// check and the cam watcher beacon are armed by their own sections.

(function armTimers() {
  tickClock();
  setInterval(() => { if (!beatRunning()) tickClock(); }, CLOCK_TICK_MS);
  setInterval(() => { refreshPresence(); }, PRESENCE_POLL_MS);
  setInterval(() => { pollOrders(); }, ORDERS_POLL_MS);
  setInterval(() => { refreshPendingRequests(); }, ACCESS_POLL_MS);
  setInterval(() => { pollStructure(); }, STRUCTURE_POLL_MS);
})();
