# Sourced by scripts that end processes they did not start or may have seen
# end. A process number names a process only until that process has ended and
# been reaped: a busy machine hands the number on within a minute or two. So a
# process is known by its number and its start time together (field 22 of
# /proc/PID/stat), which no later process shares.

# Prints the start time of process $1; nothing once it is gone.
start_time() {
  local stat f
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The fields after the command, which may hold spaces and parentheses itself.
  read -ra f <<<"${stat##*) }"
  printf '%s\n' "${f[19]}"
}

# kill_if_same SIGNAL PID START: sends SIGNAL to PID only if it is still the
# process that started at START. Never fails, for callers under set -e.
kill_if_same() {
  [ -n "$3" ] && [ "$(start_time "$2")" = "$3" ] && kill "-$1" "$2" 2>/dev/null
  return 0
}
