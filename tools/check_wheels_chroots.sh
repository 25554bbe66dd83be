#!/usr/bin/env bash
# The wheels in dist/ where they claim to run: Debian systems made with
# debootstrap, each with little but its own Python (no compiler, no OpenSSL
# or ICU development files):
#
#   bullseye amd64  glibc 2.31, python3.9   the oldest glibc Debian serves
#   sid amd64       python3.14 and python3.15
#   bullseye arm64  glibc 2.31, python3.9   under qemu-user-static
#   bookworm arm64  python3.11              under qemu-user-static
#   trixie arm64    python3.13              under qemu-user-static
#   sid arm64       python3.14 and python3.15, under qemu-user-static
# (No Debian release has CPython 3.10 or 3.12: those aarch64 wheels are not
# run, only built like the others.)
#
# In each: a virtualenv, pip install --no-index of the matching wheel (by the
# pip Debian ships for venv), import,
# an international domain name through push_current_external, and three
# documents delivered over TLS to tools/dev_collector.py on loopback (run
# here, trusted through SSL_CERT_FILE). The Python suite runs against the
# x86_64 wheels in tools/check_wheels.sh; emulated aarch64 is too slow for it.
#
# The systems are kept in ZELK_CHROOT_CACHE (/var/cache/zelk-chroots) and made
# again when absent or made from another recipe. Their /proc and /dev are
# mounted in a private mount namespace, so the mounts end with the test even
# when it fails. Arguments name systems (e.g. bullseye-amd64); by default all.
# Needs root.
set -euo pipefail
ZELK_CHECK_APT_PACKAGES=(debootstrap qemu-user-static binfmt-support)
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"
source "$ZELK_ROOT/tools/debian_lib.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "check_wheels_chroots.sh needs root and unshare" >&2
  exit 1
fi

# name|release|Debian architecture|packages|python|wheel tag|wheel architecture
# (debootstrap's resolver needs the python3 metapackage's venv where it is
# the release's default: python3.9-venv alone misses its distutils.) sid's
# two interpreters share one system, made once.
sid_packages="python3.14,python3.14-venv,python3.15,python3.15-venv"
systems=(
  "bullseye-amd64|bullseye|amd64|python3,python3-venv|python3.9|cp39|x86_64"
  "sid-amd64|sid|amd64|$sid_packages|python3.14|cp314|x86_64"
  "sid-amd64|sid|amd64|$sid_packages|python3.15|cp315|x86_64"
  "bullseye-arm64|bullseye|arm64|python3,python3-venv|python3.9|cp39|aarch64"
  "bookworm-arm64|bookworm|arm64|python3,python3-venv|python3.11|cp311|aarch64"
  "trixie-arm64|trixie|arm64|python3,python3-venv|python3.13|cp313|aarch64"
  "sid-arm64|sid|arm64|$sid_packages|python3.14|cp314|aarch64"
  "sid-arm64|sid|arm64|$sid_packages|python3.15|cp315|aarch64"
)
wanted=("$@")
cache="${ZELK_CHROOT_CACHE:-/var/cache/zelk-chroots}"
mkdir -p "$cache"
mirror="$(zelk_debian_mirror main)"
domain="${ZELK_COLLECTOR_DOMAIN:-collector.zelkagent.example}"

# qemu runs the arm64 systems' programs: the kernel must know its binfmt entry.
enable_qemu() {
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && return
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable qemu-aarch64
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
    { echo "could not register qemu-aarch64 with binfmt_misc" >&2; exit 1; }
}

# Makes $cache/$1 (release $2, architecture $3, with the packages $4) unless
# it is there from the same recipe. Built beside it and renamed at the end,
# so that an interrupted run leaves no half system behind.
#
# An arm64 system is only unpacked, not configured: debootstrap's second
# stage runs every maintainer script under qemu (787 s for bookworm here,
# most of it byte-compiling Python), while the test needs the files alone.
# The packages debootstrap downloads are unpacked by this machine's dpkg-deb,
# and the dynamic linker's cache, which Python's extension libraries need,
# is made by the system's own ldconfig under qemu.
ensure_system() {
  local name="$1" release="$2" arch="$3" packages="$4" root recipe started
  root="$cache/$name"
  recipe="debootstrap --variant=minbase $release $arch $packages"
  [ "$arch" = amd64 ] || recipe+=" (unpacked, CA bundle)"
  if [ -f "$root/.zelk-recipe" ] && [ "$(cat "$root/.zelk-recipe")" = "$recipe" ]; then
    return
  fi
  echo "== $name: making it ($recipe)"
  started=$SECONDS
  rm -rf "$root" "$root.new"
  local foreign=()
  [ "$arch" = amd64 ] || foreign=(--foreign)
  if ! debootstrap ${foreign[@]+"${foreign[@]}"} --arch="$arch" --variant=minbase \
      --include="$packages" "$release" "$root.new" "$mirror" >"$cache/$name.log" 2>&1; then
    tail -n 20 "$cache/$name.log" >&2
    exit 1
  fi
  if [ "$arch" != amd64 ]; then
    local deb interpreter
    for deb in "$root.new"/var/cache/apt/archives/*.deb; do
      dpkg-deb -x "$deb" "$root.new"
    done
    # Where the binfmt entry looks for qemu, inside the system.
    interpreter="$(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-aarch64)"
    mkdir -p "$root.new$(dirname "$interpreter")"
    cp "$(readlink -f "$interpreter")" "$root.new$interpreter"
    chroot "$root.new" /sbin/ldconfig
    # The bundle ca-certificates' maintainer script would write: newer pips
    # load it at start, even to install from a file.
    if [ -d "$root.new/usr/share/ca-certificates" ]; then
      mkdir -p "$root.new/etc/ssl/certs"
      find "$root.new/usr/share/ca-certificates" -name '*.crt' -print0 | sort -z |
        xargs -0 cat >"$root.new/etc/ssl/certs/ca-certificates.crt"
    fi
    rm -rf "$root.new/debootstrap"
  fi
  rm -rf "$root.new/var/cache/apt/archives"/*.deb "$root.new/var/lib/apt/lists"/*_Packages
  echo "$recipe" >"$root.new/.zelk-recipe"
  mv "$root.new" "$root"
  echo "   made in $((SECONDS - started)) s ($(du -sm "$root" | cut -f1) MB)"
}

# What runs in the system: the module's own checks, then it waits until the
# collector (whose output file it can see) holds the three documents.
smoke='
import json, sys, time
from pathlib import Path
import zelkagent_core as z

token, address, out = sys.argv[1], sys.argv[2], Path(sys.argv[3])
print("   module:", z.__file__)
for tid in (1, 2, 3):
    assert z.set_transaction(tid, "GET /smoke", "/smoke")
    assert z.push_current_external(tid, 1, 1.0, "https://B\u00fccher.example/stra\u00dfe?q=%d" % tid,
                                   "smoke", "GET")
    node = json.loads(z.dump_transaction(tid))["nodes_stack"][0]
    assert node["host"] == "xn--bcher-kva.example", node
    z.pop_current(tid, 1, 2.0)
    z.drop_transaction(tid)
assert z.activate(token, address)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    if out.exists() and len(out.read_text(encoding="utf-8").splitlines()) >= 3:
        break
    time.sleep(0.2)
print("   documents at the collector:", len(out.read_text(encoding="utf-8").splitlines()) if out.exists() else 0)
'

# In the private mount namespace: $1 the system, $2 its python, $3 the
# wheel's name, then the smoke test's arguments.
inner='
set -euo pipefail
root="$1" python="$2" wheel="$3"
shift 3
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
  bash -euo pipefail -c "
    cd /tmp/zelk-smoke
    # pip run from the wheel Debian ships for venv, rather than installed
    # into the venv: installing pip byte-compiles all of it, minutes under qemu.
    $python -m venv --without-pip venv
    pip_wheel=\$(ls /usr/share/python-wheels/pip-*.whl | tail -n 1)
    venv/bin/python \$pip_wheel/pip install -q --disable-pip-version-check --no-index --no-deps \
      --no-compile $wheel
    cd /
    SSL_CERT_FILE=/tmp/zelk-smoke/ca.pem \
      /tmp/zelk-smoke/venv/bin/python /tmp/zelk-smoke/smoke.py \"\$@\"
  " bash "$@"
'

work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-chroots.XXXXXX")"
collector_pid=""
cleanup() {
  [ -z "$collector_pid" ] || kill "$collector_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

checked=()
for system in "${systems[@]}"; do
  IFS='|' read -r name release arch packages python tag wheel_arch <<<"$system"
  if [ "${#wanted[@]}" -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then
    continue
  fi
  shopt -s nullglob
  wheels=("$ZELK_ROOT"/dist/zelkagent_core-*-"$tag"-"$tag"-manylinux*_"$wheel_arch".whl)
  shopt -u nullglob
  if [ "${#wheels[@]}" -ne 1 ]; then
    echo "no $tag $wheel_arch wheel in dist/ for $name: run tools/build_wheels.sh first" >&2
    exit 1
  fi
  wheel="${wheels[0]}"
  [ "$arch" = amd64 ] || enable_qemu
  ensure_system "$name" "$release" "$arch" "$packages"
  root="$cache/$name"
  echo "== $(basename "$wheel") in $name ($python)"
  started=$SECONDS

  # A collector for this system alone, its documents written inside it.
  rm -rf "$root/tmp/zelk-smoke"
  mkdir -p "$root/tmp/zelk-smoke"
  token="chroot-$name-$RANDOM"
  # Its own output file: the previous system's collector said its address
  # in the last one, and the new collector may not have emptied it yet.
  collector_out="$work/collector-$name.out"
  python3 "$ZELK_ROOT/tools/dev_collector.py" --token "$token" --domain "$domain" \
    --out "$root/tmp/zelk-smoke/documents.jsonl" --ca-dir "$work/ca" >"$collector_out" 2>&1 &
  collector_pid=$!
  address=""
  for _ in $(seq 100); do
    address="$(sed -nE 's/^listening on ([0-9.]+:[0-9]+).*/\1/p' "$collector_out" 2>/dev/null)"
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { cat "$collector_out" >&2; echo "the collector did not start" >&2; exit 1; }
  cp "$work/ca/ca.pem" "$wheel" "$root/tmp/zelk-smoke/"
  printf '%s' "$smoke" >"$root/tmp/zelk-smoke/smoke.py"

  unshare --mount --propagation private bash -c "$inner" bash "$root" "$python" \
    "/tmp/zelk-smoke/$(basename "$wheel")" "$token" "$address" /tmp/zelk-smoke/documents.jsonl
  kill "$collector_pid" && wait "$collector_pid" 2>/dev/null || true
  collector_pid=""

  # The three documents, each with the host name in its ASCII form.
  documents="$root/tmp/zelk-smoke/documents.jsonl"
  count="$(wc -l <"$documents" 2>/dev/null || echo 0)"
  if [ "$count" -ne 3 ]; then
    echo "$name: $count documents reached the collector, not 3" >&2
    exit 1
  fi
  if [ "$(grep -c '"xn--bcher-kva.example"' "$documents")" -ne 3 ]; then
    echo "$name: the documents lack the host xn--bcher-kva.example:" >&2
    cat "$documents" >&2
    exit 1
  fi
  rm -rf "$root/tmp/zelk-smoke"
  echo "   $name ($python): passed in $((SECONDS - started)) s"
  checked+=("$name/$python")
done
[ "${#checked[@]}" -gt 0 ] || { echo "no system checked" >&2; exit 1; }
echo "checked ${#checked[@]} interpreters in their systems: ${checked[*]}"
