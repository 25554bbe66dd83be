#!/usr/bin/env bash
# Whole requests in real servers (bench/served.py): installs wrk with apt-get
# and makes its own virtualenv in build/served-venv (servers, frameworks and
# the peers; the project's .venv never sees them), installs the module from
# this checkout there, then runs the benchmark and prints its table.
#
#   bash bench/served.sh [--rounds 3] [--duration 20] [--only SERVER ...] [--agents ...]
set -euo pipefail
ZELK_TEST_APT_PACKAGES="wrk util-linux"
ZELK_VENV="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/served-venv"
source "$(dirname "${BASH_SOURCE[0]}")/../tools/setup_env.sh"
cd "$ZELK_ROOT"

echo "== installing into $ZELK_VENV" >&2
"$ZELK_VENV/bin/python" -m pip install -q -r bench/served-requirements.txt
# Its own build directory: the tests' and bench/run.sh's builds stay untouched.
"$ZELK_VENV/bin/python" -m pip install -q . -C build-dir=build/served-wheel

echo "== serving (a few minutes a round)" >&2
exec "$ZELK_VENV/bin/python" bench/served.py "$@"
