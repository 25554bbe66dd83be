#!/usr/bin/env bash
# The demo: installs uvicorn, builds the module, starts the development
# collector with a throwaway CA on 127.0.0.1, runs the traced example shop
# (WSGI) and its pricing service (ASGI, under uvicorn) against it, and draws
# what the collector received. Exits non-zero unless every transaction of
# both services arrived.
set -euo pipefail

started=$SECONDS
echo "== set-up: system packages and the virtualenv (.venv)"
source "$(dirname "${BASH_SOURCE[0]}")/setup_env.sh"
cd "$ZELK_ROOT"
PY="$ZELK_VENV/bin/python"

workdir="$(mktemp -d "${TMPDIR:-/tmp}/zelk-demo.XXXXXX")"
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

echo "== uvicorn, which serves the demo's pricing service (an ASGI application)"
if ! "$PY" -m pip install -q --disable-pip-version-check "uvicorn>=0.20" >"$workdir/pip-uvicorn.log" 2>&1; then
  cat "$workdir/pip-uvicorn.log" >&2
  echo "installing uvicorn failed; pip's output is above" >&2
  exit 1
fi

echo "== building and installing zelkagent_core (pip install .: a full C++ build the first time, reused later)"
build_started=$SECONDS
if ! "$PY" -m pip install --disable-pip-version-check . >"$workdir/pip.log" 2>&1; then
  tail -n 40 "$workdir/pip.log" >&2
  echo "the build failed; the whole log is above (last 40 lines)" >&2
  exit 1
fi
echo "   built in $((SECONDS - build_started)) s"

mkdir -p out
received="out/demo-transactions.jsonl"
rm -f "$received"
# A fresh random token per run: nothing secret is built into the demo.
token="$("$PY" -c 'import secrets; print(secrets.token_urlsafe(24))')"

echo "== development collector (TLS, throwaway CA, 127.0.0.1)"
ZELK_COLLECTOR_TOKEN="$token" "$PY" tools/dev_collector.py --out "$received" --ca-dir "$workdir/ca" \
  >"$workdir/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$workdir/collector.log" 2>/dev/null && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
listening="$(grep -m1 '^listening on ' "$workdir/collector.log" || true)"
if [ -z "$listening" ]; then
  cat "$workdir/collector.log" >&2
  echo "the development collector did not start" >&2
  exit 1
fi
address="$(sed -E 's/^listening on ([^ ]+) ca=.*/\1/' <<<"$listening")"
ca_file="${listening##*ca=}"
echo "   listening on $address; the shop trusts it through SSL_CERT_FILE=$ca_file"

echo "== the example shop and its pricing service, traced through zelkagent_core, driven by real HTTP requests"
set +e
env -u SSL_CERT_DIR ZELK_DEMO_TOKEN="$token" SSL_CERT_FILE="$ca_file" \
  "$PY" -m examples.demo --collector "$address" --received "$received" --wait 30
demo_status=$?
set -e

echo "== what the collector received ($received, one JSON document per line)"
"$PY" tools/view_transactions.py "$received" || true
arrived="$(grep -c . "$received" 2>/dev/null || true)"
echo
echo "== ${arrived:-0} transactions received; demo took $((SECONDS - started)) s in all"
echo "   view them again: $PY tools/view_transactions.py $received"
if [ "${arrived:-0}" -eq 0 ]; then
  echo "no transaction arrived at the collector" >&2
  exit 1
fi
exit "$demo_status"
