#!/usr/bin/env bash
# Builds the whole suite with ASan+UBSan in $BUILD-asan and runs it, then builds under TSan in
# $BUILD-tsan the tests of the threaded parts (the engine, the service, the tty front and the
# end-to-end tests) with the programs they start, and runs them. Either half alone:
# `sanitize.sh asan` or `sanitize.sh tsan`.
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

# Warnings are not errors here: the instrumentation makes g++ warn of its own inlined library code
# (maybe-uninitialized in std::regex), which the plain build, with -Werror, does not.
configure() {  # configure DIR SANITIZER
  cmake -S . -B "$1" -G Ninja -DAER_WERROR=OFF -DAER_SANITIZE="$2" "${launcher[@]}" >/dev/null
}

# The test programs whose name matches TSAN_TESTS, from CTest's list of a configured tree: a
# program not built yet shows as one <program>_NOT_BUILT entry, a built one as its cases.
# `tsan_tests DIR programs` gives the program names, to build them (with the programs they start,
# which are their dependencies); `tsan_tests DIR numbers` the CTest numbers of their cases, as the
# list `ctest -I` takes.
tsan_tests() {
  (cd "$1" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, sys
pattern, want = re.compile(sys.argv[1]), sys.argv[2]
programs, numbers = set(), []
for i, t in enumerate(json.load(sys.stdin)["tests"]):
    if t.get("command"):
        program = os.path.basename(t["command"][0])
    elif t["name"].endswith("_NOT_BUILT"):
        program = t["name"][:-len("_NOT_BUILT")]
    else:
        continue
    if pattern.search(program):
        programs.add(program)
        numbers.append(str(i + 1))
if want == "programs":
    print(" ".join(sorted(programs)))
elif numbers:
    print("0,0,0," + ",".join(numbers))
' "$TSAN_TESTS" "$2"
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
      read -r -a programs <<<"$(tsan_tests "$BUILD-tsan" programs)"
      if [[ ${#programs[@]} -eq 0 ]]; then
        echo "sanitize: no test program matches TSAN_TESTS=$TSAN_TESTS" >&2
        exit 1
      fi
      cmake --build "$BUILD-tsan" -j "$JOBS" --target "${programs[@]}"
      built=$SECONDS
      selection=$(tsan_tests "$BUILD-tsan" numbers)
      [[ -n "$selection" ]] || { echo "sanitize: the TSan test programs list no cases" >&2; exit 1; }
      (cd "$BUILD-tsan" && ctest --output-on-failure -j "$JOBS" --timeout 900 -I "$selection")
      echo "sanitize: tsan build $((built - start)) s, tests $((SECONDS - built)) s"
      ;;
    *)
      echo "sanitize: unknown half '$half' (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
