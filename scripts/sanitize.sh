#!/usr/bin/env bash
# Builds the whole suite with ASan+UBSan in $BUILD-asan and runs it, then builds under TSan in
# $BUILD-tsan and runs the tests of the threaded parts: the engine, the service, the tty front and
# the end-to-end tests. Either half alone: `sanitize.sh asan` or `sanitize.sh tsan`.
# TSAN_TESTS, a regular expression on the names of the test programs, trims the TSan set.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
JOBS=${JOBS:-2}
TSAN_TESTS=${TSAN_TESTS:-^(engine|service|tty|e2e)_}
halves=("$@")
[[ ${#halves[@]} -gt 0 ]] || halves=(asan tsan)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

configure() {  # configure DIR SANITIZER
  cmake -S . -B "$1" -G Ninja -DAER_WERROR=ON -DAER_SANITIZE="$2" "${launcher[@]}" >/dev/null
}

# The CTest numbers of the tests whose program's name matches TSAN_TESTS, as the list `ctest -I`
# takes.
tsan_selection() {
  (cd "$1" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, sys
pattern = re.compile(sys.argv[1])
tests = json.load(sys.stdin)["tests"]
numbers = [str(i + 1) for i, t in enumerate(tests)
           if t.get("command") and pattern.search(os.path.basename(t["command"][0]))]
print("0,0,0," + ",".join(numbers) if numbers else "")
' "$TSAN_TESTS"
}

# ASan stops at the first error; UBSan's and TSan's reports are made fatal too so that a test
# cannot pass over one.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for half in "${halves[@]}"; do
  case "$half" in
    asan)
      start=$SECONDS
      configure "$BUILD-asan" address
      cmake --build "$BUILD-asan" -j "$JOBS"
      built=$SECONDS
      (cd "$BUILD-asan" && ctest --output-on-failure -j "$JOBS" --timeout 900)
      echo "sanitize: asan build $((built - start)) s, tests $((SECONDS - built)) s"
      ;;
    tsan)
      start=$SECONDS
      configure "$BUILD-tsan" thread
      cmake --build "$BUILD-tsan" -j "$JOBS"
      built=$SECONDS
      selection=$(tsan_selection "$BUILD-tsan")
      if [[ -z "$selection" ]]; then
        echo "sanitize: no test matches TSAN_TESTS=$TSAN_TESTS" >&2
        exit 1
      fi
      (cd "$BUILD-tsan" && ctest --output-on-failure -j "$JOBS" --timeout 900 -I "$selection")
      echo "sanitize: tsan build $((built - start)) s, tests $((SECONDS - built)) s"
      ;;
    *)
      echo "sanitize: unknown half '$half' (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
