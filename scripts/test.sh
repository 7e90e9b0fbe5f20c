#!/usr/bin/env bash
# Runs every test: the C++ formatting check, the C++ unit tests (plain and under ASan+UBSan, warnings as errors), a
# bounded fuzzing run, the Python tests (with a bounded store torture run) and the Python tests again against the
# ASan+UBSan build of the extension (the slowest ones deselected; scripts/asan_pytest.sh alone runs them all).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${ZAVMIR_JOBS:-2}"
PY="$(command -v python3)"

run_ctest() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZAVMIR_BUILD_TESTS=ON -DZAVMIR_BUILD_MODULE=OFF \
    -DZAVMIR_WERROR=ON -DPython_EXECUTABLE="$PY" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

echo "== C++ formatting"
scripts/check_format.sh
echo "== C++ unit tests"
run_ctest build/tests -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The same tree builds the sanitized extension for scripts/asan_pytest.sh below.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build/asan -DCMAKE_BUILD_TYPE=Debug -DZAVMIR_SANITIZE=ON -DZAVMIR_BUILD_MODULE=ON
echo "== Fuzzing (bounded run of every target, libFuzzer with ASan+UBSan)"
scripts/fuzz.sh "${ZAVMIR_FUZZ_SECONDS:-15}"
echo "== Python tests"
# Run from outside the source tree so the installed package is what gets imported.
(cd tests && "$PY" -m pytest -q -p no:cacheprovider .)
echo "== Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/asan_pytest.sh .
