#!/usr/bin/env bash
# Runs the commands of docs/self-hosting.md as the page writes them, on this
# machine, so that the page and the service cannot drift apart:
#
#   bash testing/self_hosting_test.sh BUILD_DIR      (as root; ctest runs it)
#
# Every command of the page's sh blocks is taken from the page itself and
# either run or named below with the reason it cannot run here; the
# commands the page's text gives inline are listed below too and must
# still be on the page. Nothing is left on the machine: the script runs in
# a mount namespace of its own, with /etc, /var and /usr/local as overlays
# whose changes go to a temporary directory. The machine's own PostgreSQL
# is not touched: a server of the script's own plays the database.
#
# Replaced where the page names what only a real installation has: its
# address (the service started by hand on a free port, as the unit would
# start it; there is no systemd here), the token and the SMTP password it
# leaves to the reader, its PostgreSQL URL, and the certificate certbot
# would get (an ACME exchange needs the Internet and a public name: a
# self-signed one takes its place for `nginx -t`).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
page=$src/docs/self-hosting.md
# shellcheck source=scripts/listening.sh
. "$src/scripts/listening.sh"

if [ -z "${QUILLPOST_SELFHOST_WORK:-}" ]; then
  [ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "self_hosting_test: needs root (a mount namespace, a system user); skipped"
    exit 77
  fi
  work=$(mktemp -d /tmp/quillpost-selfhost.XXXXXX)
  chmod 0755 "$work"
  status=0
  QUILLPOST_SELFHOST_WORK=$work unshare --mount --propagation private bash "$0" "$(cd "$1" && pwd)" || status=$?
  rm -rf "$work"
  exit "$status"
fi

# In the namespace.
work=$QUILLPOST_SELFHOST_WORK
build=$1
server_pid=""
pg_dir=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$pg_dir" ]; then runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_dir/data" -m immediate stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
fail() { echo "self_hosting_test: FAILED: $*" >&2; exit 1; }
for d in etc var usr/local; do
  mkdir -p "$work/$d/upper" "$work/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/$d/upper,workdir=$work/$d/work" "/$d"
done

# The lines of the page's blocks of one language ("sh", "ini", "" for
# none), as they are.
blocks_of() {
  awk -v lang="$1" '/^```/ { if (inside) { inside = 0; on = 0 } else { inside = 1; on = ($0 == "```" lang) } next } on' "$page"
}
# The commands of the page's sh blocks, one a line (continued lines
# joined, comments left out).
block_commands() {
  blocks_of sh | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep -v '^#' | grep -v '^$'
}

# What cannot run here, by the start of the command, with the reason.
declare -A not_here=(
  ["apt install ./build/"]="scripts/cleanroot-test.sh installs the packages in a clean Debian root"
  ["systemctl "]="no systemd on the test machine: the service is started by hand as the unit starts it, the unit checked by systemd-analyze verify"
  ["certbot "]="an ACME exchange needs the Internet and a public name: a self-signed certificate stands in"
)
# The commands the page gives inline, in its text: each must still be on
# the page; the run below does each (or says why not).
inline=(
  'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build'
  'cmake --install build --prefix /usr/local'
  'systemctl daemon-reload'
  'systemctl enable --now quillpost-server'
  'journalctl -u quillpost-server'
  'quillpost-server help'
  'apt install caddy'
  'systemctl reload caddy'
  'apt install nginx certbot'
  'apt install sqlite3'
  'systemctl restart quillpost-server'
  'quillpost notify "hello" --tool test --topic setup'
  'curl -s https://quillpost.example.com/healthz'
  'quillpost-server version'
  'pg_restore --clean --if-exists --no-owner --dbname="postgres://quillpost@db/quillpost" FILE'
)
for c in "${inline[@]}"; do
  grep -qF -- "\`$c\`" "$page" || fail "the page no longer gives \`$c\` (update this test with it)"
done

url=""
token=""
pg_url=""
# Runs one command of the page with what only a real installation has
# put in.
run_page() {
  local cmd=$1
  cmd=${cmd//https:\/\/quillpost.example.com/$url}
  cmd=${cmd//postgres:\/\/quillpost@db\/quillpost/$pg_url}
  cmd=${cmd//--token TOKEN/--token $token}
  cmd=${cmd//QUILLPOST_SMTP_PASSWORD=…/QUILLPOST_SMTP_PASSWORD=not-a-real-one}
  echo "\$ $cmd" >&2
  bash -euo pipefail -c "$cmd" </dev/null || fail "the page's command failed: $1"
}

pg_bin=$(ls -d /usr/lib/postgresql/*/bin | tail -n 1)
# A PostgreSQL server of this run's own (on a socket in the work
# directory), with the role and database the page's URL names and the
# service's schema in it, as an instance's first start makes it.
start_postgres() {
  pg_dir=$work/pg
  mkdir -p "$pg_dir/sock"
  chown -R postgres "$pg_dir"
  runuser -u postgres -- "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U postgres >/dev/null
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_dir/data" -w -l "$pg_dir/log" \
    -o "-c listen_addresses='' -k $pg_dir/sock" start >/dev/null
  psql -q -h "$pg_dir/sock" -U postgres -c 'CREATE ROLE quillpost LOGIN' -c 'CREATE DATABASE quillpost OWNER quillpost'
  pg_url="postgres://quillpost@${pg_dir//\//%2F}%2Fsock/quillpost"
  runuser -u quillpost -- quillpost-server user add you@example.com --db "$pg_url" >/dev/null
}

# `quillpost login` as a person types it: the address, then the code from
# the newest mail the service wrote (there is no SMTP here).
login_by_hand() {
  local cmd=$1 fifo=$work/login.in mails=/var/lib/quillpost/mail
  mkfifo "$fifo"
  local before
  before=$(ls "$mails" 2>/dev/null | wc -l)
  cmd=${cmd//https:\/\/quillpost.example.com/$url}
  echo "\$ $cmd" >&2
  bash -c "$cmd" <"$fifo" >"$work/login.out" 2>&1 &
  local pid=$!
  exec 3>"$fifo"
  echo you@example.com >&3
  local code=""
  for _ in $(seq 100); do
    if [ "$(ls "$mails" 2>/dev/null | wc -l)" -gt "$before" ]; then
      code=$(grep -ohE 'code is [0-9]{6}' "$mails"/*.eml | tail -n 1 | grep -oE '[0-9]{6}')
      break
    fi
    sleep 0.1
  done
  [ -n "$code" ] || fail "no code mailed for quillpost login"
  echo "$code" >&3
  exec 3>&-
  wait "$pid" || { cat "$work/login.out" >&2; fail "quillpost login"; }
}

# Starts the service as the unit would: as its user, with the settings
# file and the environment file; on a free port (flags win over the file).
start_service() {
  local log=$work/server.log
  local env_file=()
  [ -f /etc/quillpost/server.env ] && mapfile -t env_file < <(grep -v '^#' /etc/quillpost/server.env)
  env -i PATH=/usr/local/bin:/usr/bin:/bin "${env_file[@]}" setpriv --reuid=quillpost --regid=quillpost --init-groups \
    /usr/local/bin/quillpost-server serve --config /etc/quillpost/server.conf --listen 127.0.0.1:0 2>"$log" &
  server_pid=$!
  url=$(listening_url "$log" "$server_pid")
  [ -n "$url" ] || { cat "$log" >&2; fail "the service did not start"; }
}
stop_service() {
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the service did not exit 0 on SIGTERM"
  server_pid=""
}

echo "== 1. Install: built by hand (this build stands for the page's cmake build)"
cmake --install "$build" --prefix /usr/local >/dev/null
/usr/local/bin/quillpost-server help >/dev/null || fail "quillpost-server help"
/usr/local/bin/quillpost-server version

echo "== the page's commands, in order"
ran=0
while IFS= read -r cmd; do
  skip=""
  for start in "${!not_here[@]}"; do
    if [[ $cmd == "$start"* ]]; then skip=${not_here[$start]}; fi
  done
  if [ -n "$skip" ]; then
    echo "(not here: $cmd -- $skip)"
    continue
  fi
  case $cmd in
    "runuser -u quillpost -- quillpost-server user link"*)
      # Section 3 comes after the settings file of section 2, with the
      # service running.
      blocks_of "" | sed -n '1,/^max_client_connections/p' >/etc/quillpost/server.conf
      # Web Push on (section 5); SMTP stays off, as there is no mail server.
      blocks_of "" | grep -E '^push_contact=' >>/etc/quillpost/server.conf
      start_service
      out=$(run_page "$cmd")
      echo "$out" | tail -n 1 | grep -qE '^https://quillpost\.example\.com/#/link/[A-Za-z0-9_-]{43}$' ||
        fail "no sign-in link on the last line: $out"
      ;;
    "runuser -u quillpost -- quillpost-server token create"*)
      token=$(run_page "$cmd" | tail -n 1)
      [ -n "$token" ] || fail "no token"
      ;;
    "quillpost configure"*)
      run_page "$cmd"
      run_page 'quillpost notify "hello" --tool test --topic setup' | grep -q '"delivered":' || fail "quillpost notify"
      ;;
    "ln -s /etc/nginx/sites-available/quillpost"*)
      cp "$src/docs/self-hosting/nginx.conf" /etc/nginx/sites-available/quillpost
      live=/etc/letsencrypt/live/quillpost.example.com
      mkdir -p "$live"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=quillpost.example.com \
        -keyout "$live/privkey.pem" -out "$live/fullchain.pem" 2>/dev/null
      run_page "$cmd"
      ;;
    "nginx -t && systemctl reload nginx")
      # The reload needs systemd; the check is nginx's own.
      run_page "${cmd%% && systemctl*}" 2>&1 | tail -n 1
      ;;
    "quillpost login"*)
      export HOME=$work/agent
      mkdir -p "$HOME"
      login_by_hand "$cmd"
      ;;
    *"postgres://quillpost@db/quillpost"*)
      [ -n "$pg_dir" ] || start_postgres
      run_page "$cmd"
      ;;
    *)
      run_page "$cmd"
      ;;
  esac
  ran=$((ran + 1))
done < <(block_commands)
[ "$ran" -ge 10 ] || fail "only $ran of the page's commands ran"

echo "== the backups: private, dated, readable"
ls -l /var/backups/quillpost
n=0
for f in /var/backups/quillpost/*; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is not private"
  case $f in
    *.db)
      [ "$(stat -c %U "$f")" = quillpost ] || fail "$f does not belong to the service's user"
      [ "$(sqlite3 "$f" 'PRAGMA integrity_check')" = ok ] || fail "$f is damaged"
      ;;
    *.dump) dump=$f ;;
  esac
  n=$((n + 1))
done
[ "$n" -eq 3 ] || fail "$n backups instead of 3"
run_page "pg_restore --clean --if-exists --no-owner --dbname=\"postgres://quillpost@db/quillpost\" $dump"

echo "== upgrading: the check"
[ "$(run_page 'curl -s https://quillpost.example.com/healthz')" = '{"status":"ok"}' ] || fail "healthz"
run_page "quillpost-server version"

echo "== the unit"
blocks_of ini >/etc/systemd/system/quillpost-server.service
systemd-analyze verify /etc/systemd/system/quillpost-server.service || fail "systemd-analyze verify"
stop_service
echo "== passed ($ran of the page's commands run)"
