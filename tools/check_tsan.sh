#!/usr/bin/env bash
# ThreadSanitizer over the C++ units: the store's lock with readers and
# writers, the output queue, the worker against a local collector, the logger
# and fork while other threads append and log all run threads there.
# Extra arguments go to ctest (e.g. -R Fork).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

build=build/tsan
echo "== TSan build (C++ units)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELK_SANITIZE=thread -DZELK_BUILD_TESTS=ON -DZELK_BUILD_MODULE=OFF >/dev/null
cmake --build "$build" -j "$ZELK_JOBS"

echo "== C++ units under TSan"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ZELK_ROOT/tools/sanitizers/tsan.supp" \
  ctest --test-dir "$build" --output-on-failure -j "$ZELK_JOBS" "$@"
