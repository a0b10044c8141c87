#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
#
# ./test.sh --sanitize [ctest arguments] builds and runs every suite twice
# instead: under the address, leak and undefined-behaviour sanitizers in
# build-asan, and under the thread sanitizer in build-tsan. The programs
# that the end-to-end tests start are sanitized too; every report (also of a
# program whose output a test drops) is written under
# <build dir>/sanitizer-reports, printed at the end and fails the run.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
install_missing_packages

jobs=$(nproc)

if [ "${1:-}" != "--sanitize" ]; then
  build_dir=${BUILD_DIR:-build}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$jobs"
  ctest --test-dir "$build_dir" -j"$jobs" --output-on-failure "$@"
  exit
fi
shift

# run_sanitized <address|thread> <build dir> [ctest arguments]
run_sanitized() {
  local kind=$1 dir=$2
  shift 2
  local reports="$PWD/$dir/sanitizer-reports"
  echo "=== $kind sanitizer: $dir"
  # Called in a test of its status, the function runs without "set -e".
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAYLON_SANITIZE="$kind" >/dev/null ||
    return 1
  cmake --build "$dir" -j"$jobs" || return 1
  rm -rf "$reports"
  mkdir -p "$reports" || return 1
  local status=0
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/tsan" \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "--- $report"
      cat "$report"
    done
    echo "=== $kind sanitizer: reports above ($reports)"
    status=1
  fi
  return $status
}

status=0
run_sanitized address build-asan "$@" || status=1
run_sanitized thread build-tsan "$@" || status=1
exit $status
