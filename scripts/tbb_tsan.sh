#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer into build/tbb-tsan, from the Debian source package of
# the installed libtbb-dev (same version and patches). An uninstrumented oneTBB hides the
# join at the end of every parallel section, so TSan would report data a worker wrote and
# the caller read after the join; with this build it sees the join and needs no
# suppressions. Does nothing when build/tbb-tsan already holds the library.
# Usage: scripts/tbb_tsan.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$root/build/tbb-tsan"
[[ -f "$prefix/lib/cmake/TBB/TBBConfig.cmake" ]] && exit 0
work="$root/build/tbb-tsan-src"
rm -rf "$work" && mkdir -p "$work/lists/partial" "$work/sources"
version="$(dpkg-query -W -f='${Version}' libtbb-dev)"
# A deb-src entry for the installed release, in a private apt state (the system's lists and
# sources stay as they are).
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$codename" "$codename" >"$work/sources/debian-src.sources"
apt_opts=(-o "Dir::Etc::SourceParts=$work/sources" -o "Dir::Etc::SourceList=$work/sources/none.list"
          -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "onetbb=$version")
tar -C "$work" -xf "$work"/onetbb_*.orig.tar.*
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'oneTBB-*' | head -n1)"
tar -C "$src" -xf "$work"/onetbb_*.debian.tar.*
while read -r patch; do
  [[ -z "$patch" || "$patch" == \#* ]] || patch -d "$src" -p1 -s <"$src/debian/patches/$patch"
done <"$src/debian/patches/series"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF \
  -DTBB_STRICT=OFF -DTBB_SANITIZE=thread -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j "${ZAVMIR_JOBS:-2}"
cmake --install "$work/build" >/dev/null
echo "oneTBB $version with ThreadSanitizer: $prefix"
