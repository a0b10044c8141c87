#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and
# undefined-behaviour sanitizers, and runs one target (or all of them, one
# after the other) for a given time with its seed corpus.
#
#   fuzz/run.sh TARGET SECONDS [extra libFuzzer options...]
#   fuzz/run.sh all SECONDS
#   fuzz/run.sh build
#   fuzz/run.sh coverage TARGET    (source coverage of the target's corpus)
#
# Targets: line_reader session ini_file registry path_mapping data_port.
# Environment: FUZZ_BUILD_DIR (default build-fuzz-clang), FUZZ_JOBS (parallel
# fuzzing processes per target, default 1), FUZZ_BUILD_JOBS (default 3),
# FUZZ_SKIP_BUILD=1 (use the programs already built, e.g. when several runs
# of this script share one build directory at the same time).
#
# Seeds are read from fuzz/corpus/<target>/ and never written; what a run
# finds goes to $FUZZ_BUILD_DIR/corpus/<target>/ (kept between runs, not
# committed) and crash reproducers to $FUZZ_BUILD_DIR/artifacts/<target>/.
# Re-run one reproducer with: $FUZZ_BUILD_DIR/bin/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(line_reader session ini_file registry path_mapping data_port)
build_dir=${FUZZ_BUILD_DIR:-build-fuzz-clang}
jobs=${FUZZ_JOBS:-1}

usage() {
  echo "usage: $0 {${targets[*]// /|}|all} SECONDS [libFuzzer options...]" >&2
  echo "       $0 build | coverage TARGET" >&2
  exit 2
}

[ $# -ge 1 ] || usage
what=$1
shift

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

build() {
  [ "${FUZZ_SKIP_BUILD:-0}" = 1 ] && return 0
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUAYLON_FUZZ=ON -DQUAYLON_BUILD_EDITOR=OFF -DQUAYLON_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j"${FUZZ_BUILD_JOBS:-3}" --target "${@/#/fuzz_}"
}

# Per-target libFuzzer options.
options_for() {
  case $1 in
    session) echo "-max_len=4096 -len_control=0 -timeout=60 -rss_limit_mb=4096" ;;
    ini_file) echo "-max_len=8192 -len_control=0 -timeout=30" ;;
    registry) echo "-max_len=4096 -len_control=0 -timeout=30" ;;
    *) echo "-max_len=4096 -timeout=10" ;;
  esac
}

run_one() {
  local target=$1 seconds=$2
  shift 2
  local root build
  root=$(pwd)
  build=$(cd "$build_dir" && pwd)
  local seeds=$root/fuzz/corpus/$target
  local corpus=$build/corpus/$target
  local artifacts=$build/artifacts/$target/
  local logs=$build/logs/$target
  mkdir -p "$corpus" "$artifacts" "$logs"
  local dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="$root/fuzz/dict/$target.dict")
  local parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  echo "== $target: ${seconds}s, $jobs process(es)"
  # Parallel processes write their logs (fuzz-<n>.log) to the folder they run in.
  # shellcheck disable=SC2046
  (cd "$logs" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/bin/fuzz_$target" "$corpus" "$seeds" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" \
    $(options_for "$target") "${dict[@]}" "${parallel[@]}" "$@")
}

# Runs the corpus of a target (seeds and what runs found) once through a
# build made for source coverage, and prints the coverage of our sources.
coverage() {
  local target=$1
  local cov_dir=${build_dir}-cov
  cmake -S . -B "$cov_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUAYLON_FUZZ=ON \
    -DQUAYLON_FUZZ_COVERAGE=ON -DQUAYLON_BUILD_EDITOR=OFF -DQUAYLON_BUILD_TESTS=OFF >/dev/null
  cmake --build "$cov_dir" -j"${FUZZ_BUILD_JOBS:-3}" --target "fuzz_$target" >/dev/null
  local root
  root=$(pwd)
  local profiles=$cov_dir/profiles/$target
  rm -rf "$profiles"
  mkdir -p "$profiles" "$build_dir/corpus/$target"
  LLVM_PROFILE_FILE="$profiles/%p.profraw" "$cov_dir/bin/fuzz_$target" -runs=0 \
    $(options_for "$target") "$build_dir/corpus/$target" "fuzz/corpus/$target" >/dev/null 2>&1
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  llvm-cov report "$cov_dir/bin/fuzz_$target" -instr-profile="$profiles/merged.profdata" \
    "$root/platform" "$root/engine" "$root/service"
}

case $what in
  coverage)
    [[ $# -ge 1 && " ${targets[*]} " == *" $1 "* ]] || usage
    coverage "$1"
    ;;
  build)
    build "${targets[@]}"
    ;;
  all)
    [ $# -ge 1 ] || usage
    seconds=$1
    shift
    build "${targets[@]}"
    for t in "${targets[@]}"; do run_one "$t" "$seconds" "$@"; done
    ;;
  *)
    [[ " ${targets[*]} " == *" $what "* ]] || usage
    [ $# -ge 1 ] || usage
    seconds=$1
    shift
    build "$what"
    run_one "$what" "$seconds" "$@"
    ;;
esac
