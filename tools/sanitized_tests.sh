#!/usr/bin/env bash
# The whole pytest suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension. The build goes to its own directory and is staged
# beside a copy of the Python package, so the developer build in pelqo/ is
# never touched. Non-zero on any test failure or sanitizer report.
#
#   PELQO_SAN_BUILD   build directory (default build/sanitize)
#   PELQO_SAN_SLOW=1  also run the tests marked slow (they wait out 5 s/10 s limits)
#   PELQO_SAN_LEAKS=0 no LeakSanitizer report at exit
#   extra arguments go to pytest (e.g. tests/test_bars.py -x)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PELQO_SAN_BUILD:-build/sanitize}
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
# A pytest plugin that keeps leak checking to this interpreter: processes the
# tests start (compilers, examples, child interpreters) would report the
# leaks of their own runtime on a stderr that tests look at.
cat >"$stage/_sanitized_run.py" <<'PY'
import os
os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0")
PY

python=$(python3 -c 'import sys; print(sys.executable)')
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
[ -f "$asan" ] && [ -f "$ubsan" ] || { echo "sanitizer runtimes not found" >&2; exit 1; }

export LD_PRELOAD="$asan:$ubsan"
# LeakSanitizer reports at exit without failing the process: the interpreter
# never frees its own allocations (tests/test_leaks.py counts those).
# tools/lsan_report.py then fails the run on any leak of memory the
# extension took from malloc or new itself.
# Python objects go through malloc so that ASan also sees a use after free
# of any object the extension releases too early.
export ASAN_OPTIONS="detect_leaks=${PELQO_SAN_LEAKS:-1}:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:strict_init_order=1:handle_segv=1:handle_sigbus=1"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0:exitcode=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$root/$stage"
export PYTHONDONTWRITEBYTECODE=1

# The interpreter must load the staged, sanitized module.
"$python" -P - <<PY
import pelqo._core as core, pelqo._bulk as bulk, os
for m in (core, bulk):
    where = os.path.realpath(m.__file__)
    assert where.startswith(os.path.realpath("$root/$stage")), where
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
# -P and the build directory as cwd: the source tree never shadows the stage.
# The interpreter's stderr (sanitizer reports included) is kept for the leak
# check and shown when something failed.
cd "$build"
status=0
# One process (no worker processes): its stderr holds the leak report.
"$python" -P -m pytest -q -p no:cacheprovider -p _sanitized_run "${marker[@]}" --rootdir="$root" \
  -c "$root/pyproject.toml" -o addopts="" "${args[@]}" 2>stderr.log || status=$?
if [ $status -ne 0 ]; then
  echo "---- stderr of the sanitized run (tail):" >&2
  tail -60 stderr.log >&2
fi
if ! "$python" -P "$root/tools/lsan_report.py" "$root" stderr.log; then
  echo "== leaks of the extension's own memory (above)" >&2
  status=1
fi
exit $status
