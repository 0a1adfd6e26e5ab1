#!/usr/bin/env bash
# Installs what the build needs (Debian packages, npm-shipped libraries), then configures and
# builds. Safe to rerun: packages already present and cached npm pieces are skipped.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# CORVANE_SANITIZE=ON builds the ASan/UBSan variant, by default in build-asan.
SANITIZE="${CORVANE_SANITIZE:-OFF}"
if [ "$SANITIZE" = ON ]; then
  BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build-asan}"
else
  BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build}"
fi
DEPS_CACHE="${CORVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-deps}"

DUCKDB_BINDINGS="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
DUCKDB_HEADER_PKG="duckdb@1.4.4"
TALIB_PKG="talib@1.1.6"
LIGHTWEIGHT_CHARTS_PKG="lightweight-charts@5.4.0"
BLOCKLY_PKG="blockly@12.5.1"

APT_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost-dev nlohmann-json3-dev libsqlite3-dev libicu-dev libcurl4-openssl-dev liblzma-dev libssl-dev
  libcairo2-dev libpango1.0-dev fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-apps imagemagick
  libsecret-1-dev gnome-keyring dbus dbus-x11
  python3-dev pybind11-dev python3-numpy
  libxml2-dev libzip-dev libpugixml-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium curl ca-certificates clang-format poppler-utils
)
# The machine's own Node.js ships npm; Debian's npm would conflict with it.
command -v npm >/dev/null || APT_PACKAGES+=(nodejs npm)

log() { printf '[setup] %s\n' "$*"; }

install_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "instalando paquetes Debian: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# npm pack <spec> into the versioned cache and unpack it once.
fetch_npm() {
  local spec="$1" dest="$2"
  if [ -f "$dest/.complete" ]; then return; fi
  log "descargando $spec"
  rm -rf "$dest" "$dest.tmp" && mkdir -p "$dest.tmp"
  (cd "$dest.tmp" && npm pack --silent "$spec" >/dev/null && tar xzf ./*.tgz && rm -f ./*.tgz)
  mv "$dest.tmp/package" "$dest" && rm -rf "$dest.tmp"
  touch "$dest/.complete"
}

install_npm_pieces() {
  mkdir -p "$DEPS_CACHE"
  fetch_npm "$DUCKDB_BINDINGS" "$DEPS_CACHE/duckdb-bindings-1.4.4-r.4"
  fetch_npm "$DUCKDB_HEADER_PKG" "$DEPS_CACHE/duckdb-1.4.4"
  fetch_npm "$TALIB_PKG" "$DEPS_CACHE/talib-1.1.6"
  fetch_npm "$LIGHTWEIGHT_CHARTS_PKG" "$DEPS_CACHE/lightweight-charts-5.4.0"
  fetch_npm "$BLOCKLY_PKG" "$DEPS_CACHE/blockly-12.5.1"
  fetch_npm "playwright-core@1.64.1" "$DEPS_CACHE/playwright-core-1.64.1"

  local duck="$DEPS_CACHE/duckdb-sdk-1.4.4"
  if [ ! -f "$duck/.complete" ]; then
    mkdir -p "$duck/include" "$duck/lib"
    cp "$DEPS_CACHE/duckdb-1.4.4/src/duckdb/src/include/duckdb.h" "$duck/include/"
    cp "$DEPS_CACHE/duckdb-bindings-1.4.4-r.4/libduckdb.so" "$duck/lib/"
    touch "$duck/.complete"
  fi
}

configure_and_build() {
  local launcher=()
  # The test programs share a precompiled header: ccache caches their objects only when told that
  # the header's macros and time stamps may be ignored.
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache"
      -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The sanitizer build leaves out the benchmarks: their figures mean nothing under it.
  local variant=(-DCORVANE_SANITIZE="$SANITIZE")
  [ "$SANITIZE" = ON ] && variant+=(-DCORVANE_BUILD_BENCHMARKS=OFF)
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DCORVANE_DEPS_DIR="$DEPS_CACHE" "${variant[@]}" "${launcher[@]}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# Front-end libraries are served from the front-end folder, outside git.
install_frontend_vendor() {
  local vendor="$ROOT/corvane_backtester/ui/frontend/vendor"
  mkdir -p "$vendor"
  cp "$DEPS_CACHE/lightweight-charts-5.4.0/dist/lightweight-charts.standalone.production.js" "$vendor/"
  cp "$DEPS_CACHE/blockly-12.5.1/blockly.min.js" "$DEPS_CACHE/blockly-12.5.1/blocks_compressed.js" "$vendor/"
  mkdir -p "$vendor/blockly-msg" && cp "$DEPS_CACHE/blockly-12.5.1/msg/es.js" "$vendor/blockly-msg/" 2>/dev/null || true
}

install_apt
install_npm_pieces
install_frontend_vendor
if [ "${1:-}" != "--deps-only" ]; then
  configure_and_build
fi
log "listo"
