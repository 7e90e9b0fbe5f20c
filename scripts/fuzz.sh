#!/usr/bin/env bash
# Builds the libFuzzer targets over the library cores (option ZAVMIR_FUZZ: clang, ASan and
# UBSan) in build/fuzz and runs each for a bounded time on a scratch copy of its seed
# corpus. Crash inputs land in build/fuzz/artifacts/<target>/; a fixed one is kept as a
# regression case by copying it into the target's corpus folder (the unit tests replay it).
# Usage: scripts/fuzz.sh [seconds per target=25] [target...]   (default: every target)
# ZAVMIR_FUZZ_RUNS stops each target after that many executions (the time limit still holds);
# ZAVMIR_FUZZ_FLAGS adds libFuzzer flags to every target.
# Prints one line per target: its name, executions and executions per second.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-25}"
shift || true

# name | executable (under build/fuzz) | corpus | max input length | extra flags
targets=(
  "record|libs/kelvobrain/kelvobrain_record_fuzz|libs/kelvobrain/fuzz/corpus/record|4096|"
  "page|libs/kelvobrain/kelvobrain_page_fuzz|libs/kelvobrain/fuzz/corpus/page|8192|"
  "store_file|libs/kelvobrain/kelvobrain_store_file_fuzz|libs/kelvobrain/fuzz/corpus/store_file|200000|"
  "vec_index_file|libs/zavmir_vec_core/zavmir_vec_index_file_fuzz|libs/zavmir_vec_core/fuzz/corpus|65536|"
  "safetensors|libs/zavmir_embed_core/zavmir_embed_safetensors_fuzz|libs/zavmir_embed_core/fuzz/corpus/safetensors|65536|"
  "tokenizer|libs/zavmir_embed_core/zavmir_embed_tokenizer_fuzz|libs/zavmir_embed_core/fuzz/corpus/tokenizer|16384|"
  "sql|libs/kelvoengine/kelvoengine_sql_fuzz|libs/kelvoengine/fuzz/corpus|4096|-dict=$root/libs/kelvoengine/fuzz/sql.dict"
  "sidecar|libs/kelvoengine/kelvoengine_sidecar_fuzz|libs/kelvoengine/fuzz/corpus_sidecar|65536|"
  "sql_exec|libs/kelvoengine/kelvoengine_exec_fuzz|libs/kelvoengine/fuzz/corpus_exec|4096|-dict=$root/libs/kelvoengine/fuzz/sql.dict"
)
wanted=("$@")
selected=()
for t in "${targets[@]}"; do
  name="${t%%|*}"
  if [[ ${#wanted[@]} -eq 0 ]] || [[ " ${wanted[*]} " == *" $name "* ]]; then selected+=("$t"); fi
done

out="$root/build/fuzz"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZAVMIR_FUZZ=ON -DZAVMIR_BUILD_MODULE=OFF -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
build_targets=()
for t in "${selected[@]}"; do
  IFS='|' read -r _ exe _ _ _ <<<"$t"
  build_targets+=("$(basename "$exe")")
done
cmake --build "$out" -j "${ZAVMIR_JOBS:-2}" --target "${build_targets[@]}"

# A failed allocation returns null (as it does outside the sanitizer) so the code's own
# out-of-memory handling is what gets tested.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1}"
status=0
for t in "${selected[@]}"; do
  IFS='|' read -r name exe corpus max_len extra <<<"$t"
  artifacts="$out/artifacts/$name/"
  mkdir -p "$artifacts" "$out/work"
  work="$out/work/$name"
  rm -rf "$work" && cp -r "$root/$corpus" "$work"
  log="$out/work/$name.log"
  # shellcheck disable=SC2086
  if ! "$out/$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -artifact_prefix="$artifacts" -print_final_stats=1 $extra \
      -runs="${ZAVMIR_FUZZ_RUNS:--1}" ${ZAVMIR_FUZZ_FLAGS:-} \
      "$work" >"$log" 2>&1; then
    status=1
    echo "FAIL $name (log: $log)"
    grep -m 20 -E "ERROR|SUMMARY|Test unit written|runtime error" "$log" || tail -n 20 "$log"
  fi
  runs=$(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  rate=$(grep -m1 -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  echo "$name: $runs executions ($rate/s)"
done
exit "$status"
