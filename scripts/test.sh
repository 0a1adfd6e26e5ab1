#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
jobs="$(nproc)"
# A test that fails is run once more: the window and process tests depend on timing under load.
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error --repeat until-pass:2 -j "$jobs" "$@"
