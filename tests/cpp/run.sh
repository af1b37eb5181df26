#!/bin/sh
# Builds and runs the C++ unit tests with AddressSanitizer and UBSan, in a
# build folder of their own (the Python module of the developer build is not
# touched). Usage: tests/cpp/run.sh [name filter]
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-cpp-tests"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELQO_BUILD_CPP_TESTS=ON -DPELQO_SANITIZE=ON -DPELQO_WERROR="${PELQO_WERROR:-OFF}" >/dev/null
ninja -C "$build" pelqo_cpp_tests
"$build/tests/cpp/pelqo_cpp_tests" "$@"
