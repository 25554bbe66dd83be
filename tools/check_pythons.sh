#!/usr/bin/env bash
# Every supported interpreter the machine's pyenv holds (CPython 3.9 to 3.13):
# the module built and installed into a virtualenv of each (build/py3.X-venv)
# and the Python suite run against it. Arguments name versions (e.g. 3.9
# 3.13); by default every one present. ZELK_PYTHONS_SKIP_DEFAULT=1 leaves
# out the one python3 already is (the README's test command ran it).
#
# Left out here, for time: the packaging test (builds a wheel and a fresh
# virtualenv, about a minute, and is the same on every version) and the demo
# (it waits about ten seconds for delivery by the C++ worker); both run with
# the README's test command.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
versions=("$@")
[ "${#versions[@]}" -gt 0 ] || versions=(3.9 3.10 3.11 3.12 3.13)
default="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"

tested=()
for version in "${versions[@]}"; do
  if [ "${ZELK_PYTHONS_SKIP_DEFAULT:-0}" = 1 ] && [ "$version" = "$default" ]; then
    echo "== CPython $version: the default python3, tested by tools/run_tests.sh"
    continue
  fi
  # The newest patch release of that minor version, if pyenv has one.
  python=""
  for candidate in $(ls -d "$pyenv_root/versions/$version".* 2>/dev/null | sort -V); do
    [[ "$(basename "$candidate")" =~ ^$version\.[0-9]+$ ]] && [ -x "$candidate/bin/python3" ] &&
      python="$candidate/bin/python3"
  done
  if [ -z "$python" ]; then
    echo "== CPython $version: not installed under $pyenv_root/versions, skipped"
    continue
  fi
  echo "== CPython $("$python" -c 'import platform; print(platform.python_version())')"
  venv="$ZELK_ROOT/build/py$version-venv"
  zelk_test_venv "$venv" "$python"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .
  set +e
  (cd "$ZELK_ROOT" && "$venv/bin/python" -m pytest -q -p no:cacheprovider \
     -n "${ZELK_TEST_WORKERS:-4}" --dist loadgroup \
     --deselect "tests/python/test_packaging.py::test_wheel_from_the_sdist_works_in_a_fresh_virtualenv_and_types_check" \
     --ignore tests/python/test_examples_demo.py)
  status=$?
  set -e
  zelk_pytest_status "$status"
  tested+=("$version")
done
echo "tested with CPython: ${tested[*]:-none}"
