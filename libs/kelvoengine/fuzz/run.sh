#!/usr/bin/env bash
# Builds the SQL front-end fuzz target (CMake target kelvoengine_sql_fuzz: option ZAVMIR_FUZZ,
# clang's libFuzzer with ASan and UBSan) in build/fuzz and runs it.
# Usage: libs/kelvoengine/fuzz/run.sh [seconds=60] [extra libFuzzer flags...]
# New crash inputs land in fuzz/artifacts/; copy them into fuzz/corpus/ to keep them as
# regression cases (the unit tests replay that folder).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
shift || true
out="$root/build/fuzz"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZAVMIR_FUZZ=ON -DZAVMIR_BUILD_MODULE=OFF -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target kelvoengine_sql_fuzz
# Run on a scratch copy so the checked-in seeds stay small.
mkdir -p "$out/work" "$here/artifacts"
rm -rf "$out/work/corpus" && cp -r "$here/corpus" "$out/work/corpus"
"$out/libs/kelvoengine/kelvoengine_sql_fuzz" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -dict="$here/sql.dict" -artifact_prefix="$here/artifacts/" \
  "$@" "$out/work/corpus"
