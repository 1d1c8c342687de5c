#!/usr/bin/env bash
# Lints the manual pages with mandoc at every level (style included).
# The only message let through is mandoc not finding a page that these
# pages refer to and that is one of them (they are installed together).
#
#   lint.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: lint.sh SOURCE_DIR}
pages=("$src"/man/*.[18])
ours=()
for p in "${pages[@]}"; do
    base=${p##*/}
    ours+=("Xr ${base%.*} ${base##*.}")
done
status=0
out=$(mandoc -T lint -W style "${pages[@]}" 2>&1) || true
while IFS= read -r line; do
    [[ -z $line ]] && continue
    if [[ $line == *"STYLE: referenced manual not found: Xr "* ]]; then
        ref=${line#*referenced manual not found: }
        ref=${ref% (*times)}
        for o in "${ours[@]}"; do
            [[ $ref == "$o" ]] && continue 2
        done
    fi
    echo "$line"
    status=1
done <<<"$out"
# mandoc also fails on a page it cannot parse at all.
for p in "${pages[@]}"; do
    mandoc -T utf8 "$p" >/dev/null || status=1
done
if ((status == 0)); then echo "${#pages[@]} pages lint clean"; fi
exit $status
