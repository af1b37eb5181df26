#!/usr/bin/env bash
# Reliability checks for CI: bounded fuzzing of every parser (clang, ASan +
# UBSan) and the whole test suite against a sanitized build of the extension.
# Non-zero when either finds anything.
#
#   PELQO_FUZZ_BUDGET  wall-clock seconds for all fuzz targets (default 300)
#   PELQO_FUZZ_JOBS    fuzz targets run side by side (default 4)
#   (see fuzz/run.sh and tools/sanitized_tests.sh for the rest)
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1

debs=(clang-14 libclang-rt-14-dev zlib1g-dev g++ cmake ninja-build)
missing=()
for p in "${debs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" || exit 1
fi
python3 -c 'import pytest, xdist' 2>/dev/null || python3 -m pip install -q pytest pytest-xdist hypothesis || exit 1

status=0
echo "== fuzz (budget ${PELQO_FUZZ_BUDGET:-300} s)"
fuzz/run.sh || status=1
echo "== test suite under ASan + UBSan"
tools/sanitized_tests.sh || status=1
[ $status -eq 0 ] && echo "== reliability: all clean" || echo "== reliability: FAILED" >&2
exit $status
