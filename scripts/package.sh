#!/usr/bin/env bash
# Builds the Debian packages quillpost and quillpost-server (Debian 12,
# CPack) and checks them with lintian:
#
#   bash scripts/package.sh        -> build/quillpost_<version>_<arch>.deb
#                                     build/quillpost-server_<version>_<arch>.deb
#
# A build of its own in build/deb (no tests) with Debian's flags alone
# (dpkg-buildflags: -O2, hardening; build type None, as Debian builds
# CMake packages), installed under /usr. The version is
# 0.1.0+git<hash>, the hash being the one `quillpost version` prints.
# Every packaged binary is checked hardened (scripts/check-hardening.sh:
# hardening-check, packed relocations). Fails on lintian errors and
# warnings, and on a lintian override of a hardening tag; its notes are
# printed (see docs/packaging.md for the ones left and why). Works from a
# fresh clone (nothing built yet) on a machine set up by
# scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
dir=build/deb
mkdir -p "$dir"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The flags go in as cache values (not CXXFLAGS/LDFLAGS, which only a first
# configure reads), so a changed flag reaches an existing build directory.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DQUILLPOST_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_INSTALL_PREFIX=/usr -DQUILLPOST_DEPS_DIR="${QUILLPOST_DEPS_DIR:-$PWD/.deps}" \
  "${launcher[@]}" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
cmake --build "$dir" -j2
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
rm -f build/quillpost_*.deb build/quillpost-server_*.deb
cp "$dir"/*.deb build/
debs=(build/quillpost_*.deb build/quillpost-server_*.deb)
for deb in "${debs[@]}"; do
  echo "== $deb ($(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB)"
  dpkg-deb -f "$deb" Package Version Depends
done
echo "== hardening of the packaged binaries"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$unpacked"
done
bash scripts/check-hardening.sh "$unpacked"/usr/bin/*
echo "== lintian"
if grep -HE '^[^#]*: hardening-' packaging/debian/*.lintian-overrides; then
  echo "package: lintian's hardening findings are fixed, not overridden" >&2
  exit 1
fi
lintian --fail-on error,warning --display-info "${debs[@]}"
echo "== packaged in $((SECONDS - start)) s"
