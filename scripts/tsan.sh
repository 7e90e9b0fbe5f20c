#!/usr/bin/env bash
# ThreadSanitizer over everything that runs threads: the threaded C++ suites (store, vec,
# hd, graph, embed) and the Python tests that call the module from several threads (engine,
# vec, hd, embed, interpreter exit), in build/tsan. oneTBB comes instrumented too
# (scripts/tbb_tsan.sh), so TSan sees the join of every parallel section and no report is
# suppressed. The interpreter is not instrumented; it takes the runtime by preload, and its
# GIL hand-offs (pthread calls) are seen. Any report fails the run.
# Usage: scripts/tsan.sh [cpp|py]   (default: both)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/tsan"
what="${1:-all}"
# The interpreter itself, not a launcher script (a shell does not run under the preload).
PY="$(python3 -c 'import sys; print(sys.executable)')"
suites=(kelvobrain_store_test kelvobrain_snapshot_fence_test kelvobrain_pager_test
        kelvobrain_wal_test zavmir_vec_core_test kelvo_hd_test zavmir_graph_core_test
        zavmir_embed_core_test)
"$root/scripts/tbb_tsan.sh"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVMIR_BUILD_TESTS=ON \
  -DZAVMIR_BUILD_MODULE=ON -DPython_EXECUTABLE="$PY" \
  -DTBB_DIR="$root/build/tbb-tsan/lib/cmake/TBB" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
if [[ "$what" != py ]]; then
  cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target "${suites[@]}"
  ctest --test-dir "$out" --output-on-failure -j 1 -R "^($(IFS='|'; echo "${suites[*]}"))$"
fi
if [[ "$what" != cpp ]]; then
  cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target zavmir_native
  cd "$root/tests"
  LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
  PYTHONPATH="$out/module:$root/python:$root/python/zavmir-errors-standin" \
    "$PY" -m pytest -q -p no:cacheprovider -k "thread or concurren" test_engine_threads.py \
    test_vec.py test_hd.py test_hd_project.py test_embed.py test_module.py test_boundary.py
fi
