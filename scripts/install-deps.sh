#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine. Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libspdlog-dev libidn2-dev libbrotli-dev brotli libzip-dev libpng-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils dbus-x11 libglib2.0-bin procps minisign p7zip-full freerdp2-x11 curl
  # a window manager that prevents focus stealing, for the window-on-top smoke test
  openbox xdotool
  chromium
  # WebKitWebDriver: the end-to-end runs in the real window
  webkit2gtk-driver
  # clang and its sanitizer and libFuzzer runtimes: make test-sanitize, make fuzz
  clang libclang-rt-14-dev
  # the format check of .ci/run
  clang-format
  # unshare and ip: the offline namespace of the test phases (scripts/offline.sh)
  util-linux iproute2
  # the VPN engine: the profile filter's output is read by the real one in the tests
  openvpn
  # a second OpenID provider for the sign-in tests, its store made with sqlite3
  glewlwyd sqlite3
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node.js: the machine's own (20.x) when present, else Debian's.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # glewlwyd's set-up asks which database to configure: none, the tests make their own.
  echo "glewlwyd glewlwyd/config_type select No configuration" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end and test-peer packages, pinned by their lock files.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in frontend tests/peers; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.zv-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$root/$dir/package-lock.json" "$stamp"; then
      echo "[deps] npm ci in $dir"
      (cd "$root/$dir" && npm ci --no-audit --no-fund)
      cp "$root/$dir/package-lock.json" "$stamp"
    fi
  fi
done
