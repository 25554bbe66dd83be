# Sourced by the demo and test commands: installs what the build needs and
# makes the project's virtualenv in .venv. Safe to run again.
set -euo pipefail

ZELK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZELK_VENV="${ZELK_VENV:-$ZELK_ROOT/.venv}"
ZELK_APT_PACKAGES=(g++ libssl-dev libicu-dev libgtest-dev nlohmann-json3-dev openssl libdragonbox-dev)
command -v cmake >/dev/null 2>&1 || ZELK_APT_PACKAGES+=(cmake)
command -v ninja >/dev/null 2>&1 || ZELK_APT_PACKAGES+=(ninja-build)

zelk_missing_packages() {
  local missing=()
  for pkg in "${ZELK_APT_PACKAGES[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

missing="$(zelk_missing_packages)"
if [ -n "$missing" ]; then
  echo "Installing system packages: $missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x "$ZELK_VENV/bin/python" ]; then
  "$PYTHON" -m venv "$ZELK_VENV"
  "$ZELK_VENV/bin/python" -m pip install -q --upgrade pip
fi
