#!/usr/bin/env bash
# The benchmark command: makes its own virtualenv in build/bench-venv (the
# project's .venv never sees the peers), installs the module from this
# checkout and the peers from PyPI, then runs every benchmark. It prints one
# table; with --write it also rewrites BENCHMARKS.md and its chart (both
# tracked), so that a look at the figures never changes the checkout.
#
#   bash bench/run.sh [--quick] [--write] [--only SECTION ...]
set -euo pipefail
ZELK_VENV="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench-venv"
source "$(dirname "${BASH_SOURCE[0]}")/../tools/setup_env.sh"
cd "$ZELK_ROOT"

echo "== installing into $ZELK_VENV" >&2
"$ZELK_VENV/bin/python" -m pip install -q -r bench/requirements.txt
# Its own build directory: the tests' build of the same wheel stays untouched.
"$ZELK_VENV/bin/python" -m pip install -q . -C build-dir=build/bench-wheel

echo "== running every section (--quick: fewer rounds; --only: some sections)" >&2
exec "$ZELK_VENV/bin/python" bench/run_all.py "$@"
