#!/bin/sh
# QUORIX @VERSION@ for Linux: a self-extracting installer. The program tree
# that `cmake --install` lays out (bin/quorix, the desktop entry, the crest
# icons, share/quorix/uninstall.sh) follows the line __QUORIX_PAYLOAD__ as a
# gzip'd tar. scripts/release.sh writes this file and signs it.
#
#   QUORIX_@VERSION@_x64-setup.exe [--prefix DIR]
#       installs under DIR (default ~/.local, or /usr/local as root).
#   QUORIX_@VERSION@_x64-setup.exe --passive
#       as the program's updater starts it: waits for the program to end,
#       replaces the installed program named by QUORIX_INSTALLED_PROGRAM, and
#       starts the new version.
#
# Each file is unpacked beside its place and renamed over it, the program
# last, so an install that fails or is cut short leaves the previous version
# runnable. The configuration and the log are never touched; what the
# installer did is appended to the program's log.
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

passive=0
prefix=''
while [ $# -gt 0 ]; do
  case $1 in
    --passive) passive=1 ;;
    --prefix)
      [ $# -ge 2 ] || { echo "--prefix needs a folder" >&2; exit 64; }
      prefix=$2
      shift ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 64 ;;
  esac
  shift
done

fail() {
  log "QUORIX $version was not installed: $*"
  exit 1
}

target=''
if [ $passive -eq 1 ]; then
  target=${QUORIX_INSTALLED_PROGRAM:-}
  case $target in
    /*/bin/quorix) prefix=${target%/bin/quorix} ;;
    *) fail "the updater named no installed program (QUORIX_INSTALLED_PROGRAM is '$target')" ;;
  esac
  # A copy run from a build folder is not replaced: only what an install laid out.
  [ -f "$prefix/share/quorix/uninstall.sh" ] \
    || fail "$target is not an installed copy; install this release with: $0 --prefix DIR"
  # The updater ends right after starting us; its files are replaced once it has.
  first=$PPID
  tries=0
  while [ $tries -lt 300 ]; do
    exe=$(readlink "/proc/$first/exe" 2>/dev/null) || break
    [ "$exe" = "$target" ] || [ "$exe" = "$target (deleted)" ] || break
    sleep 0.1
    tries=$((tries + 1))
  done
elif [ -z "$prefix" ]; then
  if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=${HOME:?HOME is not set}/.local; fi
fi
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac

log "QUORIX $version: installing into $prefix"
mkdir -p "$prefix" 2>/dev/null || fail "$prefix cannot be created"
[ -w "$prefix" ] || fail "this user cannot write to $prefix (install as its owner, or choose --prefix)"

# Leftovers of an install that was cut short.
for old in "$prefix"/.quorix-install.*; do
  [ -d "$old" ] && rm -rf "$old"
done
# Unpacked inside the prefix, so every rename below stays on one file system.
stage=$(mktemp -d "$prefix/.quorix-install.XXXXXX") || fail "no staging folder in $prefix"
trap 'rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM
payload=$(awk '/^__QUORIX_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload" ] || fail "this installer carries no program (damaged download?)"
tail -n +"$payload" "$0" | tar -xzf - --no-same-owner -C "$stage" \
  || fail "its program archive cannot be unpacked (damaged download?)"
[ -x "$stage/bin/quorix" ] || fail "its archive holds no program"
desktop="share/applications/$app_id.desktop"
if [ -f "$stage/$desktop" ]; then
  sed "s|^Exec=.*|Exec=$prefix/bin/quorix|" "$stage/$desktop" >"$stage/$desktop.tmp" \
    && mv "$stage/$desktop.tmp" "$stage/$desktop" || fail "the desktop entry cannot be written"
fi

# Everything but the program first; the program's rename is the switch.
files=$(cd "$stage" && find . -type f ! -path ./bin/quorix | sed 's|^\./||' | sort)
for f in $files bin/quorix; do
  mkdir -p "$prefix/$(dirname "$f")" || fail "$prefix/$(dirname "$f") cannot be created"
  mv -f "$stage/$f" "$prefix/$f" || fail "$prefix/$f cannot be replaced; the previous version stays"
done
sync "$prefix/bin/quorix" 2>/dev/null || true
log "QUORIX $version is installed in $prefix"

if [ $passive -eq 1 ]; then
  unset QUORIX_INSTALLED_PROGRAM
  log "starting $prefix/bin/quorix"
  "$prefix/bin/quorix" </dev/null >/dev/null 2>&1 &
fi
exit 0
__QUORIX_PAYLOAD__
