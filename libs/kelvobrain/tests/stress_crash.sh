#!/bin/sh
# Long crash-safety run: many more SIGKILL cycles than the test suite runs.
# Usage: stress_crash.sh <build dir> [cycles] [seconds]
set -eu
build=${1:?usage: stress_crash.sh <build dir> [cycles] [seconds]}
KELVO_CRASH_CYCLES=${2:-5000} KELVO_CRASH_SECONDS=${3:-1800} \
  exec "$build/libs/kelvobrain/kelvobrain_crash_test"
