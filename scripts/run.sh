#!/usr/bin/env bash
# Starts Corvane Backtester: the window when a display exists, otherwise the local server alone
# (its address is printed; Ctrl+C saves live sessions and stops it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh" >&2
exec "$BUILD_DIR/bin/corvane_backtester" "$@"
