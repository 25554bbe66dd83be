#!/usr/bin/env bash
# Each wheel in dist/ (tools/build_wheels.sh) for this machine's architecture
# and an interpreter pyenv has (CPython 3.9 to 3.13) as a user meets it: a fresh
# virtualenv of the wheel's interpreter, pip install of the wheel alone
# (--no-index), then the Python suite, run from a copy of the tests and the
# helpers they import, in a private mount namespace where the source tree,
# the compilers and the OpenSSL and ICU development files (headers, .so
# links, static archives) are out of reach. Needs root (unshare, mount).
#
# Left out: the sdist packaging test and the demo, which build from source,
# and the docs and layout tests, which read the sources and the docs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "check_wheels.sh needs root and unshare (a private mount namespace)" >&2
  exit 1
fi
# This machine's own architecture only: tools/check_wheels_chroots.sh runs
# the aarch64 wheels under emulation.
shopt -s nullglob
wheels=("$ZELK_ROOT"/dist/zelkagent_core-*-manylinux*_"$(uname -m)".whl)
shopt -u nullglob
if [ "${#wheels[@]}" -eq 0 ]; then
  echo "no wheel in dist/: run tools/build_wheels.sh first" >&2
  exit 1
fi
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"

work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-wheels.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# What the tests import besides the module: their own folder, tools.*,
# examples.*, and the stubs the packaging tests read.
project="$work/project"
mkdir -p "$project/tests" "$project/tools"
cp -r tests/python "$project/tests/python"
cp tools/*.py "$project/tools/"
cp -r examples stubs "$project/"
find "$project" -name __pycache__ -prune -exec rm -rf {} +
printf '[pytest]\ntestpaths = tests/python\npythonpath = .\n' >"$project/pytest.ini"

# Development files to hide: header folders, and in the library folder the
# unversioned .so links and the static archives (overlay whiteouts, so that
# the versioned libraries the interpreter's ssl loads stay).
libdir="/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
hidden_dirs=()
for dir in /usr/include/openssl /usr/include/unicode "/usr/include/$(basename "$libdir")/openssl"; do
  [ -d "$dir" ] && hidden_dirs+=("$dir")
done
upper="$work/lib-upper"
mkdir -p "$upper" "$work/lib-work" "$work/empty"
hidden_libs=0
for lib in "$libdir"/lib{ssl,crypto,icu}*.so "$libdir"/lib{ssl,crypto,icu}*.a; do
  [ -e "$lib" ] || [ -L "$lib" ] || continue
  mknod "$upper/$(basename "$lib")" c 0 0
  hidden_libs=$((hidden_libs + 1))
done
# The compilers: their real files, so that every name leading to them fails.
hidden_tools=()
for tool in cc c++ gcc g++ clang clang++; do
  path="$(command -v "$tool" 2>/dev/null)" || continue
  real="$(readlink -f "$path")"
  [[ " ${hidden_tools[*]:-} " == *" $real "* ]] || hidden_tools+=("$real")
done
echo "hidden in the test namespace: ${hidden_dirs[*]}, $hidden_libs libraries in $libdir," \
  "${hidden_tools[*]:-no compiler}, $ZELK_ROOT"

# Run inside the namespace: $1 the venv's python, $2 the wheel, then the lists.
inner='
set -euo pipefail
python="$1" wheel="$2" project="$3" root="$4" libdir="$5" upper="$6" lowerwork="$7" empty="$8"
shift 8
mount -t overlay overlay -o "lowerdir=$libdir,upperdir=$upper,workdir=$lowerwork" "$libdir"
for item in "$@"; do
  if [ -d "$item" ]; then mount --bind "$empty" "$item"; else mount --bind /dev/null "$item"; fi
done
mount --bind "$empty" "$root"
# What was hidden is gone, what the interpreter needs is there.
for gone in /usr/include/openssl/ssl.h /usr/include/unicode/uidna.h "$libdir/libssl.so" \
            "$libdir/libicuuc.a" "$root/CMakeLists.txt"; do
  if [ -s "$gone" ]; then echo "still visible: $gone" >&2; exit 1; fi
done
"$python" -c "import ssl, hashlib; hashlib.sha256()"
if command -v g++ >/dev/null && g++ --version >/dev/null 2>&1; then
  echo "g++ still runs" >&2; exit 1
fi
"$python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$wheel"
cd "$project"
"$python" -c "import zelkagent_core, sys; print(\"   module:\", zelkagent_core.__file__); sys.exit(not zelkagent_core.__file__.startswith(sys.prefix))"
set +e
"$python" -m pytest -q -p no:cacheprovider -n "${ZELK_TEST_WORKERS:-4}" --dist loadgroup \
  --deselect "tests/python/test_packaging.py::test_wheel_from_the_sdist_works_in_a_fresh_virtualenv_and_types_check" \
  --ignore tests/python/test_examples_demo.py --ignore tests/python/test_docs.py \
  --ignore tests/python/test_source_layout.py --ignore tests/python/test_module_rows.py
status=$?
if [ "$status" -eq 5 ]; then echo "pytest collected no tests: that is a failure here" >&2; status=1; fi
exit "$status"
'

checked=()
for wheel in "${wheels[@]}"; do
  name="$(basename "$wheel")"
  tag="$(sed -nE 's/^[^-]+-[^-]+-cp([0-9])([0-9]+)-.*/\1.\2/p' <<<"$name")"
  python=""
  if [ "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$tag" ]; then
    python="$(python3 -c 'import sys; print(sys.executable)')"
  else
    for candidate in $(ls -d "$pyenv_root/versions/$tag".* 2>/dev/null | sort -V); do
      [[ "$(basename "$candidate")" =~ ^$tag\.[0-9]+$ ]] && [ -x "$candidate/bin/python3" ] &&
        python="$candidate/bin/python3"
    done
  fi
  if [ -z "$python" ]; then
    # pyenv on this kind of machine stops at 3.13: the 3.14 and 3.15 wheels
    # are proved in sid by tools/check_wheels_chroots.sh.
    if [ "$tag" = 3.14 ] || [ "$tag" = 3.15 ]; then
      echo "== $name: no CPython $tag here, checked in sid by tools/check_wheels_chroots.sh"
      continue
    fi
    echo "no CPython $tag for $name" >&2
    exit 1
  fi
  echo "== $name with CPython $("$python" -c 'import platform; print(platform.python_version())')"
  started=$SECONDS
  venv="$work/venv-$tag"
  zelk_test_venv "$venv" "$python"
  cp "$wheel" "$work/"
  rm -rf "$work/lib-work" && mkdir -p "$work/lib-work"
  unshare --mount --propagation private bash -c "$inner" bash "$venv/bin/python" "$work/$name" \
    "$project" "$ZELK_ROOT" "$libdir" "$upper" "$work/lib-work" "$work/empty" \
    ${hidden_dirs[@]+"${hidden_dirs[@]}"} ${hidden_tools[@]+"${hidden_tools[@]}"}
  echo "   $name: passed in $((SECONDS - started)) s"
  checked+=("$name")
done
echo "checked ${#checked[@]} wheels: ${checked[*]}"
