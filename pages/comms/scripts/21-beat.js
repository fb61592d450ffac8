// The beat: every state look that pulses (level bars, the dial's rings, live
// tags, glowing buttons, a join in flight) steps on one shared timer instead of
// animating every display refresh. On a machine without a GPU each new frame is
// a full-window composite in the program, so a pulse costs BEAT_PHASES frames a
// second here instead of one per refresh. The styles draw each phase from the
// data-beat attribute of the element in that state (90-motion.css): a step
// restyles those elements alone, where a phase on the root would have every
// element any beat rule names restyled, a millisecond a step. The timer runs
// only while an element in such a state is in the document, so nothing ticks at
// rest.

const BEAT_MS = 250;
const BEAT_PHASES = 4;
// The states that pulse; the styles name the same ones.
const BEAT_SELECTOR = [
  '.peer-card.transmitting .lvl',
  '.ptt-wrap.transmitting',
  '.tag.ovr:not([hidden])',
  '.tag.hold:not([hidden])',
  '.tag.cam:not([hidden])',
  '.hbtn.cam-live:not([hidden])',
  '.ch-btn.working',
  '.open-mic-btn.live',
  '.override-btn.engaged',
  '.classify-bar.critical',
].join(', ');

let beatTimer = null;
let beatPhase = 0;
let beatTargets = [];
const beatReduced = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;

function beatRunning() {
  return beatTimer !== null;
}

function stopBeat() {
  clearInterval(beatTimer);
  beatTimer = null;
  for (const el of beatTargets) delete el.dataset.beat;
  beatTargets = [];
}

// While the beat runs the clock moves on its ticks, so the clock's second shares
// a beat frame instead of costing one of its own (97-timers.js).
function beatTick() {
  beatPhase = (beatPhase + 1) % BEAT_PHASES;
  const phase = String(beatPhase);
  for (const el of beatTargets) el.dataset.beat = phase;
  tickClock();
}

// A state that starts shows its own look at once (phase 0, or the phase the
// others are at) and steps from there; the last one to end stops the beat at once.
function settleBeat() {
  const targets = beatReduced && beatReduced.matches ? [] : Array.from(document.querySelectorAll(BEAT_SELECTOR));
  if (!targets.length) {
    if (beatTimer) stopBeat();
    return;
  }
  if (!beatTimer) {
    beatPhase = 0;
    beatTimer = setInterval(beatTick, BEAT_MS);
  }
  const phase = String(beatPhase);
  for (const el of beatTargets) if (!targets.includes(el)) delete el.dataset.beat;
  for (const el of targets) if (el.dataset.beat !== phase) el.dataset.beat = phase;
  beatTargets = targets;
}

// States come and go through classes and the hidden attribute, set by many
// sections, and with the elements that carry them; one observer hears all of
// them. Text changing (the clock each second, a role line) changes no state.
function changesStates(record) {
  if (record.type !== 'childList') return true;
  for (const list of [record.addedNodes, record.removedNodes]) {
    for (const node of list) if (node.nodeType === Node.ELEMENT_NODE) return true;
  }
  return false;
}

new MutationObserver((records) => {
  if (records.some(changesStates)) settleBeat();
}).observe(document.documentElement, {
  subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'hidden'],
});
