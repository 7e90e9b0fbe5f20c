#!/usr/bin/env bash
# Long fuzzing: every libFuzzer target (or the ones named) for hours, one after another,
# by default 1 hour each. The executions per target are printed as each finishes.
# Usage: scripts/fuzz_long.sh [seconds per target=3600] [target...]
set -euo pipefail
exec "$(dirname "$0")/fuzz.sh" "${1:-3600}" "${@:2}"
