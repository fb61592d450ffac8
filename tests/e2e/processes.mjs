// The machine's processes as /proc shows them, and signals that reach only the
// process meant. A process number names a process only until that process has
// ended and been reaped: a busy machine (pid_max 32768, hundreds of engine
// processes and threads a run) gives the number to another process within a
// minute or two, and kill() on a thread's number ends that thread's whole
// process. So a child of our own is signalled through its ChildProcess, which
// never signals once it has reaped it (signalGroup for its process group), and
// any other process through the record of it found in /proc: its number and
// its start time together, which no later process shares (signalIfSame).
// Node's modules only: the install tests and the tools use it too.
import fs from 'node:fs';

// A file of /proc/PID, or '' once the process is gone.
export function readProc(pid, file) {
  try { return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'); } catch { return ''; }
}

// The fields of /proc/PID/stat after the command's closing parenthesis, from
// the state (field 3) on; null once the process is gone.
function statOf(pid) {
  const stat = readProc(pid, 'stat');
  return stat ? stat.slice(stat.lastIndexOf(')') + 2).split(' ') : null;
}

// Its id, parent, process group, state (R, S, Z, ...), CPU ticks (user and
// system) and start time (field 22, clock ticks since boot); null once gone.
function record(pid, f = statOf(pid)) {
  return f && { pid: Number(pid), state: f[0], ppid: Number(f[1]), pgrp: Number(f[2]), cpu: Number(f[11]) + Number(f[12]), start: f[19] };
}

// The process that has the number `pid` now, as a record for signalIfSame;
// null if none has.
export const found = (pid) => record(pid);

// Every process of the machine, as found.
export function processTable() {
  const out = [];
  for (const e of fs.readdirSync('/proc')) {
    const p = /^\d+$/.test(e) && record(e);
    if (p) out.push(p);
  }
  return out;
}

// The processes running the file `exe` (a program another one started, which
// the test finds by its file), as found.
export const processesRunning = (exe) => processTable().filter((p) => {
  try { return fs.readlinkSync(`/proc/${p.pid}/exe`) === exe; } catch { return false; }
});

// Whether the process with this number runs (not ended, not a zombie).
export const running = (pid) => (statOf(pid)?.[0] ?? 'Z') !== 'Z';

// The process found as `p` as it is now, while its number is still its own
// (the same start time); null once it is gone or its number was handed on.
function sameNow(p) {
  const now = record(p.pid);
  return now && now.start === p.start ? now : null;
}

// Whether the process found as `p` still runs: its number not handed on since.
export function stillRuns(p) {
  const now = sameNow(p);
  return !!now && now.state !== 'Z';
}

// Sends `signal` to the process found as `p` if it is still that process (its
// number has the same start time), or with group: true to its process group,
// which the process found keeps in being; answers whether it was sent.
export function signalIfSame(p, signal, { group = false } = {}) {
  const now = sameNow(p);
  if (!now) return false;
  try {
    process.kill(group ? -now.pgrp : p.pid, signal);
    return true;
  } catch {
    return false;
  }
}

// Sends `signal` to the process group of our child `child` (started with
// detached: true, so it leads a group of its own) while the child has not
// been reaped: until then its number, and so its group's, is no other's. Node
// reaps only between callbacks, so the check holds until the kill below.
export function signalGroup(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return false;
  try {
    process.kill(-child.pid, signal);
    return true;
  } catch {
    return false;
  }
}

// `root` and every process below it, from each process's parent.
export function processTree(root, table = processTable()) {
  const keep = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of table) if (!keep.has(p.pid) && keep.has(p.ppid)) { keep.add(p.pid); grew = true; }
  }
  return table.filter((p) => keep.has(p.pid));
}

// Every process below `root`.
export const descendants = (root) => processTree(root).map((p) => p.pid).filter((pid) => pid !== root);
