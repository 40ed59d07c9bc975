#!/bin/sh
# Builds the server and the whole test suite with AddressSanitizer+UndefinedBehaviorSanitizer (build-asan/)
# and ThreadSanitizer (build-tsan/) and runs the suite under each. Every report, also from the qv_serv
# processes the end-to-end tests start, is written below build-sanitize-logs/; any report fails the run.
# Slow: not part of `make test` or CI. Usage: scripts/sanitize.sh [asan|tsan]...
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
logs="$root/build-sanitize-logs"
kinds=${*:-asan tsan}
rm -rf "$logs"
mkdir -p "$logs"
failed=0
for kind in $kinds; do
  case $kind in
  asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
  tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
  *) echo "unknown sanitizer build: $kind (asan or tsan)" >&2; exit 2 ;;
  esac
  cmake -S . -B "build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags"
  cmake --build "build-$kind"
  ASAN_OPTIONS="detect_leaks=1:log_path=$logs/$kind-asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/$kind-ubsan" \
  TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$logs/$kind-tsan" \
    ctest --test-dir "build-$kind" --output-on-failure -j "$jobs" || failed=1
done
if [ -n "$(ls "$logs")" ]; then
  echo "Sanitizer reports in $logs:" >&2
  ls "$logs" >&2
  failed=1
fi
exit $failed
