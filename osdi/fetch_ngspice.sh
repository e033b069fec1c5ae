#!/bin/sh
# Fetches the ngspice that loads OSDI libraries: Debian's ngspice 46 from
# bookworm-backports (bookworm's own ngspice 39 is built without OSDI). apt
# runs with a private sources list, package lists and cache under CACHE, so the
# system's apt state is not touched and no root is needed; apt checks the
# package against the archive's signed Release file (Debian's archive keyring).
# The package is unpacked, not installed, into CACHE/root.
#
#   osdi/fetch_ngspice.sh CACHE      prints the path of the ngspice binary
#
# Exit status 0 when CACHE/root/usr/bin/ngspice is there (fetched now or
# before), 1 with the reason on stderr otherwise.
set -eu
cache=${1:?usage: fetch_ngspice.sh CACHE}
version=46+ds-1~bpo12+1
suite=bookworm-backports
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
binary=$cache/root/usr/bin/ngspice

if [ -x "$binary" ] && [ "$(cat "$cache/version" 2>/dev/null)" = "$version" ]; then
  echo "$binary"
  exit 0
fi
for tool in apt-get dpkg-deb; do
  command -v $tool >/dev/null || { echo "fetch_ngspice: $tool not found (a Debian system is needed)" >&2; exit 1; }
done
[ -r "$keyring" ] || { echo "fetch_ngspice: $keyring missing (apt-get install debian-archive-keyring)" >&2; exit 1; }

mkdir -p "$cache/lists/partial" "$cache/archives/partial" "$cache/download"
echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite main" > "$cache/sources.list"
apt_private() {
  apt-get -q -o Dir::Etc::SourceList="$cache/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists="$cache/lists" -o Dir::Cache="$cache" -o Dir::Cache::archives="$cache/archives" \
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" "$@"
}
if ! apt_private update >"$cache/apt.log" 2>&1; then
  echo "fetch_ngspice: apt-get update of $suite failed, see $cache/apt.log" >&2
  exit 1
fi
rm -f "$cache/download"/ngspice_*.deb
if ! (cd "$cache/download" && apt_private download "ngspice=$version") >>"$cache/apt.log" 2>&1; then
  echo "fetch_ngspice: apt-get download ngspice=$version failed, see $cache/apt.log" >&2
  exit 1
fi
rm -rf "$cache/root"
dpkg-deb -x "$cache/download"/ngspice_*.deb "$cache/root"
echo "$version" > "$cache/version"
echo "$binary"
