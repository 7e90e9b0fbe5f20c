#!/usr/bin/env bash
# Long fuzzing: every libFuzzer target (or the ones named) for hours, one after another,
# by default up to 1 hour or 10 million executions each. The executions per target are
# printed as each finishes. Long runs use libFuzzer's plain (non-entropic) input schedule:
# on these targets it runs about twice as many inputs per second. An input that runs past
# 2 minutes (not 10 s) counts as a hang, so the run can be paused for a while.
# Usage: scripts/fuzz_long.sh [seconds per target=3600] [target...]
set -euo pipefail
export ZAVMIR_FUZZ_RUNS="${ZAVMIR_FUZZ_RUNS:-10000000}"
export ZAVMIR_FUZZ_FLAGS="${ZAVMIR_FUZZ_FLAGS:--entropic=0 -timeout=120}"
exec "$(dirname "$0")/fuzz.sh" "${1:-3600}" "${@:2}"
