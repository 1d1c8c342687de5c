#!/usr/bin/env bash
# Builds the Debian packages as a new user would and installs them into a
# clean Debian 12 root to check them there (not part of the test command:
# it needs root, the network for Debian's packages, and a full package
# build):
#
#   bash scripts/cleanroot-test.sh           # packages from a fresh clone
#   bash scripts/cleanroot-test.sh DEB...    # these packages instead
#
# Without packages given, the README's Install commands run as written in
# a fresh clone of this checkout's HEAD (`bash scripts/package.sh`, which
# checks the binaries' hardening and runs lintian), and the packages it
# leaves in that clone's build/ are the ones installed. The clone shares
# this checkout's lean libcurl (.deps/, or $QUILLPOST_DEPS_DIR), made from
# the same recipe.
#
# The root is made with debootstrap (minbase) from Debian's own archive
# once and kept as a tarball in .deps/cleanroot/ (or
# $QUILLPOST_CLEANROOT_CACHE), with the packages apt downloads, so re-runs
# are quick. In a fresh copy of it: apt install of both packages; the
# program's --help; an admin command refused as root and run as the
# service's user (user add, token create); the service started by hand as
# its user with the installed settings file; quillpost notify against it;
# removal leaving nothing but the database (and the settings file, as
# Debian keeps changed or not, conffiles until purge); purge leaving nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/listening.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "cleanroot-test: needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi
start=$SECONDS
step() { echo "== $* ($((SECONDS - start))s)"; }
fail() { echo "cleanroot-test: FAILED: $*" >&2; exit 1; }

clone=""
root=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$root" ]; then
    umount "$root/var/cache/apt/archives" 2>/dev/null || true
    umount "$root/dev/pts" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || true
    rm -rf --one-file-system "$root"
  fi
  if [ -n "$clone" ]; then rm -rf "$clone"; fi
}
trap cleanup EXIT

debs=("$@")
if [ "${#debs[@]}" -eq 0 ]; then
  clone=$(mktemp -d /tmp/quillpost-clone.XXXXXX)
  step "fresh clone of $(git rev-parse --short HEAD) in $clone; bash scripts/package.sh there"
  git clone -q --no-local "$PWD" "$clone/quillpost"
  (cd "$clone/quillpost" && QUILLPOST_DEPS_DIR=${QUILLPOST_DEPS_DIR:-$OLDPWD/.deps} bash scripts/package.sh) ||
    fail "scripts/package.sh in a fresh clone"
  debs=("$clone"/quillpost/build/quillpost_*.deb "$clone"/quillpost/build/quillpost-server_*.deb)
fi
for d in "${debs[@]}"; do
  [ -f "$d" ] || { echo "cleanroot-test: no $d" >&2; exit 1; }
done
cache=${QUILLPOST_CLEANROOT_CACHE:-$PWD/.deps/cleanroot}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache/archives/partial"
base=$cache/bookworm-minbase.tar

if [ ! -f "$base" ]; then
  step "debootstrap bookworm (once; kept in $base)"
  tmp=$(mktemp -d "$cache/make.XXXXXX")
  debootstrap --variant=minbase --include=ca-certificates bookworm "$tmp/root" "$mirror" >"$tmp/log" 2>&1 ||
    { tail -20 "$tmp/log" >&2; rm -rf "$tmp"; fail debootstrap; }
  tar -C "$tmp/root" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
fi

root=$(mktemp -d /tmp/quillpost-cleanroot.XXXXXX)
step "fresh root in $root"
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts" 2>/dev/null || true
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/debs"
cp "${debs[@]}" "$root/debs/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# Every file of the root but the package manager's own records, logs,
# run-time files (/run: lock files of adduser and the like),
# caches and the user database's backups.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /run -o -path /debs -o -path /tmp -o -path /var/cache -o -path /var/log \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /etc/ld.so.cache \) -prune -o -print |
    grep -vE '^/etc/(passwd|group|shadow|gshadow)-$' | sort
}

step "apt-get update"
in_root apt-get update -qq
before=$(snapshot)
step "apt install ./quillpost*.deb"
in_root apt-get install -y -qq --no-install-recommends $(cd "$root" && ls debs/*.deb | sed 's|^|./|') >/dev/null
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' quillpost quillpost-server

step "quillpost --help, version"
in_root quillpost --help >/dev/null || fail "quillpost --help"
version=$(in_root quillpost version)
pkg_version=$(in_root dpkg-query -W -f='${Version}' quillpost)
echo "$version; package $pkg_version"
[ "${pkg_version#0.1.0+git}" = "${version##* }" ] || fail "package version $pkg_version does not carry the program's hash ($version)"
in_root quillpost-mcp --help >/dev/null 2>&1 || true
[ -x "$root/usr/bin/quillpost-mcp" ] || fail "no quillpost-mcp"

step "admin commands: refused as root, done as the service's user"
conf=/etc/quillpost/server.conf
out=$(in_root quillpost-server user add you@example.com --config $conf 2>&1) && fail "root was let in: $out"
echo "as root: $out"
echo "$out" | grep -q 'runuser -u quillpost --' || fail "no hint in: $out"
in_root runuser -u quillpost -- quillpost-server user add you@example.com --config $conf
token=$(in_root runuser -u quillpost -- quillpost-server token create you@example.com --name cleanroot --config $conf)
[ -n "$token" ] || fail "no token"

step "the service by hand, as its user, with the installed settings file"
log=$root/tmp/server.log
# setpriv runs it as the user without a process in between (runuser would
# stay as its parent), so the signal below reaches the service itself.
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  setpriv --reuid=quillpost --regid=quillpost --init-groups \
  quillpost-server serve --config $conf --listen 127.0.0.1:0 2>"$log" &
server_pid=$!
url=$(listening_url "$log" "$server_pid")
[ -n "$url" ] || { cat "$log" >&2; fail "the service did not start"; }
head -3 "$log"
notified=$(in_root env QUILLPOST_API_URL="$url" QUILLPOST_TOKEN="$token" \
  quillpost notify "Installed from the package" --tool cleanroot --topic quillpost) || fail "notify"
echo "notify: $notified"
kill -TERM "$server_pid"
wait "$server_pid" || fail "the service did not exit 0 on SIGTERM"
server_pid=""
strangers=$(in_root find /var/lib/quillpost ! -user quillpost)
[ -z "$strangers" ] || fail "files the service's user does not own: $strangers"
echo "database: $(in_root ls -A /var/lib/quillpost | tr '\n' ' ')"

step "footprint"
for p in quillpost quillpost-server; do
  files=$(in_root dpkg -L "$p" | while read -r f; do [ -f "$root$f" ] && [ ! -L "$root$f" ] && echo "$root$f"; done)
  echo "$p: Installed-Size $(in_root dpkg-query -W -f='${Installed-Size}' "$p") KiB, files $(du -ck $files | tail -1 | cut -f1) KiB"
done

step "apt remove: only the database and the settings file stay"
in_root apt-get remove -y -qq quillpost quillpost-server >/dev/null
in_root apt-get autoremove -y -qq --purge >/dev/null
left=$(comm -13 <(echo "$before") <(snapshot))
echo "$left"
unexpected=$(echo "$left" | grep -vE '^(/var/lib/quillpost(/.*)?|/etc/quillpost|/etc/quillpost/server\.conf)$' || true)
[ -z "$unexpected" ] || fail "left after removal: $unexpected"
echo "$left" | grep -q '^/var/lib/quillpost/server.db$' || fail "the database did not stay"

step "purge: nothing stays"
in_root dpkg --purge quillpost-server >/dev/null
left=$(comm -13 <(echo "$before") <(snapshot))
[ -z "$left" ] || fail "left after purge: $left"
gone=$(comm -23 <(echo "$before") <(snapshot))
[ -z "$gone" ] || fail "purge removed files it did not own: $gone"

step "passed"
