#!/usr/bin/env bash
# A long fuzz session on demand: every target (or only those named) for
# PELQO_FUZZ_SECONDS each (default 3600), PELQO_FUZZ_JOBS at a time (default
# all cores). What they find stays in fuzz/corpus-run/ and fuzz/out/; merge
# new seeds worth keeping into the committed corpus with
#   build/fuzz/fuzzers/<target> -merge=1 fuzz/corpus/<target> fuzz/corpus-run/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${PELQO_FUZZ_SECONDS:-3600}
jobs=${PELQO_FUZZ_JOBS:-$(nproc)}
count=$#
[ "$count" -gt 0 ] || count=$(ls -d fuzz/corpus/*/ | wc -l)
# A budget large enough that every target gets its full `seconds`.
PELQO_FUZZ_MAX=$seconds PELQO_FUZZ_JOBS=$jobs \
  PELQO_FUZZ_BUDGET=$(( (seconds * count + jobs - 1) / jobs + 1 )) exec fuzz/run.sh "$@"
