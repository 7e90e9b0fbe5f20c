#!/usr/bin/env bash
# Builds the SQL front-end fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
# Usage: libs/kelvoengine/fuzz/run.sh [seconds=60] [extra libFuzzer flags...]
# New crash inputs land in fuzz/artifacts/; copy them into fuzz/corpus/ to keep them as
# regression cases (the unit tests replay that folder).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
shift || true
out="$root/build/fuzz"
mkdir -p "$out/include" "$out/work" "$here/artifacts"
ln -sfn "$root/libs/kelvoengine/src" "$out/include/kelvoengine"
ln -sfn "$root/libs/kelvobrain/src" "$out/include/kelvobrain"
ln -sfn "$root/libs/support/src" "$out/include/support"
sources=("$here/sql_fuzz.cpp" "$root/libs/kelvobrain/src/error.cpp")
while IFS= read -r f; do sources+=("$f"); done < <(
  find "$root/libs/kelvoengine/src" -name '*.cpp' -not -path '*/py/*' | sort)
clang++ -std=c++20 -O1 -g -DKELVOENGINE_LIBFUZZER -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$out/include" "${sources[@]}" -lfmt -o "$out/sql_fuzz"
# Run on a scratch copy so the checked-in seeds stay small.
rm -rf "$out/work/corpus" && cp -r "$here/corpus" "$out/work/corpus"
"$out/sql_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$here/sql.dict" -artifact_prefix="$here/artifacts/" "$@" "$out/work/corpus"
