#!/usr/bin/env bash
# Runs the whole Python suite against an extension built with
# AddressSanitizer + UndefinedBehaviorSanitizer, leak checking on.
#
#   bash scripts/sanitize_python.sh /path/to/venv/bin/python [pytest args...]
#
# The interpreter (a venv's python with pytest and the suite's requirements)
# is not instrumented, so the sanitizer runtime is preloaded into it, and
# PYTHONMALLOC=malloc sends Python's objects through the same checked
# allocator. The preload is given to the interpreter under test only: the
# test process drops LD_PRELOAD from its environment as its first step, so
# the tools the tests or plugins start (mypy, git, ...) run without the
# runtime and cannot fail the run with reports of their own; the tests that
# start a Python which imports the module put it back for that child (see
# child_env in tests/python/conftest.py, which reads VOREL_SANITIZER_PRELOAD).
# Every report, from the test process or such a child, is written to a log
# file; any such file fails the run, as does a failing test or a run that
# collects no test. scripts/lsan.supp is passed to the leak checker; it is
# empty because the suite triggers no leak report from the interpreter
# itself; a leak whose allocation starts in the module must stay visible.
#
# The module keeps its own heap here, as it ships (src/base/private_heap.h):
# the heap poisons every byte not in use for the sanitizer, and registers
# its spans with the leak checker as memory to scan. The leak checker does
# not track the heap's blocks one by one, so a block the module leaks is
# caught by the resident-memory checks of tests/python/test_leaks.py in the
# plain build instead.
#
# Tests that cannot run here skip themselves when VOREL_UNDER_SANITIZER=1.
# VOREL_WERROR=ON in the environment makes a compiler warning fail the build,
# as in CI.
set -euo pipefail

python=${1:?usage: $0 PYTHON (an interpreter with pytest installed)}
# An absolute path: the suite runs from the build folder.
case "$python" in
  */*) python="$(cd "$(dirname "$python")" && pwd)/$(basename "$python")" ;;
  *) python=$(command -v "$python") ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/test/module-asan"
logs="$build/sanitizer-logs"
cxx=${CXX:-g++}
jobs=$(nproc 2>/dev/null || echo 2)

"$python" -c 'import pytest' 2>/dev/null || {
  echo "error: $python has no pytest" >&2; exit 2; }

echo "=== building the module with address;undefined sanitizers"
mkdir -p "$build"
# Quiet unless it fails; ninja writes compiler errors to standard output.
quietly() {
  "$@" >"$build/build.log" 2>&1 || {
    local status=$?
    cat "$build/build.log"
    echo "FAILED: building the sanitized module (status $status): $*" >&2
    exit 1
  }
}
quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DVOREL_SANITIZE="address;undefined" -DVOREL_BUILD_TESTS=OFF \
  -DVOREL_WERROR="${VOREL_WERROR:-OFF}" \
  -DPython_EXECUTABLE="$python"
quietly cmake --build "$build" -j "$jobs" --target vorel
module=$(ls "$build"/vorel*.so)

# The runtimes must come first in the process, before the interpreter's own
# libraries; libstdc++ too, so that the sanitizer can intercept C++ exception
# throwing in a library that is only loaded later by dlopen.
asan_rt=$("$cxx" -print-file-name=libasan.so)
ubsan_rt=$("$cxx" -print-file-name=libubsan.so)
stdcxx_rt=$("$cxx" -print-file-name=libstdc++.so.6)
for lib in "$asan_rt" "$ubsan_rt" "$stdcxx_rt"; do
  [ -f "$lib" ] || { echo "error: $cxx has no $(basename "$lib")" >&2; exit 2; }
done

rm -rf "$logs" && mkdir -p "$logs"
preload="$asan_rt $ubsan_rt $stdcxx_rt"
# Only the Python processes get the sanitizer environment, never the shell
# tools this script runs itself.
sanitized=(
  env
  LD_PRELOAD="$preload"
  VOREL_SANITIZER_PRELOAD="$preload"
  PYTHONMALLOC=malloc
  PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
  VOREL_UNDER_SANITIZER=1
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:\
check_initialization_order=1:strict_init_order=1:\
detect_stack_use_after_return=1:malloc_context_size=30:log_path=$logs/asan"
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
)

loaded=$(cd "$build" && "${sanitized[@]}" "$python" -c 'import vorel; print(vorel.__file__)')
if [ "$loaded" != "$module" ]; then
  echo "error: imported $loaded instead of $module" >&2
  exit 2
fi

echo "=== Python suite under the sanitizers"
# pytest, after LD_PRELOAD is taken out of the environment its children
# inherit (the runtime is already loaded in this process).
# numpy (which pyarrow and pandas load) keeps objects at import that only its
# own static pointers reach, and never frees them: the leak checker would
# report them at exit. It is imported once up front with the leak checker
# paused for this thread, so that what numpy allocates later, and all of the
# module's own allocations, stay checked.
run_pytest='import ctypes, os, sys
os.environ.pop("LD_PRELOAD", None)
runtime = ctypes.CDLL(None)
runtime.__lsan_disable()
try:
    import numpy
except ImportError:
    pass
runtime.__lsan_enable()
import pytest
sys.argv[0] = "pytest"
sys.exit(pytest.console_main())'
set +e
# Outside the source tree, so only the instrumented build can be imported.
(cd "$build" && "${sanitized[@]}" "$python" -c "$run_pytest" -q -p no:cacheprovider \
  --basetemp "$build/pytest-tmp" "$root/tests/python" "${@:2}")
status=$?
set -e

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "--- $report"
    cat "$report"
  done
  echo "FAILED: sanitizer reports (above)"
  exit 1
fi
if [ "$status" -eq 5 ]; then
  echo "FAILED: Python suite under the sanitizers collected no test"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "FAILED: Python suite under the sanitizers (status $status)"
  exit 1
fi
echo "sanitized Python suite passed, no sanitizer reports"
