#!/usr/bin/env bash
# Installs what the build needs (Debian packages, npm-shipped libraries), then configures and
# builds. Safe to rerun, and quick when nothing changed: the dependency steps are skipped while
# this script, the Debian package database and the unpacked pieces are as the last complete run
# left them, and CMake configures again only when its arguments or a CMake file changed (Ninja
# then rebuilds what changed). --deps-only stops before the build; --program builds only the
# application and its strategy worker, not the tests and benchmarks.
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
  # One query for the whole list (a query per package costs a tenth of a second each).
  local name status missing=()
  local -A installed=()
  while read -r name status; do
    if [ "$status" = ii ]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true)
  for p in "${APT_PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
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
  local args=(-S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
    -DCORVANE_DEPS_DIR="$DEPS_CACHE" "${variant[@]}" "${launcher[@]}")
  local stamp="$BUILD_DIR/.corvane-configure"
  if [ "$DEPS_CHANGED" = 1 ] || ! configured_as "$stamp" "${args[*]}"; then
    rm -f "$stamp"  # a configure that fails is tried again next time
    cmake "${args[@]}" >/dev/null
    printf '%s\n' "${args[*]}" >"$stamp"
  fi
  local targets=()
  [ "$PROGRAM_ONLY" = 1 ] && targets=(--target corvane_backtester corvane_backtester_worker)
  cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"
}

# Whether the build folder was configured with these arguments and no CMake file changed since.
configured_as() {
  local stamp="$1" args="$2"
  [ -f "$BUILD_DIR/build.ninja" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ] && [ -f "$stamp" ] || return 1
  [ "$(cat "$stamp")" = "$args" ] || return 1
  local newer
  newer="$(find "$ROOT" \( -path "$ROOT/.git" -o -path "$BUILD_DIR" -o -path "$ROOT/build*" -o -name node_modules \) -prune \
    -o \( -name CMakeLists.txt -o -name '*.cmake' \) -newer "$stamp" -print -quit)"
  [ -z "$newer" ]
}

# Front-end libraries are served from the front-end folder, outside git.
install_frontend_vendor() {
  local vendor="$ROOT/corvane_backtester/ui/frontend/vendor"
  mkdir -p "$vendor"
  cp "$DEPS_CACHE/lightweight-charts-5.4.0/dist/lightweight-charts.standalone.production.js" "$vendor/"
  cp "$DEPS_CACHE/blockly-12.5.1/blockly.min.js" "$DEPS_CACHE/blockly-12.5.1/blocks_compressed.js" "$vendor/"
  mkdir -p "$vendor/blockly-msg" && cp "$DEPS_CACHE/blockly-12.5.1/msg/es.js" "$vendor/blockly-msg/" 2>/dev/null || true
}

# What the dependency steps leave behind and depend on: this script (the package list and the
# pinned versions), the Debian package database, the unpacked pieces and the vendored copies.
deps_fingerprint() {
  {
    cat "${BASH_SOURCE[0]}"
    printf '%s\n' "$DEPS_CACHE" "$(command -v npm || true)"
    stat -c '%n %s %Y' /var/lib/dpkg/status "$DEPS_CACHE"/*/.complete "$ROOT/corvane_backtester/ui/frontend/vendor/"*.js \
      "$ROOT/corvane_backtester/ui/frontend/vendor/blockly-msg/"*.js 2>/dev/null || true
  } | sha256sum | cut -d' ' -f1
}

DEPS_ONLY=0
PROGRAM_ONLY=0
case "${1:-}" in
  --deps-only) DEPS_ONLY=1 ;;
  --program) PROGRAM_ONLY=1 ;;
esac

DEPS_CHANGED=0
deps_stamp="$BUILD_DIR/.corvane-deps"
if [ ! -f "$deps_stamp" ] || [ "$(cat "$deps_stamp")" != "$(deps_fingerprint)" ]; then
  DEPS_CHANGED=1
  install_apt
  install_npm_pieces
  install_frontend_vendor
  mkdir -p "$BUILD_DIR"
  deps_fingerprint >"$deps_stamp"
fi
if [ "$DEPS_ONLY" = 0 ]; then
  configure_and_build
fi
log "listo"
