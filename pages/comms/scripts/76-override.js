// COMMAND OVERRIDE: one button that puts a COMMAND operator on every net they
// are cleared for and opens the microphone there, hands-free. It joins the nets
// nobody was monitoring and publishes where nothing is published yet, and only
// then lets the gate open, so no net misses the start of an all-hands call.
// It is additive: ending it gives back only the nets it joined itself.

const overrideJoined = new Set(); // net ids override joined and owes back, in join order
let overrideGen = 0;

function overrideTargets() {
  return channels.filter((n) => !netRestricted(n));
}

function paintOverrideBtn() {
  const btn = document.getElementById('overrideBtn');
  if (!btn) return;
  let text = 'COMMAND OVERRIDE (all nets)';
  if (overrideArming) text = 'OVERRIDE ARMING — CONNECTING NETS…';
  else if (overrideActive) text = '● OVERRIDE ENGAGED — CLICK TO END';
  btn.classList.toggle('engaged', overrideActive);
  if (btn.textContent !== text) btn.textContent = text;
}

// The roster with its chat pane: LISTEN moved on nets the operator may be reading.
function paintOverrideSurfaces() {
  paintNetsSoon();
  paintRosterSoon();
  paintSoon(updateTxLabel);
}

function overrideLog(subject, text, who = 'SYSTEM') {
  addLog(who, subject, text, true);
}

// A run that was cancelled while its joins were in flight never claimed them:
// each net it reached goes back unless someone else has taken it meanwhile.
async function giveBackUnclaimed(ids) {
  await Promise.all(ids.map((id) => {
    const net = findNet(id);
    if (net && (net.listening || net.tx)) return Promise.resolve();
    return settleNet(id);
  }));
}

async function engageOverride() {
  if (!isCommand()) {
    overrideLog('COMMAND NET', 'override requires COMMAND clearance');
    return false;
  }
  if (!micGranted) {
    overrideLog('COMMAND NET', 'override requires mic access');
    return false;
  }
  overrideActive = true;
  overrideGen += 1;
  const gen = overrideGen;
  const s = session;
  // A disengage, a newer engagement or a sign-out ends this run.
  const current = () => gen === overrideGen && !s.ended;
  const targets = overrideTargets();
  const toJoin = targets.filter((n) => !n.listening).map((n) => n.id);
  overrideArming = targets.some((n) => !n.listening || !localPubs.has(n.id));
  paintOverrideBtn();
  for (const id of toJoin) findNet(id).pending = true;
  paintNetsSoon(toJoin);
  paintSoon(updateTxLabel);

  const failed = [];
  if (toJoin.length) {
    overrideLog('COMMAND NET', `override arming — joining ${toJoin.length} net(s) not currently monitored`);
    // All at once: one handshake of waiting, not one per net.
    const results = await Promise.allSettled(toJoin.map((id) => joinRoom(id)));
    const landed = [];
    toJoin.forEach((id, i) => {
      const net = findNet(id);
      if (net) net.pending = false;
      if (results[i].status === 'rejected') {
        const name = net ? net.name : String(id);
        failed.push(name);
        overrideLog(name, `override could not join: ${errorText(results[i].reason)}`);
        return;
      }
      // Already listening: a LISTEN, a TX or an order shared the join, and the
      // net is theirs.
      if (net && net.listening) return;
      if (!current()) {
        landed.push(id);
        return;
      }
      if (net) net.listening = true;
      overrideJoined.add(id);
    });
    if (!current()) {
      await giveBackUnclaimed(landed);
      paintOverrideSurfaces();
      return false;
    }
  }

  const toPublish = overrideTargets().filter((n) => n.listening && rooms.has(n.id) && !localPubs.has(n.id)).map((n) => n.id);
  if (toPublish.length && micGranted) {
    const results = await Promise.allSettled(toPublish.map((id) => ensurePublished(id)));
    toPublish.forEach((id, i) => {
      if (results[i].status !== 'rejected') return;
      const name = netTitle(id);
      failed.push(name);
      overrideLog(name, `override could not open a channel to this net: ${errorText(results[i].reason)}`);
    });
  }
  // A disengage during the publishes has already given the joined nets back.
  if (!current()) {
    paintOverrideSurfaces();
    return false;
  }

  overrideArming = false;
  paintOverrideBtn();
  const live = overrideTargets().filter((n) => n.listening).length;
  overrideLog('COMMAND NET', `*** PRIORITY OVERRIDE ENGAGED — LIVE ON ${live} NET(S) ***`, 'ACTUAL');
  if (failed.length) overrideLog('COMMAND NET', `override is NOT reaching: ${failed.join(', ')}`);
  await applyTrackStates();
  paintOverrideSurfaces();
  return current();
}

async function disengageOverride(reason) {
  if (!overrideActive && !overrideArming) return false;
  overrideActive = false;
  overrideArming = false;
  overrideGen += 1;
  const gen = overrideGen;
  const s = session;
  const current = () => gen === overrideGen && !s.ended;
  // Silence first, at once: no room is left while its microphone may still be open.
  const pass = applyTrackStates();
  paintOverrideBtn();
  overrideLog('COMMAND NET', `override disengaged${reason ? ` — ${reason}` : ''}`);
  await pass;
  // Engaged again meanwhile: the new engagement holds these nets now and gives
  // them back when it ends. Signed out: sign-out leaves every room itself.
  if (!current()) return true;
  await releaseOverrideNets(current);
  paintOverrideSurfaces();
  return true;
}

async function releaseOverrideNets(current) {
  for (const id of Array.from(overrideJoined)) {
    if (!current()) return;
    overrideJoined.delete(id);
    const net = findNet(id);
    // Armed while override held it: the operator's now. Joined is not live.
    if (net && net.tx) continue;
    if (net) {
      net.listening = false;
      net.tx = false;
      net.pending = false;
    }
    try {
      await settleNet(id);
    } catch (err) {
      console.warn('[quorix] override could not leave', id, errorText(err));
    }
  }
}

// Sign-out leaves every room itself; override only forgets.
function resetOverrideForSignOut() {
  overrideActive = false;
  overrideArming = false;
  overrideJoined.clear();
  overrideGen += 1;
}

onSignOut('override', () => {
  resetOverrideForSignOut();
  paintOverrideBtn();
});

(function wireOverride() {
  wire('overrideBtn', 'click', () => {
    if (overrideActive || overrideArming) disengageOverride();
    else engageOverride();
  });
  paintOverrideBtn();
})();
