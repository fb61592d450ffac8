#!/usr/bin/env bash
# Runs the README's test command (or another command) on Debian 13 (trixie) in a
# chroot, for a Debian 12 machine that has no Debian 13 at hand. As root:
#
#   bash scripts/debian13.sh [--root DIR] [--keep-build] [-- COMMAND...]
#
# The chroot (DIR, default /var/tmp/quorix-trixie, kept outside the repository)
# is made on the first run with debootstrap from the Debian mirror this machine's
# apt sources name (the run stops if they name none), marked as made here, and
# kept for later runs. An existing DIR without that mark (/, another system, a
# chroot from before the mark) is refused: the run ends processes rooted in DIR. Each run clones the current commit (committed
# work only) into /root/quorix inside it and runs COMMAND there, by default
# `bash scripts/test.sh`, which installs the packages it needs as on a fresh
# machine. --keep-build updates the last run's clone and keeps its build/ and
# node_modules/ (a faster rerun; the default starts from a clean clone).
# QUORIX_CPUS caps the jobs (scripts/cpus.sh). /proc, /sys, /dev/pts and
# /dev/shm are mounted for the run and unmounted when it ends, failed or
# interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. scripts/processes.sh

root=/var/tmp/quorix-trixie
keep_build=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --keep-build) keep_build=1; shift ;;
    --) shift; break ;;
    *) echo "usage: bash scripts/debian13.sh [--root DIR] [--keep-build] [-- COMMAND...]" >&2; exit 2 ;;
  esac
done
command=("$@")
[ ${#command[@]} -eq 0 ] && command=(bash scripts/test.sh)

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13.sh needs root (debootstrap, mount, chroot); run it with sudo." >&2
  exit 1
fi
root=$(realpath -m "$root")
case "$root/" in
  "$repo"/*) echo "the chroot must live outside the repository: $root" >&2; exit 2 ;;
esac
# Only a chroot this script made is used: the run mounts into it, replaces files
# in it, and on exit ends every process whose root it is.
marker=.quorix-debian13-chroot
if [ "$root" = / ]; then
  echo "refusing --root /: that is this machine, not a chroot; name a new folder (default /var/tmp/quorix-trixie)" >&2
  exit 2
fi
if [ -e "$root" ] && [ ! -f "$root/$marker" ]; then
  echo "refusing --root $root: it exists and this script did not make it (no $root/$marker)." >&2
  echo "Name a folder that does not exist yet, remove this one, or, if it is a Debian 13 chroot an" >&2
  echo "earlier version of this script made, mark it by hand: touch $root/$marker" >&2
  exit 2
fi
if [ -e "$root" ] && [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "$root was made here but holds no usr/bin/apt-get (a broken chroot): remove it to make it again" >&2
  exit 1
fi
for tool in debootstrap git; do
  command -v "$tool" >/dev/null || { echo "debian13.sh needs $tool (apt-get install $tool)" >&2; exit 1; }
done
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not part of the run; it tests $(git rev-parse --short HEAD)" >&2
fi

# The Debian mirrors this machine's apt reads: the entries for its own release
# (one-line or deb822 sources) with the main component.
source_list=/etc/apt/sources.list
source_parts=/etc/apt/sources.list.d/
eval "$(apt-config shell source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d)"
source_files=()
for f in "$source_list" "$source_parts"*.list "$source_parts"*.sources; do
  [ -f "$f" ] && source_files+=("$f")
done
apt_entries() {  # "URI SUITE COMPONENTS..." for each enabled deb entry
  local f
  for f in "${source_files[@]}"; do
    case "$f" in
      *.sources)
        awk 'BEGIN { RS = ""; FS = "\n" }
          { types = uris = suites = comps = ""; enabled = "yes"
            for (i = 1; i <= NF; i++) {
              if ($i ~ /^[ \t]*#/ || $i !~ /:/) continue
              key = tolower($i); sub(/[ \t]*:.*/, "", key)
              val = $i; sub(/^[^:]*:[ \t]*/, "", val)
              if (key == "types") types = val; else if (key == "uris") uris = val
              else if (key == "suites") suites = val; else if (key == "components") comps = val
              else if (key == "enabled") enabled = tolower(val)
            }
            if (enabled == "no" || (" " types " ") !~ /[ \t]deb[ \t]/) next
            nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
            for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) if (u[a] != "" && s[b] != "") print u[a], s[b], comps
          }' "$f" ;;
      *)
        awk '{ sub(/#.*/, ""); gsub(/\[[^]]*\]/, "")
               if ($1 != "deb" || NF < 4) next
               line = $2; for (i = 3; i <= NF; i++) line = line " " $i; print line }' "$f" ;;
    esac
  done
}
codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
mirror=""
security=""
while read -r uri suite comps; do
  case " $comps " in *" main "*) ;; *) continue ;; esac
  [ "$suite" = "$codename" ] && [ -z "$mirror" ] && mirror=$uri
  [ "$suite" = "$codename-security" ] && [ -z "$security" ] && security=$uri
done < <(apt_entries)
if [ -z "$mirror" ]; then
  echo "no Debian mirror found: no enabled 'deb' entry for ${codename:-this release (no VERSION_CODENAME in /etc/os-release)} with the main component in" >&2
  printf '  %s\n' "${source_files[@]:-(no source files: $source_list, ${source_parts}*.list, ${source_parts}*.sources)}" >&2
  echo "Add this machine's Debian mirror to its apt sources, then run again." >&2
  exit 1
fi
[ -n "$security" ] || echo "note: this machine's apt sources name no ${codename}-security mirror; the chroot gets no security updates" >&2

# One run per chroot at a time: a second would share its mounts and its clone.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock -n 9 || { echo "another run is using $root" >&2; exit 1; }

mounted=()
cleanup() {
  local status=$?
  # Whatever the run left inside (a stray server) holds the mounts: it goes
  # first. Each is known by its number and start time, read before its root:
  # one that ends on SIGTERM may have handed its number on by the SIGKILL.
  local found=()
  local p pid start
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    start=$(start_time "$pid")
    [ -n "$start" ] && [ "$p/root" -ef "$root" ] && found+=("$pid $start")
  done
  if [ ${#found[@]} -gt 0 ]; then
    for p in "${found[@]}"; do kill_if_same TERM $p; done
    sleep 2
    for p in "${found[@]}"; do kill_if_same KILL $p; done
  fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || echo "could not unmount ${mounted[$i]}" >&2
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ ! -e "$root" ]; then
  echo "making the Debian 13 chroot in $root from $mirror"
  rm -rf "$root.partial"
  debootstrap --variant=minbase --include=ca-certificates trixie "$root.partial" "$mirror"
  touch "$root.partial/$marker"
  mv "$root.partial" "$root"
fi

# The chroot reaches the network as this machine does: its resolver, its own
# certificate authorities, and apt's date checks (a mirror snapshot's Release
# files are past their validity dates).
cp /etc/resolv.conf "$root/etc/resolv.conf"
{
  printf 'Types: deb\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: %s\n' \
    "$mirror" /usr/share/keyrings/debian-archive-keyring.gpg
  [ -z "$security" ] ||
    printf '\nTypes: deb\nURIs: %s\nSuites: trixie-security\nComponents: main\nSigned-By: %s\n' \
      "$security" /usr/share/keyrings/debian-archive-keyring.gpg
} >"$root/etc/apt/sources.list.d/debian.sources"
rm -f "$root/etc/apt/sources.list"
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' >"$root/etc/apt/apt.conf.d/90host" || true
# Packages installed in a chroot start no services.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1
fi

mount_in() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
  mounted+=("$root$2")
}
mount_in proc /proc -t proc
mount_in sysfs /sys -t sysfs
mount_in devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666
mount_in shm /dev/shm -t tmpfs -o mode=1777

# The current commit: a fresh clone, or with --keep-build the last run's clone
# checked out at it, its build/ and node_modules/ kept (only changed files get new
# times, so the build redoes only what changed).
sha=$(git rev-parse HEAD)
clone="$root/root/quorix"
if [ "$keep_build" = 1 ] && [ -d "$clone/.git" ]; then
  git -C "$clone" fetch --quiet "$repo" "$sha"
  git -C "$clone" -c advice.detachedHead=false checkout --quiet --force "$sha"
  git -C "$clone" clean -ffdxq -e /build -e /node_modules
else
  rm -rf "$clone"
  git clone --quiet --no-checkout "$repo" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout --quiet "$sha"
fi

echo "running '${command[*]}' on Debian 13 at $(git rev-parse --short HEAD)"
env_in=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb
        DEBIAN_FRONTEND=noninteractive NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
for v in QUORIX_CPUS http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && env_in+=("$v=${!v}")
done
set +e
chroot "$root" /usr/bin/env -i "${env_in[@]}" /bin/bash -c 'cd /root/quorix && exec "$@"' run "${command[@]}"
status=$?
set -e
echo "Debian 13 run ended with status $status"
exit "$status"
