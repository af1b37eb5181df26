#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan) and runs each one (or only
# the targets named as arguments) for a bounded time over its seed corpus; non-zero when any target finds a crash,
# a failed check, a leak, a hang or runaway memory.
#
#   PELQO_FUZZ_BUDGET  wall-clock seconds for all targets together (default 300)
#   PELQO_FUZZ_JOBS    targets run side by side (default 4)
#   PELQO_FUZZ_MAX     cap on the seconds of one target (default 60)
#   PELQO_FUZZ_BUILD   build directory (default build/fuzz)
#   CXX_FUZZ           the clang++ to use (default clang++-14)
# Findings are kept in fuzz/out/; new inputs go to fuzz/corpus-run/ (both
# ignored by git), so the committed seeds never change behind your back.
set -euo pipefail
cd "$(dirname "$0")/.."

budget=${PELQO_FUZZ_BUDGET:-300}
jobs=${PELQO_FUZZ_JOBS:-4}
cap=${PELQO_FUZZ_MAX:-60}
build=${PELQO_FUZZ_BUILD:-build/fuzz}
cxx=${CXX_FUZZ:-clang++-14}

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DPELQO_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQO_WERROR="${PELQO_WERROR:-OFF}" >/dev/null
ninja -C "$build" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$build/fuzzers" && ls fuzz_* | sort)
fi
n=${#targets[@]}
[ "$n" -gt 0 ] || { echo "no fuzz targets built" >&2; exit 1; }
# Each target gets its share of the budget, between 5 s and the cap.
per=$(( budget * jobs / n ))
(( per > cap )) && per=$cap
(( per < 5 )) && per=5
echo "== fuzz: $n targets, ${per}s each, $jobs at a time"

mkdir -p fuzz/out fuzz/corpus-run
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT

run_one() {
  local t=$1 seconds=$2 build=$3 log_dir=$4
  local max_len=4096
  case $t in
    # Past 64 KiB bodies and the 32 KiB input window; the round trip makes
    # its long streams itself. fuzz_frame keeps the default: it checks the
    # framing of a stream of frames, and long bodies are fuzz_inflate's (with
    # streams of up to 70,000 bytes its speed hung on how long its inputs
    # grew: 14,000 to 35,000 runs a second, against 38,000 to 46,000).
    fuzz_inflate) max_len=70000 ;;
    fuzz_inflate_roundtrip) max_len=8192 ;;
  esac
  mkdir -p "fuzz/corpus-run/$t"
  local seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=
  # -timeout: one input running 10 s is a hang; -rss_limit_mb: runaway memory.
  if "$build/fuzzers/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="fuzz/out/$t-" \
      "fuzz/corpus-run/$t" $seeds >"$log_dir/$t.log" 2>&1; then
    echo "ok $t"
  else
    echo "FAIL $t"
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$per" "$build" "$log_dir" >"$log_dir/status"

status=0
printf '%-24s %12s %10s\n' target executions exec/s
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log_dir/$t.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log_dir/$t.log" | tail -1)
  printf '%-24s %12s %10s\n' "$t" "${runs:-?}" "${speed:-?}"
  if ! grep -qx "ok $t" "$log_dir/status"; then
    status=1
    echo "---- $t failed; log tail:" >&2
    tail -40 "$log_dir/$t.log" >&2
  fi
done
[ $status -eq 0 ] && echo "== fuzz: no findings" || echo "== fuzz: FINDINGS (see fuzz/out/)" >&2
exit $status
