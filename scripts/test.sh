#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest. With
# CORVANE_SANITIZE=ON the suite is the ASan/UBSan build (build-asan).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
jobs="$(nproc)"
if [ "${CORVANE_SANITIZE:-OFF}" = ON ]; then
  BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build-asan}"
  # The whole suite runs, the window and Chromium tests included: WebKit's and Chromium's own
  # processes are not ours and run uninstrumented beside the instrumented application.
  # Leak detection stays off: the embedded interpreter keeps its arenas, interned objects and
  # module state until exit by design, and GTK/WebKit, D-Bus and fontconfig do the same, so
  # every test would report those allocations.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build}"
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$jobs" "$@"
