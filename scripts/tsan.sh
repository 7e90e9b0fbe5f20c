#!/usr/bin/env bash
# Builds the threaded C++ test suites (store, vec, hd, graph, embed) under ThreadSanitizer
# in build/tsan and runs them. Any report fails the run (halt_on_error).
# Usage: scripts/tsan.sh [ctest -R regex]   (default: the five suites)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/tsan"
suites=(kelvobrain_store_test kelvobrain_snapshot_fence_test kelvobrain_pager_test
        kelvobrain_wal_test zavmir_vec_core_test kelvo_hd_test zavmir_graph_core_test
        zavmir_embed_core_test)
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVMIR_BUILD_TESTS=ON \
  -DZAVMIR_BUILD_MODULE=OFF -DPython_EXECUTABLE="$(command -v python3)" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target "${suites[@]}"
regex="${1:-^($(IFS='|'; echo "${suites[*]}"))$}"
# Debian's oneTBB is not instrumented: races inside its frames are suppressed, but the join
# of a parallel section is invisible too, so reports on data handed between a TBB worker and
# the caller (vec, graph, hd, embed) need a oneTBB built with -fsanitize=thread to judge.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$out" --output-on-failure -j 1 -R "$regex"
