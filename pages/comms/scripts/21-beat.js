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
//
// The elements that can take such a state register with beatWatch when they are
// made (the few fixed ones below, by id): each is watched alone, so a change
// anywhere else in the page (thousands of roster cards and rail rows) costs the
// beat nothing, and a change to one of them looks at that one only.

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
const beatLive = new Set();        // elements in a pulsing state now
const beatTargets = new WeakMap(); // watched element -> the elements its state decides
const beatUnplaced = new Set();    // registered before being put in the document
let beatUnplacedFrame = 0;
const beatReduced = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;

function beatRunning() {
  return beatTimer !== null;
}

function stopBeat() {
  clearInterval(beatTimer);
  beatTimer = null;
  for (const node of beatLive) delete node.dataset.beat;
  beatLive.clear();
}

// While the beat runs the clock moves on its ticks, so the clock's second shares
// a beat frame instead of costing one of its own (97-timers.js). An element that
// left the document stops stepping here.
function beatTick() {
  beatPhase = (beatPhase + 1) % BEAT_PHASES;
  const phase = String(beatPhase);
  for (const node of beatLive) {
    if (node.isConnected) node.dataset.beat = phase;
    else beatLive.delete(node);
  }
  if (!beatLive.size) stopBeat();
  tickClock();
}

function beatPulses(node) {
  return node.isConnected && !(beatReduced && beatReduced.matches) && node.matches(BEAT_SELECTOR);
}

// One element looked at again: a state that starts shows its own look at once
// (the phase the others are at) and steps from there.
function beatCheck(node) {
  if (beatPulses(node)) {
    if (beatLive.has(node)) return;
    beatLive.add(node);
    if (beatTimer) node.dataset.beat = String(beatPhase);
  } else if (beatLive.delete(node)) {
    delete node.dataset.beat;
  }
}

// The first state starts the beat at phase 0; the last one to end stops it at once.
function settleBeat() {
  if (!beatLive.size) {
    if (beatTimer) stopBeat();
    return;
  }
  if (beatTimer) return;
  beatPhase = 0;
  for (const node of beatLive) node.dataset.beat = '0';
  beatTimer = setInterval(beatTick, BEAT_MS);
}

const beatObserver = new MutationObserver((records) => {
  for (const r of records) for (const node of beatTargets.get(r.target) || []) beatCheck(node);
  settleBeat();
});

function beatLookAtUnplaced() {
  beatUnplacedFrame = 0;
  for (const node of beatUnplaced) beatCheck(node);
  beatUnplaced.clear();
  settleBeat();
}

// `node` may take a pulsing state; `watched` (itself unless given) is the element
// whose class or hidden attribute carries that state. Looked at once the task
// that made it has put it in the document, or else at the next frame.
/* exported beatWatch */
function beatWatch(node, watched = node) {
  const list = beatTargets.get(watched);
  if (!list) {
    beatTargets.set(watched, [node]);
    beatObserver.observe(watched, { attributes: true, attributeFilter: ['class', 'hidden'] });
  } else if (!list.includes(node)) {
    list.push(node);
  }
  queueMicrotask(() => {
    if (!node.isConnected) {
      beatUnplaced.add(node);
      if (!beatUnplacedFrame) beatUnplacedFrame = requestAnimationFrame(beatLookAtUnplaced);
      return;
    }
    beatCheck(node);
    settleBeat();
  });
}

for (const id of ['pttWrap', 'camLiveBtn', 'overrideBtn', 'openMicBtn', 'classifyBar']) {
  const node = document.getElementById(id);
  if (node) beatWatch(node);
}
