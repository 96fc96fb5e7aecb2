#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, ASan, UBSan) in build-fuzz/ and runs each
# for SECONDS (default 60), all at once, from the seed corpus in tests/fuzz/corpus/. New inputs
# stay in build-fuzz/fuzz-work/; an input that breaks a property is saved in
# build-fuzz/fuzz-artifacts/ and makes the command fail.
#
#   tests/fuzz/run.sh 600            # ten minutes each
#   tests/fuzz/run.sh 30 json query  # only these
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(target request query json decimal)
build="$root/build-fuzz"

CXX=${FUZZ_CXX:-clang++-14} cmake -S "$root" -B "$build" -DSANITIZE=fuzzer -DBUILD_TESTING=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR="${WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$build/fuzz-artifacts"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz-work/$t"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$build/fuzz-work/$t" "$root/tests/fuzz/corpus/$t" >"$build/fuzz-work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
total=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-work/$t.log" | tail -1)
  total=$((total + ${runs:-0}))
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ${runs:-0} executions in ${seconds}s, no failure"
  else
    failed=1
    echo "fuzz $t: FAILED after ${runs:-?} executions (exit $status); log follows"
    grep -E -A3 'property broken|ERROR|SUMMARY|Test unit written' "$build/fuzz-work/$t.log" | head -40
  fi
done
echo "fuzz total: $total executions"
exit $failed
