#!/usr/bin/env bash
# Makes a signed Linux release of QUORIX in dist/ (or --out DIR):
#   QUORIX_{version}_x64-setup.exe           the installer (scripts/installer.sh with the program inside)
#   QUORIX_{version}_x64-setup.exe.minisig   its minisign signature, naming the installer in its trusted comment
#   latest.json                              the release manifest the updater reads
# Publish the installer and latest.json where QUORIX_UPDATE_ENDPOINT points.
#
#   bash scripts/release.sh --key SECRET_KEY [--base-url URL] [--notes TEXT] [--out DIR] [-- CMAKE_ARGS...]
#
# --key       the minisign secret key. It is only read, by minisign, which asks for its password.
# --base-url  the folder the installer is published in; default: the manifest's folder. The updater
#             only downloads from the manifest's origin.
# CMAKE_ARGS  for the Release build in build-release/, e.g. -DQUORIX_UPDATE_ENDPOINT=https://…/updates/latest.json.
#             The build's update key is always the public half of --key, so this release accepts the next.
# For tests: --build DIR packages an existing build instead, and --program FILE --version V put another
# program of that build (its version V) in the installer; --tree DIR --version V --base-url URL packages
# a program tree laid out as `cmake --install` does, as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)

die() { echo "release: $*" >&2; exit 1; }

key='' out="$root/dist" base_url='' notes='' build='' program='' version='' tree='' endpoint=''
cmake_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=${2:-}; shift ;;
    --out) out=${2:-}; shift ;;
    --base-url) base_url=${2:-}; shift ;;
    --notes) notes=${2:-}; shift ;;
    --build) build=${2:-}; shift ;;
    --program) program=${2:-}; shift ;;
    --version) version=${2:-}; shift ;;
    --tree) tree=${2:-}; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) die "unknown argument $1 (see the top of $0)" ;;
  esac
  shift
done
[ -n "$key" ] || die "no signing key: pass --key SECRET_KEY (a minisign secret key; see README, Releases)"
[ -f "$key" ] && [ -r "$key" ] || die "the signing key $key cannot be read"
command -v minisign >/dev/null || die "minisign is not installed (apt-get install minisign)"
[ -z "$program" ] || [ -n "$build" ] || die "--program needs --build"
[ -z "$program" ] || [ -n "$version" ] || die "--program needs --version (the version that program reports)"
[ -z "$tree" ] || { [ -n "$version" ] && [ -n "$base_url" ] && [ -z "$build" ]; } \
  || die "--tree needs --version and --base-url, and no --build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The public half, for the build's update key and to check the signature made below.
minisign -R -s "$key" -p "$work/update.pub" >/dev/null || die "minisign could not read the key $key"
pubkey=$(base64 -w0 "$work/update.pub")

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
if [ -n "$tree" ]; then
  [ -x "$tree/bin/quorix" ] || die "$tree holds no bin/quorix"
elif [ -z "$build" ]; then
  build="$root/build-release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_TESTS=OFF -DQUORIX_BENCH=OFF \
    "${cmake_args[@]}" -DQUORIX_UPDATE_PUBKEY="$pubkey" >/dev/null
  cmake --build "$build" --target quorix -j "$(bash "$root/scripts/cpus.sh")"
else
  [ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder"
  built_key=$(cache_value QUORIX_UPDATE_PUBKEY "$build")
  [ -z "$built_key" ] || [ "$built_key" = "$pubkey" ] \
    || die "$build was configured with another update key than the public half of $key"
fi
[ -n "$version" ] || version=$(cache_value CMAKE_PROJECT_VERSION "$build")
[[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] \
  || die "the version '$version' is not a semantic version"
[ -n "$tree" ] || endpoint=$(cache_value QUORIX_UPDATE_ENDPOINT "$build")
[ -n "$base_url" ] || base_url=${endpoint%/*}/
[[ $base_url == */ ]] || base_url="$base_url/"
origin_of() { [[ $1 =~ ^(https://[^/]+) ]] && echo "${BASH_REMATCH[1],,}"; }
# A build made here asks exactly its endpoint; an existing one (tests) is packaged as it is.
if [ "$build" = "$root/build-release" ] && [ "$(origin_of "$base_url")" != "$(origin_of "$endpoint")" ]; then
  die "the installer would be on $(origin_of "$base_url") but the updater asks $endpoint, and only downloads from that origin"
fi

# The tree `cmake --install` lays out, stripped, with the given program in it.
if [ -n "$tree" ]; then
  cp -a "$tree" "$work/stage"
else
  cmake --install "$build" --prefix "$work/stage" --strip >/dev/null
fi
if [ -n "$program" ]; then
  install -m 0755 "$program" "$work/stage/bin/quorix"
  strip "$work/stage/bin/quorix"
fi

name="QUORIX_${version}_x64-setup.exe"
mkdir -p "$out"
installer="$out/$name"
# The installer writes the entry and the uninstall script for its prefix with
# the same functions as `cmake --install`: they go in where it marks them.
sed -e "s/@VERSION@/$version/g" -e "/^# @PREFIX_FILES@\$/{r $root/cmake/prefix_files.sh" -e 'd}' \
  "$root/scripts/installer.sh" >"$work/$name"
tar -C "$work/stage" --sort=name --owner=0 --group=0 --numeric-owner -czf - . >>"$work/$name"
chmod 0755 "$work/$name"
size=$(stat -c %s "$work/$name")
[ "$size" -le 67108864 ] || die "the installer is $size bytes; the updater abandons downloads past 64 MiB"

# The trusted comment names the installer: the updater refuses a signature for another file.
minisign -S -s "$key" -m "$work/$name" -x "$work/$name.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\thashed' "$(date +%s)" "$name")" >/dev/null
minisign -V -q -p "$work/update.pub" -m "$work/$name" -x "$work/$name.minisig" >/dev/null \
  || die "the signature does not verify"
mv -f "$work/$name" "$installer"
mv -f "$work/$name.minisig" "$installer.minisig"

VERSION=$version URL="$base_url$name" NOTES=$notes SIG=$(base64 -w0 "$installer.minisig") node -e '
  const e = process.env;
  process.stdout.write(JSON.stringify({
    version: e.VERSION, notes: e.NOTES, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    platforms: { "linux-x86_64": { signature: e.SIG, url: e.URL } },
  }, null, 2) + "\n");' >"$work/latest.json"
mv -f "$work/latest.json" "$out/latest.json"
echo "release $version: $installer ($size bytes), $installer.minisig, $out/latest.json (package at $base_url$name)"
