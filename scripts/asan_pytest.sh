#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) in
# build/asan-module and runs the pytest suite against it, the sanitizer runtime preloaded
# into the interpreter (which is not instrumented itself; its leaks are not reported).
# The test that needs torch (the transformers oracle) is deselected: torch is a large
# uninstrumented native library that does not load reliably beside a preloaded ASan runtime;
# it only serves as an oracle for the embedder, whose own tests still run.
# Usage: scripts/asan_pytest.sh [pytest args...]   (default: the whole tests/ folder)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/asan-module"
PY="$(command -v python3)"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAVMIR_SANITIZE=ON \
  -DZAVMIR_BUILD_MODULE=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target zavmir_native
module_dir="$(dirname "$(find "$out/module" -maxdepth 1 -name 'zavmir_native*.so' | head -n1)")"
asan_rt="$(gcc -print-file-name=libasan.so)"
ubsan_rt="$(gcc -print-file-name=libubsan.so)"
cd "$root/tests"
LD_PRELOAD="$asan_rt $ubsan_rt" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
PYTHONPATH="$module_dir:$root/python/zavmir-errors-standin" ZAVMIR_TORTURE_SECONDS="${ZAVMIR_TORTURE_SECONDS:-10}" \
  "$PY" -m pytest -q -p no:cacheprovider -k "not transformers" "${@:-.}"
