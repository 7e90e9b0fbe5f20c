#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) in
# build/asan, the tree scripts/test.sh builds its sanitizer unit tests in (same settings, so
# the library cores are compiled once for both), and runs the pytest suite against it with
# the sanitizer runtime preloaded into the interpreter. The interpreter is not instrumented:
# leak detection is off (its allocations would all be reported); any other report stops the
# run. Subprocesses started by the tests inherit the preload and run sanitized too.
# Always left out:
# - the transformers oracle test: torch is a large uninstrumented native library that does
#   not load reliably beside a preloaded ASan runtime (the embedder's own tests still run);
# - the wheel test (it builds a plain wheel) and the check for type stubs beside the module
#   (a sanitized build makes none: generating them imports the module without the runtime);
# - the tests that exhaust the file descriptors (test_torture_limits.py): UBSan probes memory
#   through a pipe when it checks a dynamic type, so with no descriptor left it reports
#   nanobind's live python_error as having an invalid vptr (its suppressions file would only
#   be read at that first report, too late). They run in the plain suite.
# The snapshot test's writer runs longer: at sanitizer speed it would often not reach the
# reopen the test waits for.
# Usage: scripts/asan_pytest.sh [pytest args...]   (default: the whole tests/ folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/asan"
PY="$(command -v python3)"
cmake -S "$root" -B "$out" -G Ninja -DZAVMIR_BUILD_TESTS=ON -DZAVMIR_BUILD_MODULE=ON \
  -DZAVMIR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DZAVMIR_SANITIZE=ON \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target zavmir_native
module_dir="$(dirname "$(find "$out/module" -maxdepth 1 -name 'zavmir_native*.so' | head -n1)")"
asan_rt="$(g++ -print-file-name=libasan.so)"
ubsan_rt="$(g++ -print-file-name=libubsan.so)"
cd "$root/tests"
LD_PRELOAD="$asan_rt $ubsan_rt" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
PYTHONPATH="$module_dir:$root/python:$root/python/zavmir-errors-standin" \
ZAVMIR_TORTURE_SECONDS="${ZAVMIR_TORTURE_SECONDS:-10}" \
KELVO_SNAPSHOT_TEST_SECONDS="${KELVO_SNAPSHOT_TEST_SECONDS:-20}" \
  "$PY" -m pytest -q -p no:cacheprovider -k "not transformers" \
  --deselect tests/test_boundary.py::test_wheel_installs_no_zavmir_package \
  --deselect tests/test_cli_stubs.py::test_stubs_cover_every_submodule_with_a_marker \
  --ignore test_torture_limits.py "${@:-.}"
