#!/usr/bin/env bash
# Runs every test of the project on this machine, installing what it needs:
# the format and lint check of the project's own code (scripts/lint.sh), the
# C++ core tests (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer, the portable forms alone), a build of the benchmarks (C++
# and the floor extension; nothing is timed), one abi3 wheel built from the
# sdist with its packaging checks (among them that it loads with glibc 2.28:
# auditwheel repairs it for manylinux_2_28), and the Python suite against that
# repaired wheel on every Python 3.8-3.13 that pyenv lists, then under the
# sanitizers, then fuzzing.
#
#   bash scripts/test.sh            everything
#   VOREL_PYTHONS="3.11" bash scripts/test.sh   only those Python versions
#
# After the tools and the lint check, the stages run side by side in tracks,
# as many at once as there are cores: the four C++ builds, the benchmarks,
# the wheel, then the Python suites once the wheel exists. Each track's
# output is kept apart and shown whole, in a fixed order, once all are done.
# A failing stage does not end the run: its log is shown, the stages that
# need its output are skipped, and the summary at the end lists every stage.
# Each stage that runs tests has a time limit, so a deadlock ends that stage
# with a message instead of the whole job. Under CI=true (set by .ci/run) a
# missing test tool fails its tests instead of skipping them. Every build of
# the project's own C and C++ code here fails on a compiler warning
# (VOREL_WERROR, off in users' builds).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work="$root/build/test"
logs="$work/logs"
mkdir -p "$work"
rm -rf "$logs" && mkdir -p "$logs"
jobs=$(nproc 2>/dev/null || echo 2)
# Tracks at once, and compile jobs per build while the builds share the cores.
tracks=$((jobs < 2 ? 2 : jobs))
build_jobs=$((jobs / 2 < 2 ? 2 : jobs / 2))
stages="$work/stages"
rm -rf "$stages" && mkdir -p "$stages"

# Time limits in seconds, with room for a machine of two cores where the
# tracks queue. Today's times on 8 cores, the tracks side by side, are in
# the comments.
limit_lint=120       # about 2 s
limit_gtest=900      # tsan about 2 min
limit_pytest=1200    # about 3 min per Python
limit_sanitized=1800 # about 4 min, the build included
limit_fuzz=180       # runs for 60 s
limit_build=1800     # pip and cmake steps

# Every verdict is one line in the current track's result file; the summary
# at the end reads them in the tracks' order. Each stage's time, from its step
# to its verdict, goes into the summary: the whole run must stay within CI's
# 20 minutes on 8 cores.
results_file="$stages/00-first.result"
stage_start=$SECONDS
step() { printf '\n=== %s\n' "$*"; stage_start=$SECONDS; }
took() { echo "$((SECONDS - stage_start)) s"; }
verdict() { echo "$1" >>"$results_file"; }
passed() { verdict "passed   $1 ($(took))"; }
failed() { verdict "FAILED   $1 ($(took))"; echo "FAILED: $1"; }
skipped() { verdict "skipped  $1 (needs: $2)"; echo "skipped: $1 (needs: $2)"; }

# Starts a function as a track in the background once fewer than $tracks
# run, its output and verdicts kept under the name given; the names sort in
# the order the summary shows them. track_pid is the new track's process.
track() {  # name, function, args...
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$tracks" ]; do wait -n || true; done
  (
    results_file="$stages/$name.result"
    : >"$results_file"
    "$@"
  ) >"$stages/$name.log" 2>&1 &
  track_pid=$!
  echo "started: $name"
}

# Runs a command under a time limit and says so when the limit ends it.
limited() {  # seconds, command...
  local limit=$1 status=0
  shift
  timeout --kill-after=30 "$limit" "$@" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "TIMED OUT: stopped after ${limit} s: $*"
  fi
  return "$status"
}

# Runs a command with its output in a log file; if it fails, shows the log
# (ninja writes compiler errors to standard output, so both streams).
logged() {  # log name, command...
  local log="$logs/$1.log" status=0 lines
  shift
  limited "$limit_build" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    lines=$(wc -l <"$log")
    echo "--- failed with status $status: $*"
    if [ "$lines" -le 400 ]; then
      cat "$log"
    else
      head -n 300 "$log"
      echo "[... $((lines - 350)) lines left out; the whole log is $log ...]"
      tail -n 50 "$log"
    fi
    echo "--- end of $log"
  fi
  return "$status"
}

# pytest's exit status 5 means it collected no test: nothing was checked.
pytest_verdict() {  # status, stage name
  case "$1" in
    0) passed "$2" ;;
    5) echo "pytest collected no test"; failed "$2 (no test collected)" ;;
    *) failed "$2" ;;
  esac
}

# --- tools -------------------------------------------------------------------
tools_ready=yes
if [ ! -f /usr/include/gtest/gtest.h ]; then
  step "installing GoogleTest (libgtest-dev)"
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  if ! logged apt-gtest bash -c "${sudo[*]} apt-get update -qq && ${sudo[*]} env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev"; then
    failed "installing GoogleTest"
  fi
fi

# Spark, whose recipe the Python suite tests on one Python, runs on Java 17
# or later: Debian's default runtime (a 44 MB package) is installed when
# there is none, if that takes at most 4 minutes. Without it the Spark tests
# skip, and the summary says so.
if ! command -v java >/dev/null 2>&1; then
  step "installing a Java runtime for Spark (default-jre-headless)"
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo -n)
  if logged apt-java timeout 240 bash -c "${sudo[*]} apt-get update -qq && ${sudo[*]} env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends default-jre-headless"; then
    passed "a Java runtime for Spark"
  else
    skipped "the Spark recipe's tests" "a Java runtime, whose install failed"
  fi
fi

host_python=${VOREL_HOST_PYTHON:-python3}
tools="$work/tools-venv"
step "tools venv (tests/requirements-tools.txt)"
if { [ -x "$tools/bin/python" ] || logged tools-venv "$host_python" -m venv "$tools"; } \
   && logged tools-pip "$tools/bin/python" -m pip install -r "$root/tests/requirements-pip.txt" \
   && logged tools-install "$tools/bin/python" -m pip install -r "$root/tests/requirements-tools.txt"; then
  export PATH="$tools/bin:$PATH"
  passed "tools"
else
  tools_ready=no
  failed "tools"
fi

# --- format and lint -----------------------------------------------------------
step "format and lint: clang-format, ruff (scripts/lint.sh)"
if [ "$tools_ready" != yes ]; then
  skipped "format and lint" "tools"
elif limited "$limit_lint" bash "$root/scripts/lint.sh"; then
  passed "format and lint"
else
  failed "format and lint"
fi

# --- C++ core tests ----------------------------------------------------------
run_core_tests() {  # name, extra cmake args...
  local name=$1 dir="$work/core-$1"
  shift
  step "C++ core tests: $name"
  if ! logged "core-$name-configure" cmake -S "$root" -B "$dir" -G Ninja \
         -DVOREL_BUILD_MODULE=OFF -DVOREL_BUILD_TESTS=ON -DVOREL_WERROR=ON \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
     || ! logged "core-$name-build" cmake --build "$dir" -j "$build_jobs" --target vorel_core_tests; then
    failed "C++ core tests ($name): build"
    return 1
  fi
  if limited "$limit_gtest" "$dir/tests/cpp/vorel_core_tests" --gtest_brief=1; then
    passed "C++ core tests ($name)"
  else
    failed "C++ core tests ($name)"
  fi
}

# The plain build, and the C++ benchmarks built on it (never run).
core_plain_track() {
  run_core_tests plain -DVOREL_BUILD_BENCHMARKS=ON || true
  step "benchmarks: build sketch_bench (not run)"
  if [ -f "$work/core-plain/build.ninja" ]; then
    if logged bench-sketch cmake --build "$work/core-plain" -j "$build_jobs" --target sketch_bench; then
      passed "benchmarks: sketch_bench builds"
    else
      failed "benchmarks: sketch_bench builds"
    fi
  else
    skipped "benchmarks: sketch_bench builds" "the plain C++ configuration"
  fi
}

core_asan_track() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_core_tests asan -DVOREL_SANITIZE="address;undefined" || true
}

core_tsan_track() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_core_tests tsan -DVOREL_SANITIZE=thread || true
}

# The portable forms alone, as a processor without AVX2 or of another
# architecture runs them; the core library must then hold no 256- or 512-bit
# vector instruction and no CPUID check.
core_portable_track() {
  if run_core_tests portable -DVOREL_PORTABLE=ON; then
    step "the portable build's instructions"
    local wide
    wide=$(objdump -d --no-show-raw-insn "$work/core-portable/libvorel_core.a" \
             | grep -E '%[yz]mm[0-9]|[[:space:]](cpuid|xgetbv)([[:space:]]|$)' || true)
    if [ -z "$wide" ]; then
      passed "portable build holds no AVX2 or AVX-512 instruction"
    else
      echo "$wide" | head -n 20
      failed "portable build holds no AVX2 or AVX-512 instruction"
    fi
  fi
}

# --- benchmarks: the floor extension, built, never timed ---------------------
floor_track() {
  step "benchmarks: build the floor extension (not timed)"
  local floor="$work/bench-floor"
  rm -rf "$floor"
  if (cd "$root/benchmarks/floor" && CFLAGS="-Wextra -Werror" logged bench-floor \
        "$tools/bin/python" setup.py -q build_ext --build-lib "$floor/lib" --build-temp "$floor/tmp") \
     && logged bench-floor-import env PYTHONPATH="$floor/lib" "$tools/bin/python" -c \
        'import vorel_floor; assert vorel_floor.walk([{"a": 1, "b": "x"}]) == 2'; then
    passed "benchmarks: floor extension builds and imports"
  else
    failed "benchmarks: floor extension builds and imports"
  fi
}

# --- the wheel: built once, from the sdist -----------------------------------
# Writes the path of the wheel the suites test into $work/wheel-path.
dist="$work/dist"
wheel_track() {
  step "building the sdist, and from it alone the abi3 wheel"
  local wheel= sdist unpacked exported
  rm -rf "$dist"
  if logged sdist "$tools/bin/python" -m build --sdist --no-isolation --outdir "$dist/sdist" "$root" \
     && sdist=$(ls "$dist/sdist"/vorel-*.tar.gz) \
     && (cd "$work" && CMAKE_BUILD_PARALLEL_LEVEL="$jobs" logged wheel "$tools/bin/python" -m pip \
           wheel --no-deps --no-build-isolation -C cmake.define.VOREL_WERROR=ON -w "$dist/wheel" "$sdist"); then
    wheel=$(ls "$dist/wheel"/vorel-*.whl)
    basename "$wheel"
    passed "sdist and wheel"
  else
    failed "sdist and wheel"
    skipped "exported symbols" "the wheel"
    skipped "distribution checks" "the wheel"
    return 1
  fi

  step "exported symbols"
  unpacked="$work/unpacked"
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  exported=$("$tools/bin/python" -m zipfile -e "$wheel" "$unpacked" \
    && nm -D --defined-only "$unpacked"/vorel*.so | awk '{print $3}' | sort -u) || true
  echo "$exported"
  if [ "$exported" = "PyInit_vorel" ]; then passed "exported symbols"; else failed "exported symbols: only PyInit_vorel"; fi

  step "distribution checks (sdist contents, the wheel's tag, ABI, glibc 2.28, contents, import)"
  if limited "$limit_build" bash "$root/scripts/check_dist.sh" "$tools/bin/python" "$wheel" "$sdist" \
       "$dist/repaired"; then
    passed "distribution checks"
    # What users install: the suites run on the wheel auditwheel repaired
    # for manylinux_2_28.
    wheel=$(ls "$dist/repaired"/vorel-*.whl)
    echo "the Python suites test $(basename "$wheel")"
    echo "$wheel" >"$work/wheel-path"
  else
    failed "distribution checks"
  fi
}

# The wheel above is built with the host's Python; users build from source
# with whichever they have. The oldest one's headers differ most (3.8's
# PyMODINIT_FUNC sets no visibility), so the module is also built against
# them, and must still export its entry point and nothing else.
oldest_track() {  # python
  local oldest=$1 exported
  step "the module built against the oldest Python's headers"
  if logged oldest-configure cmake -S "$root" -B "$work/module-oldest" -G Ninja \
       -DCMAKE_BUILD_TYPE=Release -DVOREL_WERROR=ON -DPython_EXECUTABLE="$oldest" \
     && logged oldest-build cmake --build "$work/module-oldest" -j "$build_jobs" --target vorel; then
    exported=$(nm -D --defined-only "$work/module-oldest"/vorel*.so | awk '{print $3}' | sort -u)
    echo "$("$oldest" -V): $exported"
    if [ "$exported" = "PyInit_vorel" ]; then
      passed "module against the oldest headers exports PyInit_vorel only"
    else
      failed "module against the oldest headers: exports '$exported', not PyInit_vorel only"
    fi
  else
    failed "module against the oldest headers: build"
  fi
}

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
[ "${#pythons[@]}" -gt 0 ] || failed "no Python interpreter found for the Python suite"

# A venv with the suite's requirements and the wheel; fails with its log.
prepare_venv() {  # python, venv, log name, wheel
  local py=$1 venv=$2 name=$3 wheel=$4
  { [ -x "$venv/bin/python" ] || logged "$name-venv" "$py" -m venv "$venv"; } \
    && logged "$name-pip" "$venv/bin/python" -m pip install -r "$root/tests/requirements-pip.txt" \
    && logged "$name-requirements" "$venv/bin/python" -m pip install -r "$root/tests/requirements-python.txt" \
    && logged "$name-wheel" "$venv/bin/python" -m pip install --force-reinstall --no-deps "$wheel"
}

python_suite_track() {  # python, version, wheel
  local py=$1 version=$2 wheel=$3 venv="$work/venv-$2" status=0
  step "Python suite on $version"
  if ! prepare_venv "$py" "$venv" "venv-$version" "$wheel"; then
    failed "Python suite on $version: venv"
    return 1
  fi
  # Run from outside the source tree so the installed wheel is what is
  # tested, each Python in a folder of its own, its temporary files too:
  # suites that run at once must not clear each other's.
  mkdir -p "$work/run-$version"
  (cd "$work/run-$version" && limited "$limit_pytest" "$venv/bin/python" -m pytest -q \
     -p no:cacheprovider --basetemp "$work/run-$version/tmp" "$root/tests/python") || status=$?
  pytest_verdict "$status" "Python suite on $version"
}

# The sanitized suite and fuzzing, on the host Python.
reliability_track() {  # wheel
  local wheel=$1 extra="$work/venv-reliability"
  step "venv for the sanitized suite and the fuzzer"
  if ! prepare_venv "$host_python" "$extra" venv-reliability "$wheel"; then
    failed "venv for the sanitized suite and the fuzzer"
    return 1
  fi
  logged atheris "$extra/bin/python" -m pip install atheris==3.0.0 \
    || echo "note: atheris unavailable; the fuzzer uses its seeded random driver"

  step "Python suite under AddressSanitizer + UndefinedBehaviorSanitizer"
  if VOREL_WERROR=ON limited "$limit_sanitized" bash "$root/scripts/sanitize_python.sh" "$extra/bin/python"; then
    passed "Python suite under sanitizers"
  else
    failed "Python suite under sanitizers"
  fi

  step "fuzzing Profiler (60 s, seed 1)"
  mkdir -p "$work/fuzz"
  if (cd "$work/fuzz" && limited "$limit_fuzz" "$extra/bin/python" "$root/fuzz/fuzz_profiler.py" \
        -seed=1 -max_total_time=60 -max_len=1024 -print_final_stats=1); then
    passed "fuzzing"
  else
    failed "fuzzing"
  fi

  step "fuzzing Profiler.merge_state (30 s, seed 1)"
  if (cd "$work/fuzz" && limited "$limit_fuzz" "$extra/bin/python" "$root/fuzz/fuzz_state.py" \
        -seed=1 -max_total_time=30 -max_len=2048 -print_final_stats=1); then
    passed "fuzzing merge_state"
  else
    failed "fuzzing merge_state"
  fi
}

# --- the tracks ----------------------------------------------------------------
if [ "$tools_ready" = yes ]; then
  rm -f "$work/wheel-path"
  track 10-core-plain core_plain_track
  track 11-core-asan core_asan_track
  track 12-core-tsan core_tsan_track
  track 13-core-portable core_portable_track
  track 14-floor floor_track
  track 20-wheel wheel_track
  wheel_pid=$track_pid
  if [ -n "${pythons[0]:-}" ]; then
    track 21-oldest oldest_track "${pythons[0]}"
  fi
  wait "$wheel_pid" || true
  wheel=$(cat "$work/wheel-path" 2>/dev/null || true)
  if [ -n "$wheel" ]; then
    # The sanitized suite takes longest: it starts first.
    track 40-reliability reliability_track "$wheel"
    for py in "${pythons[@]}"; do
      version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
      track "30-python-$version" python_suite_track "$py" "$version" "$wheel"
    done
  else
    for py in "${pythons[@]}"; do
      version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
      skipped "Python suite on $version" "the wheel"
    done
    skipped "Python suite under sanitizers" "the wheel"
    skipped "fuzzing" "the wheel"
  fi
  wait
  for log in "$stages"/*.log; do
    echo
    echo "##### track $(basename "$log" .log)"
    cat "$log"
  done
else
  skipped "C++ core tests, benchmarks, the wheel and the Python suites" "tools"
fi

# --- summary -----------------------------------------------------------------
echo
echo "=== summary (logs in $logs; each track's output in $stages)"
summary=$(cat "$stages"/*.result 2>/dev/null || true)
sed 's/^/  /' <<<"$summary"
echo "whole run: $((SECONDS / 60)) min $((SECONDS % 60)) s"
failures=$(grep -c '^FAILED' <<<"$summary" || true)
if [ "$failures" -gt 0 ]; then
  echo "FAILED: $failures stage(s)"
  exit 1
fi
echo "All test stages passed."
