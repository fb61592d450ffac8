// LOG OUT: takes the operator off the air and out of every room, then signs out.
// Every other way out of a session (a dead or withdrawn account found by a check,
// the pending step's "Sign out") ends in signOut, which silences and leaves the
// same way without waiting. Both go off the air through the same sign-out steps.

// The longest LOG OUT waits, in all, for joins still connecting. A join that
// lands later belongs to the session that ended and is never registered.
const LOGOUT_JOIN_WAIT_MS = 5000;
const LOGOUT_LEAVE_PASSES = 3;

let logoutInFlight = null;

function waitForJoins(deadline, s) {
  const joins = Array.from(s.joins.values());
  const left = deadline - Date.now();
  if (!joins.length || left <= 0) return Promise.resolve();
  let timer = null;
  return Promise.race([
    // Settled, not succeeded: a join that fails never aborts the logout.
    Promise.allSettled(joins),
    new Promise((resolve) => { timer = setTimeout(resolve, left); }),
  ]).finally(() => clearTimeout(timer));
}

async function leaveEveryRoom(s) {
  const deadline = Date.now() + LOGOUT_JOIN_WAIT_MS;
  let left = 0;
  for (let pass = 0; pass < LOGOUT_LEAVE_PASSES; pass += 1) {
    await waitForJoins(deadline, s);
    if (s.ended) break;
    const ids = Array.from(rooms.keys());
    if (!ids.length) break;
    // A click on the rail or an order in flight may have set a flag again.
    let relit = false;
    for (const id of ids) {
      const net = findNet(id);
      if (net && (net.listening || net.tx)) {
        net.listening = false;
        net.tx = false;
        relit = true;
      }
    }
    if (relit) await applyTrackStates();
    for (const id of ids) {
      await settleNet(id);
      if (!rooms.has(id)) left += 1;
    }
  }
  return left;
}

async function logOut() {
  if (logoutInFlight) return logoutInFlight;
  const s = session;
  if (!s.user) return undefined;
  const ok = await customConfirm('LOG OUT', 'End your session? Voice connections on this device will be closed.', s);
  if (!ok || s.ended) return undefined;
  logoutInFlight = runLogout(s).finally(() => { logoutInFlight = null; });
  return logoutInFlight;
}

async function runLogout(s = session) {
  // The desktop program releases held hotkeys on this, never on the click.
  try { window.dispatchEvent(new Event('quorix:logout-confirmed')); } catch (e) { /* no listener, no harm */ }
  // The polls stop here rather than after the teardown: an orders poll inside it
  // could claim an order for a session that is ending.
  s.live = false;
  // A sign-out that lands meanwhile (a dead session found by a poll) has done the
  // rest, and whoever signs in after it is not this LOG OUT's to end.
  await goOffAir();
  if (s.ended) return;
  clearNetFlags();
  const left = await leaveEveryRoom(s).catch((e) => {
    console.warn('[quorix] leaving the rooms at logout', errorText(e));
    return 0;
  });
  if (s.ended) return;
  shellDiag(`signed out — left ${left} net(s)`);
  // The rest (the microphone, keys, caches, repaints) is every sign-out's.
  signOut();
}

(function wireLogout() {
  wire('logoutBtn', 'click', () => { logOut(); });
})();
