#!/usr/bin/env bash
# Starts Corvane Backtester: the window when a display exists, otherwise the local server alone
# (its address is printed; Ctrl+C saves live sessions and stops it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build}"
# Only the application is built here: the tests and benchmarks wait for scripts/test.sh.
"$ROOT/scripts/setup.sh" --program >&2
exec "$BUILD_DIR/bin/corvane_backtester" "$@"
