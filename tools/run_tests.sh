#!/usr/bin/env bash
# Every test: the C++ units through CTest, then the Python suite with pytest.
set -euo pipefail
# uWSGI, which the test extra builds, links -lcrypt: Debian 13 and later no
# longer bring libcrypt-dev with the compiler. redis-server: the Celery case's broker.
ZELK_TEST_APT_PACKAGES="libgtest-dev nlohmann-json3-dev libcrypt-dev redis-server"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$ZELK_ROOT"

echo "== C++ units (CTest)"
# The C++ benchmarks are built too (not run), so that they keep compiling.
cmake -S . -B build/ctest -G Ninja -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=ON \
      -DZELK_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ctest -j "${ZELK_JOBS:-$(nproc)}"
ctest --test-dir build/ctest --output-on-failure

echo "== Python suite (pytest)"
"$ZELK_VENV/bin/python" -m pip install -q ".[test]"
set +e
ZELK_REQUIRE_SERVERS=1 "$ZELK_VENV/bin/python" -m pytest -q -n "${ZELK_TEST_WORKERS:-4}" --dist loadgroup "$@"
status=$?
set -e
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests: that is a failure here" >&2
  exit 1
fi
exit "$status"
