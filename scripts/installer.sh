#!/bin/sh
# QUORIX @VERSION@ for Linux: a self-extracting installer. The program tree
# that `cmake --install` lays out (bin/quorix, the desktop entry, the crest
# icons, share/quorix/uninstall.sh) follows the line __QUORIX_PAYLOAD__ as a
# gzip'd tar. scripts/release.sh writes this file and signs it.
#
#   QUORIX_@VERSION@_x64-setup.exe [--prefix DIR]
#       installs under DIR (default ~/.local, or /usr/local as root).
#   QUORIX_@VERSION@_x64-setup.exe --passive
#       as the program's updater starts it: waits for the program that started
#       it (QUORIX_PROGRAM_PID) to end, replaces the installed program named by
#       QUORIX_INSTALLED_PROGRAM and starts the new version. If it cannot, it
#       starts the version still installed and tells it why. A program that has
#       not ended after QUORIX_INSTALL_WAIT seconds (default 60) is left
#       running, and nothing is installed.
#
# Each file is unpacked beside its place and renamed over it, the program
# last, so an install that fails or is cut short leaves the previous version
# runnable. One installer at a time works on a prefix. The configuration and
# the log are never touched; what the installer did is appended to the
# program's log.
set -u
version='@VERSION@'
app_id=net.quorix.client

conf_base=${APPDATA:-}
[ -n "$conf_base" ] || conf_base=${XDG_CONFIG_HOME:-}
[ -n "$conf_base" ] || conf_base=${HOME:+$HOME/.config}
log_dir=${conf_base:+$conf_base/$app_id}

log() {
  printf '[install] %s\n' "$*" >&2
  [ -n "$log_dir" ] || return 0
  # Owner-only, as the program makes them: the log may name the server.
  (umask 077 && mkdir -p "$log_dir" && printf '[install] %s\n' "$*" >>"$log_dir/quorix.log") 2>/dev/null || true
}

usage_error() {
  echo "$* (see --help)" >&2
  exit 64
}

# @PREFIX_FILES@

passive=0
prefix=''
while [ $# -gt 0 ]; do
  case $1 in
    --passive) passive=1 ;;
    --prefix)
      [ $# -ge 2 ] || usage_error "--prefix needs a folder"
      prefix=$2
      shift ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) usage_error "unknown argument $1" ;;
  esac
  shift
done

# Set once the program that handed over has ended: from then on a failure
# starts the version still installed, so the operator is never left without it.
target=''
restart=0
start_program() {
  unset QUORIX_INSTALLED_PROGRAM QUORIX_PROGRAM_PID
  log "starting $1"
  # Standard input, output and error only, as the program starts others (and
  # so this installer, with nothing else): the lock on the prefix stays here,
  # not with a program that runs all evening and keeps the next install out.
  "$1" </dev/null >/dev/null 2>&1 9<&- &
}

fail() {
  log "QUORIX $version was not installed: $*"
  if [ $restart -eq 1 ] && [ -x "$target" ]; then
    # Told why, that run does not hand this version over again.
    export QUORIX_INSTALL_FAILED="$version" QUORIX_INSTALL_FAILED_REASON="$*"
    start_program "$target"
  fi
  exit 1
}

# Runs a command; if it fails, the install ends with WHAT and the command's own
# first complaint (a full disk says so, instead of a guess).
attempt() {
  what=$1
  shift
  err=$("$@" 2>&1 >/dev/null) || fail "$what: $(printf '%s\n' "${err:-it failed without saying why}" | head -n 1)"
}

# Whether process PID still runs the installed program (a number taken over
# by another program counts as ended).
runs_program() {
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [ "$exe" = "$target" ] || [ "$exe" = "$target (deleted)" ]
}

if [ $passive -eq 1 ]; then
  target=${QUORIX_INSTALLED_PROGRAM:-}
  case $target in
    /*/bin/quorix) prefix=${target%/bin/quorix} ;;
    *) fail "the updater named no installed program (QUORIX_INSTALLED_PROGRAM is '$target')" ;;
  esac
  pid=${QUORIX_PROGRAM_PID:-}
  case $pid in
    '' | *[!0-9]*) fail "the updater named no process to wait for (QUORIX_PROGRAM_PID is '$pid')" ;;
  esac
  wait_s=${QUORIX_INSTALL_WAIT:-60}
  case $wait_s in
    '' | *[!0-9]*) wait_s=60 ;;
  esac
  # The program ends right after starting us; its files are replaced once it has.
  runs_program "$pid" && log "waiting for QUORIX (process $pid) to end"
  tenths=0
  while runs_program "$pid"; do
    if [ $tenths -ge $((wait_s * 10)) ]; then
      # It still runs: replacing it now would start a second copy beside it.
      log "QUORIX $version was not installed: the running QUORIX (process $pid) did not end within $wait_s s; it keeps running unchanged"
      exit 1
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  restart=1
  # A copy run from a build folder is not replaced: only what an install laid out.
  [ -f "$prefix/share/quorix/uninstall.sh" ] \
    || fail "$target is not an installed copy; install this release with: $0 --prefix DIR"
elif [ -z "$prefix" ]; then
  if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=${HOME:?HOME is not set}/.local; fi
fi
# The shell expands a ~ only at the start of a word, not after --prefix=.
# shellcheck disable=SC2088 # these are the literal ~ it left
case $prefix in
  '~') prefix=${HOME:?HOME is not set} ;;
  '~/'*) prefix=${HOME:?HOME is not set}/${prefix#'~/'} ;;
  '~'*) usage_error "--prefix $prefix: give the folder in full (only ~ and ~/ stand for your home folder)" ;;
esac
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
why=$(prefix_refusal "$prefix")
[ -z "$why" ] || fail "$why"

log "QUORIX $version: installing into $prefix"
attempt "$prefix cannot be created" mkdir -p "$prefix"
[ -w "$prefix" ] || fail "this user cannot write to $prefix (install as its owner, or choose --prefix)"

# One installer at a time on a prefix: another one's staging folder is not a
# leftover to sweep, and the two would replace each other's files.
if ! command -v flock >/dev/null 2>&1; then
  log "flock (util-linux) is missing: nothing keeps another installer out of $prefix meanwhile"
else
  # A redirection that fails on exec would end the shell without a word.
  [ -r "$prefix" ] || fail "this user cannot read $prefix (install as its owner, or choose --prefix)"
  exec 9<"$prefix"
  if ! flock -n 9; then
    log "another QUORIX installer is at work in $prefix; waiting for it"
    flock -w 300 9 || fail "another QUORIX installer has been at work in $prefix for five minutes; try again once it is done"
  fi
fi

# Leftovers of an install that was cut short.
for old in "$prefix"/.quorix-install.*; do
  [ -d "$old" ] && rm -rf "$old"
done
# Unpacked inside the prefix, so every rename below stays on one file system.
stage=''
trap '[ -z "$stage" ] || rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM
made=$(mktemp -d "$prefix/.quorix-install.XXXXXX" 2>&1) || fail "no staging folder can be made in $prefix: $made"
stage=$made
payload=$(awk '/^__QUORIX_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload" ] || fail "this installer carries no program (download it again)"
unpack() { tail -n +"$payload" "$0" | tar -xzf - --no-same-owner -C "$stage"; }
if ! err=$(unpack 2>&1); then
  # A damaged download, or a folder that takes no more (a full disk)?
  tail -n +"$payload" "$0" | gzip -t 2>/dev/null \
    || fail "its program archive is damaged (download the installer again)"
  # tar tells only that a write came up short; writing as much again says why.
  room=$(tail -n +"$payload" "$0" | gzip -dc | dd of="$stage/.room" bs=65536 2>&1 | sed -n 's/^dd: .*: //p' | head -n 1)
  rm -f "$stage/.room"
  fail "its program cannot be unpacked in $prefix: ${room:-$(printf '%s\n' "$err" | head -n 1)}"
fi
[ -x "$stage/bin/quorix" ] || fail "its archive holds no program"

# Everything but the program first; the program's rename is the switch.
files=$(cd "$stage" && find . -type f ! -path ./bin/quorix | sed 's|^\./||' | sort)
# shellcheck disable=SC2086 # the payload's own names, without blanks
attempt "the desktop entry and the uninstall script cannot be written" write_prefix_files "$prefix" "$stage" $files bin/quorix
for f in $files bin/quorix; do
  attempt "$prefix/$(dirname "$f") cannot be created" mkdir -p "$prefix/$(dirname "$f")"
  attempt "$prefix/$f cannot be replaced; the previous version stays" mv -f "$stage/$f" "$prefix/$f"
done
sync "$prefix/bin/quorix" 2>/dev/null || true
log "QUORIX $version is installed in $prefix"

if [ $passive -eq 1 ]; then
  unset QUORIX_INSTALL_FAILED QUORIX_INSTALL_FAILED_REASON
  start_program "$prefix/bin/quorix"
fi
exit 0
__QUORIX_PAYLOAD__
