# Sourced by the tools/check_*.sh scripts: the project's set-up (system
# packages, .venv) plus the extra Debian packages a check names first in
# ZELK_CHECK_APT_PACKAGES, and a few helpers.
set -euo pipefail

ZELK_CHECK_APT_PACKAGES=(${ZELK_CHECK_APT_PACKAGES[@]+"${ZELK_CHECK_APT_PACKAGES[@]}"})
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$ZELK_ROOT"

zelk_check_missing=()
for pkg in ${ZELK_CHECK_APT_PACKAGES[@]+"${ZELK_CHECK_APT_PACKAGES[@]}"}; do
  dpkg -s "$pkg" >/dev/null 2>&1 || zelk_check_missing+=("$pkg")
done
if [ "${#zelk_check_missing[@]}" -gt 0 ]; then
  echo "Installing system packages: ${zelk_check_missing[*]}"
  zelk_sudo=""
  [ "$(id -u)" -eq 0 ] || zelk_sudo="sudo"
  $zelk_sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $zelk_sudo apt-get install -y -qq "${zelk_check_missing[@]}"
fi

# Builds use at most two jobs: the machine is shared.
ZELK_JOBS="${ZELK_JOBS:-2}"

# A virtualenv of the given interpreter at $1 with the test runner in it.
zelk_test_venv() {
  local venv="$1" python="$2"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "pytest>=7" "pytest-xdist>=3" \
    "gunicorn>=22" "uvicorn>=0.20"
}

# pytest's exit status, with "no test collected" (5) counted as a failure.
zelk_pytest_status() {
  if [ "$1" -eq 5 ]; then
    echo "pytest collected no tests: that is a failure here" >&2
    return 1
  fi
  return "$1"
}
