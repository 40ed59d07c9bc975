#!/bin/sh
# Builds every fuzz target (tests/fuzz/*_fuzz.cpp) with clang, libFuzzer, ASan and UBSan in build-fuzz/ and
# runs each for FUZZ_SECONDS (default 60) with a 10-second hang limit, FUZZ_JOBS at a time (default 1).
# A crash, a sanitizer report, a leak or a hang fails the run; its input lands in build-fuzz/findings/<name>/.
# New inputs gather in build-fuzz/corpus/<name>/ beside the kept seeds; FUZZ_BUILD_DIR names another folder.
# Usage: scripts/fuzz.sh [name]...
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$out" -G Ninja -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags"
if [ $# -gt 0 ]; then
  names="$*"
else
  names=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi
targets=""
for n in $names; do targets="$targets ${n}_fuzz"; done
cmake --build "$out" --target $targets

mkdir -p "$out/logs"
run_one() {
  n=$1
  mkdir -p "$out/corpus/$n" "$out/findings/$n"
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$out/tests/fuzz/${n}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$n/" "$out/corpus/$n" "tests/fuzz/corpus/$n" >"$out/logs/$n.log" 2>&1; then
    echo "$n: ok $(grep -E '^#[0-9]+.*DONE' "$out/logs/$n.log" | tail -1)"
  else
    echo "$n: FINDING (log build-fuzz/logs/$n.log, input in build-fuzz/findings/$n/)"
    return 1
  fi
}

failed=0
if [ "$jobs" -le 1 ]; then
  for n in $names; do run_one "$n" || failed=1; done
else
  # A simple pool: start up to FUZZ_JOBS runs, then wait for the whole batch.
  set -- $names
  while [ $# -gt 0 ]; do
    pids=""
    i=0
    while [ $# -gt 0 ] && [ $i -lt "$jobs" ]; do
      run_one "$1" &
      pids="$pids $!"
      shift
      i=$((i + 1))
    done
    for p in $pids; do wait "$p" || failed=1; done
  done
fi
exit $failed
