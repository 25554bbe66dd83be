#!/usr/bin/env bash
# Static analysis: clang-format over every C++ source, then clang-tidy (the
# checks in .clang-tidy) over src/ with the build's compile_commands.json.
# A finding in a folder of ZELK_TIDY_CLEAN (by default every folder of src/)
# fails the run.
set -euo pipefail
ZELK_CHECK_APT_PACKAGES=(clang clang-tidy clang-format)
source "$(dirname "${BASH_SOURCE[0]}")/check_lib.sh"

clean_dirs=(${ZELK_TIDY_CLEAN:-src/init src/core src/output src/url src/logging})

echo "== clang-format --dry-run --Werror"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "formatted: $(git ls-files '*.cpp' '*.h' | wc -l) files"

echo "== clang-tidy"
build=build/tidy
# Only the compile commands are needed, not a build.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DZELK_BUILD_MODULE=ON -DPython_EXECUTABLE="$(python3 -c 'import sys; print(sys.executable)')" \
  >/dev/null
log="$build/clang-tidy.log"
git ls-files -z 'src/*.cpp' |
  xargs -0 -n 1 -P "$ZELK_JOBS" clang-tidy -p "$build" --quiet >"$log" 2>&1 || true
# One line per finding (a header's finding is reported once per includer).
grep -E '^/.*: (warning|error): .*\[[a-zA-Z0-9.,-]+\]$' "$log" | sed "s#^$ZELK_ROOT/##" |
  sort -u >"$build/findings.txt" || true
echo "findings per folder:"
# (An analyzer path that ends inside a system header counts as outside src/.)
sed -E 's#^(src/[^/]+)/.*#\1#; s#^/.*#outside src/#' "$build/findings.txt" | sort | uniq -c || true
echo "findings per check:"
grep -oE '\[[a-zA-Z0-9.,-]+\]$' "$build/findings.txt" | sort | uniq -c | sort -rn || true

failed=0
for dir in "${clean_dirs[@]}"; do
  if grep -q "^$dir/" "$build/findings.txt"; then
    echo "findings in $dir, which is held clean:" >&2
    grep "^$dir/" "$build/findings.txt" >&2
    failed=1
  fi
done
# clang-tidy itself failing (a file it could not compile) is a failure too.
if grep -qE 'error: .*\[clang-diagnostic-error\]|^Error while processing' "$log"; then
  grep -E 'clang-diagnostic-error|^Error while processing' "$log" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "clang-tidy: no findings in ${clean_dirs[*]}"
exit "$failed"
