// The header clock, and the time of day every log line carries. It sits below
// the beat (21-beat.js), whose ticks move it while the beat runs; its own timer
// is armed with the others (97-timers.js).

const CLOCK_TICK_MS = 1000;

function clockText(d) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function tickClock() {
  const clock = document.getElementById('clock');
  if (!clock) return;
  const text = clockText(new Date());
  if (clock.textContent !== text) clock.textContent = text;
}
