#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 or 13. Idempotent: only
# missing packages are fetched, so a second run costs a few dpkg queries.
set -euo pipefail
cd "$(dirname "$0")/.."

want=(
  cmake ninja-build g++ lld pkg-config git
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libidn2-dev libsodium-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-shape0-dev libxcb-randr0-dev libudev-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
)
# Debian's own nodejs (18 on Debian 12, 20 on 13) runs the page build, lint and
# tests. A Node from another packager (with npm inside) is used as it is.
if ! command -v node >/dev/null 2>&1; then
  want+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  want+=(npm)
fi
if [ "${1:-}" = "--test" ]; then
  want+=(xvfb xauth x11-utils x11-xserver-utils xdotool openbox xfwm4 dbus-daemon i3-wm minisign chromium openssl desktop-file-utils libglib2.0-bin xsettingsd)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tools (ESLint 9 above all) need Node 18.18 or newer; Debian 12's own is 18.20.
need_node=18.18
if ! command -v node >/dev/null 2>&1; then
  echo "Node.js $need_node or newer is needed and there is no 'node' on PATH." >&2
  echo "Install Debian's nodejs and npm (apt-get install nodejs npm) or put a node on PATH, then run this again." >&2
  exit 1
fi
have_node=$(node -p 'process.versions.node' 2>/dev/null || echo 0)
if ! node -e 'const [a, b] = process.argv.slice(1).map((v) => v.split(".").map(Number));
  process.exit(a[0] > b[0] || (a[0] === b[0] && a[1] >= b[1]) ? 0 : 1)' "$have_node" "$need_node" 2>/dev/null; then
  echo "Node.js $need_node or newer is needed; the 'node' on PATH ($(command -v node)) is $have_node." >&2
  echo "Put a newer one first on PATH, or remove that one so Debian's own nodejs is installed, then run this again." >&2
  exit 1
fi

if [ -f package-lock.json ]; then
  # npm ci wipes node_modules; skip it when the lock file has not changed.
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
