#!/usr/bin/env bash
# The main job end to end on this machine: builds quillpost and the local
# stand-in service, signs in, sends a notification, asks a question and
# prints the answer (the stand-in answers by itself after two seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillpost quillpost-dev-service

work=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
build/quillpost-dev-service --answer-after 2000 >"$work/service.log" &
service=$!
for _ in $(seq 50); do grep -q listening "$work/service.log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/service.log")
export HOME="$work" QUILLPOST_TOOL="demo" QUILLPOST_TOPIC="quillpost"
unset QUILLPOST_API_URL QUILLPOST_TOKEN QUILLPOST_CONFIG XDG_CONFIG_HOME

set -x
echo 123456 | build/quillpost login --api-url "$url" --email you@example.com
build/quillpost configure
build/quillpost notify "Build finished: 42 tests passed"
build/quillpost ask "Deploy to production now?" --options yes,no --timeout 60
build/quillpost notify --reply "Anything else before I stop?" --timeout 30
