#!/usr/bin/env bash
# The whole pytest suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension. The build goes to its own directory and is staged
# beside a copy of the Python package, so the developer build in pelqo/ is
# never touched. Non-zero on any test failure or sanitizer report.
#
#   PELQO_SAN_BUILD   build directory (default build/sanitize)
#   PELQO_SAN_JOBS    test processes (pytest-xdist workers; default: usable cores, at most 4;
#                     0 runs the suite in this process)
#   PELQO_SAN_SLOW=1  also run the tests marked slow (they wait out 5 s/10 s limits)
#   PELQO_SAN_LEAKS=0 no LeakSanitizer report at exit
#   extra arguments go to pytest (e.g. tests/test_bars.py -x)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${PELQO_SAN_BUILD:-build/sanitize}")
stage="$build/stage"

# SKBUILD keeps CMake from writing the module into the source tree's pelqo/.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQO_SANITIZE=ON \
  -DSKBUILD=ON -DPELQO_WERROR="${PELQO_WERROR:-OFF}" >/dev/null
ninja -C "$build" _core _bulk >/dev/null

rm -rf "$stage"
mkdir -p "$stage"
# The package's Python files, then the sanitized module next to them.
(cd pelqo && find . -name '*.py' -o -name '*.pyi' -o -name 'py.typed') |
  while read -r f; do mkdir -p "$stage/pelqo/$(dirname "$f")"; cp "pelqo/$f" "$stage/pelqo/$f"; done
cp "$build"/_core*.so "$build"/_bulk*.so "$stage/pelqo/"
# A pytest plugin that keeps leak checking and the report files to the test
# processes (each worker, or the one process; the workers' parent keeps
# both for them). The processes the tests start (compilers, examples, child
# interpreters) would report the leaks of their own runtime, and tests look
# for a sanitizer's report of a child on its stderr.
cat >"$stage/_sanitized_run.py" <<'PY'
import os


def pytest_configure(config):
    if "PYTEST_XDIST_WORKER" in os.environ or not getattr(config.option, "numprocesses", 0):
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            options = os.environ.get(name, "").split(":")
            kept = [o for o in options if o and not o.startswith("log_path=")]
            os.environ[name] = ":".join(kept).replace("detect_leaks=1", "detect_leaks=0")
PY

python=$(python3 -c 'import sys; print(sys.executable)')
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
[ -f "$asan" ] && [ -f "$ubsan" ] || { echo "sanitizer runtimes not found" >&2; exit 1; }

export LD_PRELOAD="$asan:$ubsan"
# Each test process writes its sanitizer reports to a file of its own in
# $logs (asan.<pid>, ubsan.<pid>), where tools/lsan_report.py reads them.
logs="$build/reports"
rm -rf "$logs"
mkdir -p "$logs"
# LeakSanitizer reports at exit without failing the process: the interpreter
# never frees its own allocations (tests/test_leaks.py counts those).
# tools/lsan_report.py then fails the run on any leak of memory the
# extension took from malloc or new itself.
# Python objects go through malloc so that ASan also sees a use after free
# of any object the extension releases too early.
# intercept_tls_get_addr=0: this runtime takes a thread's fresh dynamic TLS
# block (a dlopened library's thread-locals) that happens to start 16 bytes
# into a page for one laid out by a glibc older than 2.25, and records a
# range read from the allocator's chunk header in front of it; the leak
# check then scans that range at exit and its tracer faults ("Tracer caught
# signal 11"). The extension's own thread-locals are static TLS, which the
# check scans either way.
export ASAN_OPTIONS="detect_leaks=${PELQO_SAN_LEAKS:-1}:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:strict_init_order=1:handle_segv=1:handle_sigbus=1:intercept_tls_get_addr=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0:exitcode=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export PYTHONMALLOC=malloc
export PYTHONPATH="$stage"
export PYTHONDONTWRITEBYTECODE=1

# The interpreter must load the staged, sanitized module.
"$python" -P - <<PY
import pelqo._core as core, pelqo._bulk as bulk, os
for m in (core, bulk):
    where = os.path.realpath(m.__file__)
    assert where.startswith(os.path.realpath("$stage")), where
    print("sanitized module:", where)
PY

# Paths given relative to the source tree still name the same tests from the
# build directory.
args=()
paths=0
for a in "$@"; do
  if [[ $a != /* && -e "$root/${a%%::*}" ]]; then
    args+=("$root/$a")
    paths=1
  else
    args+=("$a")
    [[ $a == /* && -e ${a%%::*} ]] && paths=1
  fi
done
[ $paths -eq 1 ] || args+=("$root/tests")

marker=(-m "not slow")
[ "${PELQO_SAN_SLOW:-0}" = 1 ] && marker=()
cores=$(nproc)  # the cores this process may run on
jobs=${PELQO_SAN_JOBS:-$((cores < 4 ? cores : 4))}
workers=()
[ "$jobs" -gt 0 ] && workers=(-n "$jobs")
# -P and the build directory as cwd: the source tree never shadows the stage.
cd "$build"

# A leak of the extension's memory made on purpose must be reported, or the
# leak check is blind (options, suppressions, symbols, the report's reader).
if [ "${PELQO_SAN_LEAKS:-1}" = 1 ]; then
  selftest="$build/deliberate-leak"
  rm -rf "$selftest"
  mkdir -p "$selftest"
  ASAN_OPTIONS=${ASAN_OPTIONS/"log_path=$logs/asan"/"log_path=$selftest/asan"} \
    "$python" -P "$root/tools/lsan_deliberate_leak.py"
  found=$("$python" -P "$root/tools/lsan_report.py" "$root" "$selftest" || true)
  if ! grep -q "^$selftest/asan\.[0-9]*: Indirect leak of" <<<"$found"; then
    echo "== the leak check missed a deliberate leak of the extension's memory:" >&2
    echo "$found" >&2
    exit 1
  fi
  rm -rf "$selftest"
fi

status=0
"$python" -P -m pytest -q -p no:cacheprovider -p _sanitized_run "${workers[@]}" "${marker[@]}" \
  --rootdir="$root" -c "$root/pyproject.toml" -o addopts="" "${args[@]}" || status=$?
if ! "$python" -P "$root/tools/lsan_report.py" "$root" "$logs"; then
  echo "== sanitizer findings (above); all reports are in $logs" >&2
  status=1
fi
exit $status
