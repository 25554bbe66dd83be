#!/usr/bin/env bash
# The README's test command on the newest toolchain Debian has: sid, with
# its g++, OpenSSL and CPython 3.15, on a system that has nothing else.
#
# A minimal sid (debootstrap --variant=minbase, python3.15 and nothing for
# building) is made in ZELK_CHROOT_CACHE (/var/cache/zelk-chroots) and kept;
# each run copies it, puts this tree in the copy, and runs
# `PYTHON=python3.15 bash tools/run_tests.sh` there with CI=true, so that
# any compiler warning fails the build and the test command's own set-up
# (tools/setup_env.sh) has to install every system package it needs: the
# C++ units and the whole Python suite, the packaging test and the servers
# included. The copy is removed at the end; the base is made again when
# absent or made from another recipe. Needs root.
#
# ZELK_SID_PYTHON names another interpreter of sid's (default python3.15).
set -euo pipefail
# The build jobs inside: ZELK_JOBS when given, else as the test command
# chooses (every core), not check_lib.sh's two.
sid_jobs="${ZELK_JOBS:-}"
ZELK_CHECK_APT_PACKAGES=(debootstrap)
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"
source "$ZELK_ROOT/tools/debian_lib.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "check_sid.sh needs root and unshare" >&2
  exit 1
fi

python="${ZELK_SID_PYTHON:-python3.15}"
cache="${ZELK_CHROOT_CACHE:-/var/cache/zelk-chroots}"
base="$cache/sid-fresh-amd64"
recipe="debootstrap --variant=minbase sid amd64 $python,ca-certificates"
mkdir -p "$cache"

if [ ! -f "$base/.zelk-recipe" ] || [ "$(cat "$base/.zelk-recipe")" != "$recipe" ]; then
  echo "== sid: making it ($recipe)"
  started=$SECONDS
  rm -rf "$base" "$base.new"
  if ! debootstrap --variant=minbase --include="$python,ca-certificates" sid "$base.new" \
      "$(zelk_debian_mirror main)" >"$cache/sid-fresh-amd64.log" 2>&1; then
    tail -n 20 "$cache/sid-fresh-amd64.log" >&2
    exit 1
  fi
  # sid's Release file may have expired against this machine's clock (as in
  # tools/debian_lib.sh).
  echo 'Acquire::Check-Valid-Until "false";' >"$base.new/etc/apt/apt.conf.d/99zelk-valid-until"
  rm -rf "$base.new/var/cache/apt/archives"/*.deb
  echo "$recipe" >"$base.new/.zelk-recipe"
  mv "$base.new" "$base"
  echo "   made in $((SECONDS - started)) s ($(du -sm "$base" | cut -f1) MB)"
fi

run="$cache/sid-fresh-amd64.run"
cleanup() { rm -rf "$run"; }
trap cleanup EXIT
rm -rf "$run"
cp -a "$base" "$run"
# The tree as it is here, committed or not, without what builds left.
mkdir -p "$run/work/zelk"
git -C "$ZELK_ROOT" ls-files -z --cached --others --exclude-standard |
  (cd "$ZELK_ROOT" && tar --null -T - -c) | tar -x -C "$run/work/zelk"
cp /etc/resolv.conf "$run/etc/resolv.conf"
# pip inside trusts what this machine's pip trusts (its index may sit behind
# a certificate authority of its own); the system's trust store, which the
# module's tests read, stays sid's.
pip_cert="${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}"
cp "$pip_cert" "$run/etc/zelk-pip-ca.pem"

echo "== sid: CI=true PYTHON=$python bash tools/run_tests.sh"
started=$SECONDS
set +e
unshare --mount --propagation private bash -c '
  set -euo pipefail
  root="$1" python="$2" jobs="$3"
  # A mount point of its own, so that the tests that make mount namespaces
  # (tests/python/test_trust_store.py) can make them inside.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CI=true PYTHON="$python" ZELK_JOBS="$jobs" \
    PIP_CERT=/etc/zelk-pip-ca.pem PIP_DISABLE_PIP_VERSION_CHECK=1 \
    bash -c "cd /work/zelk && status=0 && { bash tools/run_tests.sh -rs || status=\$?; } &&
      g++ --version | head -n 1 && openssl version && exit \$status"
' bash "$run" "$python" "$sid_jobs" 2>&1 | tee "$cache/sid-fresh-amd64.run.log"
status=${PIPESTATUS[0]}
set -e
echo "   sid: $(grep -m 1 '^g++' "$cache/sid-fresh-amd64.run.log" || echo 'g++ not installed')," \
  "$(grep -c 'warning:' "$cache/sid-fresh-amd64.run.log") compiler warnings, exit $status" \
  "in $((SECONDS - started)) s"
exit "$status"
