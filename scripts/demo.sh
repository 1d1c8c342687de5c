#!/usr/bin/env bash
# The main job end to end on this machine: builds quillpost and
# quillpost-server, runs the server on a fresh SQLite file and mail
# directory, signs in with `quillpost login` using the code from the mail
# directory, sends a notification, asks a question and waits for the
# answer. On a terminal it prints the curl line that answers the question;
# without one it answers by itself after two seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillpost quillpost-server

work=$(mktemp -d)
server=""
answerer=""
cleanup() {
  [ -z "$answerer" ] || kill "$answerer" 2>/dev/null || true
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build/quillpost-server user add you@example.com --db "$work/server.db"
build/quillpost-server serve --listen 127.0.0.1:0 --db "$work/server.db" --mail-dir "$work/mail" \
  2>"$work/server.log" &
server=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.1; done
sed -n '1,6p' "$work/server.log"
url=$(sed -n 's/^quillpost-server: listening on //p' "$work/server.log")
echo "The web app: open $url/ in a browser on this machine, sign in as you@example.com"
echo "with the code mailed to $work/mail/ (the newest .eml file), and answer there."
export HOME="$work/home" QUILLPOST_TOOL="demo" QUILLPOST_TOPIC="quillpost"
unset QUILLPOST_API_URL QUILLPOST_TOKEN QUILLPOST_CONFIG XDG_CONFIG_HOME

# The code, as a person would read it from the mail.
code_from_mail() {
  while ! ls "$work"/mail/*.eml >/dev/null 2>&1; do sleep 0.1; done
  sed -n 's/.*code is \([0-9]\{6\}\).*/\1/p' "$work"/mail/*.eml | tail -n 1
}

# Answers each new pending question: on a terminal you answer in the web
# app (or with the curl line shown), otherwise it answers by itself after
# two seconds.
answer_questions() {
  local token seen="" id body
  token=$(sed -n 's/^token=//p' "$HOME/.config/quillpost/config")
  while sleep 0.2; do
    for id in $(python3 - "$url" "$token" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(sys.argv[1] + "/inbox", headers={"Authorization": "Bearer " + sys.argv[2]})
for q in json.load(urllib.request.urlopen(req))["questions"]:
    if q["state"] == "pending":
        print(q["id"] + ("|yes" if q["options"] else "|"))
PY
    ); do
      case " $seen " in *" ${id%|*} "*) continue ;; esac
      seen="$seen ${id%|*}"
      if [ -n "${id#*|}" ]; then body='{"selected":["yes"],"text":""}'; else body='{"selected":[],"text":"All done, thanks"}'; fi
      if [ -t 1 ]; then
        printf '\nAnswer it in the web app at %s/ , or with:\n  curl -X POST -H "Authorization: Bearer %s" -H "Content-Type: application/json" \\\n    -d %s %s/questions/%s/answer\n\n' \
          "$url" "$token" "'$body'" "$url" "${id%|*}" >&2
      else
        sleep 2
        python3 - "$url/questions/${id%|*}/answer" "$token" "$body" <<'PY'
import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.argv[3].encode(), method="POST",
                             headers={"Authorization": "Bearer " + sys.argv[2], "Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY
        echo "(answered $body through POST /questions/${id%|*}/answer)" >&2
      fi
    done
  done
}

set -x
code_from_mail | build/quillpost login --api-url "$url" --email you@example.com
build/quillpost configure
build/quillpost notify "Build finished: 42 tests passed"
{ set +x; } 2>/dev/null
answer_questions &
answerer=$!
set -x
build/quillpost ask "Deploy to production now?" --options yes,no --timeout 300
build/quillpost notify --reply "Anything else before I stop?" --timeout 300
