#!/usr/bin/env bash
# Builds a lean static libcurl from Debian's own curl source package (with
# Debian's patches): HTTP and HTTPS only, OpenSSL, nghttp2, zlib, the
# threaded resolver, the system trust store. Linking it instead of the
# distribution's shared libcurl spares the program the start-up cost of
# the thirty-odd libraries that one pulls in.
#
#   scripts/build-lean-curl.sh DEPS_DIR
#
# Installs into DEPS_DIR/curl-<Debian version>-<recipe hash>/ (include/,
# lib/libcurl.a) and prints that directory on stdout; the build log goes
# to stderr. A finished build is reused, so only a new Debian version of
# curl or a change to this script builds again. Build directories share
# DEPS_DIR under a lock. Fails (non-zero) when the source cannot be had:
# `apt-get source` needs deb-src entries, which scripts/install-deps.sh
# adds, and the network on the first run.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 DEPS_DIR" >&2
  exit 2
fi
mkdir -p "$1"
deps=$(cd "$1" && pwd)
log() { echo "build-lean-curl: $*" >&2; }

# The source version apt would fetch, read from the local package lists.
dsc=$(apt-get source --print-uris -qq curl 2>/dev/null | awk '$2 ~ /^curl_.*\.dsc$/ {print $2; exit}')
if [ -z "$dsc" ]; then
  log "no source package for curl is known to apt."
  log "Add deb-src entries and refresh the lists (scripts/install-deps.sh does both),"
  log "or configure with -DQUILLPOST_SYSTEM_CURL=ON to use the system's libcurl."
  exit 1
fi
version=${dsc#curl_}
version=${version%.dsc}
recipe=$(sha256sum "$0" | cut -c1-12)
prefix="$deps/curl-${version//[^A-Za-z0-9.+-]/_}-$recipe"

exec 9>"$deps/.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

work="$deps/work-$$"
rm -rf "$work" "$prefix"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
log "fetching curl $version with apt-get source into $work"
apt_opts=(-qq)
# As root, apt would try to drop to its own user, who cannot write here.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
(cd "$work" && apt-get source "${apt_opts[@]}" "curl=$version" >"$work/source.log" 2>&1) || {
  log "apt-get source failed:"
  cat "$work/source.log" >&2
  exit 1
}
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)
[ -n "$src" ] || { log "apt-get source left no curl-* directory"; exit 1; }

# Debian builds its OpenSSL flavour from the tree without the last two
# patches of the series, which rename the library for GnuTLS and NSS.
for p in 99_nss 90_gnutls; do
  if [ -f "$src/debian/patches/$p.patch" ]; then
    patch -R -p1 -s -d "$src" <"$src/debian/patches/$p.patch"
  fi
done
# configure and the Makefile.in files stay the released ones: the other
# packaging patches that touch configure.ac or Makefile.am concern only
# LDAP, GSS-API and shell completions, all left out below, and curl's
# maintainer mode is off, so nothing asks for autoreconf.

# Debian's hardening flags, without debug info.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS=$(dpkg-buildflags --get CFLAGS | sed -E 's/(^| )-g( |$)/ /g')
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS CPPFLAGS

log "configuring"
(cd "$src" && ./configure --prefix="$prefix" \
  --enable-static --disable-shared --with-pic \
  --disable-dependency-tracking --enable-silent-rules \
  --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
  --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-websockets --disable-manual --disable-libcurl-option --disable-cookies \
  --disable-alt-svc --disable-hsts --disable-doh --disable-mime --disable-netrc \
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets \
  --disable-progress-meter --disable-get-easy-options \
  --enable-threaded-resolver --disable-ares \
  --with-openssl --with-nghttp2 --with-zlib \
  --without-libpsl --without-brotli --without-zstd --without-libidn2 \
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh \
  --without-gssapi --without-libgsasl --without-hyper \
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --without-ca-fallback >"$work/configure.log" 2>&1) || {
  log "configure failed; its log:"
  tail -n 40 "$work/configure.log" >&2
  [ ! -f "$src/config.log" ] || tail -n 40 "$src/config.log" >&2
  exit 1
}
grep -A40 '^configure: Configured to build curl/libcurl:' "$work/configure.log" >&2 || true

log "building"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2
{
  make -C "$src/lib" -j"$jobs" &&
    make -C "$src/lib" install &&
    make -C "$src/include" install
} >"$work/build.log" 2>&1 || {
  log "build failed; its log:"
  tail -n 60 "$work/build.log" >&2
  exit 1
}
touch "$prefix/.done"
log "installed into $prefix"
echo "$prefix"
