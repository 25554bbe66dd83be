#!/usr/bin/env bash
# Every supported interpreter the machine's pyenv holds (CPython 3.9 to 3.13),
# and Debian's PyPy (pypy3: 7.3.11, Python 3.9, installed through apt-get
# when missing): the module built and installed into a virtualenv of each
# (build/py3.X-venv, build/pypy3-venv) and the Python suite run against it.
# Arguments name versions (e.g. 3.9 3.13 pypy3); by default every one
# present, and pypy3. ZELK_PYTHONS_SKIP_DEFAULT=1 leaves out the one python3
# already is (the README's test command ran it).
#
# Left out here, for time: the packaging test (builds a wheel and a fresh
# virtualenv, about a minute, and is the same on every version) and the demo
# (it waits about ten seconds for delivery by the C++ worker); both run with
# the README's test command.
set -euo pipefail
versions=("$@")
[ "${#versions[@]}" -gt 0 ] || versions=(3.9 3.10 3.11 3.12 3.13 pypy3)
if [[ " ${versions[*]} " == *" pypy3 "* ]]; then
  ZELK_CHECK_APT_PACKAGES=(pypy3 pypy3-dev pypy3-venv)
fi
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
default="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"

tested=()
for version in "${versions[@]}"; do
  if [ "${ZELK_PYTHONS_SKIP_DEFAULT:-0}" = 1 ] && [ "$version" = "$default" ]; then
    echo "== CPython $version: the default python3, tested by tools/run_tests.sh"
    continue
  fi
  # The newest patch release of that minor version, if pyenv has one.
  python=""
  [ "$version" != pypy3 ] || python=/usr/bin/pypy3
  for candidate in $(ls -d "$pyenv_root/versions/$version".* 2>/dev/null | sort -V); do
    [[ "$(basename "$candidate")" =~ ^$version\.[0-9]+$ ]] && [ -x "$candidate/bin/python3" ] &&
      python="$candidate/bin/python3"
  done
  if [ -z "$python" ]; then
    echo "== CPython $version: not installed under $pyenv_root/versions, skipped"
    continue
  fi
  echo "== $("$python" -c 'import platform, sys
print(platform.python_implementation(), platform.python_version(),
      *(["(PyPy %d.%d.%d)" % sys.pypy_version_info[:3]] if hasattr(sys, "pypy_version_info") else []))')"
  venv="$ZELK_ROOT/build/py$version-venv"
  [ "$version" != pypy3 ] || venv="$ZELK_ROOT/build/pypy3-venv"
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
echo "tested with: ${tested[*]:-none}"
