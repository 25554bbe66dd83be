# Sourced by tools/build_wheels.sh and tools/check_wheels_chroots.sh: Debian
# packages of another architecture or release, fetched without touching the
# build machine's own apt state, and the mirror this machine uses.
set -euo pipefail

# The Debian mirror this machine's apt reads (its main archive, and the
# security archive beside it), so that nothing here names a host of its own.
zelk_debian_mirror() {
  local kind="${1:-main}" uri
  for uri in $(grep -hoE '^(URIs:|deb)[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]+' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
      2>/dev/null | grep -oE '[a-z]+://[^[:space:]]+'); do
    uri="${uri%/}"
    if [ "$kind" = security ] && [[ "$uri" == */debian-security ]]; then echo "$uri"; return; fi
    if [ "$kind" = main ] && [[ "$uri" == */debian ]]; then echo "$uri"; return; fi
  done
  echo "no Debian $kind archive in this machine's apt sources" >&2
  return 1
}

# A private apt state in $1 for Debian architecture $2 and release $3
# (bookworm with its updates and security archives, or sid): its package
# lists refreshed, and its options in the array zelk_apt_opts.
zelk_private_apt() {
  local state arch="$2" release="$3" main security
  state="$(mkdir -p "$1" && cd "$1" && pwd)"
  main="$(zelk_debian_mirror main)"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  : >"$state/status"
  {
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $main $release main"
    if [ "$release" != sid ]; then
      security="$(zelk_debian_mirror security)"
      echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $main $release-updates main"
      echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $security $release-security main"
    fi
  } >"$state/sources.list"
  zelk_apt_opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$state/lists" -o "Dir::State::Status=$state/status"
    -o "Dir::Cache=$state/cache" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root
    # sid's Release file may have expired against this machine's clock.
    -o Acquire::Check-Valid-Until=false)
  apt-get "${zelk_apt_opts[@]}" update -qq >"$state/update.log" 2>&1 ||
    { cat "$state/update.log" >&2; return 1; }
}

# Packages $3... at their newest version in the private apt state $1, unpacked
# into the folder $2 (made anew). Prints "name version" for each.
zelk_unpack_debs() {
  local state root pkg deb
  state="$(cd "$1" && pwd)"
  mkdir -p "$2" && root="$(cd "$2" && pwd)"
  shift 2
  rm -rf "$root" "$state/debs"
  mkdir -p "$root" "$state/debs"
  (cd "$state/debs" && apt-get "${zelk_apt_opts[@]}" download -qq "$@" >"$state/download.log" 2>&1) ||
    { cat "$state/download.log" >&2; return 1; }
  for pkg in "$@"; do
    deb="$(ls "$state/debs/${pkg}"_*.deb)"
    dpkg-deb -x "$deb" "$root"
    echo "$pkg $(dpkg-deb -f "$deb" Version)"
  done
}
