# Sourced by the demo and test commands: installs what the build needs and
# makes the project's virtualenv in .venv. Safe to run again.
set -euo pipefail

ZELK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZELK_VENV="${ZELK_VENV:-$ZELK_ROOT/.venv}"
# What building the module needs; the test command adds its own through
# ZELK_TEST_APT_PACKAGES before sourcing this file.
ZELK_APT_PACKAGES=(g++ libssl-dev libicu-dev libdragonbox-dev openssl ${ZELK_TEST_APT_PACKAGES:-})
command -v cmake >/dev/null 2>&1 || ZELK_APT_PACKAGES+=(cmake)
command -v ninja >/dev/null 2>&1 || ZELK_APT_PACKAGES+=(ninja-build)
PYTHON="${PYTHON:-python3}"
# Debian's own python3 makes virtualenvs only with python3-venv, and builds
# extensions (the module, uWSGI for the tests) only with python3-dev. Those
# are the default python3's: another version Debian ships beside it (sid's
# python3.15 beside 3.14) has its own python3.X-venv and python3.X-dev.
zelk_python_version="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
zelk_python_package=python3
if [ "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" != \
    "$zelk_python_version" ]; then
  zelk_python_package="python$zelk_python_version"
fi
"$PYTHON" -c 'import ensurepip, venv' >/dev/null 2>&1 || ZELK_APT_PACKAGES+=("$zelk_python_package-venv")
"$PYTHON" -c 'import os, sysconfig; exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  >/dev/null 2>&1 || ZELK_APT_PACKAGES+=("$zelk_python_package-dev")

zelk_missing_packages() {
  local missing=()
  for pkg in "${ZELK_APT_PACKAGES[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

missing="$(zelk_missing_packages)"
if [ -n "$missing" ]; then
  echo "Installing system packages with apt-get: $missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  apt_log="$(mktemp "${TMPDIR:-/tmp}/zelk-apt.XXXXXX")"
  # shellcheck disable=SC2086
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing; } \
      >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    echo "apt-get failed; its output is above" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

if [ ! -x "$ZELK_VENV/bin/python" ]; then
  "$PYTHON" -m venv "$ZELK_VENV"
  "$ZELK_VENV/bin/python" -m pip install -q --upgrade pip
fi
