#!/usr/bin/env bash
# Installs the Debian packages that build and test quillpost. Idempotent;
# needs root (or sudo) and Debian 12 or later.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  cmake ninja-build g++ clang pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev
  # The test run also checks memory with Valgrind (scripts/memcheck.sh)
  # and the code with clang-tidy (scripts/tidy.sh).
  valgrind clang-tidy
  # libFuzzer and the sanitizer runtimes for Clang (only recommended by
  # clang, so not pulled in by --no-install-recommends).
  libclang-rt-14-dev
  # The lean libcurl (scripts/build-lean-curl.sh) is built from Debian's
  # curl source package: apt-get source needs dpkg-dev, the build needs
  # make and nghttp2's headers.
  dpkg-dev make libnghttp2-dev
  # base/http_test checks HTTP/2 against nghttpd, a real HTTP/2 server.
  nghttp2-server
  # cli/peers_test runs the program against real peers: nginx, tinyproxy
  # (its binary alone, no system service) and dante's SOCKS server, with
  # unshare and mount for a private hosts file.
  nginx tinyproxy-bin dante-server util-linux mount
  # server/proxy_test runs the service behind the set-ups of
  # docs/self-hosting/ (nginx and Caddy), with curl reading the event stream.
  caddy curl
  # The web app's tests drive Debian's Chromium (through playwright-core,
  # which never downloads a browser of its own).
  chromium
  # server/mail/smtp_test sends mail to a real SMTP server
  # (testing/smtp_server.py, on aiosmtpd).
  python3 python3-aiosmtpd
  # The service: Boost.Asio and Beast (header-only), SQLite and its shell.
  libboost1.81-dev libsqlite3-dev sqlite3
  # The service's PostgreSQL store (libpq) and the real PostgreSQL 15 that
  # its tests start themselves (testing/postgres_server).
  libpq-dev postgresql-15
  # QR codes of sign-in links (quillpost-server user link, the web app),
  # and zbarimg, which reads them back in the tests as a camera would.
  libqrencode-dev zbar-tools
  # The manual pages are linted with mandoc and looked up with man; the
  # shell completions are tried in bash (with bash-completion), zsh and fish.
  mandoc man-db bash-completion zsh fish
  # Packaging: the systemd unit's check (systemd-analyze), lintian on the
  # Debian packages (scripts/package.sh), and the clean Debian root that
  # scripts/cleanroot-test.sh installs them into.
  systemd lintian debootstrap
  # hardening-check, run on every shipped binary (scripts/check-hardening.sh).
  devscripts
)

# apt-get source needs source entries. Debian 12 lists only binary ones
# (deb822 in debian.sources, Types: deb); mirror them as deb-src entries
# in a file of our own, same URIs, suites and keys. Skipped when some
# source entry for the archive is there already.
src_list=/etc/apt/sources.list.d/quillpost-src.sources
have_src() {
  [ -f "$src_list" ] && return 0
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list && return 0
  grep -qsiE '^Types:.*deb-src' /etc/apt/sources.list.d/debian.sources
}
if ! have_src; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  else
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    $SUDO tee "$src_list" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: $keyring
SRC
  fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The package lists are refreshed (the one step that needs the network)
# only when something is missing: a package, or the curl source package
# that the lean libcurl is built from. With everything in place the script
# runs offline.
no_curl_source() { [ -z "$(apt-get source --print-uris -qq curl 2>/dev/null | grep '\.dsc' || true)" ]; }
if [ "${#missing[@]}" -gt 0 ] || no_curl_source; then
  $SUDO apt-get update -qq
fi
# The tests start PostgreSQL servers of their own and need no system
# cluster: on a machine without PostgreSQL, the package makes none (a
# machine that has its own configuration keeps it).
if ! dpkg-query -W -f='${Status}' postgresql-15 2>/dev/null | grep -q "install ok installed" &&
  [ ! -e /etc/postgresql-common/createcluster.conf ]; then
  $SUDO mkdir -p /etc/postgresql-common
  echo "create_main_cluster = false" | $SUDO tee /etc/postgresql-common/createcluster.conf >/dev/null
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node test clients (testing/node/: an independent Web Push decrypter, the
# browser tests), pinned by package-lock.json. A node already on the PATH
# (from anywhere) is kept; Debian's is installed only when there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
# npm ci again only when the lock file changed since the last install.
node_dir="$(dirname "$0")/../testing/node"
lock_sum=$(sha256sum "$node_dir/package-lock.json" | cut -c1-64)
if [ "$(cat "$node_dir/node_modules/.quillpost-lock" 2>/dev/null || true)" != "$lock_sum" ]; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$node_dir/node_modules/.quillpost-lock"
fi

# Old lean libcurl builds in .deps/ (each Debian curl version and recipe
# makes a directory of its own, scripts/build-lean-curl.sh): the three
# newest are kept, older ones and the work directories of interrupted
# builds go. Under the builds' own lock, so no build is in progress.
deps="$(dirname "$0")/../.deps"
if [ -d "$deps" ]; then
  (
    flock 9
    ls -1dt "$deps"/curl-*/ 2>/dev/null | tail -n +4 | xargs -r rm -rf
    rm -rf "$deps"/work-*
  ) 9>"$deps/.lock"
fi
