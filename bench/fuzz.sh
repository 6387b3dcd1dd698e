#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build on its seed corpus.
#   bench/fuzz.sh <build dir> runs <N>      N executions each
#   bench/fuzz.sh <build dir> seconds <S>   S seconds each
# Findings are written to <build dir>/fuzz-findings/<target>/; the exit status is non-zero if any target failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build dir}
mode=${2:-seconds}
amount=${3:-20}
case "$mode" in
  runs) limit=(-runs="$amount") ;;
  seconds) limit=(-max_total_time="$amount") ;;
  *) echo "mode is runs or seconds" >&2; exit 2 ;;
esac
# A small quarantine and no allocation stacks keep the executions per second up.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=1:malloc_context_size=0:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
status=0
for fuzzer in "$build"/tests/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  work="$build/fuzz-corpus/${name#fuzz_}"
  findings="$build/fuzz-findings/${name#fuzz_}"
  mkdir -p "$work" "$findings"
  echo "== $name (${mode} ${amount})"
  if "$fuzzer" "${limit[@]}" -max_len=${CORVALA_FUZZ_MAX_LEN:-90000} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$seeds" 2>"$build/fuzz-$name.log"; then
    grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$build/fuzz-$name.log" | tail -2
  else
    echo "$name FAILED; see $build/fuzz-$name.log and $findings"
    tail -30 "$build/fuzz-$name.log"
    status=1
  fi
done
exit $status
