#!/usr/bin/env bash
# The sanitizer and fuzzing pass of CI. Builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/) and runs the whole suite there; builds with
# ThreadSanitizer (build-tsan/) and runs the whole suite there too (every end-to-end test
# drives the multi-threaded server, and the concurrency and soak tests are the point); builds
# the fuzz targets with clang (build-fuzz/) and runs each briefly from the seed corpus. Any
# sanitizer report, from a test binary or from the service it starts, fails it.
#
#   tests/sanitize.sh                  # all three
#   tests/sanitize.sh asan tsan        # only these
#   FUZZ_SECONDS=300 tests/sanitize.sh fuzz
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

configure_and_build() {  # dir, SANITIZE value
  cmake -S "$root" -B "$root/$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DSANITIZE="$2" -DWERROR="${WERROR:-OFF}" >/dev/null
  cmake --build "$root/$1" -j "$jobs"
}

# Reports go to files: the service under test is killed with SIGKILL, so its exit status and
# standard error (in a scratch directory that is removed) would lose them.
check_reports() {  # dir
  local reports=("$1"/*)
  if [ -e "${reports[0]}" ]; then
    echo "sanitizer reports:" >&2
    for f in "${reports[@]}"; do
      echo "== $f" >&2
      head -60 "$f" >&2
    done
    return 1
  fi
}

run_asan() {
  configure_and_build build-asan address
  local reports="$root/build-asan/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure || status=$?
  check_reports "$reports" && return "$status"
}

run_tsan() {
  configure_and_build build-tsan thread
  local reports="$root/build-tsan/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  # Without address-space randomisation: TSan's fixed shadow layout can clash with it on some
  # kernels (more mmap randomness bits than the runtime expects).
  TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:halt_on_error=0" \
    setarch "$(uname -m)" -R \
    ctest --test-dir "$root/build-tsan" -j "$jobs" --output-on-failure || status=$?
  check_reports "$reports" && return "$status"
}

run_fuzz() {
  "$root/tests/fuzz/run.sh" "${FUZZ_SECONDS:-25}"
}

# One step per run of this script, so a failing step stops only itself.
if [ ${#steps[@]} -gt 1 ]; then
  # clang-14 and its runtimes for the fuzz targets, sqlite3 for the lock test: test packages.
  source "$root/scripts/packages.sh"
  "$root/scripts/install-deps" "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  failed=()
  for step in "${steps[@]}"; do
    start=$SECONDS
    "$BASH" "$0" "$step" || { failed+=("$step"); echo "sanitize: $step FAILED in $((SECONDS - start)) s"; }
  done
  [ ${#failed[@]} -eq 0 ] || { echo "sanitize: failed: ${failed[*]}" >&2; exit 1; }
  exit 0
fi

start=$SECONDS
case "${steps[0]}" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  fuzz) run_fuzz ;;
  *) echo "unknown step ${steps[0]} (asan, tsan or fuzz)" >&2; exit 2 ;;
esac
echo "sanitize: ${steps[0]} passed in $((SECONDS - start)) s"
