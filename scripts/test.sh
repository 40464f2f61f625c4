#!/usr/bin/env bash
# Runs every test of the project on this machine, installing what it needs:
# the C++ core tests (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer), one abi3 wheel with its packaging checks, and the Python
# suite against that one wheel on every Python 3.8-3.13 that pyenv lists.
#
#   bash scripts/test.sh            everything
#   VOREL_PYTHONS="3.11" bash scripts/test.sh   only those Python versions
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work="$root/build/test"
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)
failures=()

step() { printf '\n=== %s\n' "$*"; }

# --- tools -------------------------------------------------------------------
if [ ! -f /usr/include/gtest/gtest.h ]; then
  step "installing GoogleTest (libgtest-dev)"
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  else
    sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  fi
fi

host_python=${VOREL_HOST_PYTHON:-python3}
tools="$work/tools-venv"
if [ ! -x "$tools/bin/python" ]; then
  step "creating the tools venv"
  "$host_python" -m venv "$tools"
fi
"$tools/bin/python" -m pip install -q --upgrade pip >/dev/null
"$tools/bin/python" -m pip install -q -r "$root/tests/requirements-tools.txt"
export PATH="$tools/bin:$PATH"

# --- C++ core tests ----------------------------------------------------------
run_core_tests() {  # name, extra cmake args...
  local name=$1; shift
  step "C++ core tests: $name"
  cmake -S "$root" -B "$work/core-$name" -G Ninja -DVOREL_BUILD_MODULE=OFF \
    -DVOREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$work/core-$name" -j "$jobs" >/dev/null
  if ! "$work/core-$name/tests/cpp/vorel_core_tests" --gtest_brief=1; then
    failures+=("C++ core tests ($name)")
  fi
}
run_core_tests plain
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_core_tests asan -DVOREL_SANITIZE="address;undefined"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_core_tests tsan -DVOREL_SANITIZE=thread

# --- the wheel ---------------------------------------------------------------
step "building the abi3 wheel"
rm -rf "$work/dist"
"$tools/bin/python" -m pip wheel "$root" --no-deps --no-build-isolation -q -w "$work/dist"
wheel=$(ls "$work/dist"/vorel-*.whl)
echo "$(basename "$wheel")"
case "$(basename "$wheel")" in
  *-cp38-abi3-*) ;;
  *) failures+=("wheel is not tagged cp38-abi3"); ;;
esac
step "abi3audit"
if ! abi3audit --strict --report "$wheel"; then failures+=("abi3audit"); fi
step "exported symbols"
unpacked="$work/unpacked"
rm -rf "$unpacked" && mkdir -p "$unpacked"
"$tools/bin/python" -m zipfile -e "$wheel" "$unpacked"
exported=$(nm -D --defined-only "$unpacked"/vorel*.so | awk '{print $3}' | sort -u)
echo "$exported"
if [ "$exported" != "PyInit_vorel" ]; then failures+=("exports other than PyInit_vorel"); fi

step "distribution checks (sdist, wheel from sdist, contents, import)"
if ! bash "$root/scripts/check_dist.sh" "$tools/bin/python"; then failures+=("distribution checks"); fi

# --- Python suite on every Python --------------------------------------------
pythons=()
if [ -n "${VOREL_PYTHONS:-}" ]; then
  read -r -a wanted <<<"$VOREL_PYTHONS"
else
  wanted=(3.8 3.9 3.10 3.11 3.12 3.13)
fi
pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for minor in "${wanted[@]}"; do
  found=$(ls -d "$pyenv_root/versions/$minor".* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$found" ] && [ -x "$found/bin/python3" ]; then
    pythons+=("$found/bin/python3")
  elif command -v "python$minor" >/dev/null 2>&1; then
    pythons+=("$(command -v "python$minor")")
  else
    echo "note: Python $minor not found, skipped"
  fi
done
[ "${#pythons[@]}" -gt 0 ] || failures+=("no Python interpreter found for the Python suite")

for py in "${pythons[@]}"; do
  version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  step "Python suite on $version"
  venv="$work/venv-$version"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
  "$venv/bin/python" -m pip install -q -r "$root/tests/requirements-python.txt"
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  set +e
  # Run from outside the source tree so the installed wheel is what is tested.
  (cd "$work" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
  status=$?
  set -e
  # Exit 5 means pytest collected no test: that is not a failure of the code.
  if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then failures+=("Python suite on $version"); fi
done

# --- sanitized Python suite and fuzzing, on the host Python ------------------
extra="$work/venv-reliability"
[ -x "$extra/bin/python" ] || "$host_python" -m venv "$extra"
"$extra/bin/python" -m pip install -q -r "$root/tests/requirements-python.txt"
"$extra/bin/python" -m pip install -q atheris \
  || echo "note: atheris unavailable; the fuzzer uses its seeded random driver"
"$extra/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
step "Python suite under AddressSanitizer + UndefinedBehaviorSanitizer"
if ! bash "$root/scripts/sanitize_python.sh" "$extra/bin/python"; then
  failures+=("Python suite under sanitizers")
fi
step "fuzzing Profiler (60 s, seed 1)"
mkdir -p "$work/fuzz"
if ! (cd "$work/fuzz" && "$extra/bin/python" "$root/fuzz/fuzz_profiler.py" \
      -seed=1 -max_total_time=60 -max_len=1024 -print_final_stats=1); then
  failures+=("fuzzing")
fi

# --- verdict -----------------------------------------------------------------
echo
if [ "${#failures[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "All test stages passed."
