#!/usr/bin/env bash
# The main job end to end on this machine: builds quillpost and
# quillpost-server, runs the server on a fresh SQLite file and mail
# directory, signs in with `quillpost login` using the code from the mail
# directory, sends a notification, asks a question and waits for the
# answer. On a terminal you answer in the web app (or with the curl line
# it prints); without one it answers by itself after two seconds.
# Each command is shown as "$ command" before its output.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/listening.sh
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillpost quillpost-server

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Shows a command as a person would type it, then runs it.
show() {
  printf '\n$ %s\n' "$*" | sed "s|build/quillpost|quillpost|"
  "$@"
}

build/quillpost-server user add you@example.com --db "$work/server.db"
build/quillpost-server serve --listen 127.0.0.1:0 --db "$work/server.db" --mail-dir "$work/mail" \
  2>"$work/server.log" &
server=$!
url=$(listening_url "$work/server.log" "$server")
sed -n '1,6p' "$work/server.log"
[ -n "$url" ] || { echo "demo: the server did not start" >&2; exit 1; }
echo
echo "The web app: open $url/ in a browser on this machine, sign in as you@example.com"
echo "with the code mailed to $work/mail/ (the newest .eml file), and answer there."
export HOME="$work/home" QUILLPOST_TOOL="demo" QUILLPOST_TOPIC="quillpost"
unset QUILLPOST_API_URL QUILLPOST_TOKEN QUILLPOST_CONFIG XDG_CONFIG_HOME

# The code, as a person would read it from the mail.
code_from_mail() {
  while ! ls "$work"/mail/*.eml >/dev/null 2>&1; do sleep 0.1; done
  sed -n 's/.*code is \([0-9]\{6\}\).*/\1/p' "$work"/mail/*.eml | tail -n 1
}

# `quillpost login` gives the program an agent token, which may ask but
# not answer nor read the inbox; the answering side takes a full token, as
# the web app's session is.
answering_token() {
  [ -s "$work/full-token" ] ||
    build/quillpost-server token create you@example.com --name answering --scope full --db "$work/server.db" \
      >"$work/full-token"
  cat "$work/full-token"
}

# The id of the newest pending question, once there is one that is not
# in the list of ids given.
pending_question() {
  python3 - "$url" "$(answering_token)" "$@" <<'PY'
import json, sys, time, urllib.request
req = urllib.request.Request(sys.argv[1] + "/inbox", headers={"Authorization": "Bearer " + sys.argv[2]})
while True:
    for q in json.load(urllib.request.urlopen(req))["questions"]:
        if q["state"] == "pending" and q["id"] not in sys.argv[3:]:
            print(q["id"])
            sys.exit(0)
    time.sleep(0.2)
PY
}

# Runs a question (the program's arguments) and answers it with body: on a
# terminal a person answers in the web app (or with the curl line shown);
# otherwise it is answered after two seconds, and the "(answered …)" line
# comes before the program prints that answer.
answered=()
question() {
  local body=$1 id token
  shift
  printf '\n$ %s\n' "$*" | sed "s|build/quillpost|quillpost|"
  "$@" >"$work/answer" &
  local asking=$!
  id=$(pending_question "${answered[@]}")
  answered+=("$id")
  token=$(answering_token)
  if [ -t 1 ]; then
    printf '(waiting: answer it in the web app at %s/ , or with:\n  curl -X POST -H "Authorization: Bearer %s" -H "Content-Type: application/json" \\\n    -d %s %s/questions/%s/answer )\n' \
      "$url" "$token" "'$body'" "$url" "$id"
  else
    sleep 2
    python3 - "$url/questions/$id/answer" "$token" "$body" <<'PY'
import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode(), method="POST",
                             headers={"Authorization": "Bearer " + sys.argv[2], "Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY
    echo "(answered $body through POST /questions/$id/answer)"
  fi
  wait "$asking"
  cat "$work/answer"
}

printf '\n$ quillpost login --api-url %s --email you@example.com\n' "$url"
code_from_mail | build/quillpost login --api-url "$url" --email you@example.com 2>&1 |
  sed 's/Enter it: /Enter it: (typed from the mail)\n/'
show build/quillpost configure
show build/quillpost notify "Build finished: 42 tests passed" | tee "$work/notify"
if grep -q '"delivered":0' "$work/notify"; then
  echo "(\"delivered\":0: no phone or browser is listening yet; open $url/ and sign in to see it,"
  echo " and turn on notifications there to have your phone ring)"
fi
question '{"selected":["yes"],"text":""}' build/quillpost ask "Deploy to production now?" --options yes,no --timeout 300
question '{"selected":[],"text":"All done, thanks"}' build/quillpost notify --reply "Anything else before I stop?" --timeout 300
