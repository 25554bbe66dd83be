#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer: the C++ units with leak
# checking, then the Python suite against the module built with both, the
# sanitizer runtime preloaded into the interpreter. Stops at the first report.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

build=build/asan
python="$(python3 -c 'import sys; print(sys.executable)')"
echo "== ASan+UBSan build (C++ units and the module)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELK_SANITIZE=address,undefined -DZELK_BUILD_TESTS=ON -DZELK_BUILD_MODULE=ON \
      -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "$ZELK_JOBS"

suppressions="$ZELK_ROOT/tools/sanitizers"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp"

echo "== C++ units under ASan+UBSan (leak checking on)"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
  ctest --test-dir "$build" --output-on-failure -j "$ZELK_JOBS"

echo "== Python suite under ASan+UBSan"
venv="$ZELK_ROOT/build/asan-venv"
zelk_test_venv "$venv" "$python"
module_dir="$(dirname "$(find "$ZELK_ROOT/$build/src/init" -name 'zelkagent_core*.so' | head -n 1)")"
runtime="$(g++ -print-file-name=libasan.so)"
# Reports go to files, one per process: pytest-xdist ignores how its workers
# exit, and tests read their children's stderr, so either alone could hide one.
reports="$ZELK_ROOT/$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
# Every Python object goes through malloc, so ASan sees the module's misuse of
# them too; the interpreter's own allocations are left out of the leak report.
set +e
env LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONPATH="$module_dir" \
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  LSAN_OPTIONS="suppressions=$suppressions/lsan-python.supp:print_suppressions=0" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "${ZELK_TEST_WORKERS:-2}" \
  --dist loadgroup \
  --deselect "tests/python/test_packaging.py::test_wheel_from_the_sdist_works_in_a_fresh_virtualenv_and_types_check" \
  "$@"
status=$?
set -e
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports from the Python suite:" >&2
  for report in "$reports"/*; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  # LeakSanitizer also notes, without any finding, a thread it could not
  # stop (a process with live threads at exit): only errors fail the run.
  if grep -qE "ERROR: |runtime error:" "$reports"/*; then exit 1; fi
fi
zelk_pytest_status "$status"
