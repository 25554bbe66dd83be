#!/usr/bin/env bash
# The libFuzzer targets under ASan+UBSan, each for a bounded time starting
# from its seed corpus in tests/fuzz/corpus (copied: what a run adds stays in
# build/fuzz). Arguments name the fuzzers to run (default: all); the time per
# fuzzer is ZELK_FUZZ_SECONDS (default 60). A crash leaves its input in
# build/fuzz/artifacts.
set -euo pipefail
ZELK_CHECK_APT_PACKAGES=(clang libclang-rt-14-dev)
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

seconds="${ZELK_FUZZ_SECONDS:-60}"
fuzzers=("$@")
[ "${#fuzzers[@]}" -gt 0 ] || fuzzers=(url_fuzzer socket_address_fuzzer document_writer_fuzzer binding_fuzzer)

build="$ZELK_ROOT/build/fuzz"
echo "== fuzzer build (clang, ASan+UBSan, coverage)"
# The binding fuzzer embeds this interpreter (the real one, not a launcher).
python="$(python3 -c 'import sys; print(sys.executable)')"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELK_BUILD_FUZZERS=ON -DZELK_SANITIZE=address,undefined -DZELK_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "$ZELK_JOBS" --target "${fuzzers[@]}"

# Without a network of its own a run can reach nothing but itself, whatever
# an input makes the code under test do; where that cannot be had (not
# root), the fuzzers' own guards are all there is.
isolate=()
if unshare --net true 2>/dev/null; then isolate=(unshare --net); fi

export ASAN_OPTIONS="halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/artifacts"

run_fuzzer() {
  local fuzzer="$1" corpus="$build/corpus/$1"
  mkdir -p "$corpus"
  cp -n "$ZELK_ROOT/tests/fuzz/corpus/$fuzzer"/* "$corpus"/ 2>/dev/null || true
  local common=(-timeout=25 -artifact_prefix="$build/artifacts/$fuzzer-")
  # A leak check scans the whole heap, and with the interpreter's heap that
  # slows the binding fuzzer some forty times: the search runs without them,
  # then every input it kept runs once more with them.
  "${isolate[@]}" "$build/tests/fuzz/$fuzzer" "${common[@]}" -detect_leaks=0 \
    -max_total_time="$seconds" -print_final_stats=1 "$corpus" >"$build/$fuzzer.log" 2>&1 &&
    "${isolate[@]}" "$build/tests/fuzz/$fuzzer" "${common[@]}" -detect_leaks=1 -runs=0 \
      "$corpus" >"$build/$fuzzer-leaks.log" 2>&1
}

# Each fuzzer keeps one core busy: as many run at once as there are jobs.
failed=0
for ((i = 0; i < ${#fuzzers[@]}; i += ZELK_JOBS)); do
  batch=("${fuzzers[@]:i:ZELK_JOBS}")
  echo "== ${batch[*]}: ${seconds}s each"
  pids=()
  for fuzzer in "${batch[@]}"; do
    run_fuzzer "$fuzzer" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    fuzzer="${batch[j]}"
    if wait "${pids[j]}"; then
      echo "$fuzzer: $(grep -E '^Done' "$build/$fuzzer.log" || echo 'no summary'); $(grep -E '^stat::new_units_added' "$build/$fuzzer.log" || true); no leak in the $(ls "$build/corpus/$fuzzer" | wc -l) inputs kept"
    else
      tail -n 60 "$build/$fuzzer.log" >&2
      [ -f "$build/$fuzzer-leaks.log" ] && tail -n 60 "$build/$fuzzer-leaks.log" >&2
      echo "$fuzzer failed; the input is in $build/artifacts" >&2
      failed=1
    fi
  done
done
exit "$failed"
