#!/usr/bin/env bash
# A longer fuzzing campaign, on demand: scripts/fuzz-campaign.sh MINUTES_PER_TARGET [TARGET...]
# (targets by short name, e.g. dns_request; default: every fuzz/*_fuzz.cc). Builds the libFuzzer
# targets (clang, ASan + UBSan), runs them FUZZ_JOBS at a time (default: 2, one per core of a
# two-core machine), each for the given minutes on its seed corpus plus what earlier campaigns
# found (kept in build-fuzz/campaign/<name>/, not in the repository), and prints one line per
# target: executions, executions per second, coverage (edges and features), corpus size, findings.
# A crashing input is written as fuzz/crash-<name>-<hash>: reproduce it with
#   build-fuzz/fuzz/<name>_fuzz fuzz/crash-<name>-<hash>
# fix the bug, then move the file into fuzz/corpus/<name>/ so the replay test keeps it.
# Exits non-zero when any target found something.
set -euo pipefail
minutes=${1:?usage: $0 MINUTES_PER_TARGET [TARGET...]}
shift
jobs=${FUZZ_JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
CC=clang CXX=clang++ bash "$root/scripts/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDNSSERVER_FUZZ=ON

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cc; do
    [ -e "$src" ] || continue
    name=$(basename "$src" .cc); targets+=("${name%_fuzz}")
  done
fi

secs=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One target: its summary line goes to $results/<short>.line, its status to $results/<short>.rc.
run_target() {
  local short=$1
  local bin="$root/build-fuzz/fuzz/${short}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "no fuzz target $short" >&2; echo 1 >"$results/$short.rc"; return
  fi
  local corpus="$root/build-fuzz/campaign/$short"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$short" ] && cp -r "$root/fuzz/corpus/$short/." "$corpus/" 2>/dev/null || true
  local log="$root/build-fuzz/campaign/$short.log"
  echo "--- $short for ${secs}s (log: $log)"
  local before after rc=0
  before=$(find "$root/fuzz" -maxdepth 1 -name "crash-$short-*" | wc -l)
  (cd "$corpus" && "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$root/fuzz/crash-$short-" "$corpus" >"$log" 2>&1) || rc=$?
  after=$(find "$root/fuzz" -maxdepth 1 -name "crash-$short-*" | wc -l)
  local execs rate cov ft files findings=$((after - before)) status=0
  execs=$(awk '/stat::number_of_executed_units/ { v = $2 } END { print v }' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ { v = $2 } END { print v }' "$log")
  # The last status line of libFuzzer: "#N ... cov: E ft: F corp: ..."
  cov=$(awk '{ for (i = 1; i < NF; i++) if ($i == "cov:") v = $(i + 1) } END { print v }' "$log")
  ft=$(awk '{ for (i = 1; i < NF; i++) if ($i == "ft:") v = $(i + 1) } END { print v }' "$log")
  files=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$findings" -gt 0 ]; then
    status=1
    grep -m 3 -E "^==[0-9]+==ERROR|runtime error|SUMMARY" "$log" || tail -n 5 "$log" || true
  fi
  printf '%-18s executions %-11s per-second %-7s edges %-6s features %-7s corpus %-6s findings %s\n' \
    "$short" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$files" "$findings" >"$results/$short.line"
  cat "$results/$short.line"
  echo "$status" >"$results/$short.rc"
}

running=0
for short in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  run_target "$short" &
  running=$((running + 1))
done
wait

status=0
echo "=== campaign of $minutes minute(s) per target, $jobs at a time ==="
for short in "${targets[@]}"; do
  cat "$results/$short.line" 2>/dev/null || echo "$short: no result"
  [ "$(cat "$results/$short.rc" 2>/dev/null || echo 1)" = 0 ] || status=1
done
exit $status
